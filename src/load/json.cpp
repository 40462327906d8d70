// Recursive descent over a bounds-checked pointer. Children of an open array or
// object wait on a stack shared by all levels and are copied into the arena as
// one block when their container closes, so every container is contiguous and
// the stacks, once grown, serve the whole document.
#include "load/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <vector>

namespace velkorin {

namespace {

constexpr int MAX_DEPTH = 127;

// The descriptions callers may show; each error carries one of them.
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";

// Bump allocator in blocks; large requests get a block of their own so that
// the tail of the current block is not wasted.
class Arena {
 public:
  void* allocate(size_t bytes) {
    bytes = (bytes + 7) & ~size_t{7};
    if (bytes > left_) {
      if (bytes > BLOCK / 4) {
        blocks_.push_back(std::make_unique_for_overwrite<uint64_t[]>(bytes / 8));
        return blocks_.back().get();
      }
      blocks_.push_back(std::make_unique_for_overwrite<uint64_t[]>(BLOCK / 8));
      cur_ = reinterpret_cast<char*>(blocks_.back().get());
      left_ = BLOCK;
    }
    void* p = cur_;
    cur_ += bytes;
    left_ -= bytes;
    return p;
  }

 private:
  static constexpr size_t BLOCK = size_t{1} << 16;
  std::vector<std::unique_ptr<uint64_t[]>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
};

bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

int hex_value(unsigned char c) {
  if (static_cast<unsigned>(c - '0') < 10u) return c - '0';
  c |= 0x20;
  if (static_cast<unsigned>(c - 'a') < 6u) return c - 'a' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at p (at most end - p bytes), 0 when the
// bytes there are not one. *truncated is set when a valid prefix runs into end.
size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end, bool* truncated) {
  const unsigned char b = p[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) {
    n = 2;
  } else if (b < 0xF0) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b < 0xF5) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (p + k == end) {
      *truncated = true;
      return 0;
    }
    const unsigned char c = p[k];
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return 0;
  }
  return n;
}

uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

constexpr uint64_t ONES = 0x0101010101010101ull;

// Index in memory order of the first nonzero byte of a nonzero word.
int first_set_byte(uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) return std::countr_zero(w) / 8;
  return std::countl_zero(w) / 8;
}
constexpr uint64_t HIGHS = 0x8080808080808080ull;

// Nonzero when one of the eight bytes is '"', '\\', below 0x20 or above 0x7F:
// the bytes a string scan must stop at.
uint64_t string_stop_bytes(uint64_t w) {
  const uint64_t quote = w ^ (ONES * '"');
  const uint64_t backslash = w ^ (ONES * '\\');
  const uint64_t zero_quote = (quote - ONES) & ~quote;
  const uint64_t zero_backslash = (backslash - ONES) & ~backslash;
  const uint64_t control = (w - ONES * 0x20) & ~w;
  return (zero_quote | zero_backslash | control | w) & HIGHS;
}

}  // namespace

struct JsonDocument::Storage {
  std::string text;
  Arena arena;
  JsonValue root;
};

JsonDocument::JsonDocument() : storage_(std::make_unique<Storage>()) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

const JsonValue& JsonDocument::root() const {
  static const JsonValue null_value;
  return storage_ ? storage_->root : null_value;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  for (const JsonMember& m : members())
    if (m.key == key) return &m.value;
  return nullptr;
}

const JsonValue& JsonValue::operator[](std::string_view key) const {
  static const JsonValue null_value;
  const JsonValue* v = find(key);
  return v ? *v : null_value;
}

