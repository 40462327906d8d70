#include "python/tokenizer_object.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "decode/decode.h"
#include "encode/encode.h"
#include "load/quoted_literal.h"
#include "load/tokenizer_json.h"
#include "python/arguments.h"
#include "python/batch_methods.h"
#include "python/decode_stream_methods.h"
#include "python/method_calls.h"
#include "python/errors.h"
#include "python/loader_methods.h"
#include "python/results.h"
#include "python/special_methods.h"
#include "python/span_methods.h"

namespace velkorin::python {

namespace {

// ---- construction, deallocation, repr, len, n_vocab ----

PyObject* tokenizer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    const Signature& sig = signature(Method::New);
    BoundArgs bound;
    if (!bind_tuple_and_dict(sig, args, kwargs, bound)) return nullptr;
    std::string_view path;
    if (!convert_argument(sig.params[0], bound[0], path, to_text)) return nullptr;
    // Loading keeps the lock: it is a one-off, and the path's bytes belong to
    // a str that only the lock keeps safe to read.
    auto model = load_tokenizer_json(path);
    if (!model) return set_value_error(model.error());
    return create_tokenizer(type, std::move(*model));
  });
}

void tokenizer_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* tok = reinterpret_cast<TokenizerObject*>(self);
  tok->model.~TokenizerModel();
  tok->borrow_state.~BorrowState();
  tok->token_texts.~TokenTexts();
  tok->short_texts.~ShortTexts();
  tok->stream_table.~unique_ptr();
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyObject* tokenizer_repr(PyObject* self) {
  return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    TokenizerObject* tok = as_tokenizer(self);
    if (!tok) return nullptr;
    SharedBorrow borrow(*tok);
    if (!borrow) return nullptr;
    std::string text = "Tokenizer(n_vocab=" + std::to_string(tok->model.n_vocab) +
                       ", path=" + quoted_literal(tok->model.source_path) + ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

Py_ssize_t tokenizer_length(PyObject* self) {
  return guard_entry<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    TokenizerObject* tok = as_tokenizer(self);
    if (!tok) return -1;
    SharedBorrow borrow(*tok);
    if (!borrow) return -1;
    return static_cast<Py_ssize_t>(tok->model.n_vocab);
  });
}

PyObject* get_n_vocab(PyObject* self, void*) {
  return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    TokenizerObject* tok = as_tokenizer(self);
    if (!tok) return nullptr;
    SharedBorrow borrow(*tok);
    if (!borrow) return nullptr;
    return PyLong_FromUnsignedLongLong(tok->model.n_vocab);
  });
}

// ---- methods ----

enum class EncodeResult { List, Count, Bytes };

// The single-text encoders differ only in merge mode, prefix rule and result.
template <Method M, MergeMode mode, bool prefix_allowed, EncodeResult result>
PyObject* encode_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto body = [](TokenizerObject& tok, const BoundArgs& bound) -> PyObject* {
    std::string_view text;
    if (!convert_argument(signature(M).params[0], bound[0], text, to_text)) return nullptr;
    EncodeScratch& scratch = thread_scratch();
    {
      GilRelease unlocked;
      encode_text(tok.model, text, mode, prefix_allowed, scratch);
    }
    // The ids are taken out of the scratch while the result is made: making
    // it may run a finalizer that encodes on this same thread.
    std::vector<uint32_t> ids = std::move(scratch.merge.out_ids);
    PyObject* out = nullptr;
    switch (result) {
      case EncodeResult::List: out = list_from_ids(ids); break;
      case EncodeResult::Count: out = PyLong_FromUnsignedLongLong(ids.size()); break;
      case EncodeResult::Bytes: out = bytes_from_ids(ids); break;
    }
    if (text.size() > KEEP_SCRATCH_BELOW) release_grown_buffers(scratch);
    else scratch.merge.out_ids = std::move(ids);
    return out;
  };
  return instance_call<M>(self, args, nargs, kwnames, body);
}

