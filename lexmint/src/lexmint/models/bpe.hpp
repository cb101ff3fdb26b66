// Byte-pair encoding model: pieces start as characters and merge by rank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lexmint/error.hpp"
#include "lexmint/models/cache.hpp"
#include "lexmint/types.hpp"
#include "lexmint/vocab.hpp"

namespace lexmint::models {

struct BpeError {
  enum class Kind { BadMerges, MergeTokenOutOfVocabulary, UnkTokenOutOfVocabulary, InvalidDropout };
  Kind kind;
  std::size_t line = 0;  // BadMerges
  std::string token;     // MergeTokenOutOfVocabulary, UnkTokenOutOfVocabulary

  std::string display() const;
  std::string debug() const;
  Error to_error() const;
};

using Merges = std::vector<std::pair<std::string, std::string>>;

// (left id, right id) -> (rank, new id).
struct MergeValue {
  std::uint32_t rank;
  TokenId new_id;
};
inline std::uint64_t merge_key(TokenId left, TokenId right) {
  return (static_cast<std::uint64_t>(left) << 32) | right;
}

// Merges by merge_key: open addressing over one array, so a lookup touches one slot.
class MergeMap {
 public:
  void reserve(std::size_t n);
  void insert_or_assign(std::uint64_t key, MergeValue value);
  const MergeValue* find(std::uint64_t key) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t stored = key + 1;
    for (std::size_t at = slot_of(stored);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      if (slot.key == stored) return &slot.value;
      if (slot.key == 0) return nullptr;
    }
  }
  const MergeValue& at(std::uint64_t key) const;  // the merge must exist
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Slot {
    std::uint64_t key;  // merge_key + 1; 0 marks an empty slot
    MergeValue value;
  };
  std::size_t slot_of(std::uint64_t stored) const {
    return static_cast<std::size_t>((stored * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

struct Symbol {
  TokenId c;
  std::ptrdiff_t prev;
  std::ptrdiff_t next;
  std::size_t start;  // byte offset in the piece
  std::size_t len;
};

class Word {
 public:
  explicit Word(std::size_t capacity = 0) { symbols_.reserve(capacity); }
  // Appends a symbol covering the next `len` bytes of the piece.
  void add(TokenId c, std::size_t len);
  // Passes over `len` bytes of the piece that no symbol stands for.
  void skip(std::size_t len) { end_ += len; }
  // Applies the merges by rank (lowest first, leftmost on ties), skipping candidates with
  // probability `dropout`.
  void merge_all(const MergeMap& merges, std::optional<float> dropout);
  const std::vector<Symbol>& symbols() const { return symbols_; }

 private:
  std::vector<Symbol> symbols_;
  std::size_t end_ = 0;  // the piece offset after the last symbol or skipped byte
};

// Parses merges given as "left right" lines; "#version" lines are skipped.
std::expected<Merges, BpeError> parse_merge_lines(const std::vector<std::string>& lines);

class BPE;
class ByteBpe;

class BpeBuilder {
 public:
  BpeBuilder& vocab_and_merges(Vocab vocab, Merges merges);
  BpeBuilder& dropout(float value);
  BpeBuilder& unk_token(std::string value);
  BpeBuilder& continuing_subword_prefix(std::string value);
  BpeBuilder& end_of_word_suffix(std::string value);
  BpeBuilder& fuse_unk(bool value);
  BpeBuilder& byte_fallback(bool value);
  BpeBuilder& ignore_merges(bool value);
  // Consumes the builder's vocabulary and merges.
  std::expected<BPE, BpeError> build();

 private:
  Vocab vocab_;
  Merges merges_;
  std::optional<float> dropout_;
  std::optional<std::string> unk_token_;
  std::optional<std::string> continuing_subword_prefix_;
  std::optional<std::string> end_of_word_suffix_;
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
};

class BPE {
 public:
  static BpeBuilder builder() { return {}; }

  Result<std::vector<Token>> tokenize(std::string_view piece) const;
  std::optional<TokenId> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(TokenId id) const;
  std::size_t get_vocab_size() const { return vocab_.size(); }
  Vocab get_vocab() const { return vocab_; }

  std::expected<Word, BpeError> merge_word(std::string_view piece) const;
  std::vector<Token> word_to_tokens(const Word& word) const;

  const MergeMap& merges() const { return merges_; }
  const Vocab& vocab() const { return vocab_; }
  // The token text of an id: from the dense table when the ids allow one, else from vocab_r_.
  const std::string* token_text(TokenId id) const;
  // The model's tables indexed by raw bytes (built on first use, shared by copies), or nothing
  // when the model is not plain byte-level BPE.
  const ByteBpe* byte_level() const;
  const Cache<Word>& cache() const { return cache_; }
  const std::optional<float>& dropout() const { return dropout_; }
  const std::optional<std::string>& unk_token() const { return unk_token_; }
  const std::optional<std::string>& continuing_subword_prefix() const { return continuing_subword_prefix_; }
  const std::optional<std::string>& end_of_word_suffix() const { return end_of_word_suffix_; }
  bool fuse_unk() const { return fuse_unk_; }
  bool byte_fallback() const { return byte_fallback_; }
  bool ignore_merges() const { return ignore_merges_; }

 private:
  friend class BpeBuilder;
  BPE();

  struct ByteLevelSlot;

  Vocab vocab_;
  VocabR vocab_r_;
  std::vector<std::string> token_by_id_;  // indexed by id; empty when the ids are too sparse
  std::vector<bool> has_id_;               // which ids of token_by_id_ are in the vocabulary
  // vocab_r_ is filled only when token_by_id_ is empty
  MergeMap merges_;
  mutable Cache<Word> cache_;
  std::optional<float> dropout_;
  std::optional<std::string> unk_token_;
  std::optional<std::string> continuing_subword_prefix_;
  std::optional<std::string> end_of_word_suffix_;
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
  std::shared_ptr<ByteLevelSlot> byte_level_;
};

}  // namespace lexmint::models
