// The methods that take many inputs at once (encoded or decoded on worker
// threads) and the buffer decoder, as entries of the class's method table.
#pragma once

#include "python/py_object.h"

namespace velkorin::python {

PyMethodDef encode_special_batch_method();
PyMethodDef encode_ordinary_batch_method();
PyMethodDef count_tokens_batch_method();
PyMethodDef encode_batch_method();
PyMethodDef encode_special_padded_method();
PyMethodDef decode_batch_method();
PyMethodDef decode_array_method();

}  // namespace velkorin::python