// decode's own conversion of tokens: a list is read item by item as signed
// 64-bit ints; anything else, or a list with an item that does not read as
// an id, goes through the general id conversion, whose errors are raised as
// they are (no argument prefix).
bool tokens_to_ids(PyObject* tokens, std::vector<uint32_t>& ids) {
  if (PyList_Check(tokens)) {
    ids.reserve(static_cast<size_t>(PyList_GET_SIZE(tokens)));
    bool all_read = true;
    // The size is read again each round: an item's __index__ may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tokens); ++i) {
      PyObject* item = PyList_GET_ITEM(tokens, i);
      long long v;
      if (PyLong_CheckExact(item)) {
        v = PyLong_AsLongLong(item);  // runs no Python code
      } else {
        PyRef hold = PyRef::borrow(item);  // its __index__ may drop it from the list
        v = PyLong_AsLongLong(item);
      }
      if ((v == -1 && PyErr_Occurred()) || v < 0 || v > 0xFFFFFFFFLL) {
        all_read = false;
        break;
      }
      ids.push_back(static_cast<uint32_t>(v));
    }
    if (all_read) return true;
    PyErr_Clear();
    ids.clear();
  }
  return to_ids(tokens, ids);
}

PyObject* decode_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto body = [](TokenizerObject& tok, const BoundArgs& bound) -> PyObject* {
    std::vector<uint32_t> ids;
    if (!tokens_to_ids(bound[0], ids)) return nullptr;
    std::string bytes;
    {
      GilRelease unlocked;
      bytes = decode_ids(tok.model, ids);
    }
    return text_from_bytes(bytes);
  };
  return instance_call<Method::Decode>(self, args, nargs, kwnames, body);
}

