// Methods that make a Tokenizer from somewhere other than a caller's path or
// hand one on (__reduce__, from_pretrained, from_tiktoken), and the
// offset-tracking encode.
#pragma once

#include "python/py_object.h"

namespace velkorin::python {

// METH_NOARGS: (the Tokenizer class, (source path,)).
PyObject* reduce_method(PyObject* self, PyObject* unused);

// METH_STATIC | METH_FASTCALL | METH_KEYWORDS: self is null.
PyObject* from_pretrained_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* from_tiktoken_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// METH_FASTCALL | METH_KEYWORDS: (ids, [(start, end), ...]), spans in bytes.
PyObject* encode_with_offsets_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace velkorin::python
