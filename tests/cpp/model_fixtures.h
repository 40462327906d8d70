// Small in-memory models shared by the C++ tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "bpe/model.h"

namespace velkorin::test_models {

// A model holding only a merge list, with its derived merge structures built.
inline TokenizerModel model_with(std::vector<Merge> merges, uint64_t n_vocab) {
  TokenizerModel m;
  m.merge_list = std::move(merges);
  m.n_vocab = n_vocab;
  build_merge_structures(m);
  return m;
}

}  // namespace velkorin::test_models
