// A JSON reader for tokenizer.json files: one pass over the text into a
// compact read-only tree. Strings without escapes point into the text itself;
// escaped strings are unescaped once into the document's arena; array elements
// and object members are contiguous blocks of the same arena. Nothing is
// allocated per value beyond that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkorin {

enum class JsonType : uint8_t { Null, False, True, Unsigned, Signed, Double, String, Array, Object };

struct JsonMember;

// 16 bytes: the type and a length (string bytes, elements or members) in one
// word, the payload in the other. A default-constructed value is null.
class JsonValue {
 public:
  JsonType type() const { return static_cast<JsonType>(tag_ & 0xFF); }
  bool is_null() const { return type() == JsonType::Null; }
  bool is_true() const { return type() == JsonType::True; }
  bool is_bool() const { return type() == JsonType::True || type() == JsonType::False; }
  bool is_string() const { return type() == JsonType::String; }
  bool is_array() const { return type() == JsonType::Array; }
  bool is_object() const { return type() == JsonType::Object; }

  // The unescaped UTF-8 bytes; empty unless a string.
  std::string_view string() const { return is_string() ? std::string_view(v_.s, size()) : std::string_view(); }
  // Numbers written without fraction or exponent that are non-negative and fit
  // in 64 bits ("-0" included); nothing for any other value.
  std::optional<uint64_t> unsigned_integer() const {
    if (type() == JsonType::Unsigned) return v_.u;
    return std::nullopt;
  }
  // Negative integers that fit in a signed 64-bit value.
  std::optional<int64_t> signed_integer() const {
    if (type() == JsonType::Signed) return v_.i;
    return std::nullopt;
  }
  // Every other number (fraction, exponent, or too large for 64 bits).
  std::optional<double> floating() const {
    if (type() == JsonType::Double) return v_.d;
    return std::nullopt;
  }

  // Empty unless an array.
  std::span<const JsonValue> array() const {
    return is_array() ? std::span<const JsonValue>(v_.a, size()) : std::span<const JsonValue>();
  }
  // Empty unless an object. Keys are unique: when the text repeats a key, the
  // member stays where the key first appeared and holds the last value.
  std::span<const JsonMember> members() const;
  // The member's value, or nullptr when this is not an object or has no such key.
  const JsonValue* find(std::string_view key) const;
  // The member's value, or a null value when absent (a missing key counts as null).
  const JsonValue& operator[](std::string_view key) const;

 private:
  friend class JsonParser;
  size_t size() const { return static_cast<size_t>(tag_ >> 8); }

  uint64_t tag_ = 0;
  union {
    uint64_t u;
    int64_t i;
    double d;
    const char* s;
    const JsonValue* a;
    const JsonMember* m;
  } v_{0};
};

struct JsonMember {
  std::string_view key;
  JsonValue value;
};

inline std::span<const JsonMember> JsonValue::members() const {
  return is_object() ? std::span<const JsonMember>(v_.m, size()) : std::span<const JsonMember>();
}

// Where and why parsing stopped. line and column count from 1; the column
// counts characters, and an error at the end of the text is placed just after
// its last character.
struct JsonError {
  std::string_view description;  // one of a fixed set of static strings
  size_t line = 1;
  size_t column = 1;
  // Whether the whole text is valid UTF-8, so that a caller can report bad
  // UTF-8 before a syntax error found earlier in the text.
  bool text_is_valid_utf8 = true;
  // "{description} at line {line} column {column}"
  std::string message() const;
};

// A parsed document: owns the text and the arena every value points into.
// Movable; values stay valid as long as the document lives.
class JsonDocument {
 public:
  JsonDocument();
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  const JsonValue& root() const;

 private:
  friend std::expected<JsonDocument, JsonError> parse_json(std::string text);
  struct Storage;
  std::unique_ptr<Storage> storage_;
};

// Exactly one JSON value, optionally surrounded by whitespace; at most 127
// nested arrays and objects. Strings must be valid UTF-8 (and nothing else may
// be non-ASCII), so a document that parses is valid UTF-8 as a whole.
std::expected<JsonDocument, JsonError> parse_json(std::string text);

// True when text is entirely valid UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// A fast hash of a string's bytes, for key tables built over a document.
uint64_t hash_json_string(std::string_view s);

}  // namespace velkorin
