// The extension module velkorin._core: one execution step that adds the
// Tokenizer class and __version__, each listed in __all__.
#include "python/errors.h"
#include "python/py_object.h"
#include "python/tokenizer_object.h"

namespace velkorin::python {
namespace {

// Appends name to the module's __all__ (made first when the module has none)
// and sets the attribute.
int add_attribute(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return -1;
  return PyObject_SetAttr(module, key.get(), value);
}

int exec_module(PyObject* module) {
  return guard_entry<int>(-1, [&]() -> int {
    PyObject* type = tokenizer_type();  // kept for the process; borrowed here
    if (!type || add_attribute(module, "Tokenizer", type) < 0) return -1;
    PyRef version = PyRef::steal(PyUnicode_FromString("0.1.0"));
    if (!version) return -1;
    return add_attribute(module, "__version__", version.get());
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "",
    0,  // no per-module state
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velkorin::python

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&velkorin::python::module_def); }
