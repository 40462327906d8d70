// What every method body of the Tokenizer class shares: the call protocol
// (bind, check self, shared borrow), the per-thread encode scratch, and the
// way a native refusal message becomes a ValueError.
#pragma once

#include <string_view>

#include "encode/encode.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/py_object.h"
#include "python/tokenizer_object.h"

namespace velkorin::python {

// Sets ValueError with message (UTF-8, invalid bytes replaced); returns null.
PyObject* set_value_error(std::string_view message);

// One scratch per thread, shared by the encode methods and reused from call
// to call: for short texts its allocations would cost as much as the
// encoding, and its cache of merged pieces answers words seen before (it
// changes no ids; encode_text clears everything else it reads).
EncodeScratch& thread_scratch();

// After a text longer than this the scratch's buffers are given back, all
// but the fixed-size cache of merged pieces.
inline constexpr size_t KEEP_SCRATCH_BELOW = size_t{1} << 20;
void release_grown_buffers(EncodeScratch& scratch);

// The steps every instance method shares: bind the call, check self, take a
// shared borrow for the rest of the call; body(tok, bound) converts and does
// the work.
template <Method M, class Body>
PyObject* instance_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        Body body) {
  return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    BoundArgs bound;
    if (!bind_fastcall(signature(M), args, nargs, kwnames, bound)) return nullptr;
    TokenizerObject* tok = as_tokenizer(self);
    if (!tok) return nullptr;
    SharedBorrow borrow(*tok);
    if (!borrow) return nullptr;
    return body(*tok, bound);
  });
}

// A METH_FASTCALL | METH_KEYWORDS function as the method table stores it.
template <auto F>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace velkorin::python
