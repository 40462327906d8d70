#include "python/decode_stream_methods.h"

#include <string>
#include <vector>

#include "decode/decode_stream.h"
#include "python/method_calls.h"
#include "python/results.h"

namespace velkorin::python {
namespace {

struct DecodeStreamObject {
  PyObject_HEAD
  PyObject* tokenizer;  // owned; the Tokenizer whose model decodes the stream
  // Set while a step_decode_streams call holds the stream; any other step
  // of it meanwhile (by a finalizer that call runs) is refused.
  bool stepping;
  DecodeStream state;
};

PyObject* stream_type();

TokenizerObject& tokenizer_of(const DecodeStreamObject& stream) {
  return *reinterpret_cast<TokenizerObject*>(stream.tokenizer);
}

// obj as a stream that still holds its Tokenizer (the collector takes it
// from a stream in a reference cycle, which a finalizer may still reach).
DecodeStreamObject* as_stream(PyObject* obj) {
  PyObject* type = stream_type();
  if (!type) return nullptr;
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    set_instance_error(obj, "DecodeStream");
    return nullptr;
  }
  auto* stream = reinterpret_cast<DecodeStreamObject*>(obj);
  if (!stream->tokenizer) {
    PyErr_SetString(PyExc_RuntimeError, "DecodeStream was cleared by the garbage collector");
    return nullptr;
  }
  return stream;
}

bool refuse_if_stepping(const DecodeStreamObject& stream) {
  if (!stream.stepping) return false;
  PyErr_SetString(PyExc_RuntimeError, "DecodeStream is being stepped by another call");
  return true;
}

// What a step of ids gives Python: the new text, or None while it is held back.
PyObject* step_result(TokenizerObject& tok, uint32_t last_id, StreamStep outcome, std::string_view piece) {
  if (outcome == StreamStep::Held) Py_RETURN_NONE;
  if (outcome == StreamStep::TokenText) {
    if (PyObject* text = tok.token_texts.find(last_id)) return Py_NewRef(text);
    if (piece.empty()) piece = stream_token_text(tok.model, *tok.stream_table, last_id);
    return tok.token_texts.get(last_id, piece);
  }
  return tok.short_texts.get(piece);
}

PyObject* stream_step(PyObject* self, PyObject* id) {
  return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    DecodeStreamObject* stream = as_stream(self);
    if (!stream) return nullptr;
    // A step's ids: one int, or a sequence of them.
    uint32_t one = 0;
    std::vector<uint32_t> several;
    std::span<const uint32_t> ids;
    if (PyLong_Check(id) || (PyIndex_Check(id) && !PySequence_Check(id))) {  // also a numpy integer
      if (!convert_argument("id", id, one, to_u32)) return nullptr;
      ids = std::span(&one, 1);
    } else {
      if (!convert_argument("id", id, several, to_ids)) return nullptr;
      ids = several;
    }
    if (refuse_if_stepping(*stream)) return nullptr;
    TokenizerObject& tok = tokenizer_of(*stream);
    SharedBorrow borrow(tok);
    if (!borrow) return nullptr;
    // One step takes well under a microsecond: releasing the lock would cost
    // more than it lets others do.
    std::string owned;
    std::string_view piece;
    const StreamStep outcome = step_decode_stream(tok.model, *tok.stream_table, stream->state, ids, owned, piece);
    if (outcome == StreamStep::InvalidPrefix) return set_value_error(piece);
    return step_result(tok, ids.empty() ? 0 : ids.back(), outcome, piece);  // TokenText: one id
  });
}

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<DecodeStreamObject*>(self)->tokenizer);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int stream_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<DecodeStreamObject*>(self)->tokenizer);
  return 0;
}

void stream_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  stream_clear(self);
  reinterpret_cast<DecodeStreamObject*>(self)->state.~DecodeStream();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* get_skip_special_tokens(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<DecodeStreamObject*>(self)->state.skip_special_tokens);
}

