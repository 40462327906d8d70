// The methods of the special-token registry: set_special_tokens, which
// replaces it, and encode_special, which encodes with it.
#pragma once

#include "python/py_object.h"

namespace velkorin::python {

PyMethodDef set_special_tokens_method();
PyMethodDef encode_special_method();

}  // namespace velkorin::python
