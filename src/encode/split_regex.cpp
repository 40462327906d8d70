// Splitting by compiled patterns on PCRE2 (8-bit, UTF + UCP, JIT when the
// platform has it). Compiled code and the match context are read-only after
// compilation and shared; match data lives in the caller's scratch.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "encode/split_regex.h"

#include <pcre2.h>

#include "encode/split_regex_classes.h"

#include <cctype>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

namespace velkorin {

namespace {

constexpr uint32_t MATCH_LIMIT = 1'000'000;

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// Length of the UTF-8 character whose lead byte is b (the text is valid UTF-8).
inline size_t utf8_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

}  // namespace

struct SplitRegex {
  std::unique_ptr<pcre2_code, CodeFree> code;  // owns the JIT code as well
  std::unique_ptr<pcre2_match_context, MatchContextFree> context;
  SplitBehavior behavior = SplitBehavior::Isolated;
  bool invert = false;
  ClassRuns runs = ClassRuns::None;
};

struct RegexScratch {
  // One pair of offsets is all the splitter reads; captures are not needed.
  std::unique_ptr<pcre2_match_data, MatchDataFree> match_data{pcre2_match_data_create(1, nullptr)};
  std::vector<TokenSpan> next;   // the list being built by the current pattern
  std::vector<TokenSpan> found;  // matches in one piece, for the behaviors other than Isolated
  std::vector<std::vector<TokenSpan>> levels;  // per pattern, for the split by blocks
};

void RegexScratchDeleter::operator()(RegexScratch* s) const { delete s; }

RegexScratchPtr make_regex_scratch() { return RegexScratchPtr(new RegexScratch()); }

std::expected<SplitRegexList, std::string> compile_split_regexes(std::span<const std::string> patterns) {
  std::vector<SplitRule> rules;
  rules.reserve(patterns.size());
  for (const std::string& pattern : patterns) rules.push_back(SplitRule{pattern});
  return compile_split_rules(rules);
}

std::string literal_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && !std::isalnum(b)) out += '\\';
    out += c;
  }
  return out;
}

namespace {

// The references' \w: alphabetic characters, marks, decimal digits and
// connector punctuation, and outside a bracketed class also the Latin-1
// numbers ² ³ ¹ ¼ ½ ¾ (but no other number, as probing them shows). The
// engine's own \w leaves out marks and most connectors, so a pattern's \w and
// \W are written out before compiling (its \s and \S are left to
// widen_unicode_classes).
constexpr std::string_view WORD_CHARACTERS = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{B2}\x{B3}\x{B9}\x{BC}-\x{BE})";
constexpr std::string_view WORD_CHARACTERS_IN_CLASS = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc})";

std::expected<std::string, std::string> with_reference_word_class(const std::string& pattern) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[i + 1];
      ++i;
      if (e == 'w') {
        out += in_class ? std::string(WORD_CHARACTERS_IN_CLASS) : "[" + std::string(WORD_CHARACTERS) + "]";
      } else if (e == 'W') {
        if (in_class) return std::unexpected("\\W inside a character class is not reproduced");
        out += "[^" + std::string(WORD_CHARACTERS) + "]";
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A leading ] (after an optional ^) is a member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      const size_t close = pattern.find(":]", i + 2);
      if (close != std::string::npos) {
        out.append(pattern, i, close + 2 - i);
        i = close + 1;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

// The Unicode version of PCRE2's own tables (14.0.0 in 10.42), older than ours.
const std::string& engine_unicode_version() {
  static const std::string version = [] {
    char buf[32] = {};
    pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, buf);
    return std::string(buf);
  }();
  return version;
}

}  // namespace

SplitRule whitespace_rule() {
  const std::string word(WORD_CHARACTERS_IN_CLASS);
  return {"[" + word + "]+|[^" + word + R"(\p{White_Space}]+)", SplitBehavior::Removed, true,
          ClassRuns::WordsAndSymbols};
}

