// The span-carrying encode methods: ids with the span of the caller's text
// behind each token, for every model, one text or a batch, with or without
// the registered special tokens.
#pragma once

#include "python/py_object.h"

namespace velkorin::python {

PyMethodDef encode_with_spans_method();
PyMethodDef encode_special_with_spans_method();
PyMethodDef encode_with_spans_batch_method();

}  // namespace velkorin::python
