#include "python/batch_methods.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "batch/run_batch.h"
#include "decode/decode.h"
#include "encode/special_tokens.h"
#include "python/method_calls.h"
#include "python/row_store.h"

namespace velkorin::python {

namespace {

using Rows = RowStore<uint32_t>;

size_t total_bytes(std::span<const BorrowedText> texts) {
  size_t n = 0;
  for (const BorrowedText& t : texts) n += t.second.size();
  return n;
}

// After a long text a worker gives back what its scratch grew to, as the
// single-text methods do on the calling thread.
void after_text(EncodeScratch& scratch, std::string_view text) {
  if (text.size() > KEEP_SCRATCH_BELOW) release_grown_buffers(scratch);
}

enum class Encoder { Ordinary, WithSpecials };

// Long texts are encoded first, each in chunks on the whole pool
// (encode_long_text), so that one of them does not hold up the batch on one
// worker; the rows done so are marked in `done`, and handed to
// row_done(i, ids).
template <class RowDone>
void encode_long_rows(const TokenizerModel& model, std::span<const BorrowedText> texts, size_t num_threads,
                      Encoder encoder, RowDone row_done, size_t keep, std::vector<uint8_t>& done) {
  for (const size_t i : texts_to_cut(model, texts, num_threads)) {
    std::vector<uint32_t> ids;
    if (!encode_long_text(model, texts[i].second, encoder == Encoder::WithSpecials, num_threads,
                          {thread_scratch, nullptr, release_grown_buffers}, ids))
      continue;
    if (ids.size() > keep) ids.resize(keep);
    if (done.empty()) done.assign(texts.size(), 0);
    done[i] = 1;
    row_done(i, std::move(ids));
  }
}

// The ids of every text, by input position. Ordinary rows keep at most
// `keep` ids (the rest would be cut off at once). Calls rows_done(range) as
// each range of rows is finished (a long text is a range of its own). Runs
// with the lock released.
template <class RowsDone>
void encode_rows(Rows& rows, const TokenizerModel& model, std::span<const BorrowedText> texts, size_t num_threads,
                 SequentialWhen when, Encoder encoder, RowsDone rows_done, size_t keep = SIZE_MAX) {
  std::vector<uint8_t> done;
  encode_long_rows(
      model, texts, num_threads, encoder,
      [&](size_t i, std::vector<uint32_t>&& ids) {
        rows.keep_own(i, std::move(ids));
        rows_done(BatchRange{i, i + 1});
      },
      keep, done);
  run_batch(texts.size(), total_bytes(texts), num_threads, when, [&](BatchRange range) {
    EncodeScratch& scratch = thread_scratch();
    Rows::Writer out(rows, range);
    std::vector<uint32_t> with_specials;
    for (size_t i = range.begin; i < range.end; ++i) {
      if (!done.empty() && done[i]) continue;
      const std::string_view text = texts[i].second;
      if (encoder == Encoder::WithSpecials) {
        encode_with_specials(model, text, scratch, with_specials);
        out.add(i, with_specials);
      } else {
        encode_text(model, text, MergeMode::Auto, true, scratch);
        const std::span<const uint32_t> ids = scratch.merge.out_ids;
        out.add(i, ids.first(std::min(keep, ids.size())));
      }
      after_text(scratch, text);
    }
    out.finish();
    rows_done(range);
  });
}

Rows encode_rows(const TokenizerModel& model, std::span<const BorrowedText> texts, size_t num_threads,
                 SequentialWhen when, Encoder encoder, size_t keep = SIZE_MAX) {
  Rows rows(texts.size());
  encode_rows(rows, model, texts, num_threads, when, encoder, [](BatchRange) {}, keep);
  return rows;
}

// The lists of ids of every text. A big batch makes each row's list while
// later rows are still encoding.
PyObject* encoded_lists(TokenizerObject& tok, std::span<const BorrowedText> texts, size_t num_threads,
                        SequentialWhen when, Encoder encoder) {
  Rows rows(texts.size());
  RowsInFlight flight(texts.size());
  auto encode_all = [&] {
    encode_rows(rows, tok.model, texts, num_threads, when, encoder, [&](BatchRange done) { flight.done(done); });
  };
  if (num_threads != 1 && texts.size() > 1 && total_bytes(texts) >= OVERLAP_FROM_BYTES) {
    flight.start(encode_all);
  } else {
    GilRelease unlocked;
    encode_all();
  }
  return lists_from_rows(rows.spans(), num_threads, &flight);
}

// texts and num_threads, the first two parameters of every list-returning
// text batch method.
bool convert_texts_and_threads(Method m, const BoundArgs& bound, std::vector<BorrowedText>& texts,
                               size_t& num_threads) {
  const Signature& sig = signature(m);
  return convert_argument(sig.params[0], bound[0], texts, to_borrowed_texts) &&
         convert_argument(sig.params[1], bound[1], num_threads, to_size);
}

// ---- lists of ids, counts ----

template <Method M, Encoder encoder, SequentialWhen when>
PyObject* encode_lists(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto body = [](TokenizerObject& tok, const BoundArgs& bound) -> PyObject* {
    std::vector<BorrowedText> texts;
    size_t num_threads = 0;
    if (!convert_texts_and_threads(M, bound, texts, num_threads)) return nullptr;
    return encoded_lists(tok, texts, num_threads, when, encoder);
  };
  return instance_call<M>(self, args, nargs, kwnames, body);
}

PyObject* count_tokens_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto body = [](TokenizerObject& tok, const BoundArgs& bound) -> PyObject* {
    std::vector<BorrowedText> texts;
    size_t num_threads = 0;
    if (!convert_texts_and_threads(Method::CountTokensBatch, bound, texts, num_threads)) return nullptr;
    std::vector<size_t> counts(texts.size());
    {
      GilRelease unlocked;
      std::vector<uint8_t> done;
      encode_long_rows(
          tok.model, texts, num_threads, Encoder::Ordinary,
          [&](size_t i, std::vector<uint32_t>&& ids) { counts[i] = ids.size(); }, SIZE_MAX, done);
      run_batch(texts.size(), total_bytes(texts), num_threads, SequentialWhen::OneThreadOrOneItem,
                [&](BatchRange range) {
                  EncodeScratch& scratch = thread_scratch();
                  for (size_t i = range.begin; i < range.end; ++i) {
                    if (!done.empty() && done[i]) continue;
                    encode_text(tok.model, texts[i].second, MergeMode::Auto, true, scratch);
                    counts[i] = scratch.merge.out_ids.size();
                    after_text(scratch, texts[i].second);
                  }
                });
    }
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(counts.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < counts.size(); ++i) {
      PyObject* n = PyLong_FromSize_t(counts[i]);
      if (!n) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), n);
    }
    return list.release();
  };
  return instance_call<Method::CountTokensBatch>(self, args, nargs, kwnames, body);
}

