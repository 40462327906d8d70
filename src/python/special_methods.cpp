#include "python/special_methods.h"

#include <string>
#include <vector>

#include "encode/special_tokens.h"
#include "python/method_calls.h"

namespace velkorin::python {

namespace {

// Keeps the interpreter lock throughout: an encoder that has not released it
// yet cannot be reading the registry, and one that has holds a shared borrow,
// so the exclusive borrow refuses ("Already borrowed") rather than waits.
PyObject* set_special_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    const Signature& sig = signature(Method::SetSpecialTokens);
    BoundArgs bound;
    if (!bind_fastcall(sig, args, nargs, kwnames, bound)) return nullptr;
    TokenizerObject* tok = as_tokenizer(self);
    if (!tok) return nullptr;
    ExclusiveBorrow borrow(*tok);
    if (!borrow) return nullptr;
    std::vector<std::string> contents;
    std::vector<uint32_t> ids;
    std::vector<uint8_t> lstrip, rstrip;
    uint8_t scheme = 0;
    if (!convert_argument(sig.params[0], bound[0], contents, to_texts) ||
        !convert_argument(sig.params[1], bound[1], ids, to_ids) ||
        !convert_argument(sig.params[2], bound[2], lstrip, to_bools) ||
        !convert_argument(sig.params[3], bound[3], rstrip, to_bools) ||
        !convert_argument(sig.params[4], bound[4], scheme, to_u8))
      return nullptr;
    auto registered = register_special_tokens(tok->model, contents, std::move(ids), std::move(lstrip),
                                              std::move(rstrip), scheme);
    if (!registered) return set_value_error(registered.error());
    Py_RETURN_NONE;
  });
}

PyObject* encode_special(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto body = [](TokenizerObject& tok, const BoundArgs& bound) -> PyObject* {
    std::string_view text;
    if (!convert_argument(signature(Method::EncodeSpecial).params[0], bound[0], text, to_text)) return nullptr;
    EncodeScratch& scratch = thread_scratch();
    // The output buffer is kept per thread, but taken out while in use: making
    // the list may run a finalizer that encodes on this same thread.
    thread_local std::vector<uint32_t> kept_ids;
    std::vector<uint32_t> ids = std::move(kept_ids);
    {
      GilRelease unlocked;
      encode_with_specials(tok.model, text, scratch, ids);
    }
    PyObject* out = list_from_ids(ids);
    if (text.size() > KEEP_SCRATCH_BELOW) release_grown_buffers(scratch);
    else kept_ids = std::move(ids);
    return out;
  };
  return instance_call<Method::EncodeSpecial>(self, args, nargs, kwnames, body);
}

}  // namespace

PyMethodDef set_special_tokens_method() {
  return {signature(Method::SetSpecialTokens).name, fastcall<set_special_tokens>(), METH_FASTCALL | METH_KEYWORDS,
          "set_special_tokens($self, contents, ids, lstrip, rstrip, scheme)\n--\n\n"
          "Register the wrapper's special tokens as parallel arrays (one content, id,\n"
          "lstrip and rstrip flag each). `scheme` is the metaspace prepend rule for\n"
          "the fragments between them: 0 none, 1 always, 2 first."};
}

PyMethodDef encode_special_method() {
  return {signature(Method::EncodeSpecial).name, fastcall<encode_special>(), METH_FASTCALL | METH_KEYWORDS,
          "encode_special($self, text)\n--\n\n"
          "Special-token-aware encode without the post-processor's BOS/EOS: split on\n"
          "the registered tokens (leftmost-longest, honouring lstrip/rstrip), encode\n"
          "each gap, splice the special ids, in one native pass."};
}

}  // namespace velkorin::python
