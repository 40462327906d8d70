// The Tokenizer instance: a model owned by value and the counter that lets
// calls read it with the interpreter lock released.
#pragma once

#include <atomic>
#include <cstdint>

#include "bpe/model.h"
#include "python/py_object.h"
#include "python/results.h"

namespace velkorin::python {

struct TokenizerObject {
  PyObject_HEAD
  TokenizerModel model;
  // 0 idle, n > 0 readers, -1 one writer. Changed only by compare-and-swap.
  std::atomic<intptr_t> borrow_state;
  IdInts id_ints;
};

// The class "velkorin.Tokenizer", created on first use and kept for the life
// of the process. Null with the error set when creating it fails.
PyObject* tokenizer_type();

// A new instance of type (the class or a subclass) owning model, as the
// constructor and the loaders create it.
PyObject* create_tokenizer(PyTypeObject* type, TokenizerModel&& model);

// self as a Tokenizer, or null with the instance error naming "Tokenizer".
TokenizerObject* as_tokenizer(PyObject* self);

// A shared borrow for the guard's lifetime: borrow_state goes up by one
// unless a writer holds it ("Already mutably borrowed").
class SharedBorrow {
 public:
  explicit SharedBorrow(TokenizerObject& tok) {
    intptr_t seen = tok.borrow_state.load();
    while (seen != -1) {
      if (tok.borrow_state.compare_exchange_weak(seen, seen + 1)) {
        state_ = &tok.borrow_state;
        return;
      }
    }
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedBorrow() {
    if (state_) state_->fetch_sub(1);
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::atomic<intptr_t>* state_ = nullptr;
};

// The exclusive borrow for changing the model: one attempt from 0 to -1,
// never waiting ("Already borrowed" when anyone else holds the object).
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(TokenizerObject& tok) {
    intptr_t idle = 0;
    if (tok.borrow_state.compare_exchange_strong(idle, -1)) state_ = &tok.borrow_state;
    else PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() {
    if (state_) state_->store(0);
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::atomic<intptr_t>* state_ = nullptr;
};

}  // namespace velkorin::python
