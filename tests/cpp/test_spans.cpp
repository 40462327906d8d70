#include "encode/spans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkorin {
namespace {

struct CharacterCase {
  const char* name;
  std::string text;
  std::vector<TokenSpan> bytes;
  std::vector<TokenSpan> characters;
};

TEST(SpansToCharacters, CoversEveryCharacterATokenTouches) {
  const std::string thumbs = "\xF0\x9F\x91\x8D";  // one character of four bytes
  const std::vector<CharacterCase> cases = {
      {"ascii stays", "ab cd", {{0, 2}, {2, 5}}, {{0, 2}, {2, 5}}},
      {"whole characters", "a\xC3\xA9" "b", {{0, 1}, {1, 3}, {3, 4}}, {{0, 1}, {1, 2}, {2, 3}}},
      {"parts of one character", thumbs + "x", {{0, 2}, {2, 3}, {3, 4}, {4, 5}}, {{0, 1}, {0, 1}, {0, 1}, {1, 2}}},
      {"a part and the next character", "x" + thumbs + "\xC3\xA9", {{0, 1}, {1, 3}, {3, 7}}, {{0, 1}, {1, 2}, {1, 3}}},
      {"an empty span stays empty", "\xC3\xA9" "a", {{0, 0}, {2, 2}, {3, 3}}, {{0, 0}, {1, 1}, {2, 2}}},
      // "ab", five two-byte characters, eight ASCII, one of four bytes: 24 bytes, 16 characters.
      {"spans that go back, past eight bytes",
       "ab\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "cdefghij" + thumbs,
       {{12, 20}, {2, 4}, {21, 24}, {0, 1}, {24, 24}, {3, 13}},
       {{7, 15}, {2, 3}, {15, 16}, {0, 1}, {16, 16}, {2, 8}}},
  };
  for (const CharacterCase& c : cases) {
    std::vector<TokenSpan> spans = c.bytes;
    spans_to_characters(c.text, spans);
    EXPECT_EQ(spans, c.characters) << c.name;
  }
}

}  // namespace
}  // namespace velkorin
