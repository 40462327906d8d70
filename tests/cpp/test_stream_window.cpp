// The window of a decode stream, its ids inline while few, on the heap past
// that, held against a vector given the same operations.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "decode/decode_stream.h"

namespace velkorin {
namespace {

std::vector<uint32_t> as_vector(const StreamWindow& window) {
  return {window.ids().begin(), window.ids().end()};
}

TEST(StreamWindow, KeepsTheIdsOfAVectorThroughAnyOperations) {
  std::mt19937 rng(7);
  StreamWindow window;
  std::vector<uint32_t> want;
  uint32_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    switch (rng() % 4) {
      case 0: {  // a run of ids, long enough now and then to cross to the heap and back
        std::vector<uint32_t> ids(rng() % 12);
        for (uint32_t& id : ids) id = next++;
        window.append(ids);
        want.insert(want.end(), ids.begin(), ids.end());
        break;
      }
      case 1:
        window.push_back(next);
        want.push_back(next++);
        break;
      case 2: {
        const size_t k = want.empty() ? 0 : rng() % (want.size() + 1);
        window.erase_front(k);
        want.erase(want.begin(), want.begin() + static_cast<ptrdiff_t>(k));
        break;
      }
      case 3:
        if (rng() % 8 == 0) {
          window.assign_one(next);
          want.assign(1, next++);
        }
        break;
    }
    ASSERT_EQ(as_vector(window), want) << "step " << step;
    ASSERT_EQ(window.size(), want.size());
    ASSERT_EQ(window.empty(), want.empty());
    if (!want.empty()) ASSERT_EQ(window.back(), want.back());
  }
}

}  // namespace
}  // namespace velkorin
