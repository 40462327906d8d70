// Streaming decode: Tokenizer.decode_stream, which makes a DecodeStream
// (a class reached only through it), and Tokenizer.step_decode_streams,
// which steps many streams in one call.
#pragma once

#include "python/py_object.h"

namespace velkorin::python {

PyMethodDef decode_stream_method();
PyMethodDef step_decode_streams_method();

}  // namespace velkorin::python
