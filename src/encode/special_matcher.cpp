#include "encode/special_matcher.h"

#include <cstring>

namespace velkorin {

namespace {

constexpr uint32_t NO_STATE = UINT32_MAX;

}  // namespace

std::expected<SpecialMatcher, std::string> SpecialMatcher::build(std::span<const std::string> patterns,
                                                                 size_t max_transitions) {
  SpecialMatcher m;
  if (patterns.size() >= NO_PATTERN) return std::unexpected("too many patterns (" + std::to_string(patterns.size()) + ")");

  // Bytes that occur in no pattern all behave alike: one class for them keeps
  // the table as narrow as the patterns' alphabet (a few dozen bytes for the
  // added tokens of real models).
  std::array<bool, 256> used{};
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].empty()) return std::unexpected("pattern " + std::to_string(i) + " is empty; it would match everywhere");
    for (unsigned char b : patterns[i]) used[b] = true;
    m.starts_pattern_[static_cast<unsigned char>(patterns[i][0])] = true;
  }
  size_t n_used = 0;
  for (bool u : used) n_used += u;
  uint32_t next_class = n_used == 256 ? 0 : 1;
  for (size_t b = 0; b < 256; ++b)
    if (used[b]) m.byte_class_[b] = static_cast<uint8_t>(next_class++);
  m.n_classes_ = next_class;
  const size_t nc = m.n_classes_;

  size_t n_first = 0;
  for (size_t b = 0; b < 256; ++b)
    if (m.starts_pattern_[b]) {
      ++n_first;
      m.single_first_byte_ = static_cast<int>(b);
    }
  if (n_first != 1) m.single_first_byte_ = -1;

  // The trie, one table row per state; a state's pattern is, for now, the
  // pattern that ends exactly there.
  m.states_.push_back({0, NO_PATTERN, 0});
  m.next_.assign(nc, NO_STATE);
  for (size_t i = 0; i < patterns.size(); ++i) {
    uint32_t s = 0;
    for (unsigned char b : patterns[i]) {
      uint32_t& t = m.next_[s * nc + m.byte_class_[b]];
      if (t == NO_STATE) {
        if ((m.states_.size() + 1) * nc > max_transitions)
          return std::unexpected("the patterns need an automaton of more than " + std::to_string(max_transitions) +
                                 " transitions (states times byte classes)");
        t = static_cast<uint32_t>(m.states_.size());
        m.states_.push_back({m.states_[s].depth + 1, NO_PATTERN, 0});
        m.next_.resize(m.next_.size() + nc, NO_STATE);
      }
      s = m.next_[s * nc + m.byte_class_[b]];  // re-read: the resize may have moved the table
    }
    if (m.states_[s].pattern == NO_PATTERN) m.states_[s] = {m.states_[s].depth, static_cast<uint32_t>(i), static_cast<uint32_t>(patterns[i].size())};
  }

  // Breadth first, so that a state's failure state (always shallower) is
  // complete before the state: missing transitions become those of the
  // failure state, and a state that ends no pattern of its own reports the
  // longest pattern that ends its failure state.
  std::vector<uint32_t> fail(m.states_.size(), 0);
  std::vector<uint32_t> queue;
  queue.reserve(m.states_.size());
  for (size_t c = 0; c < nc; ++c) {
    uint32_t& t = m.next_[c];
    if (t == NO_STATE) t = 0;
    else queue.push_back(t);
  }
  for (size_t qi = 0; qi < queue.size(); ++qi) {
    const uint32_t s = queue[qi];
    State& st = m.states_[s];
    if (st.pattern == NO_PATTERN) {
      st.pattern = m.states_[fail[s]].pattern;
      st.match_len = m.states_[fail[s]].match_len;
    }
    for (size_t c = 0; c < nc; ++c) {
      uint32_t& t = m.next_[s * nc + c];
      const uint32_t via_fail = m.next_[fail[s] * nc + c];
      if (t == NO_STATE) {
        t = via_fail;
      } else {
        fail[t] = via_fail;
        queue.push_back(t);
      }
    }
  }
  return m;
}

size_t SpecialMatcher::next_candidate(std::string_view text, size_t pos) const {
  const char* s = text.data();
  const size_t n = text.size();
  if (single_first_byte_ >= 0) {
    const void* hit = std::memchr(s + pos, single_first_byte_, n - pos);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s) : n;
  }
  while (pos < n && !starts_pattern_[static_cast<unsigned char>(s[pos])]) ++pos;
  return pos;
}

std::optional<SpecialMatch> SpecialMatcher::find(std::string_view text, size_t from) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const size_t nc = n_classes_;
  std::optional<SpecialMatch> best;
  uint32_t state = 0;
  size_t pos = from;
  while (pos < n) {
    // At the root nothing has begun: skip to the next byte a pattern starts with.
    if (state == 0) {
      pos = next_candidate(text, pos);
      if (pos >= n) break;
    }
    state = next_[state * nc + byte_class_[s[pos]]];
    ++pos;
    const State& st = states_[state];
    // The longest pattern ending here is the one starting earliest among them.
    if (st.pattern != NO_PATTERN) {
      const size_t start = pos - st.match_len;
      if (!best || start < best->start || (start == best->start && pos > best->end)) best = SpecialMatch{start, pos, st.pattern};
    }
    // Every later match starts at or after pos - depth: once that is past the
    // best start, nothing earlier or longer can come.
    if (best && pos - st.depth > best->start) break;
  }
  return best;
}

}  // namespace velkorin
