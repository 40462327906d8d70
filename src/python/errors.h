// How failures reach Python: the instance message for a value of the wrong
// type, the argument-name prefix of conversion errors, and InternalFailure for
// anything that escapes native code.
#pragma once

#include "python/py_object.h"

namespace velkorin::python {

// Sets TypeError "'{type}' object is not an instance of '{expected}'", or
// "'None' is not an instance of '{expected}'" when value is None.
void set_instance_error(PyObject* value, const char* expected);

// When the pending error is exactly a TypeError, replaces it by a TypeError
// "argument '{name}': {message}" that keeps the original's cause; any other
// pending error is left as it is.
void prefix_argument_error(const char* name);

// The InternalFailure class (derived from BaseException), created on first use.
PyObject* internal_failure_type();

// Turns the C++ exception being handled into the pending Python error:
// std::bad_alloc into MemoryError, anything else into InternalFailure with
// the exception's message. Call only inside a catch block, lock held.
void set_error_from_current_exception() noexcept;

// Runs body and converts any C++ exception escaping it into a Python error,
// returning on_error then. Every entry point called by the interpreter goes
// through this, so no C++ exception unwinds into it.
template <class R, class F>
R guard_entry(R on_error, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return on_error;
  }
}

}  // namespace velkorin::python