// A method-table entry named after the method's signature.
template <Method M, MergeMode mode, bool prefix_allowed, EncodeResult result>
PyMethodDef encoder(const char* doc) {
  return {signature(M).name, fastcall<encode_method<M, mode, prefix_allowed, result>>(),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

PyMethodDef methods[] = {
    {signature(Method::Reduce).name, reduce_method, METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Pickle support: reconstruct from the tokenizer.json path. Enables sending\n"
     "a Tokenizer to multiprocessing workers / datasets.map(num_proc=...)."},
    {signature(Method::FromPretrained).name, fastcall<from_pretrained_method>(),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_pretrained(repo_id, revision=None)\n--\n\n"
     "Load by HuggingFace repo id (downloads `tokenizer.json`). One-liner like\n"
     "HF's `from_pretrained`. Requires `huggingface_hub`."},
    {signature(Method::FromTiktoken).name, fastcall<from_tiktoken_method>(),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_tiktoken(name)\n--\n\n"
     "Load an OpenAI tiktoken encoding by name (e.g. \"cl100k_base\", \"o200k_base\").\n"
     "Downloads the rank file and builds a tokenizer.json (cached)."},
    encoder<Method::EncodeOrdinary, MergeMode::Auto, true, EncodeResult::List>(
        "encode_ordinary($self, text)\n--\n\n"),
    encoder<Method::EncodeOrdinaryNoPrefix, MergeMode::Auto, false, EncodeResult::List>(
        "encode_ordinary_no_prefix($self, text)\n--\n\n"
        "Like `encode_ordinary` but WITHOUT the SentencePiece metaspace prepend \u2014\n"
        "used by the AutoTokenizer wrapper for fragments after a special token under\n"
        "`prepend_scheme=\"first\"`. Identical to `encode_ordinary` for non-metaspace\n"
        "models."),
    set_special_tokens_method(),
    encode_special_method(),
    encode_special_batch_method(),
    encoder<Method::EncodeToBytes, MergeMode::Auto, true, EncodeResult::Bytes>(
        "encode_to_bytes($self, text)\n--\n\n"
        "Buffer fast-path for the output side: ordinary-encode to a raw\n"
        "native-endian uint32 byte buffer (one memcpy) instead of a Python list,\n"
        "skipping the per-token `int` boxing that costs ~20% of `encode_ordinary`\n"
        "on long inputs. Wrap with `numpy.frombuffer(buf, dtype=numpy.uint32)`.\n"
        "The encode counterpart to `decode_array` (and matches C `encode_to_bytes`)."),
    encoder<Method::EncodeOrdinaryStream, MergeMode::ForceStream, true, EncodeResult::List>(
        "_encode_ordinary_stream($self, text)\n--\n\n"
        "Force the streaming merger on every chunk \u2014 for parity testing only."),
    encoder<Method::EncodeOrdinaryScan, MergeMode::ForceScan, true, EncodeResult::List>(
        "_encode_ordinary_scan($self, text)\n--\n\n"
        "Force scan-and-merge on every chunk (never stream) \u2014 for parity testing\n"
        "only. Lets tests pit scan vs stream on identical long inputs, which the\n"
        "default path can't (it auto-streams chunks over the threshold)."),
    encoder<Method::CountTokens, MergeMode::Auto, true, EncodeResult::Count>(
        "count_tokens($self, text)\n--\n\n"),
    {signature(Method::EncodeWithOffsets).name, fastcall<encode_with_offsets_method>(),
     METH_FASTCALL | METH_KEYWORDS,
     "encode_with_offsets($self, text)\n--\n\n"
     "Encode and return, for each token, its byte span `(start, end)` in `text`\n"
     "\u2014 for highlighting, NER alignment, char-level truncation. Returns\n"
     "`(ids, offsets)`. ByteLevel models only (byte_fallback/SentencePiece\n"
     "transform the text so byte offsets wouldn't map back; raises for those)."},
    encode_ordinary_batch_method(),
    count_tokens_batch_method(),
    encode_batch_method(),
    encode_special_padded_method(),
    decode_batch_method(),
    {signature(Method::Decode).name, fastcall<decode_method>(), METH_FASTCALL | METH_KEYWORDS,
     "decode($self, tokens)\n--\n\n"},
    decode_array_method(),
    decode_stream_method(),
    step_decode_streams_method(),
    encode_with_spans_method(),
    encode_special_with_spans_method(),
    encode_with_spans_batch_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"n_vocab", get_n_vocab, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tokenizer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tokenizer_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(tokenizer_repr)},
    {Py_mp_length, reinterpret_cast<void*>(tokenizer_length)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>("Tokenizer(path)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "velkorin.Tokenizer",
    static_cast<int>(sizeof(TokenizerObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    slots,
};

}  // namespace

PyObject* set_value_error(std::string_view message) {
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

EncodeScratch& thread_scratch() {
  thread_local EncodeScratch scratch;
  return scratch;
}

void release_grown_buffers(EncodeScratch& scratch) {
  EncodeScratch fresh;
  fresh.merged = std::move(scratch.merged);
  fresh.whole_texts = std::move(scratch.whole_texts);
  scratch = std::move(fresh);
}

namespace {
std::atomic<uint32_t> current_generation{0};
void start_generation_in_child() { current_generation.fetch_add(1); }
}  // namespace

uint32_t BorrowState::generation() {
  // Registered before the first borrow is taken, so every fork after it is seen.
  static const bool registered = pthread_atfork(nullptr, nullptr, start_generation_in_child) == 0;
  (void)registered;
  return current_generation.load(std::memory_order_relaxed);
}

PyObject* tokenizer_type() {
  // Made under the lock on first use; one class for the whole process, so an
  // instance from one import of the module is an instance for every other.
  static PyObject* type = nullptr;
  if (!type) type = PyType_FromSpec(&type_spec);
  return type;
}

PyObject* create_tokenizer(PyTypeObject* type, TokenizerModel&& model) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* tok = reinterpret_cast<TokenizerObject*>(self);
  static_assert(std::is_nothrow_move_constructible_v<TokenizerModel>);
  new (&tok->model) TokenizerModel(std::move(model));
  new (&tok->borrow_state) BorrowState();
  IdInts::shared().cover(tok->model.n_vocab);
  new (&tok->token_texts) TokenTexts(tok->model.n_vocab);
  new (&tok->short_texts) ShortTexts();
  new (&tok->stream_table) std::unique_ptr<const StreamTable>();
  bring_into_cache(tok->model);
  return self;
}

TokenizerObject* as_tokenizer(PyObject* self) {
  PyObject* type = tokenizer_type();
  if (!type) return nullptr;
  if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) {
    set_instance_error(self, "Tokenizer");
    return nullptr;
  }
  return reinterpret_cast<TokenizerObject*>(self);
}

}  // namespace velkorin::python