// ---- padded numpy batches ----

// A row-major rows x width matrix of T, filled with pad.
template <class T>
std::optional<std::vector<T>> padded_matrix(size_t rows, size_t width, T pad) {
  if (width != 0 && rows > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(T) / width) return std::nullopt;
  return std::vector<T>(rows * width, pad);
}

// numpy.frombuffer(bytes, dtype).reshape((rows, width)).copy(): an array
// owning its memory, made from one bytes object.
template <class T>
PyRef numpy_array(PyObject* numpy, const std::vector<T>& data, const char* dtype, size_t rows, size_t width) {
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                       static_cast<Py_ssize_t>(data.size() * sizeof(T))));
  if (!bytes) return {};
  PyRef dtype_name = PyRef::steal(PyUnicode_FromString(dtype));
  PyRef frombuffer = PyRef::steal(PyUnicode_FromString("frombuffer"));
  if (!dtype_name || !frombuffer) return {};
  PyObject* frombuffer_args[] = {numpy, bytes.get(), dtype_name.get()};
  PyRef flat = PyRef::steal(PyObject_VectorcallMethod(frombuffer.get(), frombuffer_args,
                                                      3, nullptr));
  if (!flat) return {};
  PyRef shape = PyRef::steal(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(width)));
  PyRef reshape = PyRef::steal(PyUnicode_FromString("reshape"));
  if (!shape || !reshape) return {};
  PyObject* reshape_args[] = {flat.get(), shape.get()};
  PyRef shaped = PyRef::steal(PyObject_VectorcallMethod(reshape.get(), reshape_args,
                                                        2, nullptr));
  if (!shaped) return {};
  PyRef copy = PyRef::steal(PyUnicode_FromString("copy"));
  if (!copy) return {};
  PyObject* copy_args[] = {shaped.get()};
  return PyRef::steal(PyObject_VectorcallMethod(copy.get(), copy_args, 1, nullptr));
}

// numpy imported by name, or null with ValueError(missing) instead of the
// import's own error.
PyRef import_numpy(const char* missing) {
  PyRef name = PyRef::steal(PyUnicode_FromString("numpy"));
  if (!name) return {};
  PyRef numpy = PyRef::steal(PyImport_Import(name.get()));
  if (!numpy) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, missing);
  }
  return numpy;
}

