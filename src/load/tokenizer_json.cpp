// Loading a tokenizer.json: read the file whole, parse it, check the pipeline
// sections, then build every table of the model in a few linear passes over the
// vocabulary, the added tokens and the merges. Any refusal returns before the
// model exists, so nothing partial survives.
#include "load/tokenizer_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <vector>

#include "encode/encode.h"
#include "load/json.h"
#include "decode/decoder_chain.h"
#include "encode/pretokenize.h"
#include "load/pipeline_stages.h"
#include "load/quoted_literal.h"

namespace velkorin {

namespace {

// GNU strerror_r returns the text; the POSIX one fills the buffer.
[[maybe_unused]] const char* error_text(int rc, const char* buf) { return rc == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* error_text(const char* text, const char*) { return text; }

std::string os_error(int error_number) {
  char buf[256] = {0};
  std::string s = error_text(strerror_r(error_number, buf, sizeof buf), buf);
  s += " (os error ";
  s += std::to_string(error_number);
  s += ')';
  return s;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Not retried on EINTR: on Linux the descriptor is released either way.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The whole file, or the reason it could not be read. The size the file system
// reports only sizes the first buffer; reading goes on until end of file.
std::expected<std::string, std::string> read_whole_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected("file name contained an unexpected NUL byte");
  const std::string path_z(path);
  int fd;
  do {
    fd = ::open(path_z.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(errno));
  FileDescriptor file(fd);

  struct stat st;
  size_t capacity = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) capacity = static_cast<size_t>(st.st_size);
  // One spare byte, so that the read that sees end of file needs no growth.
  std::string contents;
  contents.resize(capacity + 1);
  size_t used = 0;
  for (;;) {
    if (used == contents.size()) contents.resize(contents.size() * 2 + 4096);
    const ssize_t n = ::read(fd, contents.data() + used, contents.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      return std::unexpected(os_error(error_number));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  file.close();
  contents.resize(used);
  return contents;
}

// Vocabulary key (as written, unescaped) -> id, over views into the document.
// Keys are unique, since the JSON reader folds repeated keys. Callers hash
// first and may prefetch the home slot before probing: a merge list resolves
// three keys per entry against a table of megabytes.
class VocabKeyMap {
 public:
  explicit VocabKeyMap(size_t n) {
    size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    slots_.assign(capacity, Slot{nullptr, 0, 0, 0});
    mask_ = capacity - 1;
  }
  static uint64_t hash(std::string_view key) { return hash_json_string(key); }
  void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }
  void insert(std::string_view key, uint64_t h, uint32_t id) {
    const char* data = key.data() ? key.data() : "";
    size_t i = h & mask_;
    while (slots_[i].data) i = (i + 1) & mask_;
    slots_[i] = Slot{data, static_cast<uint32_t>(key.size()), id, static_cast<uint32_t>(h >> 32)};
  }
  std::optional<uint32_t> find(std::string_view key, uint64_t h) const {
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.data) return std::nullopt;
      if (s.tag == tag && s.length == key.size() && std::memcmp(s.data, key.data(), key.size()) == 0) return s.id;
    }
  }

 private:
  struct Slot {
    const char* data;  // null = empty
    uint32_t length;
    uint32_t id;
    uint32_t tag;  // high half of the hash: most mismatches end here
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// The byte-level alphabet, character to byte: printable Latin-1 characters
// stand for themselves; U+0100..U+0143 stand, in order, for the 68 bytes that
// are not printable (0x00..0x20, 0x7F..0xA0, 0xAD).
struct ByteAlphabet {
  std::array<int16_t, 0x144> byte_of{};  // -1 for characters outside the alphabet

  ByteAlphabet() {
    byte_of.fill(-1);
    uint32_t next = 0x100;
    for (uint32_t b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      byte_of[printable ? b : next++] = static_cast<int16_t>(b);
    }
  }
  int byte(uint32_t cp) const { return cp < byte_of.size() ? byte_of[cp] : -1; }
};

const ByteAlphabet& byte_alphabet() {
  static const ByteAlphabet alphabet;
  return alphabet;
}

// Decodes the character at s[i] (valid UTF-8) and returns its length.
size_t decode_at(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  const size_t n = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// <0xHH> names the byte HH; each hex digit pair may also be "+" and one digit.
std::optional<uint8_t> byte_token_value(std::string_view key) {
  if (key.size() != 6 || key.substr(0, 3) != "<0x" || key[5] != '>') return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (key[3] == '+') {
    const int d = hex(key[4]);
    if (d < 0) return std::nullopt;
    return static_cast<uint8_t>(d);
  }
  const int hi = hex(key[3]), lo = hex(key[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

// Byte strings of the ids while loading: appended in vocabulary order to one
// staging buffer, flattened in id order at the end.
struct TokenBytes {
  std::string staging;
  std::vector<size_t> offset;
  std::vector<uint32_t> length;

  explicit TokenBytes(size_t n_vocab) : offset(n_vocab, 0), length(n_vocab, 0) {}
  std::string_view of(size_t id) const { return std::string_view(staging).substr(offset[id], length[id]); }
  void begin(size_t id) { offset[id] = staging.size(); }
  void end(size_t id) { length[id] = static_cast<uint32_t>(staging.size() - offset[id]); }
};

constexpr std::string_view METASPACE = METASPACE_MARKER;

void append_byte_fallback_bytes(std::string_view key, std::string& out) {
  if (std::optional<uint8_t> b = byte_token_value(key)) {
    out += static_cast<char>(*b);
    return;
  }
  for (size_t pos = 0;;) {
    const size_t hit = key.find(METASPACE, pos);
    if (hit == std::string_view::npos) {
      out.append(key.substr(pos));
      return;
    }
    out.append(key.substr(pos, hit - pos));
    out += ' ';
    pos = hit + METASPACE.size();
  }
}

// Returns whether the key is one alphabet character (the id is then marked).
bool append_byte_level_bytes(std::string_view key, std::string& out) {
  const ByteAlphabet& alphabet = byte_alphabet();
  bool single_alphabet_char = false;
  for (size_t i = 0; i < key.size();) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      // ASCII characters map to their own byte whether or not they belong to
      // the alphabet.
      out += static_cast<char>(c);
      single_alphabet_char = key.size() == 1 && c >= 0x21 && c <= 0x7E;
      ++i;
      continue;
    }
    uint32_t cp;
    const size_t n = decode_at(key, i, cp);
    const int b = alphabet.byte(cp);
    if (b >= 0) {
      out += static_cast<char>(b);
    } else {
      out.append(key.substr(i, n));
    }
    single_alphabet_char = n == key.size() && b >= 0;
    i += n;
  }
  return single_alphabet_char;
}

std::string id_too_large(uint64_t id, std::string_view section, uint64_t limit) {
  return "token id " + std::to_string(id) + " in \"" + std::string(section) +
         "\" is too large: ids must not exceed " + std::to_string(limit);
}

// Keys hashed ahead of their lookups.
constexpr size_t BATCH = 16;

struct AddedToken {
  uint64_t id;
  std::string_view content;
  bool has_content;
};


// The model section's settings besides the vocabulary and the merges.
struct ModelOptions {
  std::string prefix;  // continuing_subword_prefix
  std::string suffix;  // end_of_word_suffix
  std::optional<std::string> unk_token;
  bool fuse_unk = false;
};

std::string refused_model_setting(std::string_view key, std::string value, std::string_view why) {
  return "unsupported model setting \"" + std::string(key) + "\" = " + value + ": " + std::string(why);
}

// The kind of a model section that is not BPE, which read as BPE would load and give other
// ids: its "type", or for a section without one (as older files write them) the setting only
// that kind has: WordPiece's "max_input_chars_per_word", Unigram's "unk_id".
std::optional<std::string_view> other_model_kind(const JsonValue& model) {
  const JsonValue& type = model["type"];
  if (type.is_string()) return type.string() == "BPE" ? std::nullopt : std::optional(type.string());
  if (!type.is_null()) return std::nullopt;
  if (model.find("max_input_chars_per_word")) return "WordPiece";
  if (model.find("unk_id")) return "Unigram";
  return std::nullopt;
}

// A JSON number as its shortest exact text; other values by kind.
std::string number_text(const JsonValue& v) {
  if (v.is_string()) return "\"" + std::string(v.string()) + "\"";
  if (std::optional<uint64_t> n = v.unsigned_integer()) return std::to_string(*n);
  const std::optional<double> d = v.floating();
  if (!d) return v.is_bool() ? (v.is_true() ? "true" : "false") : "a non-number";
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, *d);
  return std::string(buf, r.ptr);
}

std::expected<ModelOptions, std::string> read_model_options(const JsonValue& model, bool byte_fallback,
                                                            bool char_level) {
  ModelOptions options;
  const JsonValue& dropout = model["dropout"];
  if (!dropout.is_null()) {
    const bool zero = dropout.unsigned_integer() == uint64_t{0} || dropout.floating().value_or(1.0) == 0.0;
    if (!zero)
      return std::unexpected(refused_model_setting("dropout", number_text(dropout),
                                                   "random merges give no fixed ids (null or 0 means none)"));
  }
  for (auto [key, out] : {std::pair{"continuing_subword_prefix", &options.prefix},
                          std::pair{"end_of_word_suffix", &options.suffix}}) {
    const JsonValue& v = model[key];
    if (v.is_null()) continue;
    if (!v.is_string()) return std::unexpected(refused_model_setting(key, "a non-string", "not a string"));
    *out = v.string();
    if (!out->empty() && !char_level)
      return std::unexpected(refused_model_setting(key, "\"" + *out + "\"",
                                                   byte_fallback ? "reproduced only for character-level models, not with byte_fallback"
                                                                 : "reproduced only for character-level models, not byte-level ones"));
  }
  if (model["unk_token"].is_string()) options.unk_token = std::string(model["unk_token"].string());
  options.fuse_unk = model["fuse_unk"].is_true();
  return options;
}

// Decodes the one character of s, when s is exactly one character.
std::optional<uint32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t cp;
  if (decode_at(s, 0, cp) != s.size()) return std::nullopt;
  return cp;
}

// The initial token of each character by its place in a piece (with the
// prefix inside and at the end, the suffix alone and at the end), and the
// unknown token.
std::expected<CharLevelVocab, std::string> character_vocabulary(std::span<const JsonMember> entries,
                                                                std::span<const uint32_t> ids,
                                                                const ModelOptions& options) {
  CharLevelVocab vocab;
  const std::string_view prefix = options.prefix, suffix = options.suffix;
  for (size_t k = 0; k < entries.size(); ++k) {
    const std::string_view key = entries[k].key;
    const bool has_prefix = !prefix.empty() && key.starts_with(prefix);
    const bool has_suffix = !suffix.empty() && key.ends_with(suffix);
    if (std::optional<uint32_t> c = single_char(key)) {
      if (suffix.empty()) vocab.by_place[Alone].set(*c, ids[k]);
      vocab.by_place[First].set(*c, ids[k]);
      if (prefix.empty()) {
        vocab.by_place[Inside].set(*c, ids[k]);
        if (suffix.empty()) vocab.by_place[Last].set(*c, ids[k]);
      }
    }
    if (has_prefix) {
      if (std::optional<uint32_t> c = single_char(key.substr(prefix.size()))) {
        vocab.by_place[Inside].set(*c, ids[k]);
        if (suffix.empty()) vocab.by_place[Last].set(*c, ids[k]);
      }
    }
    if (has_suffix) {
      if (std::optional<uint32_t> c = single_char(key.substr(0, key.size() - suffix.size()))) vocab.by_place[Alone].set(*c, ids[k]);
      if (has_prefix && key.size() >= prefix.size() + suffix.size()) {
        if (std::optional<uint32_t> c = single_char(key.substr(prefix.size(), key.size() - prefix.size() - suffix.size())))
          vocab.by_place[Last].set(*c, ids[k]);
      } else if (prefix.empty()) {
        if (std::optional<uint32_t> c = single_char(key.substr(0, key.size() - suffix.size())))
          vocab.by_place[Last].set(*c, ids[k]);
      }
    }
    if (options.unk_token && key == *options.unk_token) vocab.unk = ids[k];
  }
  if (options.unk_token && !vocab.unk)
    return std::unexpected("unsupported model setting \"unk_token\" = \"" + *options.unk_token +
                           "\": not in the vocabulary");
  vocab.fuse_unk = options.fuse_unk;
  return vocab;
}

// With an unknown token, a byte without a token of its own would be encoded
// as that token, which the byte tables cannot say: such a model is refused.
std::string unknown_token_needed(const TokenizerModel& model, const ModelOptions& options) {
  if (!options.unk_token || (model.general_pipeline && model.general_pipeline->initial == InitialTokens::Characters))
    return {};
  for (int b = 0; b < 256; ++b)
    if (!model.byte_token(static_cast<uint8_t>(b)))
      return "unsupported model setting \"unk_token\" = \"" + *options.unk_token + "\": byte " + std::to_string(b) +
             " has no token of its own, and velkorin does not write the unknown token for it";
  return {};
}

// The token strings the decoder's steps start from: an added token's
// content, else the vocabulary key; the steps that treat every token alike
// are applied here, once.
std::shared_ptr<DecoderChain> decoder_chain(std::span<const JsonMember> entries, std::span<const uint32_t> ids,
                                            std::span<const AddedToken> added, uint64_t n_vocab,
                                            std::span<const DecoderStep> steps, bool decoder_missing) {
  auto chain = std::make_shared<DecoderChain>();
  std::vector<std::string_view> text(n_vocab);
  chain->named.assign(n_vocab, 0);
  for (size_t k = 0; k < entries.size(); ++k) {
    text[ids[k]] = entries[k].key;
    chain->named[ids[k]] = 1;
  }
  for (const AddedToken& token : added) {
    if (!token.has_content) continue;
    text[token.id] = token.content;
    chain->named[token.id] = 1;
  }
  const size_t at_load = steps_applied_at_load(steps);
  chain->offset.resize(n_vocab);
  chain->length.resize(n_vocab);
  for (size_t id = 0; id < n_vocab; ++id) {
    std::string t(text[id]);
    for (size_t k = 0; k < at_load; ++k) t = apply_token_step(steps[k], t);
    chain->offset[id] = static_cast<uint32_t>(chain->blob.size());
    chain->length[id] = static_cast<uint32_t>(t.size());
    chain->blob.append(t);
  }
  chain->steps.assign(steps.begin() + static_cast<std::ptrdiff_t>(at_load), steps.end());
  chain->join_with_space = decoder_missing;
  return chain;
}

}  // namespace

std::expected<TokenizerModel, std::string> load_tokenizer_json_text(std::string contents,
                                                                   std::string_view source_path,
                                                                   uint64_t max_token_id) {
  max_token_id = std::min(max_token_id, MAX_TOKEN_ID);
  // A document that parses is valid UTF-8; on a parse error the reader has
  // checked the whole text, and bad UTF-8 is reported first.
  auto parsed = parse_json(std::move(contents));
  if (!parsed) {
    if (!parsed.error().text_is_valid_utf8)
      return std::unexpected("cannot read " + std::string(source_path) + ": stream did not contain valid UTF-8");
    return std::unexpected("bad JSON: " + parsed.error().message());
  }
  const JsonValue& root = parsed->root();

  const JsonValue* model_section = root.find("model");
  if (!model_section) return std::unexpected("no model");
  if (const std::optional<std::string_view> kind = other_model_kind(*model_section))
    return std::unexpected("unsupported model type " + quoted_literal(*kind) + ": velkorin reads BPE models only");
  const bool byte_fallback = (*model_section)["byte_fallback"].is_true();

  auto settings = read_pipeline_stages(root, byte_fallback);
  if (!settings) return std::unexpected(std::move(settings.error()));

  const bool ignore_merges = (*model_section)["ignore_merges"].is_true();
  auto options = read_model_options(*model_section, byte_fallback, settings->char_level);
  if (!options) return std::unexpected(std::move(options.error()));

  // Vocabulary: any value but a non-negative integer counts as id 0.
  const JsonValue& vocab = (*model_section)["vocab"];
  if (!vocab.is_object()) return std::unexpected("no vocab");
  const std::span<const JsonMember> entries = vocab.members();
  std::vector<uint32_t> entry_ids(entries.size());
  uint64_t largest_id = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    const uint64_t id = entries[k].value.unsigned_integer().value_or(0);
    if (id > max_token_id) return std::unexpected(id_too_large(id, "vocab", max_token_id));
    entry_ids[k] = static_cast<uint32_t>(id);
    largest_id = std::max(largest_id, id);
  }

  // n_vocab, raised by added tokens; only "id" and "content" of one count.
  uint64_t n_vocab = largest_id + 1;
  std::vector<AddedToken> added;
  std::vector<uint32_t> special_ids;
  for (const JsonValue& token : root["added_tokens"].array()) {
    const std::optional<uint64_t> id = token["id"].unsigned_integer();
    if (!token.is_object() || !id) continue;
    if (*id > max_token_id) return std::unexpected(id_too_large(*id, "added_tokens", max_token_id));
    n_vocab = std::max(n_vocab, *id + 1);
    const JsonValue& content = token["content"];
    added.push_back(AddedToken{*id, content.string(), content.is_string()});
    if (token["special"].is_true()) special_ids.push_back(static_cast<uint32_t>(*id));
  }
  // From here on nothing is refused but a decode table beyond 32-bit offsets.

  TokenizerModel model;
  model.n_vocab = n_vocab;
  std::ranges::sort(special_ids);
  model.special_ids = std::move(special_ids);
  model.byte_fallback = byte_fallback;
  model.byte_level = !byte_fallback;

  VocabKeyMap keys(entries.size());
  for (size_t k0 = 0; k0 < entries.size(); k0 += BATCH) {
    const size_t count = std::min(BATCH, entries.size() - k0);
    uint64_t hashes[BATCH];
    for (size_t k = 0; k < count; ++k) {
      hashes[k] = VocabKeyMap::hash(entries[k0 + k].key);
      keys.prefetch(hashes[k]);
    }
    for (size_t k = 0; k < count; ++k) keys.insert(entries[k0 + k].key, hashes[k], entry_ids[k0 + k]);
  }

  TokenBytes bytes(n_vocab);
  std::vector<uint8_t> marked(byte_fallback ? 0 : n_vocab, 0);
  // Initial token of each byte: the lowest marked id with that single byte,
  // else the lowest id with it. Offered by every key, so that an id that a
  // second key names keeps the byte of its first.
  const auto offer_byte_token = [&](unsigned char byte, uint32_t id) {
    int32_t& entry = model.byte_token_table[byte];
    const bool is_marked = !marked.empty() && marked[id];
    const bool entry_marked = entry != NO_TOKEN && !marked.empty() && marked[static_cast<size_t>(entry)];
    if (entry == NO_TOKEN || (is_marked && !entry_marked) ||
        (is_marked == entry_marked && id < static_cast<uint32_t>(entry)))
      entry = static_cast<int32_t>(id);
  };
  for (size_t k = 0; k < entries.size(); ++k) {
    const std::string_view key = entries[k].key;
    const uint32_t id = entry_ids[k];
    bytes.begin(id);
    if (byte_fallback) {
      append_byte_fallback_bytes(key, bytes.staging);
      uint32_t cp;
      if (!key.empty() && decode_at(key, 0, cp) == key.size()) {
        if (cp < 128) {
          model.ascii_token_table[cp] = static_cast<int32_t>(id);
        } else {
          model.char_token_map.set(cp, id);
        }
      }
    } else if (settings->char_level) {
      bytes.staging.append(key);  // the vocabulary is plain text
    } else if (append_byte_level_bytes(key, bytes.staging)) {
      marked[id] = 1;
    }
    bytes.end(id);
    if (bytes.length[id] == 1) offer_byte_token(static_cast<unsigned char>(bytes.staging[bytes.offset[id]]), id);
  }

  // Added tokens supply the bytes of ids that have none, verbatim.
  for (const AddedToken& token : added) {
    if (!token.has_content || bytes.length[token.id] != 0) continue;
    bytes.begin(token.id);
    bytes.staging.append(token.content);
    bytes.end(token.id);
    if (bytes.length[token.id] == 1)
      offer_byte_token(static_cast<unsigned char>(token.content[0]), static_cast<uint32_t>(token.id));
  }

  // Merges count when both sides and their concatenation are vocabulary keys.
  // They are resolved a batch at a time: shapes and hashes first, with the
  // three home slots prefetched, then the lookups.
  const std::span<const JsonValue> merges = (*model_section)["merges"].array();
  model.merge_list.reserve(merges.size());
  struct Pending {
    std::string_view left, right;
    size_t merged_offset;
    uint64_t left_hash, right_hash, merged_hash;
  };
  Pending pending[BATCH];
  std::string merged;  // the batch's concatenations, one after the other
  for (size_t e0 = 0; e0 < merges.size(); e0 += BATCH) {
    const size_t end = std::min(merges.size(), e0 + BATCH);
    size_t count = 0;
    merged.clear();
    for (size_t e = e0; e < end; ++e) {
      const JsonValue& entry = merges[e];
      std::string_view left, right;
      if (entry.is_string()) {
        const std::string_view s = entry.string();
        const size_t space = s.find(' ');
        if (space == std::string_view::npos) continue;
        left = s.substr(0, space);
        right = s.substr(space + 1);
      } else {
        const std::span<const JsonValue> pair = entry.array();
        if (pair.size() < 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
        left = pair[0].string();
        right = pair[1].string();
      }
      Pending& p = pending[count++];
      p.left = left;
      p.right = right;
      p.merged_offset = merged.size();
      // A right side carries the continuing-subword prefix, which the merged
      // token does not repeat.
      merged.append(left).append(right.substr(std::min(options->prefix.size(), right.size())));
      p.left_hash = VocabKeyMap::hash(left);
      p.right_hash = VocabKeyMap::hash(right);
      p.merged_hash = VocabKeyMap::hash(std::string_view(merged).substr(p.merged_offset));
      keys.prefetch(p.left_hash);
      keys.prefetch(p.right_hash);
      keys.prefetch(p.merged_hash);
    }
    for (size_t k = 0; k < count; ++k) {
      const Pending& p = pending[k];
      const std::optional<uint32_t> left_id = keys.find(p.left, p.left_hash);
      const std::optional<uint32_t> right_id = keys.find(p.right, p.right_hash);
      const std::string_view m = std::string_view(merged).substr(
          p.merged_offset, p.left.size() + p.right.size() - std::min(options->prefix.size(), p.right.size()));
      const std::optional<uint32_t> merged_id = keys.find(m, p.merged_hash);
      if (left_id && right_id && merged_id) model.merge_list.push_back(Merge{*left_id, *right_id, *merged_id});
    }
  }
  build_merge_structures(model);

  // Decode table: the byte strings in id order, one blob.
  size_t total = 0;
  for (size_t id = 0; id < n_vocab; ++id) total += bytes.length[id];
  if (total > 0xFFFFFFFFu) return std::unexpected("token bytes exceed 4294967295 bytes in total");
  DecodeTable& table = model.decode_table;
  table.blob.reserve(total);
  table.entries.resize(n_vocab);
  for (size_t id = 0; id < n_vocab; ++id) {
    table.entries[id] = DecodeTable::Entry{static_cast<uint32_t>(table.blob.size()), bytes.length[id]};
    table.blob.append(bytes.of(id));
  }

  // Whole-piece lookup: ids in increasing order, so the lowest id keeps each
  // byte string.
  if (ignore_merges) {
    VocabMap& map = model.vocab_map.emplace();
    map.reserve(n_vocab);
    for (size_t id = 0; id < n_vocab; ++id) {
      const std::string_view b = model.token_bytes(static_cast<TokenId>(id));
      if (!b.empty()) map.insert(b, static_cast<uint32_t>(id));
    }
  }

  model.source_path = std::string(source_path);
  model.normalization_form = settings->normalization_form;
  model.metaspace_mode = settings->metaspace_mode;
  model.metaspace_whole_text = settings->metaspace_whole_text;
  model.prefix_space = settings->prefix_space;
  model.strip_leading_space = settings->strip_leading_space;
  model.pretokenizer_kind = settings->pretokenizer_kind;
  model.split_regexes = std::move(settings->split_regexes);
  model.cjk_segmentation = settings->cjk_segmentation;
  model.normalizer_chain = std::move(settings->normalizer_chain);
  if (settings->general_pipeline) {
    GeneralPipeline& general = *settings->general_pipeline;
    if (settings->char_level) {
      auto chars = character_vocabulary(entries, entry_ids, *options);
      if (!chars) return std::unexpected(std::move(chars.error()));
      general.chars = std::move(*chars);
    }
    model.general_pipeline = std::move(settings->general_pipeline);
  }
  if (auto missing = unknown_token_needed(model, *options); !missing.empty()) return std::unexpected(missing);
  // Byte spans are exact only for the byte-level fast paths.
  if (model.general_pipeline || model.normalizer_chain || model.prefix_space) model.byte_level = false;
  if (settings->decode_by_steps)
    model.decoder = decoder_chain(entries, entry_ids, added, n_vocab, settings->decoder_steps, settings->decoder_missing);
  // The encoder's derived tables (short-piece answers, metaspace joins).
  prepare_for_encoding(model);
  return model;
}

std::expected<TokenizerModel, std::string> load_tokenizer_json(std::string_view path) {
  auto contents = read_whole_file(path);
  if (!contents) return std::unexpected("cannot read " + std::string(path) + ": " + contents.error());
  return load_tokenizer_json_text(std::move(*contents), path);
}

}  // namespace velkorin
