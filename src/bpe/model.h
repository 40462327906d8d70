// The loaded model: vocabulary tables, merge structures, text pipeline and flags.
// Filled once by the loader, then read without locks by every encoder and decoder.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/merge_table.h"
#include "bpe/vocab_maps.h"
#include "pretok/pieces.h"

namespace velkorin {

using TokenId = uint32_t;

// Entries of the initial-token tables with the top bit set mean "no token".
inline constexpr int32_t NO_TOKEN = -1;

enum class MetaspaceMode : uint8_t { Off = 0, ReplaceOnly = 1, AlwaysPrepend = 2, PrependIfMissing = 3 };
// The marker the metaspace models put for a space, U+2581, and its UTF-8.
inline constexpr uint32_t METASPACE_CHAR = 0x2581;
inline constexpr std::string_view METASPACE_MARKER = "\u2581";
enum class NormalizationForm : uint8_t { None = 0, NFC = 1, NFD = 2, NFKC = 3, NFKD = 4 };

// Token bytes by id: one blob, (offset, length) per id.
struct DecodeTable {
  struct Entry {
    uint32_t offset;
    uint32_t length;
  };
  std::string blob;
  std::vector<Entry> entries;
};

struct SplitRegex;       // compiled split pattern (encode/split_regex.h)
struct SpecialTokenSet;  // registered special tokens and their matcher (encode/special_tokens.h)
struct EncodeTables;     // the encoder's derived tables (encode/encode.h)
struct DecoderChain;     // the decoder's steps (decode/decoder_chain.h)
struct GeneralPipeline;  // settings beyond the fast paths (encode/pretokenize.h)
struct NormalizerChain;  // normalizer stages beyond one form (encode/normalize.h)

struct TokenizerModel {
  MergeTable merge_table;
  std::vector<Merge> merge_list;
  std::vector<uint32_t> first_left;        // per id: lowest rank with that left element
  std::vector<uint32_t> next_same_left;    // per merge: next rank with the same left element
  std::vector<uint32_t> first_left_after;  // per merge: next rank whose left is this merge's result
  StreamLeads stream_leads;                // the streaming merger's shortcut; empty if not monotonic
  DecodeTable decode_table;
  std::vector<std::shared_ptr<const SplitRegex>> split_regexes;
  std::string source_path;
  // Replaced whole by each registration, never changed in place; null = none registered.
  std::shared_ptr<const SpecialTokenSet> special_tokens;
  // Ids of the added tokens marked "special", sorted: what skip_special_tokens leaves out.
  std::vector<uint32_t> special_ids;
  PretokenizerKind pretokenizer_kind;
  CharTokenMap char_token_map;
  std::array<int32_t, 256> byte_token_table;
  std::optional<VocabMap> vocab_map;  // present only when "ignore_merges" is true
  uint64_t n_vocab = 1;
  std::array<int32_t, 128> ascii_token_table;
  bool byte_fallback = false;
  bool strip_leading_space = false;
  bool byte_level = true;
  bool monotonic_merges = true;
  // merge_list[r].merged is r + merged_offset for every rank r (as in tables
  // made from rank files, whose merged tokens follow the bytes in rank
  // order), else NO_RANK. The mergers then have the merged id without reading
  // the merge, a read that every step of a merge chain would wait on.
  uint32_t merged_offset = NO_RANK;
  bool cjk_segmentation = false;
  MetaspaceMode metaspace_mode = MetaspaceMode::Off;
  // A Metaspace pre-tokenizer that does not split (PrependIfMissing only):
  // the marked text is one word, as with the normalizer's markers.
  bool metaspace_whole_text = false;
  // A lone ByteLevel pre-tokenizer's add_prefix_space: a text that does not
  // start with a space is encoded with one in front.
  bool prefix_space = false;
  NormalizationForm normalization_form = NormalizationForm::None;
  // What the encoder derives from the tables above (encode/encode.h), made by
  // prepare_for_encoding once the model is complete; null until then, and
  // encoding is exact either way (only slower without).
  std::shared_ptr<const EncodeTables> encode_tables;
  // Byte-fallback and character-level models decode by their decoder's steps;
  // null: the decode table's bytes (and the leading-space edit) are the text.
  std::shared_ptr<const DecoderChain> decoder;
  // Pre-tokenizer and model settings that the paths above do not reproduce
  // (character-level initial tokens, split behaviors, prefix spaces, every
  // Metaspace setting): when set, encoding runs that pipeline instead.
  std::shared_ptr<const GeneralPipeline> general_pipeline;
  // Normalizer stages beyond one Unicode form; when set they replace it.
  std::shared_ptr<const NormalizerChain> normalizer_chain;

  TokenizerModel() {
    byte_token_table.fill(NO_TOKEN);
    ascii_token_table.fill(NO_TOKEN);
  }

  std::optional<TokenId> byte_token(uint8_t b) const {
    int32_t v = byte_token_table[b];
    if (v < 0) return std::nullopt;
    return static_cast<TokenId>(v);
  }
  std::optional<TokenId> lookup_piece(std::string_view bytes) const {
    if (!vocab_map) return std::nullopt;
    return vocab_map->find(bytes);
  }
  // Empty for ids at or above n_vocab.
  std::string_view token_bytes(TokenId id) const {
    if (id >= decode_table.entries.size()) return {};
    const DecodeTable::Entry& e = decode_table.entries[id];
    return std::string_view(decode_table.blob).substr(e.offset, e.length);
  }
};

// Builds merge_table, the three stream tables, merged_offset and monotonic_merges from
// merge_list and n_vocab. Called once, after both are final.
void build_merge_structures(TokenizerModel& model);

}  // namespace velkorin