template <class Ids, class Mask>
PyObject* padded_dict(const char* missing_numpy, const std::vector<Ids>& ids, const char* ids_dtype,
                      const std::vector<Mask>& mask, const char* mask_dtype, size_t rows, size_t width) {
  PyRef numpy = import_numpy(missing_numpy);
  if (!numpy) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef input_ids = numpy_array(numpy.get(), ids, ids_dtype, rows, width);
  if (!input_ids || PyDict_SetItemString(dict.get(), "input_ids", input_ids.get()) < 0) return nullptr;
  PyRef attention_mask = numpy_array(numpy.get(), mask, mask_dtype, rows, width);
  if (!attention_mask || PyDict_SetItemString(dict.get(), "attention_mask", attention_mask.get()) < 0)
    return nullptr;
  return dict.release();
}

PyObject* encode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto body = [](TokenizerObject& tok, const BoundArgs& bound) -> PyObject* {
    const Signature& sig = signature(Method::EncodeBatch);
    std::vector<BorrowedText> texts;
    std::optional<size_t> max_length;
    uint32_t pad_id = 0;
    size_t num_threads = 0;
    if (!convert_argument(sig.params[0], bound[0], texts, to_borrowed_texts) ||
        !convert_argument(sig.params[1], bound[1], max_length, to_optional_size) ||
        !convert_argument(sig.params[2], bound[2], pad_id, to_u32) ||
        !convert_argument(sig.params[3], bound[3], num_threads, to_size))
      return nullptr;
    Rows rows;
    {
      GilRelease unlocked;
      rows = encode_rows(tok.model, texts, num_threads, SequentialWhen::OneThreadOrOneItem, Encoder::Ordinary,
                         max_length.value_or(SIZE_MAX));
    }
    size_t width = 0;
    if (max_length) width = *max_length;
    else
      for (const auto& row : rows) width = std::max(width, row.size());
    auto ids = padded_matrix<uint32_t>(rows.size(), width, pad_id);
    auto mask = padded_matrix<uint8_t>(rows.size(), width, 0);
    if (!ids || !mask) return PyErr_NoMemory();
    for (size_t r = 0; r < rows.size(); ++r) {
      const size_t n = std::min(width, rows[r].size());
      std::copy_n(rows[r].begin(), n, ids->begin() + static_cast<ptrdiff_t>(r * width));
      std::fill_n(mask->begin() + static_cast<ptrdiff_t>(r * width), n, uint8_t{1});
    }
    return padded_dict("encode_batch requires numpy (pip install numpy)", *ids, "uint32", *mask, "uint8",
                       rows.size(), width);
  };
  return instance_call<Method::EncodeBatch>(self, args, nargs, kwnames, body);
}

struct PaddedLayout {
  std::vector<int64_t> prefix, suffix;
  std::optional<size_t> max_length;
  int64_t pad_id = 0;
  bool truncation = false, pad_to_max = false, pad_left = false, trunc_left = false;

  size_t reserve() const { return prefix.size() + suffix.size(); }
  // How many content ids of a row of j may be kept before the width is known.
  size_t limit(size_t j) const {
    if (!truncation || !max_length) return j;
    return std::min(j, *max_length > reserve() ? *max_length - reserve() : 0);
  }
};

