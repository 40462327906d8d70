#include "python/span_methods.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "batch/run_batch.h"
#include "encode/spans.h"
#include "python/method_calls.h"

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

// The int objects of the offsets below a limit, made once for a whole batch:
// the offsets of many short texts repeat, and an int made afresh for each
// span costs about what its tuple does.
class OffsetInts {
 public:
  explicit OffsetInts(size_t limit) : objects_(limit, nullptr) {}
  ~OffsetInts() {
    for (PyObject* o : objects_) Py_XDECREF(o);
  }
  OffsetInts(const OffsetInts&) = delete;
  OffsetInts& operator=(const OffsetInts&) = delete;

  // A new reference, or null with the error set.
  PyObject* get(size_t v) {
    if (v >= objects_.size()) return PyLong_FromSize_t(v);
    PyObject*& o = objects_[v];
    if (!o && !(o = PyLong_FromSize_t(v))) return nullptr;
    return Py_NewRef(o);
  }

 private:
  std::vector<PyObject*> objects_;
};

// The (start, end) tuples of a batch's spans, each pair made once and shared
// by every token that has it: the spans of many short texts repeat (a batch
// of paragraphs holds about one distinct pair per ten tokens), and a tuple
// made and freed per token costs more than the encode. The table holds the
// pairs that start below a limit and are short, by start then length, so the
// lookups of a row's spans, in order, stay near each other; other pairs, and
// all of them when the table would outweigh the batch, get tuples of their
// own.
class SpanTuples {
 public:
  static constexpr size_t MAX_START = size_t{1} << 14, MAX_LENGTH = 16;

  SpanTuples(size_t tokens, size_t last) : offsets_(std::min<size_t>(last + 1, size_t{1} << 16)) {
    starts_ = std::min(last + 1, MAX_START);
    if (starts_ * MAX_LENGTH > 4 * tokens) starts_ = 0;
    slots_.assign(starts_ * MAX_LENGTH, nullptr);
  }
  ~SpanTuples() {
    for (PyObject* o : slots_) Py_XDECREF(o);
  }
  SpanTuples(const SpanTuples&) = delete;
  SpanTuples& operator=(const SpanTuples&) = delete;

  // A new reference, or null with the error set.
  PyObject* get(TokenSpan span) {
    const size_t length = span.end - span.start;
    if (span.start >= starts_ || length >= MAX_LENGTH) return make(span);
    PyObject*& slot = slots_[span.start * MAX_LENGTH + length];
    if (!slot && !(slot = make(span))) return nullptr;
    return Py_NewRef(slot);
  }

 private:
  PyObject* make(TokenSpan span) {
    PyRef start = PyRef::steal(offsets_.get(span.start));
    if (!start) return nullptr;
    PyRef end = PyRef::steal(offsets_.get(span.end));
    if (!end) return nullptr;
    PyObject* pair = PyTuple_New(2);
    if (!pair) return nullptr;
    PyTuple_SET_ITEM(pair, 0, start.release());
    PyTuple_SET_ITEM(pair, 1, end.release());
    // Two ints hold no cycle: the collector need never walk it.
    PyObject_GC_UnTrack(pair);
    return pair;
  }

  OffsetInts offsets_;
  size_t starts_ = 0;
  std::vector<PyObject*> slots_;
};

// [(start, end), ...].
PyObject* span_list(std::span<const TokenSpan> spans, SpanTuples& tuples) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(spans.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < spans.size(); ++i) {
    PyObject* pair = tuples.get(spans[i]);
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

// (ids, [(start, end), ...]).
PyObject* result_pair(std::span<const uint32_t> ids, std::span<const TokenSpan> spans, IdInts& ints,
                      SpanTuples& tuples) {
  PyRef id_list = PyRef::steal(list_from_ids(ids, ints));
  if (!id_list) return nullptr;
  PyRef list = PyRef::steal(span_list(spans, tuples));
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
    SpanTuples tuples(0, 0);  // one text's spans and offsets rarely repeat
    PyObject* out = result_pair(scratch.ids, scratch.spans, tok.id_ints, tuples);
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

struct SpannedRow {
  std::vector<uint32_t> ids;
  std::vector<TokenSpan> spans;
};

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
    size_t total = 0, longest = 0;
    for (const BorrowedText& t : texts) {
      total += t.second.size();
      longest = std::max(longest, t.second.size());
    }
    std::vector<SpannedRow> rows(texts.size());
    auto encode_rows = [&](auto&& row_done) {
      run_batch(texts.size(), total, num_threads, SequentialWhen::OneThread, [&](BatchRange range) {
        EncodeScratch& encode = thread_scratch();
        SpanScratch& scratch = thread_span_scratch();
        for (size_t i = range.begin; i < range.end; ++i) {
          const std::string_view text = texts[i].second;
          if (special)
            encode_special_with_spans(tok.model, text, encode, scratch);
          else
            encode_with_spans(tok.model, text, encode, scratch);
          finish_spans(text, byte_offsets, scratch.spans);
          rows[i].ids.assign(scratch.ids.begin(), scratch.ids.end());
          rows[i].spans.assign(scratch.spans.begin(), scratch.spans.end());
          if (text.size() > KEEP_SCRATCH_BELOW) {
            release_grown_buffers(encode);
            scratch = SpanScratch{};
          }
          row_done(i);
        }
      });
    };
    if (flat) {
      std::vector<uint32_t> ids;
      std::vector<int64_t> spans, row_starts{0};
      {
        GilRelease unlocked;
        encode_rows([](size_t) {});
        size_t n = 0;
        for (const SpannedRow& r : rows) n += r.ids.size();
        ids.reserve(n);
        spans.reserve(2 * n);
        row_starts.reserve(rows.size() + 1);
        for (const SpannedRow& r : rows) {
          ids.insert(ids.end(), r.ids.begin(), r.ids.end());
          for (const TokenSpan& sp : r.spans) {
            spans.push_back(static_cast<int64_t>(sp.start));
            spans.push_back(static_cast<int64_t>(sp.end));
          }
          row_starts.push_back(static_cast<int64_t>(ids.size()));
        }
      }
      return flat_arrays(ids, spans, row_starts);
    }
    // The id lists are made as lists_from_rows makes them; each row's span
    // list as its id list is made, while later rows are still encoding.
    std::vector<std::span<const uint32_t>> id_rows(rows.size());
    RowsInFlight flight(rows.size());
    auto encode_all = [&] {
      encode_rows([&](size_t i) {
        id_rows[i] = rows[i].ids;
        flight.done(i);
      });
    };
    if (num_threads != 1 && rows.size() > 1 && total >= OVERLAP_FROM_BYTES) {
      flight.start(encode_all);
    } else {
      GilRelease unlocked;
      encode_all();
    }
    // Offsets run to the longest text's length at most, tokens to the bytes.
    SpanTuples tuples(total, longest);
    // Whole lists only: other threads run while rows are waited for.
    std::vector<PyRef> span_lists(rows.size());
    PyRef id_lists = PyRef::steal(lists_from_rows(id_rows, tok.id_ints, num_threads, &flight, [&](size_t i) {
      return bool(span_lists[i] = PyRef::steal(span_list(rows[i].spans, tuples)));
    }));
    if (!id_lists) return nullptr;
    CollectorPaused paused;  // no cycles among the results
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
      PyObject* pair = PyTuple_Pack(2, PyList_GET_ITEM(id_lists.get(), static_cast<Py_ssize_t>(i)), span_lists[i].get());
      if (!pair) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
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
