#include "python/errors.h"

#include <cstring>
#include <exception>
#include <new>

namespace velkorin::python {

void set_instance_error(PyObject* value, const char* expected) {
  if (value == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(value)));
  if (!qualname) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", qualname.get(), expected);
}

void prefix_argument_error(const char* name) {
  if (!PyErr_Occurred()) return;
  PyObject *type_raw, *value_raw, *traceback_raw;
  PyErr_Fetch(&type_raw, &value_raw, &traceback_raw);
  PyErr_NormalizeException(&type_raw, &value_raw, &traceback_raw);
  PyRef type = PyRef::steal(type_raw), value = PyRef::steal(value_raw),
        traceback = PyRef::steal(traceback_raw);
  // Only TypeError itself is renamed, not its subclasses: those carry their
  // own meaning and pass through like every other error type.
  if (type.get() != PyExc_TypeError || !value) {
    PyErr_Restore(type.release(), value.release(), traceback.release());
    return;
  }
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %S", name, value.get()));
  if (!message) return;
  PyRef replacement = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replacement) return;
  PyException_SetCause(replacement.get(), PyException_GetCause(value.get()));  // steals the cause
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

PyObject* internal_failure_type() {
  // Created under the interpreter lock and kept for the life of the process.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "velkorin.InternalFailure",
        "Raised when native code called from Python fails unexpectedly.\n\n"
        "Like SystemExit, it derives from BaseException, not Exception, so that\n"
        "it typically propagates to the top of the stack instead of being\n"
        "swallowed by handlers of ordinary errors.",
        PyExc_BaseException, nullptr);
    if (!type) Py_FatalError("velkorin: cannot create the InternalFailure exception class");
  }
  return type;
}

namespace {

void set_internal_failure(const char* what) {
  if (!what || !*what) what = "internal failure in native code";
  // The text may come from anywhere in the core: decode it leniently.
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(what, std::strlen(what), "replace"));
  if (!message) Py_FatalError("velkorin: cannot report an internal failure");
  PyErr_SetObject(internal_failure_type(), message.get());
}

}  // namespace

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_failure(e.what());
  } catch (...) {
    set_internal_failure(nullptr);
  }
}

}  // namespace velkorin::python