PyMethodDef stream_methods[] = {
    {"step", stream_step, METH_O,
     "step($self, id, /)\n--\n\n"
     "Add the next id (an int), or several (a list of ints), and return the text\n"
     "they add: a str, or None while the text would end in an incomplete\n"
     "character. Raises ValueError when the decoded text no longer starts with\n"
     "what the stream already returned."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getset[] = {
    {"skip_special_tokens", get_skip_special_tokens, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getset},
    {Py_tp_doc, const_cast<char*>(
                    "The text of token ids as they arrive, piece by piece; made by\n"
                    "Tokenizer.decode_stream().")},
    {0, nullptr},
};

PyType_Spec stream_spec = {
    "velkorin.DecodeStream",
    static_cast<int>(sizeof(DecodeStreamObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    stream_slots,
};

PyObject* stream_type() {
  static PyObject* type = nullptr;  // made under the lock on first use, kept for the process
  if (!type) type = PyType_FromSpec(&stream_spec);
  return type;
}

PyObject* decode_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto body = [self](TokenizerObject& tok, const BoundArgs& bound) -> PyObject* {
    const Signature& sig = signature(Method::DecodeStream);
    std::vector<uint32_t> prompt;
    if (bound[0] && bound[0] != Py_None && !convert_argument(sig.params[0], bound[0], prompt, to_ids)) return nullptr;
    bool skip_special_tokens = false;
    if (!convert_argument(sig.params[1], bound[1], skip_special_tokens, to_bool)) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(stream_type());
    if (!type) return nullptr;
    if (!tok.stream_table) tok.stream_table = std::make_unique<const StreamTable>(make_stream_table(tok.model));
    DecodeStream state = start_decode_stream(tok.model, *tok.stream_table, prompt, skip_special_tokens);
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    auto* stream = reinterpret_cast<DecodeStreamObject*>(obj);
    new (&stream->state) DecodeStream(std::move(state));
    stream->stepping = false;
    stream->tokenizer = Py_NewRef(self);
    return obj;
  };
  return instance_call<Method::DecodeStream>(self, args, nargs, kwnames, body);
}

// Buffers of a batched step, kept per thread from call to call. Taken out
// while in use: making the result list may run a finalizer that steps
// streams on this same thread.
struct BatchBuffers {
  std::vector<uint32_t> ids;
  std::vector<DecodeStreamObject*> held;
  std::vector<DecodeStream*> states;
  std::vector<PyObject*> texts;  // per stream, the str of its id's own text if made (borrowed)
  std::string owned;
};
thread_local BatchBuffers kept_buffers;

// The streams of a batched step, all checked before any steps, each held by
// a reference until it has stepped and its piece is made: making a piece may
// run a finalizer, which may change the caller's sequence. A finalizer that
// steps a stream still held is refused.
class HeldStreams {
 public:
  explicit HeldStreams(std::vector<DecodeStreamObject*>& held) : held_(held) { held_.clear(); }
  ~HeldStreams() {
    for (size_t i = released_; i < held_.size(); ++i) release(i);
    held_.clear();
  }
  // Holds the streams of seq (from PySequence_Fast), all of tokenizer, their
  // states in states; false with the error set.
  bool hold(PyObject* seq, PyObject* tokenizer, std::vector<DecodeStream*>& states) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    held_.reserve(static_cast<size_t>(n));
    states.resize(static_cast<size_t>(n));
    PyObject* type = stream_type();
    if (!type) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The class has no subclasses: a stream is of it exactly.
      auto* s = reinterpret_cast<DecodeStreamObject*>(items[i]);
      if (Py_TYPE(items[i]) != reinterpret_cast<PyTypeObject*>(type) || !s->tokenizer) s = as_stream(items[i]);
      if (!s) return false;
      if (s->tokenizer != tokenizer) {
        PyErr_Format(PyExc_ValueError, "streams[%zd] was made by another Tokenizer", i);
        return false;
      }
      if (s->stepping) {
        PyErr_Format(PyExc_ValueError, "streams[%zd] is given twice, or is being stepped by another call", i);
        return false;
      }
      s->stepping = true;
      Py_INCREF(items[i]);
      held_.push_back(s);
      states[static_cast<size_t>(i)] = &s->state;
    }
    return true;
  }
  // Releases the streams in order, the next one being i.
  void release(size_t i) {
    held_[i]->stepping = false;
    Py_DECREF(reinterpret_cast<PyObject*>(held_[i]));
    released_ = i + 1;
  }

 private:
  std::vector<DecodeStreamObject*>& held_;
  size_t released_ = 0;
};

// What a stream's step gives in the list of a batched step: what `step`
// returns, or the ValueError it raises; text is the str of the id's own text
// if made. Null with the error set.
PyObject* batch_item(TokenizerObject& tok, uint32_t id, PyObject* text, StreamStep outcome, std::string_view piece) {
  // Most steps give out a token's own text, whose str is made already.
  if (outcome == StreamStep::TokenText && text) return Py_NewRef(text);
  if (outcome != StreamStep::InvalidPrefix) return step_result(tok, id, outcome, piece);
  PyRef message = PyRef::steal(text_from_bytes(piece));
  return message ? PyObject_CallOneArg(PyExc_ValueError, message.get()) : nullptr;
}

PyObject* step_decode_streams(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto body = [self](TokenizerObject& tok, const BoundArgs& bound) -> PyObject* {
    const Signature& sig = signature(Method::StepDecodeStreams);
    PyRef seq = PyRef::steal(PySequence_Fast(bound[0], "streams must be a sequence of DecodeStream"));
    if (!seq) return nullptr;
    BatchBuffers buffers = std::move(kept_buffers);
    struct GiveBack {
      BatchBuffers& buffers;
      ~GiveBack() { kept_buffers = std::move(buffers); }
    } give_back{buffers};
    std::vector<uint32_t>& ids = buffers.ids;
    if (!convert_argument(sig.params[1], bound[1], ids, to_ids_or_buffer)) return nullptr;
    HeldStreams streams(buffers.held);
    if (!streams.hold(seq.get(), self, buffers.states)) return nullptr;
    if (buffers.states.size() != ids.size())
      return PyErr_Format(PyExc_ValueError, "step_decode_streams: %zu streams but %zu ids", buffers.states.size(),
                          ids.size());
    // The strs of the ids' own texts, looked up before the first step: the
    // loads of their table lines overlap one another.
    std::vector<PyObject*>& texts = buffers.texts;
    texts.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) texts[i] = tok.token_texts.find(ids[i]);
    PyRef out = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!out) return nullptr;
    // The table is made with the object's first stream: a call with no
    // streams may come before there is one.
    if (ids.empty()) return out.release();
    // Each stream's item is made as soon as it has stepped, while what the
    // step read is in cache. A stream whose text fails to extend what it
    // gave gets its ValueError in the list, not raised, so the others'
    // pieces are not lost. Should making an item fail, the other streams
    // still step, and the error is raised.
    bool failed = false;
    // The lock is kept: the steps of a few hundred streams take a few
    // microseconds, less than releasing it and taking it back may cost.
    step_decode_streams(tok.model, *tok.stream_table, buffers.states, ids, buffers.owned,
                        [&](size_t i, StreamStep outcome, std::string_view piece) {
                          constexpr size_t AHEAD = 16;
                          if (i + AHEAD < texts.size() && texts[i + AHEAD]) __builtin_prefetch(texts[i + AHEAD], 1);
                          if (!failed) {
                            PyObject* item = batch_item(tok, ids[i], texts[i], outcome, piece);
                            if (item) PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
                            failed = !item;
                          }
                          streams.release(i);
                        });
    return failed ? nullptr : out.release();
  };
  return instance_call<Method::StepDecodeStreams>(self, args, nargs, kwnames, body);
}

template <Method M, auto F>
PyMethodDef entry(const char* doc) {
  return {signature(M).name, fastcall<F>(), METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace

PyMethodDef decode_stream_method() {
  return entry<Method::DecodeStream, decode_stream>(
      "decode_stream($self, ids=None, skip_special_tokens=False)\n--\n\n"
      "A DecodeStream: feed it generated ids with `step(id)` and get back the text\n"
      "each adds, as tokenizers' DecodeStream gives it. `ids` are prompt ids that\n"
      "come before the stream: context whose own text is never returned.");
}

PyMethodDef step_decode_streams_method() {
  return entry<Method::StepDecodeStreams, step_decode_streams>(
      "step_decode_streams($self, streams, ids)\n--\n\n"
      "Step many DecodeStreams of this tokenizer in one call, `ids[i]` into\n"
      "`streams[i]`, for a server with many running requests. Returns a list with,\n"
      "for each stream, what its `step` would return; a stream whose step would\n"
      "raise gets the ValueError itself in its place (the others still step).");
}

}  // namespace velkorin::python