SplitRule whitespace_split_rule() {
  return {R"([\p{White_Space}]+)", SplitBehavior::Removed, false, ClassRuns::WhiteSpace};
}

std::expected<SplitRegexList, std::string> compile_split_rules(std::span<const SplitRule> rules) {
  SplitRegexList list;
  list.reserve(rules.size());
  for (const SplitRule& rule : rules) {
    auto rewritten = with_reference_word_class(rule.pattern);
    if (!rewritten) return std::unexpected("cannot compile split regex " + rule.pattern + ": " + rewritten.error());
    const std::string pattern = widen_unicode_classes(*rewritten, engine_unicode_version());
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    std::unique_ptr<pcre2_code, CodeFree> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                      &error_code, &error_offset, nullptr));
    if (!code) {
      PCRE2_UCHAR message[256];
      int n = pcre2_get_error_message(error_code, message, sizeof message);
      std::string text = n >= 0 ? std::string(reinterpret_cast<const char*>(message), size_t(n))
                                : "unknown error " + std::to_string(error_code);
      return std::unexpected("cannot compile split regex " + rule.pattern + ": " + text);
    }
    // Without JIT support (or when it fails) pcre2_match runs the interpreter.
    pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
    std::unique_ptr<pcre2_match_context, MatchContextFree> context(pcre2_match_context_create(nullptr));
    if (!context) throw std::bad_alloc();
    pcre2_set_match_limit(context.get(), MATCH_LIMIT);
    auto regex = std::make_shared<SplitRegex>();
    regex->code = std::move(code);
    regex->context = std::move(context);
    regex->behavior = rule.behavior;
    regex->invert = rule.invert;
    regex->runs = rule.runs;
    list.push_back(std::move(regex));
  }
  return list;
}

namespace {

// Emits the pieces of [s, e) given the matches found in it, by the rule's
// behavior. A piece is never empty.
void emit_pieces(const SplitRegex& regex, size_t s, size_t e, const std::vector<TokenSpan>& found,
                 std::vector<TokenSpan>& out) {
  auto push = [&](size_t a, size_t b) {
    if (b > a) out.push_back({a, b});
  };
  // Matches and gaps in order, each marked by whether it plays the match.
  const size_t first_piece = out.size();
  size_t last = s;
  size_t open = s;  // start of the piece being built (merge behaviors)
  bool previous_was_match = false;
  auto visit = [&](size_t a, size_t b, bool is_match) {
    if (b <= a) return;
    switch (regex.behavior) {
      case SplitBehavior::Isolated: push(a, b); break;
      case SplitBehavior::Removed:
        if (!is_match) push(a, b);
        break;
      case SplitBehavior::MergedWithPrevious:
        if (is_match) {
          push(open, b);
          open = b;
        }
        break;
      case SplitBehavior::MergedWithNext:
        if (is_match) {
          push(open, a);
          open = a;
        }
        break;
      case SplitBehavior::Contiguous:
        // Neighbours of the same kind join: adjacent matches, or (inverted)
        // the adjacent matches that now play the gaps.
        if (is_match == previous_was_match && out.size() > first_piece && out.back().end == a) {
          out.back().end = b;
        } else {
          push(a, b);
        }
        break;
    }
    previous_was_match = is_match;
  };
  for (const TokenSpan& m : found) {
    visit(last, m.start, regex.invert);
    visit(m.start, m.end, !regex.invert);
    last = m.end;
  }
  visit(last, e, regex.invert);
  if (regex.behavior == SplitBehavior::MergedWithPrevious || regex.behavior == SplitBehavior::MergedWithNext)
    push(open, e);
}

// Appends the pieces of piece [s, e) under one pattern to out.
void split_piece(const SplitRegex& regex, const char* text, size_t s, size_t e, pcre2_match_data* md,
                 std::vector<TokenSpan>& found, std::vector<TokenSpan>& out) {
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text + s);
  const size_t n = e - s;
  size_t at = 0;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  const bool isolated = regex.behavior == SplitBehavior::Isolated && !regex.invert;
  size_t last = s;
  found.clear();
  if (regex.runs != ClassRuns::None) {
    find_class_runs(regex.runs, text, s, e, found);
    emit_pieces(regex, s, e, found, out);
    return;
  }
  while (at <= n) {
    // The piece is the whole subject: anchors and look-around stop at its ends.
    int rc = pcre2_match(regex.code.get(), subject, n, at, PCRE2_NO_UTF_CHECK, md, regex.context.get());
    if (rc < 0) break;  // no match, or an error such as the match limit: the rest stays one piece
    size_t ms = ov[0], me = ov[1];
    if (ms == me) {
      // An empty match emits nothing; move on by one character. (Engines with
      // a continue-at-previous-match anchor would be told of the skip here;
      // such patterns are refused before they reach this splitter.)
      at = me + (me < n ? utf8_length(static_cast<unsigned char>(subject[me])) : 1);
      continue;
    }
    at = me;
    if (isolated) {
      if (s + ms > last) out.push_back({last, s + ms});
      out.push_back({s + ms, s + me});
      last = s + me;
    } else {
      found.push_back({s + ms, s + me});
    }
  }
  if (isolated) {
    if (last < e) out.push_back({last, e});
    return;
  }
  emit_pieces(regex, s, e, found, out);
}

}  // namespace

