// What every method body of the Tokenizer class shares: the call protocol
// (bind, check self, shared borrow), the per-thread encode scratch, and the
// way a native refusal message becomes a ValueError.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "batch/long_text.h"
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

// The positions of a batch's texts that are long enough to be cut into parts
// on the pool (batch/long_text.h), in order; none when the model is not cut
// there. The pool is asked for (which starts it) only once a text is long.
inline std::vector<size_t> texts_to_cut(const TokenizerModel& model, std::span<const BorrowedText> texts,
                                        size_t num_threads) {
  std::vector<size_t> long_texts;
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i].second.size() >= CHUNKED_FROM) long_texts.push_back(i);
  if (!long_texts.empty() && !chunks_on_pool(model, num_threads)) long_texts.clear();
  return long_texts;
}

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