std::string JsonError::message() const {
  std::string s(description);
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

uint64_t hash_json_string(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
  while (n >= 8) {
    h = (h ^ load_word(p)) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

bool is_valid_utf8(std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time: tokenizer.json files are mostly ASCII.
    while (end - p >= 8 && (load_word(reinterpret_cast<const char*>(p)) & HIGHS) == 0) p += 8;
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    bool truncated = false;
    const size_t n = utf8_sequence_length(p, end, &truncated);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

class JsonParser {
 public:
  JsonParser(const char* text, size_t size, Arena& arena) : begin_(text), p_(text), end_(text + size), arena_(arena) {}

  bool parse_document(JsonValue& root) {
    skip_whitespace();
    if (!parse_value(root)) return false;
    skip_whitespace();
    if (p_ != end_) return fail(TRAILING_CHARACTERS, p_);
    return true;
  }

  JsonError error() const {
    JsonError e;
    e.description = error_description_;
    e.text_is_valid_utf8 = is_valid_utf8(std::string_view(begin_, static_cast<size_t>(end_ - begin_)));
    // Positions are worked out only here, so the parse itself tracks none.
    for (const char* q = begin_; q < error_at_; ++q) {
      const unsigned char c = static_cast<unsigned char>(*q);
      if (c == '\n') {
        ++e.line;
        e.column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++e.column;
      }
    }
    return e;
  }

 private:
  static JsonValue make(JsonType type, size_t size = 0) {
    JsonValue v;
    v.tag_ = (static_cast<uint64_t>(size) << 8) | static_cast<uint64_t>(type);
    return v;
  }

  bool fail(std::string_view description, const char* at) {
    error_description_ = description;
    error_at_ = at;
    return false;
  }

  // Pretty-printed files are more than half indentation, so runs of spaces
  // are skipped a word at a time.
  void skip_whitespace() {
    for (;;) {
      while (end_ - p_ >= 8) {
        const uint64_t other = load_word(p_) ^ (ONES * ' ');
        if (other) {
          p_ += first_set_byte(other);
          break;
        }
        p_ += 8;
      }
      if (p_ == end_) return;
      const char c = *p_;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++p_;
    }
  }

  bool parse_value(JsonValue& out) {
    if (p_ == end_) return fail(EOF_VALUE, p_);
    switch (*p_) {
      case '"': {
        std::string_view s;
        if (!parse_string(s)) return false;
        out = make(JsonType::String, s.size());
        out.v_.s = s.data();
        return true;
      }
      case '{':
        return parse_object(out);
      case '[':
        return parse_array(out);
      case 't':
        out = make(JsonType::True);
        return parse_literal("true");
      case 'f':
        out = make(JsonType::False);
        return parse_literal("false");
      case 'n':
        out = make(JsonType::Null);
        return parse_literal("null");
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return parse_number(out);
      default:
        return fail(EXPECTED_VALUE, p_);
    }
  }

  bool parse_literal(std::string_view word) {
    ++p_;  // the first letter chose the literal
    for (size_t k = 1; k < word.size(); ++k, ++p_) {
      if (p_ == end_) return fail(EOF_VALUE, p_);
      if (*p_ != word[k]) return fail(EXPECTED_IDENT, p_);
    }
    return true;
  }

  bool parse_number(JsonValue& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail(INVALID_NUMBER, p_);
    uint64_t magnitude = 0;
    bool too_long = false;  // more than 64 bits
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return fail(INVALID_NUMBER, p_);
    } else {
      for (; p_ < end_ && is_digit(*p_); ++p_) {
        const uint64_t digit = static_cast<uint64_t>(*p_ - '0');
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) too_long = true;
        magnitude = magnitude * 10 + digit;
      }
    }
    bool fractional = false;
    if (p_ < end_ && *p_ == '.') {
      fractional = true;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail(INVALID_NUMBER, p_);
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      fractional = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return fail(INVALID_NUMBER, p_);
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (!fractional && !too_long) {
      if (!negative || magnitude == 0) {
        out = make(JsonType::Unsigned);
        out.v_.u = magnitude;
        return true;
      }
      if (magnitude <= uint64_t{1} << 63) {
        out = make(JsonType::Signed);
        out.v_.i = static_cast<int64_t>(0 - magnitude);
        return true;
      }
    }
    double d = 0;
    const std::from_chars_result r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (overflows(start, p_)) return fail(NUMBER_OUT_OF_RANGE, start);
      d = negative ? -0.0 : 0.0;  // too small for a double: zero, as decimal parsers round
    }
    out = make(JsonType::Double);
    out.v_.d = d;
    return true;
  }

  // Called for a number the double parser reports out of range: true when it
  // is too large (rather than too small), from its decimal order of magnitude.
  static bool overflows(const char* s, const char* end) {
    if (*s == '-') ++s;
    int64_t order = 0;  // position of the leading nonzero digit relative to the point
    bool seen_nonzero = false, after_point = false;
    const char* q = s;
    for (; q < end && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        after_point = true;
        continue;
      }
      if (!seen_nonzero && *q != '0') seen_nonzero = true;
      if (seen_nonzero && !after_point) ++order;
      if (!seen_nonzero && after_point) --order;
    }
    int64_t exponent = 0;
    if (q < end) {
      ++q;
      const bool minus = *q == '-';
      if (*q == '+' || *q == '-') ++q;
      for (; q < end; ++q) exponent = std::min<int64_t>(exponent * 10 + (*q - '0'), int64_t{1} << 40);
      if (minus) exponent = -exponent;
    }
    return order + exponent > 0;
  }

  // On success s views the unescaped bytes: inside the text when there was no
  // escape, otherwise in the arena.
  bool parse_string(std::string_view& s) {
    const char* start = ++p_;
    for (;;) {
      while (end_ - p_ >= 8 && string_stop_bytes(load_word(p_)) == 0) p_ += 8;
      if (p_ == end_) return fail(EOF_STRING, p_);
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        s = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') {
        scratch_.assign(start, p_);
        return parse_escaped_string(s);
      }
      if (c < 0x20) return fail(CONTROL_CHARACTER, p_);
      if (c < 0x80) {
        ++p_;
      } else if (!skip_utf8()) {
        return false;
      }
    }
  }

  bool skip_utf8() {
    bool truncated = false;
    const size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_), &truncated);
    if (n == 0) return truncated ? fail(EOF_STRING, end_) : fail(INVALID_CODE_POINT, p_);
    p_ += n;
    return true;
  }

  // The rest of a string from its first backslash, built in scratch_.
  bool parse_escaped_string(std::string_view& s) {
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++p_;
        } else if (!skip_utf8()) {
          return false;
        }
      }
      scratch_.append(run, p_);
      if (p_ == end_) return fail(EOF_STRING, p_);
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        char* copy = static_cast<char*>(arena_.allocate(scratch_.size()));
        std::memcpy(copy, scratch_.data(), scratch_.size());
        s = std::string_view(copy, scratch_.size());
        return true;
      }
      if (c < 0x20) return fail(CONTROL_CHARACTER, p_);
      if (!parse_escape()) return false;
    }
  }

  // At a backslash: appends the escaped character to scratch_.
  bool parse_escape() {
    const char* backslash = p_++;
    if (p_ == end_) return fail(EOF_STRING, p_);
    const char c = *p_++;
    switch (c) {
      case '"':
        scratch_ += '"';
        return true;
      case '\\':
        scratch_ += '\\';
        return true;
      case '/':
        scratch_ += '/';
        return true;
      case 'b':
        scratch_ += '\b';
        return true;
      case 'f':
        scratch_ += '\f';
        return true;
      case 'n':
        scratch_ += '\n';
        return true;
      case 'r':
        scratch_ += '\r';
        return true;
      case 't':
        scratch_ += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail(INVALID_ESCAPE, p_ - 1);
    }
    uint32_t unit;
    if (!parse_hex4(unit)) return false;
    uint32_t code_point = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(LONE_SURROGATE, backslash);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate must be followed at once by an escaped low one.
      if (p_ == end_) return fail(EOF_STRING, p_);
      if (*p_ != '\\') return fail(END_OF_HEX_ESCAPE, p_);
      ++p_;
      if (p_ == end_) return fail(EOF_STRING, p_);
      if (*p_ != 'u') return fail(END_OF_HEX_ESCAPE, p_);
      ++p_;
      uint32_t low;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(LONE_SURROGATE, backslash);
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(code_point);
    return true;
  }

  bool parse_hex4(uint32_t& unit) {
    unit = 0;
    for (int k = 0; k < 4; ++k, ++p_) {
      if (p_ == end_) return fail(EOF_STRING, p_);
      const int h = hex_value(static_cast<unsigned char>(*p_));
      if (h < 0) return fail(INVALID_ESCAPE, p_);
      unit = unit * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }

  void append_utf8(uint32_t cp) {
    if (cp < 0x80) {
      scratch_ += static_cast<char>(cp);
    } else if (cp < 0x800) {
      scratch_ += static_cast<char>(0xC0 | (cp >> 6));
      scratch_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      scratch_ += static_cast<char>(0xE0 | (cp >> 12));
      scratch_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      scratch_ += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      scratch_ += static_cast<char>(0xF0 | (cp >> 18));
      scratch_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      scratch_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      scratch_ += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool enter(const char* bracket) {
    if (++depth_ > MAX_DEPTH) return fail(RECURSION_LIMIT, bracket);
    ++p_;
    skip_whitespace();
    return true;
  }

  bool parse_array(JsonValue& out) {
    if (!enter(p_)) return false;
    const size_t base = elements_.size();
    if (p_ == end_) return fail(EOF_LIST, p_);
    if (*p_ != ']') {
      for (;;) {
        JsonValue v;
        if (!parse_value(v)) return false;
        elements_.push_back(v);
        skip_whitespace();
        if (p_ == end_) return fail(EOF_LIST, p_);
        if (*p_ == ']') break;
        if (*p_ != ',') return fail(EXPECTED_LIST_COMMA, p_);
        ++p_;
        skip_whitespace();
        if (p_ < end_ && *p_ == ']') return fail(TRAILING_COMMA, p_);
      }
    }
    ++p_;
    --depth_;
    const size_t n = elements_.size() - base;
    out = make(JsonType::Array, n);
    if (n) {
      JsonValue* block = static_cast<JsonValue*>(arena_.allocate(n * sizeof(JsonValue)));
      std::memcpy(static_cast<void*>(block), elements_.data() + base, n * sizeof(JsonValue));
      out.v_.a = block;
    }
    elements_.resize(base);
    return true;
  }

  bool parse_object(JsonValue& out) {
    if (!enter(p_)) return false;
    const size_t base = members_.size();
    if (p_ == end_) return fail(EOF_OBJECT, p_);
    if (*p_ != '}') {
      for (;;) {
        if (*p_ != '"') return fail(KEY_MUST_BE_STRING, p_);
        JsonMember m;
        if (!parse_string(m.key)) return false;
        skip_whitespace();
        if (p_ == end_) return fail(EOF_OBJECT, p_);
        if (*p_ != ':') return fail(EXPECTED_COLON, p_);
        ++p_;
        skip_whitespace();
        if (!parse_value(m.value)) return false;
        members_.push_back(m);
        skip_whitespace();
        if (p_ == end_) return fail(EOF_OBJECT, p_);
        if (*p_ == '}') break;
        if (*p_ != ',') return fail(EXPECTED_OBJECT_COMMA, p_);
        ++p_;
        skip_whitespace();
        if (p_ == end_) return fail(EOF_VALUE, p_);
        if (*p_ == '}') return fail(TRAILING_COMMA, p_);
      }
    }
    ++p_;
    --depth_;
    const size_t n = remove_duplicate_keys(base);
    out = make(JsonType::Object, n);
    if (n) {
      JsonMember* block = static_cast<JsonMember*>(arena_.allocate(n * sizeof(JsonMember)));
      std::memcpy(static_cast<void*>(block), members_.data() + base, n * sizeof(JsonMember));
      out.v_.m = block;
    }
    members_.resize(base);
    return true;
  }

  // Folds repeated keys among members_[base..]: the first occurrence keeps its
  // place and takes the last value. Returns the number of members left. Small
  // objects compare keys pairwise; large ones (the vocabulary) use a table of
  // member indices, reused between objects.
  size_t remove_duplicate_keys(size_t base) {
    JsonMember* m = members_.data() + base;
    const size_t n = members_.size() - base;
    if (n < 2) return n;
    size_t kept = 0;
    if (n <= 16) {
      for (size_t j = 0; j < n; ++j) {
        size_t i = 0;
        while (i < kept && m[i].key != m[j].key) ++i;
        if (i < kept) {
          m[i].value = m[j].value;
        } else {
          m[kept++] = m[j];
        }
      }
      return kept;
    }
    size_t capacity = 32;
    while (capacity < 2 * n) capacity *= 2;
    // A slot holds the member index + 1 in its low half (0 = empty) and the
    // high half of the key's hash in its high half, to skip most key compares.
    key_slots_.assign(capacity, 0);
    const size_t mask = capacity - 1;
    // Keys are hashed a batch ahead and their slots prefetched: the table is
    // megabytes for a vocabulary, and each probe would otherwise wait on memory.
    // (Members are only ever moved down to index kept <= j, so the keys of the
    // rest of a batch stay in place while it is probed.)
    constexpr size_t BATCH = 16;
    uint64_t hashes[BATCH];
    for (size_t j0 = 0; j0 < n; j0 += BATCH) {
      const size_t count = std::min(BATCH, n - j0);
      for (size_t k = 0; k < count; ++k) {
        hashes[k] = hash_json_string(m[j0 + k].key);
        __builtin_prefetch(&key_slots_[hashes[k] & mask]);
      }
      for (size_t k = 0; k < count; ++k) {
        const size_t j = j0 + k;
        const uint64_t tag = hashes[k] & 0xFFFFFFFF00000000ull;
        for (size_t i = hashes[k] & mask;; i = (i + 1) & mask) {
          const uint64_t slot = key_slots_[i];
          if (slot == 0) {
            key_slots_[i] = tag | (kept + 1);
            m[kept++] = m[j];
            break;
          }
          const size_t index = static_cast<uint32_t>(slot) - 1;
          if ((slot & 0xFFFFFFFF00000000ull) == tag && m[index].key == m[j].key) {
            m[index].value = m[j].value;
            break;
          }
        }
      }
    }
    return kept;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Arena& arena_;
  int depth_ = 0;
  std::vector<JsonValue> elements_;
  std::vector<JsonMember> members_;
  std::vector<uint64_t> key_slots_;
  std::string scratch_;
  std::string_view error_description_;
  const char* error_at_ = nullptr;
};

std::expected<JsonDocument, JsonError> parse_json(std::string text) {
  JsonDocument doc;
  JsonDocument::Storage& storage = *doc.storage_;
  storage.text = std::move(text);
  JsonParser parser(storage.text.data(), storage.text.size(), storage.arena);
  if (!parser.parse_document(storage.root)) return std::unexpected(parser.error());
  return doc;
}

}  // namespace velkorin
