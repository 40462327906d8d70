// Splitting by compiled patterns on PCRE2 (8-bit, UTF + UCP, JIT when the
// platform has it). Compiled code and the match context are read-only after
// compilation and shared; match data lives in the caller's scratch.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "encode/split_regex.h"

#include <pcre2.h>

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
};

struct RegexScratch {
  // One pair of offsets is all the splitter reads; captures are not needed.
  std::unique_ptr<pcre2_match_data, MatchDataFree> match_data{pcre2_match_data_create(1, nullptr)};
  std::vector<TokenSpan> next;  // the list being built by the current pattern
};

void RegexScratchDeleter::operator()(RegexScratch* s) const { delete s; }

RegexScratchPtr make_regex_scratch() { return RegexScratchPtr(new RegexScratch()); }

std::expected<SplitRegexList, std::string> compile_split_regexes(std::span<const std::string> patterns) {
  SplitRegexList list;
  list.reserve(patterns.size());
  for (const std::string& pattern : patterns) {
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
      return std::unexpected("cannot compile split regex " + pattern + ": " + text);
    }
    // Without JIT support (or when it fails) pcre2_match runs the interpreter.
    pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
    std::unique_ptr<pcre2_match_context, MatchContextFree> context(pcre2_match_context_create(nullptr));
    if (!context) throw std::bad_alloc();
    pcre2_set_match_limit(context.get(), MATCH_LIMIT);
    auto regex = std::make_shared<SplitRegex>();
    regex->code = std::move(code);
    regex->context = std::move(context);
    list.push_back(std::move(regex));
  }
  return list;
}

namespace {

// Appends the isolated pieces of piece [s, e) under one pattern to out.
void split_piece(const SplitRegex& regex, const char* text, size_t s, size_t e, pcre2_match_data* md,
                 std::vector<TokenSpan>& out) {
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text + s);
  const size_t n = e - s;
  size_t last = s;
  size_t at = 0;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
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
    if (s + ms > last) out.push_back({last, s + ms});
    out.push_back({s + ms, s + me});
    last = s + me;
  }
  if (last < e) out.push_back({last, e});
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
      split_piece(*regex, text.data(), piece.start, piece.end, scratch.match_data.get(), next);
    }
    pieces.swap(next);
  }
}

}  // namespace velkorin