void split_with_regexes(const SplitRegexList& regexes, std::string_view text, std::vector<TokenSpan>& pieces,
                        RegexScratch& scratch) {
  pieces.clear();
  if (text.empty()) return;
  pieces.push_back({0, text.size()});
  std::vector<TokenSpan>& next = scratch.next;
  for (const auto& regex : regexes) {
    next.clear();
    for (const TokenSpan& piece : pieces) {
      split_piece(*regex, text.data(), piece.start, piece.end, scratch.match_data.get(), scratch.found, next);
    }
    pieces.swap(next);
  }
}

namespace {

// The pieces of pattern level on of the pieces in, a block at a time: each
// piece of in is refined by the patterns from level on, its pieces handed on
// as soon as a block of them is made.
void split_level(const SplitRegexList& regexes, size_t level, const char* text, std::span<const TokenSpan> in,
                 RegexScratch& scratch, size_t block, BlockSink sink, void* context) {
  if (level == regexes.size()) {
    sink(context, in);
    return;
  }
  std::vector<TokenSpan>& out = scratch.levels[level];
  out.clear();
  for (const TokenSpan& piece : in) {
    split_piece(*regexes[level], text, piece.start, piece.end, scratch.match_data.get(), scratch.found, out);
    if (out.size() >= block) {
      split_level(regexes, level + 1, text, out, scratch, block, sink, context);
      out.clear();
    }
  }
  if (!out.empty()) split_level(regexes, level + 1, text, out, scratch, block, sink, context);
  out.clear();
}

}  // namespace

void split_with_regexes_in_blocks(const SplitRegexList& regexes, std::string_view text, RegexScratch& scratch,
                                  size_t block, BlockSink sink, void* context) {
  if (text.empty()) return;
  if (scratch.levels.size() < regexes.size()) scratch.levels.resize(regexes.size());
  const TokenSpan whole{0, text.size()};
  split_level(regexes, 0, text.data(), {&whole, 1}, scratch, block, sink, context);
}

void find_matches(const SplitRegex& regex, std::string_view text, std::vector<TokenSpan>& matches,
                  RegexScratch& scratch) {
  matches.clear();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const size_t n = text.size();
  pcre2_match_data* md = scratch.match_data.get();
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  for (size_t at = 0; at <= n;) {
    if (pcre2_match(regex.code.get(), subject, n, at, PCRE2_NO_UTF_CHECK, md, regex.context.get()) < 0) break;
    const size_t ms = ov[0], me = ov[1];
    if (ms == me) {
      at = me + (me < n ? utf8_length(static_cast<unsigned char>(subject[me])) : 1);
      continue;
    }
    matches.push_back({ms, me});
    at = me;
  }
}

}  // namespace velkorin
