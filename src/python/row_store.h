// The rows of a batch's results (ids, spans), stored a range at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "batch/run_batch.h"

namespace velkorin::python {

// The items of a batch's rows. The rows of each range of the batch that a
// worker takes are stored one after another in one buffer of that range, so
// a batch allocates (and later frees, on the calling thread) a buffer per
// range of some kilobytes of text rather than one per row. A long text,
// encoded on its own, keeps the buffer it was encoded into.
template <class T>
class RowStore {
 public:
  explicit RowStore(size_t n = 0) : rows_(n), buffers_(n) {}

  size_t size() const { return rows_.size(); }
  std::span<const T> operator[](size_t i) const { return rows_[i]; }
  auto begin() const { return rows_.cbegin(); }
  auto end() const { return rows_.cend(); }
  std::span<const std::span<const T>> spans() const { return rows_; }

  // Row i is the whole of items, a buffer of its own. Calling thread only.
  void keep_own(size_t i, std::vector<T>&& items) {
    own_.push_back(std::move(items));
    rows_[i] = own_.back();
  }

  // Writes the rows of a range into its buffer: add(i, items) for its rows
  // in order (some may be left out), then finish(). One thread per range.
  class Writer {
   public:
    Writer(RowStore& store, BatchRange range) : store_(store), buffer_(store.buffers_[range.begin]) {}
    void add(size_t i, std::span<const T> items) {
      starts_.emplace_back(i, buffer_.size());
      buffer_.insert(buffer_.end(), items.begin(), items.end());
    }
    // Row i is f(x) of each x of items.
    template <class Items, class F>
    void add(size_t i, const Items& items, F f) {
      starts_.emplace_back(i, buffer_.size());
      for (const auto& x : items) buffer_.push_back(f(x));
    }
    // The buffer keeps the room it grew to: the rows live only as long as
    // the call that made them.
    void finish() {
      for (size_t k = 0; k < starts_.size(); ++k) {
        const auto [i, start] = starts_[k];
        const size_t end = k + 1 < starts_.size() ? starts_[k + 1].second : buffer_.size();
        store_.rows_[i] = std::span<const T>(buffer_).subspan(start, end - start);
      }
    }

   private:
    RowStore& store_;
    std::vector<T>& buffer_;
    std::vector<std::pair<size_t, size_t>> starts_;  // (row, where its items start in the buffer)
  };

 private:
  std::vector<std::span<const T>> rows_;
  std::vector<std::vector<T>> buffers_;  // by the first row of their range
  std::deque<std::vector<T>> own_;
};

}  // namespace velkorin::python
