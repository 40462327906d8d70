#include "python/loader_methods.h"

#include <optional>
#include <string_view>

#include "encode/offsets.h"
#include "load/tokenizer_json.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/method_calls.h"
#include "python/tokenizer_object.h"

namespace velkorin::python {

namespace {

// The path a loader obtained, as a str; anything else is refused with the
// instance message and no argument prefix.
PyObject* tokenizer_from_returned_path(PyObject* returned) {
  std::string_view path;
  if (!to_text(returned, path)) return nullptr;
  auto model = load_tokenizer_json(path);
  if (!model) return set_value_error(model.error());
  PyObject* type = tokenizer_type();
  if (!type) return nullptr;
  return create_tokenizer(reinterpret_cast<PyTypeObject*>(type), std::move(*model));
}

template <Method M, class Body>
PyObject* static_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body body) {
  return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    BoundArgs bound;
    if (!bind_fastcall(signature(M), args, nargs, kwnames, bound)) return nullptr;
    return body(bound);
  });
}

// A thread's scratch of the offset encode, reused from call to call.
OffsetScratch& thread_offset_scratch() {
  thread_local OffsetScratch scratch;
  return scratch;
}

PyObject* spans_list(const std::vector<TokenSpan>& spans) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(spans.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < spans.size(); ++i) {
    PyRef start = PyRef::steal(PyLong_FromSize_t(spans[i].start));
    PyRef end = start ? PyRef::steal(PyLong_FromSize_t(spans[i].end)) : PyRef();
    if (!end) return nullptr;
    PyObject* pair = PyTuple_Pack(2, start.get(), end.get());
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

}  // namespace

PyObject* reduce_method(PyObject* self, PyObject*) {
  return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    TokenizerObject* tok = as_tokenizer(self);
    if (!tok) return nullptr;
    SharedBorrow borrow(*tok);
    if (!borrow) return nullptr;
    PyObject* type = tokenizer_type();  // the class itself, also for a subclass instance
    if (!type) return nullptr;
    const std::string& path = tok->model.source_path;
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!text) return nullptr;
    return Py_BuildValue("(O(O))", type, text.get());
  });
}

PyObject* from_pretrained_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return static_call<Method::FromPretrained>(args, nargs, kwnames, [](const BoundArgs& bound) -> PyObject* {
    const Signature& sig = signature(Method::FromPretrained);
    std::string_view repo_id;
    std::optional<std::string_view> revision;
    if (!convert_argument(sig.params[0], bound[0], repo_id, to_text)) return nullptr;
    if (!convert_argument(sig.params[1], bound[1], revision, to_optional_text)) return nullptr;
    PyRef hub = PyRef::steal(PyImport_ImportModule("huggingface_hub"));
    if (!hub) {
      PyErr_Clear();
      return set_value_error("from_pretrained requires huggingface_hub (pip install huggingface_hub)");
    }
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs) return nullptr;
    if (revision) {
      PyRef value = PyRef::steal(
          PyUnicode_FromStringAndSize(revision->data(), static_cast<Py_ssize_t>(revision->size())));
      if (!value || PyDict_SetItemString(kwargs.get(), "revision", value.get()) < 0) return nullptr;
    }
    PyRef download = PyRef::steal(PyObject_GetAttrString(hub.get(), "hf_hub_download"));
    if (!download) return nullptr;
    PyRef positional = PyRef::steal(Py_BuildValue("(Os)", bound[0], "tokenizer.json"));
    if (!positional) return nullptr;
    PyRef returned = PyRef::steal(PyObject_Call(download.get(), positional.get(), kwargs.get()));
    if (!returned) return nullptr;
    return tokenizer_from_returned_path(returned.get());
  });
}

PyObject* from_tiktoken_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return static_call<Method::FromTiktoken>(args, nargs, kwnames, [](const BoundArgs& bound) -> PyObject* {
    std::string_view name;
    if (!convert_argument(signature(Method::FromTiktoken).params[0], bound[0], name, to_text)) return nullptr;
    PyRef helper = PyRef::steal(PyImport_ImportModule("velkorin._tiktoken"));
    if (!helper) return nullptr;
    PyRef name_str = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!name_str) return nullptr;
    PyRef method = PyRef::steal(PyUnicode_FromString("get_cached_tokenizer_path"));
    if (!method) return nullptr;
    PyRef returned = PyRef::steal(PyObject_CallMethodOneArg(helper.get(), method.get(), name_str.get()));
    if (!returned) return nullptr;
    return tokenizer_from_returned_path(returned.get());
  });
}

PyObject* encode_with_offsets_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto body = [](TokenizerObject& tok, const BoundArgs& bound) -> PyObject* {
    std::string_view text;
    if (!convert_argument(signature(Method::EncodeWithOffsets).params[0], bound[0], text, to_text)) return nullptr;
    OffsetScratch& scratch = thread_offset_scratch();
    std::expected<void, std::string> done;
    {
      GilRelease unlocked;
      done = encode_with_offsets(tok.model, text, scratch);
    }
    if (!done) return set_value_error(done.error());
    PyRef ids = PyRef::steal(list_from_ids(scratch.ids));
    if (!ids) return nullptr;
    PyRef spans = PyRef::steal(spans_list(scratch.spans));
    if (!spans) return nullptr;
    if (text.size() > KEEP_SCRATCH_BELOW) scratch = OffsetScratch{};
    return PyTuple_Pack(2, ids.get(), spans.get());
  };
  return instance_call<Method::EncodeWithOffsets>(self, args, nargs, kwnames, body);
}

}  // namespace velkorin::python
