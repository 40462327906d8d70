// The JSON reader: every error description with its line and column, number
// classification, string unescaping, repeated keys and the nesting limit.
#include "load/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velkorin {
namespace {

struct ErrorCase {
  std::string text;
  std::string description;
  size_t line;
  size_t column;
};

// arrays '[' then objects '{"a":' opened one inside the other, never closed.
std::string nested_objects(int arrays, int objects) {
  std::string s(arrays, '[');
  for (int i = 0; i < objects; ++i) s += "{\"a\":";
  return s;
}

TEST(JsonErrors, DescriptionLineAndColumn) {
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value", 1, 1},
      {"  \n ", "EOF while parsing a value", 2, 2},
      {"[", "EOF while parsing a list", 1, 2},
      {"[1", "EOF while parsing a list", 1, 3},
      {"[1,", "EOF while parsing a value", 1, 4},
      {"{", "EOF while parsing an object", 1, 2},
      {R"({"a")", "EOF while parsing an object", 1, 5},
      {R"({"a":)", "EOF while parsing a value", 1, 6},
      {R"({"a":1)", "EOF while parsing an object", 1, 7},
      {R"({"a":1,)", "EOF while parsing a value", 1, 8},
      {R"("abc)", "EOF while parsing a string", 1, 5},
      {R"("\)", "EOF while parsing a string", 1, 3},
      {R"("\u12)", "EOF while parsing a string", 1, 6},
      {"\"\xe4\xb8", "EOF while parsing a string", 1, 3},
      {"tru", "EOF while parsing a value", 1, 4},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"trux", "expected ident", 1, 4},
      {"nul!", "expected ident", 1, 4},
      {"[fals]", "expected ident", 1, 6},
      {"x", "expected value", 1, 1},
      {"[,1]", "expected value", 1, 2},
      {"]", "expected value", 1, 1},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {R"("\x")", "invalid escape", 1, 3},
      {R"("\u12G4")", "invalid escape", 1, 6},
      {"-", "invalid number", 1, 2},
      {"-a", "invalid number", 1, 2},
      {"01", "invalid number", 1, 2},
      {"1.", "invalid number", 1, 3},
      {"1.e3", "invalid number", 1, 3},
      {"1e", "invalid number", 1, 3},
      {"1e+", "invalid number", 1, 4},
      {"1e400", "number out of range", 1, 1},
      {"[0, -1.5e309]", "number out of range", 1, 5},
      {std::string("1").append(400, '0'), "number out of range", 1, 1},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"ab\xc0\xaf\"", "invalid unicode code point", 1, 4},     // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},   // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 1, 2},  // beyond U+10FFFF
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"{1:2}", "key must be a string", 1, 2},
      {R"({"a":1,2})", "key must be a string", 1, 8},
      {"{,}", "key must be a string", 1, 2},
      {R"("\uDC00")", "lone leading surrogate in hex escape", 1, 2},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape", 1, 2},
      {R"("\uD800")", "unexpected end of hex escape", 1, 8},
      {R"("\uD800\n")", "unexpected end of hex escape", 1, 9},
      {"[1,]", "trailing comma", 1, 4},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {"[\n1,\n]", "trailing comma", 3, 1},
      {"{} x", "trailing characters", 1, 4},
      {"1 2", "trailing characters", 1, 3},
      {"\"\xc3\xa9\" x", "trailing characters", 1, 5},  // columns count characters, not bytes
      {"{}\n\n  }", "trailing characters", 3, 3},
      {std::string(128, '['), "recursion limit exceeded", 1, 128},
      {nested_objects(100, 28), "recursion limit exceeded", 1, 236},  // 100 + 27 * 5 + 1
  };
  for (const ErrorCase& c : cases) {
    auto doc = parse_json(c.text);
    if (doc) {
      ADD_FAILURE() << "parsed: " << c.text;
      continue;
    }
    EXPECT_EQ(doc.error().description, c.description) << c.text;
    EXPECT_EQ(doc.error().line, c.line) << c.text;
    EXPECT_EQ(doc.error().column, c.column) << c.text;
  }
}

TEST(JsonErrors, MessageFormAndUtf8Verdict) {
  auto doc = parse_json("[1,\n  2,]");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "trailing comma at line 2 column 5");
  EXPECT_TRUE(doc.error().text_is_valid_utf8);
  // The verdict covers the whole text, also past the syntax error.
  doc = parse_json("[x, \"\xff\"]");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().description, "expected value");
  EXPECT_FALSE(doc.error().text_is_valid_utf8);
}

TEST(Json, NestingUpTo127Levels) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  auto doc = parse_json(deep);
  ASSERT_TRUE(doc) << doc.error().message();
  const JsonValue* v = &doc->root();
  for (int depth = 1; depth < 127; ++depth) {
    ASSERT_EQ(v->array().size(), 1u);
    v = &v->array()[0];
  }
  EXPECT_TRUE(v->is_array());
  EXPECT_TRUE(v->array().empty());
}

