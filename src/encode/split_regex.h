// Splitting by an ordered list of compiled patterns, each match isolated.
#pragma once

#include <expected>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pretok/class_runs.h"
#include "pretok/pieces.h"

namespace velkorin {

struct SplitRegex;  // a compiled pattern, immutable and shared by all threads
using SplitRegexList = std::vector<std::shared_ptr<const SplitRegex>>;

// What becomes of the matches of a pattern and of the text between them.
enum class SplitBehavior : uint8_t {
  Isolated,            // matches and gaps are pieces of their own
  Removed,             // matches are dropped
  MergedWithPrevious,  // a match ends the piece before it
  MergedWithNext,      // a match starts the piece after it
  Contiguous,          // adjacent matches form one piece
};

struct SplitRule {
  std::string pattern;  // a regular expression
  SplitBehavior behavior = SplitBehavior::Isolated;
  bool invert = false;  // the gaps play the part of the matches
  // Set when pattern is the one of these class runs: its matches are then
  // found by the hand-written splitter instead of the engine.
  ClassRuns runs = ClassRuns::None;
};

// The rules of the Whitespace pre-tokenizer (words, and runs of the other
// characters that are not white space; its word characters are those of a
// bracketed \w, without the Latin-1 numbers) and of WhitespaceSplit (the text
// between runs of white space), both split by hand. White space is what the
// references take it to be, the White_Space property (the engine's \s also
// takes U+180E and leaves out NEL).
SplitRule whitespace_rule();
SplitRule whitespace_split_rule();

// Compiles each pattern in order; the first failure discards the rest and
// returns "cannot compile split regex {pattern}: {engine message}".
std::expected<SplitRegexList, std::string> compile_split_regexes(std::span<const std::string> patterns);
std::expected<SplitRegexList, std::string> compile_split_rules(std::span<const SplitRule> rules);

// A regular expression matching exactly the literal text.
std::string literal_pattern(std::string_view text);

// Per-call (per-thread) search state; never shared between threads.
struct RegexScratch;
struct RegexScratchDeleter {
  void operator()(RegexScratch* s) const;
};
using RegexScratchPtr = std::unique_ptr<RegexScratch, RegexScratchDeleter>;
RegexScratchPtr make_regex_scratch();

// Clears pieces and fills it with the isolated pieces of text, each pattern
// refining the pieces of the one before. An empty text gives no pieces.
// The text must be valid UTF-8: the engine is told not to check it again.
void split_with_regexes(const SplitRegexList& regexes, std::string_view text,
                        std::vector<TokenSpan>& pieces, RegexScratch& scratch);

// The pieces of split_with_regexes, in order, handed to sink a block at a
// time: as soon as a pattern has made block pieces, they go through the
// patterns after it and on to sink, so a long text never has all its pieces
// at once. A block may be shorter, or longer when one piece of a pattern
// splits into more than block pieces under the next.
using BlockSink = void (*)(void* context, std::span<const TokenSpan> pieces);
void split_with_regexes_in_blocks(const SplitRegexList& regexes, std::string_view text, RegexScratch& scratch,
                                  size_t block, BlockSink sink, void* context);

// Clears matches and fills it with the non-empty matches of one pattern in
// text, left to right (for replacements).
void find_matches(const SplitRegex& regex, std::string_view text, std::vector<TokenSpan>& matches,
                  RegexScratch& scratch);

}  // namespace velkorin
