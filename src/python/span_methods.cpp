#include "python/span_methods.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "batch/run_batch.h"
#include "encode/spans.h"
#include "python/method_calls.h"
#include "python/row_store.h"

namespace velkorin::python {

namespace {

// The methods' own signatures; their entries come after the documented
// methods in the class's method table.
constexpr Signature ENCODE_WITH_SPANS{"encode_with_spans", 1, {"text", "byte_offsets"}};
constexpr Signature ENCODE_SPECIAL_WITH_SPANS{"encode_special_with_spans", 1, {"text", "byte_offsets"}};
constexpr Signature ENCODE_WITH_SPANS_BATCH{
    "encode_with_spans_batch", 1, {"texts", "byte_offsets", "special_tokens", "num_threads", "flat"}};

template <class Body>
PyObject* call(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               Body body) {
  return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    BoundArgs bound;
    if (!bind_fastcall(sig, args, nargs, kwnames, bound)) return nullptr;
    TokenizerObject* tok = as_tokenizer(self);
    if (!tok) return nullptr;
    SharedBorrow borrow(*tok);
    if (!borrow) return nullptr;
    return body(*tok, bound);
  });
}

SpanScratch& thread_span_scratch() {
  thread_local SpanScratch scratch;
  return scratch;
}

// The caller's text as bytes or characters.
void finish_spans(std::string_view text, bool byte_offsets, std::vector<TokenSpan>& spans) {
  if (!byte_offsets) spans_to_characters(text, spans);
}

// (ids, [(start, end), ...]).
PyObject* result_pair(std::span<const uint32_t> ids, std::span<const TokenSpan> spans) {
  PyRef id_list = PyRef::steal(list_from_ids(ids));
  if (!id_list) return nullptr;
  PyRef list = PyRef::steal(list_from_spans(spans));
  if (!list) return nullptr;
  return PyTuple_Pack(2, id_list.get(), list.get());
}

template <const Signature& sig, bool special>
PyObject* encode_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call(sig, self, args, nargs, kwnames, [](TokenizerObject& tok, const BoundArgs& bound) -> PyObject* {
    std::string_view text;
    bool byte_offsets = false;
    if (!convert_argument(sig.params[0], bound[0], text, to_text) ||
        !convert_argument(sig.params[1], bound[1], byte_offsets, to_bool))
      return nullptr;
    EncodeScratch& encode = thread_scratch();
    // Taken out while the result is made: a finalizer run then may encode
    // on this thread.
    SpanScratch scratch = std::move(thread_span_scratch());
    {
      GilRelease unlocked;
      if (special)
        encode_special_with_spans(tok.model, text, encode, scratch);
      else
        encode_with_spans(tok.model, text, encode, scratch);
      finish_spans(text, byte_offsets, scratch.spans);
    }
    PyObject* out = result_pair(scratch.ids, scratch.spans);
    if (text.size() > KEEP_SCRATCH_BELOW)
      release_grown_buffers(encode);
    else
      thread_span_scratch() = std::move(scratch);
    return out;
  });
}

// numpy.frombuffer(data, dtype).reshape(shape).copy(): an array owning its memory.
template <class T>
PyRef numpy_array(PyObject* numpy, const std::vector<T>& data, const char* dtype, PyObject* shape) {
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                       static_cast<Py_ssize_t>(data.size() * sizeof(T))));
  if (!bytes) return {};
  PyRef flat = PyRef::steal(PyObject_CallMethod(numpy, "frombuffer", "Os", bytes.get(), dtype));
  if (!flat) return {};
  PyRef shaped = PyRef::steal(PyObject_CallMethod(flat.get(), "reshape", "O", shape));
  if (!shaped) return {};
  return PyRef::steal(PyObject_CallMethod(shaped.get(), "copy", nullptr));
}