TEST(Json, NumbersByHowTheyAreWritten) {
  struct Case {
    const char* text;
    JsonType type;
    double value;
  };
  const std::vector<Case> cases = {
      {"0", JsonType::Unsigned, 0},
      {"-0", JsonType::Unsigned, 0},
      {"42", JsonType::Unsigned, 42},
      {"-1", JsonType::Signed, -1},
      {"-9223372036854775808", JsonType::Signed, -9223372036854775808.0},
      {"-9223372036854775809", JsonType::Double, -9223372036854775809.0},
      {"18446744073709551616", JsonType::Double, 18446744073709551616.0},
      {"1.0", JsonType::Double, 1.0},
      {"3.0", JsonType::Double, 3.0},
      {"1e2", JsonType::Double, 100},
      {"2.5E+3", JsonType::Double, 2500},
      {"-7e-1", JsonType::Double, -0.7},
      {"1e-400", JsonType::Double, 0},
      {"0.0000000000000000000000000000001e-300", JsonType::Double, 0},
      {"1.7976931348623157e308", JsonType::Double, 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    auto doc = parse_json(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().message();
    const JsonValue& v = doc->root();
    EXPECT_EQ(v.type(), c.type) << c.text;
    if (auto u = v.unsigned_integer()) {
      EXPECT_EQ(static_cast<double>(*u), c.value) << c.text;
    } else if (auto i = v.signed_integer()) {
      EXPECT_EQ(static_cast<double>(*i), c.value) << c.text;
    } else {
      EXPECT_EQ(v.floating().value_or(-1), c.value) << c.text;
    }
  }
  auto max = parse_json("18446744073709551615");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->root().unsigned_integer(), std::numeric_limits<uint64_t>::max());
}

TEST(Json, StringsAreUnescapedOnce) {
  struct Case {
    std::string text;
    std::string value;
  };
  const std::vector<Case> cases = {
      {R"("")", ""},
      {R"("plain text that is longer than one word")", "plain text that is longer than one word"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\u00e9\u4E2D")", "\u00e9\u4e2d"},
      {R"("\ud83d\ude00!")", "\U0001F600!"},
      {"\"\u2581the \xf0\x9f\x98\x80\"", "\u2581the \U0001F600"},
      {R"("x\\u0041")", "x\\u0041"},
  };
  for (const Case& c : cases) {
    auto doc = parse_json(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().message();
    EXPECT_TRUE(doc->root().is_string());
    EXPECT_EQ(doc->root().string(), c.value) << c.text;
  }
}

TEST(Json, LiteralsContainersAndLookups) {
  auto doc = parse_json(" \t\r\n{\"t\": true, \"f\": false, \"n\": null, \"a\": [1, \"x\", {}], \"o\": {\"k\": []}} \n");
  ASSERT_TRUE(doc) << doc.error().message();
  const JsonValue& root = doc->root();
  ASSERT_TRUE(root.is_object());
  EXPECT_TRUE(root["t"].is_true());
  EXPECT_TRUE(root["f"].is_bool());
  EXPECT_FALSE(root["f"].is_true());
  EXPECT_TRUE(root["n"].is_null());
  EXPECT_NE(root.find("n"), nullptr);
  EXPECT_EQ(root.find("missing"), nullptr);
  EXPECT_TRUE(root["missing"].is_null());
  EXPECT_TRUE(root["missing"]["deeper"].is_null());  // lookups chain through absent keys
  ASSERT_EQ(root["a"].array().size(), 3u);
  EXPECT_EQ(root["a"].array()[0].unsigned_integer(), 1u);
  EXPECT_EQ(root["a"].array()[1].string(), "x");
  EXPECT_TRUE(root["a"].array()[2].is_object());
  EXPECT_TRUE(root["o"]["k"].is_array());
  EXPECT_TRUE(root["a"].members().empty());  // not an object
  EXPECT_TRUE(root["t"].array().empty());     // not an array
  EXPECT_EQ(root["t"].string(), "");

  // Values stay valid when the document moves.
  JsonDocument moved = std::move(*doc);
  EXPECT_EQ(moved.root()["a"].array()[1].string(), "x");
}

TEST(Json, LaterDuplicateKeysWin) {
  auto doc = parse_json(R"({"a": 1, "b": 2, "a": 3, "c": {"x": 1, "x": "y"}})");
  ASSERT_TRUE(doc);
  const auto members = doc->root().members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[0].value.unsigned_integer(), 3u);
  EXPECT_EQ(members[1].key, "b");
  EXPECT_EQ(members[2].key, "c");
  EXPECT_EQ(doc->root()["c"]["x"].string(), "y");
  EXPECT_EQ(doc->root()["c"].members().size(), 1u);

  // A large object (the vocabulary's case), keys repeated in several ways:
  // "k0".."k299", then every third key again, then "k5" a third time.
  std::string text = "{";
  auto add = [&text](int key, int value) {
    text.append("\"k").append(std::to_string(key)).append("\": ").append(std::to_string(value)).append(", ");
  };
  for (int i = 0; i < 300; ++i) add(i, i);
  for (int i = 0; i < 300; i += 3) add(i, 1000 + i);
  text += R"("k\u0035": 7777})";  // the same key written with an escape
  doc = parse_json(text);
  ASSERT_TRUE(doc) << doc.error().message();
  const auto big = doc->root().members();
  ASSERT_EQ(big.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(big[i].key, std::string("k").append(std::to_string(i)));
    const uint64_t expected = i == 5 ? 7777 : i % 3 == 0 ? 1000 + i : i;
    EXPECT_EQ(big[i].value.unsigned_integer(), expected) << i;
  }
}

TEST(Json, Utf8Check) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii, long enough for the word-at-a-time path"));
  EXPECT_TRUE(is_valid_utf8("\u00e9\u4e2d\U0001F600\U0010FFFF"));
  EXPECT_FALSE(is_valid_utf8("abcdefgh\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xe0\x80\x80"));
  EXPECT_FALSE(is_valid_utf8("\xed\xbf\xbf"));
  EXPECT_FALSE(is_valid_utf8("\xf5\x80\x80\x80"));
}

}  // namespace
}  // namespace velkorin
