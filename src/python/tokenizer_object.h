// The Tokenizer instance: a model owned by value and the counter that lets
// calls read it with the interpreter lock released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "bpe/model.h"
#include "decode/decode_stream.h"
#include "python/py_object.h"
#include "python/results.h"

namespace velkorin::python {

// A borrow count and the fork generation it was counted in, in one word
// changed only by compare-and-swap. A child made by fork() has none of its
// parent's other threads, so the borrows they held when it forked can never
// be given back there: a count from an earlier generation counts as 0.
class BorrowState {
 public:
  // The current generation: 0 in the first process, one more in each child.
  static uint32_t generation();

  struct Seen {
    int64_t word;
    uint32_t generation() const { return static_cast<uint32_t>(static_cast<uint64_t>(word) >> 32); }
    // 0 idle, n > 0 readers, -1 one writer, as seen from generation g.
    int32_t count(uint32_t g) const { return generation() == g ? static_cast<int32_t>(word) : 0; }
  };
  static int64_t pack(uint32_t g, int32_t count) {
    return static_cast<int64_t>((uint64_t{g} << 32) | static_cast<uint32_t>(count));
  }

  Seen load() const { return {word_.load()}; }
  bool replace(Seen& seen, int64_t word) { return word_.compare_exchange_weak(seen.word, word); }

 private:
  std::atomic<int64_t> word_{0};
};

struct TokenizerObject {
  PyObject_HEAD
  TokenizerModel model;
  BorrowState borrow_state;
  TokenTexts token_texts;
  ShortTexts short_texts;
  // Made by the first decode_stream, under the lock; then only read.
  std::unique_ptr<const StreamTable> stream_table;
};

// The class "velkorin.Tokenizer", created on first use and kept for the life
// of the process. Null with the error set when creating it fails.
PyObject* tokenizer_type();

// A new instance of type (the class or a subclass) owning model, as the
// constructor and the loaders create it.
PyObject* create_tokenizer(PyTypeObject* type, TokenizerModel&& model);

// self as a Tokenizer, or null with the instance error naming "Tokenizer".
TokenizerObject* as_tokenizer(PyObject* self);

// A shared borrow for the guard's lifetime: the count goes up by one unless a
// writer holds it ("Already mutably borrowed").
class SharedBorrow {
 public:
  explicit SharedBorrow(TokenizerObject& tok) : generation_(BorrowState::generation()) {
    BorrowState::Seen seen = tok.borrow_state.load();
    for (;;) {
      const int32_t n = seen.count(generation_);
      if (n == -1) break;
      if (tok.borrow_state.replace(seen, BorrowState::pack(generation_, n + 1))) {
        state_ = &tok.borrow_state;
        return;
      }
    }
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedBorrow() {
    if (!state_) return;
    BorrowState::Seen seen = state_->load();
    // Only in the generation that took it: a borrow of the parent's, kept by
    // the thread that forked, was already forgotten by the child.
    while (seen.generation() == generation_ &&
           !state_->replace(seen, BorrowState::pack(generation_, seen.count(generation_) - 1))) {
    }
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  BorrowState* state_ = nullptr;
  uint32_t generation_;
};

// The exclusive borrow for changing the model: one attempt from idle to
// writing, never waiting ("Already borrowed" when anyone else holds the
// object).
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(TokenizerObject& tok) : generation_(BorrowState::generation()) {
    BorrowState::Seen seen = tok.borrow_state.load();
    while (seen.count(generation_) == 0) {
      if (tok.borrow_state.replace(seen, BorrowState::pack(generation_, -1))) {
        state_ = &tok.borrow_state;
        return;
      }
    }
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() {
    if (!state_) return;
    BorrowState::Seen seen = state_->load();
    while (seen.generation() == generation_ && !state_->replace(seen, BorrowState::pack(generation_, 0))) {
    }
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  BorrowState* state_ = nullptr;
  uint32_t generation_;
};

}  // namespace velkorin::python