// (ids uint32 [n], spans int64 [n, 2], row_starts int64 [rows + 1]): row i is
// ids[row_starts[i]:row_starts[i + 1]] and the spans beside them.
PyObject* flat_arrays(const std::vector<uint32_t>& ids, const std::vector<int64_t>& spans,
                      const std::vector<int64_t>& row_starts) {
  PyRef name = PyRef::steal(PyUnicode_FromString("numpy"));
  if (!name) return nullptr;
  PyRef numpy = PyRef::steal(PyImport_Import(name.get()));
  if (!numpy) return nullptr;
  const auto n = static_cast<Py_ssize_t>(ids.size());
  PyRef ids_shape = PyRef::steal(Py_BuildValue("(n)", n));
  PyRef spans_shape = PyRef::steal(Py_BuildValue("(nn)", n, Py_ssize_t{2}));
  PyRef rows_shape = PyRef::steal(Py_BuildValue("(n)", static_cast<Py_ssize_t>(row_starts.size())));
  if (!ids_shape || !spans_shape || !rows_shape) return nullptr;
  PyRef a = numpy_array(numpy.get(), ids, "uint32", ids_shape.get());
  PyRef b = a ? numpy_array(numpy.get(), spans, "int64", spans_shape.get()) : PyRef();
  PyRef c = b ? numpy_array(numpy.get(), row_starts, "int64", rows_shape.get()) : PyRef();
  if (!c) return nullptr;
  return PyTuple_Pack(3, a.get(), b.get(), c.get());
}

PyObject* encode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature& sig = ENCODE_WITH_SPANS_BATCH;
  return call(sig, self, args, nargs, kwnames, [&](TokenizerObject& tok, const BoundArgs& bound) -> PyObject* {
    std::vector<BorrowedText> texts;
    bool byte_offsets = false, special = false, flat = false;
    size_t num_threads = 0;
    if (!convert_argument(sig.params[0], bound[0], texts, to_borrowed_texts) ||
        !convert_argument(sig.params[1], bound[1], byte_offsets, to_bool) ||
        !convert_argument(sig.params[2], bound[2], special, to_bool) ||
        !convert_argument(sig.params[3], bound[3], num_threads, to_size) ||
        !convert_argument(sig.params[4], bound[4], flat, to_bool))
      return nullptr;
    size_t total = 0;
    for (const BorrowedText& t : texts) total += t.second.size();
    RowStore<uint32_t> id_rows(texts.size());
    RowStore<TokenSpan> span_rows(texts.size());
    // When the lists are made while the pool encodes, the worker that
    // encodes a row also finds the kept int of each id and tuple of each
    // span made so far, and the calling thread copies them in one block.
    // Long texts have none.
    const bool overlap = !flat && num_threads != 1 && texts.size() > 1 && total >= OVERLAP_FROM_BYTES;
    RowStore<PyObject*> found_ids(overlap ? texts.size() : 0), found_spans(overlap ? texts.size() : 0);
    const IdInts& ints = IdInts::shared();
    SpanTuples& tuples = SpanTuples::shared();
    tuples.prepare();
    auto encode_rows = [&](auto&& rows_done) {
      // Long texts first, each cut into parts on the whole pool.
      std::vector<uint8_t> done;
      for (const size_t i : texts_to_cut(tok.model, texts, num_threads)) {
        const std::string_view text = texts[i].second;
        std::vector<uint32_t> ids;
        std::vector<TokenSpan> spans;
        if (!encode_long_text_with_spans(tok.model, text, special, num_threads,
                                         {thread_scratch, thread_span_scratch, release_grown_buffers}, ids, spans))
          continue;
        finish_spans(text, byte_offsets, spans);
        id_rows.keep_own(i, std::move(ids));
        span_rows.keep_own(i, std::move(spans));
        if (done.empty()) done.assign(texts.size(), 0);
        done[i] = 1;
        rows_done(BatchRange{i, i + 1});
      }
      run_batch(texts.size(), total, num_threads, SequentialWhen::OneThread, [&](BatchRange range) {
        EncodeScratch& encode = thread_scratch();
        SpanScratch& scratch = thread_span_scratch();
        RowStore<uint32_t>::Writer ids_out(id_rows, range);
        RowStore<TokenSpan>::Writer spans_out(span_rows, range);
        std::optional<RowStore<PyObject*>::Writer> found_ids_out, found_spans_out;
        if (overlap) {
          found_ids_out.emplace(found_ids, range);
          found_spans_out.emplace(found_spans, range);
        }
        for (size_t i = range.begin; i < range.end; ++i) {
          if (!done.empty() && done[i]) continue;
          const std::string_view text = texts[i].second;
          if (special)
            encode_special_with_spans(tok.model, text, encode, scratch);
          else
            encode_with_spans(tok.model, text, encode, scratch);
          finish_spans(text, byte_offsets, scratch.spans);
          ids_out.add(i, scratch.ids);
          spans_out.add(i, scratch.spans);
          if (overlap) {
            found_ids_out->add(i, scratch.ids, [&](uint32_t id) { return ints.find(id); });
            found_spans_out->add(i, scratch.spans, [&](TokenSpan sp) { return tuples.find(sp); });
          }
          if (text.size() > KEEP_SCRATCH_BELOW) {
            release_grown_buffers(encode);
            scratch = SpanScratch{};
          }
        }
        ids_out.finish();
        spans_out.finish();
        if (overlap) {
          found_ids_out->finish();
          found_spans_out->finish();
        }
        rows_done(range);
      });
    };
    if (flat) {
      std::vector<uint32_t> ids;
      std::vector<int64_t> spans, row_starts{0};
      {
        GilRelease unlocked;
        encode_rows([](BatchRange) {});
        size_t n = 0;
        for (std::span<const uint32_t> r : id_rows) n += r.size();
        ids.reserve(n);
        spans.reserve(2 * n);
        row_starts.reserve(id_rows.size() + 1);
        for (size_t i = 0; i < id_rows.size(); ++i) {
          ids.insert(ids.end(), id_rows[i].begin(), id_rows[i].end());
          for (const TokenSpan& sp : span_rows[i]) {
            spans.push_back(static_cast<int64_t>(sp.start));
            spans.push_back(static_cast<int64_t>(sp.end));
          }
          row_starts.push_back(static_cast<int64_t>(ids.size()));
        }
      }
      return flat_arrays(ids, spans, row_starts);
    }
    // Each row's lists and pair are made as soon as the row is done, while
    // later rows are still encoding.
    RowsInFlight flight(texts.size());
    auto encode_all = [&] { encode_rows([&](BatchRange done) { flight.done(done); }); };
    if (overlap) {
      flight.start(encode_all);
    } else {
      GilRelease unlocked;
      encode_all();
    }
    auto make_row = [&](size_t i) -> PyObject* {
      const std::span<const uint32_t> ids = id_rows[i];
      const std::span<const TokenSpan> spans = span_rows[i];
      const std::span<PyObject* const> found_row = overlap ? found_ids[i] : std::span<PyObject* const>();
      PyRef id_list = PyRef::steal(id_list_of_row(found_row, ids, num_threads));
      if (!id_list) return nullptr;
      const bool found = overlap && found_spans[i].size() == spans.size();
      PyRef span_list = PyRef::steal(found ? list_from_found_spans(found_spans[i], spans) : list_from_spans(spans));
      if (!span_list) return nullptr;
      return PyTuple_Pack(2, id_list.get(), span_list.get());
    };
    return list_of_rows(texts.size(), flight, make_row);
  });
}

}  // namespace