PyObject* encode_special_padded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto body = [](TokenizerObject& tok, const BoundArgs& bound) -> PyObject* {
    const Signature& sig = signature(Method::EncodeSpecialPadded);
    const char* const* p = sig.params.data();
    std::vector<BorrowedText> texts;
    PaddedLayout layout;
    size_t num_threads = 0;
    if (!convert_argument(p[0], bound[0], texts, to_borrowed_texts) ||
        !convert_argument(p[1], bound[1], layout.prefix, to_i64s) ||
        !convert_argument(p[2], bound[2], layout.suffix, to_i64s) ||
        !convert_argument(p[3], bound[3], layout.max_length, to_optional_size) ||
        !convert_argument(p[4], bound[4], layout.pad_id, to_i64) ||
        !convert_argument(p[5], bound[5], layout.truncation, to_bool) ||
        !convert_argument(p[6], bound[6], layout.pad_to_max, to_bool) ||
        !convert_argument(p[7], bound[7], layout.pad_left, to_bool) ||
        !convert_argument(p[8], bound[8], layout.trunc_left, to_bool) ||
        !convert_argument(p[9], bound[9], num_threads, to_size))
      return nullptr;
    const size_t reserve = layout.reserve();
    // A fixed width that cannot hold the prefix and suffix would give rows
    // without them, or rows wider than the array.
    if (layout.pad_to_max && layout.max_length.value_or(0) < reserve) {
      std::string why = layout.max_length ? "max_length " + std::to_string(*layout.max_length) + " is" : "no max_length is";
      PyErr_Format(PyExc_ValueError,
                   "pad_to_max needs a max_length of at least the %zu prefix and suffix ids of every row; "
                   "%s given",
                   reserve, why.c_str());
      return nullptr;
    }
    Rows rows;
    {
      GilRelease unlocked;
      rows = encode_rows(tok.model, texts, num_threads, SequentialWhen::OneThreadOrOneItem, Encoder::WithSpecials);
    }
    size_t width = 0;
    if (layout.pad_to_max) width = layout.max_length.value_or(0);
    else
      for (const auto& row : rows) width = std::max(width, reserve + layout.limit(row.size()));
    auto ids = padded_matrix<int64_t>(rows.size(), width, layout.pad_id);
    auto mask = padded_matrix<int64_t>(rows.size(), width, 0);
    if (!ids || !mask) return PyErr_NoMemory();
    {
      GilRelease unlocked;
      const size_t room = width > reserve ? width - reserve : 0;
      for (size_t r = 0; r < rows.size(); ++r) {
        const std::span<const uint32_t> content = rows[r];
        const size_t kept = std::min(layout.limit(content.size()), room);
        const size_t from = layout.trunc_left && kept < content.size() ? content.size() - kept : 0;
        const size_t length = reserve + kept;
        int64_t* out = ids->data() + r * width + (layout.pad_left ? width - length : 0);
        out = std::copy(layout.prefix.begin(), layout.prefix.end(), out);
        out = std::copy(content.begin() + static_cast<ptrdiff_t>(from),
                        content.begin() + static_cast<ptrdiff_t>(from + kept), out);  // zero-extended
        std::copy(layout.suffix.begin(), layout.suffix.end(), out);
        std::fill_n(mask->data() + r * width + (layout.pad_left ? width - length : 0), length, int64_t{1});
      }
    }
    return padded_dict("return_tensors requires numpy (pip install numpy)", *ids, "int64", *mask, "int64",
                       rows.size(), width);
  };
  return instance_call<Method::EncodeSpecialPadded>(self, args, nargs, kwnames, body);
}

// ---- decoding ----

PyObject* decode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto body = [](TokenizerObject& tok, const BoundArgs& bound) -> PyObject* {
    const Signature& sig = signature(Method::DecodeBatch);
    std::vector<std::vector<uint32_t>> sequences;
    size_t num_threads = 0;
    if (!convert_argument(sig.params[0], bound[0], sequences, to_id_lists) ||
        !convert_argument(sig.params[1], bound[1], num_threads, to_size))
      return nullptr;
    size_t id_bytes = 0;
    for (const auto& s : sequences) id_bytes += s.size() * sizeof(uint32_t);
    std::vector<std::string> texts(sequences.size());
    {
      GilRelease unlocked;
      run_batch(sequences.size(), id_bytes, num_threads, SequentialWhen::OneThreadOrOneItem, [&](BatchRange range) {
        for (size_t i = range.begin; i < range.end; ++i) texts[i] = decode_ids(tok.model, sequences[i]);
      });
    }
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < texts.size(); ++i) {
      PyObject* text = text_from_bytes(texts[i]);
      if (!text) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    return list.release();
  };
  return instance_call<Method::DecodeBatch>(self, args, nargs, kwnames, body);
}

