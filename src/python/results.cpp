#include "python/results.h"

namespace velkorin::python {

PyObject* list_from_ids(std::span<const uint32_t> ids, IdInts& ints) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* item = ints.get(ids[i]);
    if (!item) return nullptr;  // the list releases the items set so far
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* bytes_from_ids(std::span<const uint32_t> ids) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(ids.data()),
                                   static_cast<Py_ssize_t>(ids.size_bytes()));
}

PyObject* TokenTexts::get(uint32_t id, std::string_view text) {
  if (id >= n_) return text_from_bytes(text);
  if (objects_.empty()) objects_.assign(n_, nullptr);
  PyObject*& o = objects_[id];
  if (!o && !(o = text_from_bytes(text))) return nullptr;
  return Py_NewRef(o);
}

PyObject* text_from_bytes(std::string_view bytes) {
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
}

}  // namespace velkorin::python