PyMethodDef encode_with_spans_method() {
  return {ENCODE_WITH_SPANS.name, fastcall<encode_one<ENCODE_WITH_SPANS, false>>(), METH_FASTCALL | METH_KEYWORDS,
          "encode_with_spans($self, text, byte_offsets=False)\n--\n\n"
          "The ids of `encode_ordinary` and, for each token, the span `(start, end)`\n"
          "of `text` it came from: character offsets, or UTF-8 byte offsets with\n"
          "`byte_offsets=True`. Every model; normalization, markers and byte fallback\n"
          "are carried back to the text. Returns `(ids, spans)`."};
}

PyMethodDef encode_special_with_spans_method() {
  return {ENCODE_SPECIAL_WITH_SPANS.name, fastcall<encode_one<ENCODE_SPECIAL_WITH_SPANS, true>>(),
          METH_FASTCALL | METH_KEYWORDS,
          "encode_special_with_spans($self, text, byte_offsets=False)\n--\n\n"
          "`encode_with_spans` with the registered special tokens, as `encode_special`\n"
          "cuts them; a special token spans its own text."};
}

PyMethodDef encode_with_spans_batch_method() {
  return {ENCODE_WITH_SPANS_BATCH.name, fastcall<encode_batch>(), METH_FASTCALL | METH_KEYWORDS,
          "encode_with_spans_batch($self, texts, byte_offsets=False, special_tokens=False, num_threads=0, "
          "flat=False)\n--\n\n"
          "`encode_with_spans` (or, with `special_tokens=True`, `encode_special_with_spans`)\n"
          "of many texts, in parallel: a list of `(ids, spans)`. With `flat=True`, three numpy\n"
          "arrays instead, `(ids, spans, row_starts)`: every row's ids (uint32) and spans\n"
          "(int64, shape (n, 2)) one after another, row i from `row_starts[i]` to\n"
          "`row_starts[i + 1]`; no Python object per token."};
}

}  // namespace velkorin::python