// A buffer view released on every path.
class BufferView {
 public:
  bool get(PyObject* obj) {
    held_ = PyObject_GetBuffer(obj, &view_, PyBUF_FULL_RO) == 0;
    return held_;
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  const Py_buffer& operator*() const { return view_; }
  const Py_buffer* operator->() const { return &view_; }
  Py_buffer* get_mutable() { return &view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// The formats of a native-endian unsigned 32-bit item ("L" alone is the
// 8-byte native long, so it needs a size-fixing prefix).
bool is_native_u32_format(const char* format) {
  static constexpr const char* ACCEPTED[] = {
      "I", "@I", "=I", "=L",
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      "<I", "<L",
#else
      ">I", ">L", "!I", "!L",
#endif
  };
  const char* f = format ? format : "B";
  return std::any_of(std::begin(ACCEPTED), std::end(ACCEPTED), [&](const char* a) { return std::strcmp(a, f) == 0; });
}

PyObject* decode_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto body = [](TokenizerObject& tok, const BoundArgs& bound) -> PyObject* {
    BufferView view;
    if (!view.get(bound[0])) return nullptr;
    if (!view->shape) {
      PyErr_SetString(PyExc_BufferError, "shape is null");
      return nullptr;
    }
    if (!view->strides) {
      PyErr_SetString(PyExc_BufferError, "strides is null");
      return nullptr;
    }
    if (view->itemsize != 4 || !is_native_u32_format(view->format)) {
      PyErr_SetString(PyExc_BufferError, "buffer contents are not compatible with u32");
      return nullptr;
    }
    // An empty buffer is read not at all, wherever it points (an empty
    // array.array points at one shared unaligned byte).
    if (view->len != 0 && reinterpret_cast<uintptr_t>(view->buf) % alignof(uint32_t) != 0) {
      PyErr_SetString(PyExc_BufferError, "buffer contents are insufficiently aligned for u32");
      return nullptr;
    }
    if (!PyBuffer_IsContiguous(&*view, 'C')) {
      PyErr_SetString(PyExc_ValueError, "decode_array requires a C-contiguous uint32 buffer");
      return nullptr;
    }
    std::vector<uint32_t> ids(static_cast<size_t>(view->len) / sizeof(uint32_t));
    if (PyBuffer_ToContiguous(ids.data(), view.get_mutable(), view->len, 'C') < 0) return nullptr;
    std::string bytes;
    {
      GilRelease unlocked;
      bytes = decode_ids(tok.model, ids);
    }
    return text_from_bytes(bytes);
  };
  return instance_call<Method::DecodeArray>(self, args, nargs, kwnames, body);
}

template <Method M, auto F>
PyMethodDef entry(const char* doc) {
  return {signature(M).name, fastcall<F>(), METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace

PyMethodDef encode_special_batch_method() {
  return entry<Method::EncodeSpecialBatch,
               encode_lists<Method::EncodeSpecialBatch, Encoder::WithSpecials, SequentialWhen::OneThreadOrOneItem>>(
      "encode_special_batch($self, texts, num_threads=0)\n--\n\n"
      "Batch of `encode_special`, in parallel with the GIL released\n"
      "(`num_threads=0` = all cores).");
}

PyMethodDef encode_ordinary_batch_method() {
  return entry<Method::EncodeOrdinaryBatch,
               encode_lists<Method::EncodeOrdinaryBatch, Encoder::Ordinary, SequentialWhen::OneThread>>(
      "encode_ordinary_batch($self, texts, num_threads=0)\n--\n\n");
}

PyMethodDef count_tokens_batch_method() {
  return entry<Method::CountTokensBatch, count_tokens_batch>(
      "count_tokens_batch($self, texts, num_threads=0)\n--\n\n"
      "Token counts for many texts, in parallel (no Python list of ids built).");
}

PyMethodDef encode_batch_method() {
  return entry<Method::EncodeBatch, encode_batch>(
      "encode_batch($self, texts, max_length=None, pad_id=0, num_threads=0)\n--\n\n"
      "For training loaders: encode many texts in parallel into a fixed-width\n"
      "padded batch, returned as numpy arrays: {\"input_ids\": uint32 (rows, width),\n"
      "\"attention_mask\": uint8 (rows, width)}. The width is `max_length` (longer\n"
      "rows are cut) or the longest row; padding goes on the right.");
}

PyMethodDef encode_special_padded_method() {
  return entry<Method::EncodeSpecialPadded, encode_special_padded>(
      "encode_special_padded($self, texts, prefix, suffix, max_length=None, pad_id=0, truncation=False, "
      "pad_to_max=False, pad_left=False, trunc_left=False, num_threads=0)\n--\n\n"
      "Padded special-aware batch: every row is `prefix`, the `encode_special`\n"
      "ids of its text, then `suffix` (the post-processor's ids), with content\n"
      "truncation and an attention mask, as int64 numpy arrays. Single-sequence\n"
      "post-processors only.");
}

PyMethodDef decode_batch_method() {
  return entry<Method::DecodeBatch, decode_batch>(
      "decode_batch($self, sequences, num_threads=0)\n--\n\n"
      "Decode many token sequences, in parallel. The byte gather runs without the\n"
      "GIL; the Python strings are built once at the end.");
}

PyMethodDef decode_array_method() {
  return entry<Method::DecodeArray, decode_array>(
      "decode_array($self, tokens)\n--\n\n"
      "Buffer fast-path: decode from a contiguous uint32 buffer (numpy uint32\n"
      "array, array.array('I'), torch CPU int tensor exposing the buffer\n"
      "protocol) without unboxing a Python list element-by-element. The decode\n"
      "counterpart to `encode_to_numpy` for ML pipelines that hold token arrays.");
}

}  // namespace velkorin::python
