// Byte-level BPE on raw bytes: the tables of a BPE model whose vocabulary holds the 256 byte-level
// characters, indexed by byte instead of by mapped text, so that a word is encoded without mapping
// its bytes, looking characters up or allocating. Gives exactly the tokens of BPE::tokenize on the
// mapped word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lexmint/models/bpe.hpp"
#include "lexmint/models/cache.hpp"
#include "lexmint/types.hpp"
#include "lexmint/vocab.hpp"

namespace lexmint::models {

// One token of a word: its id and its bytes [start, start + len) in the word.
struct BytePiece {
  TokenId id;
  std::uint32_t start;
  std::uint32_t len;
};

class ByteBpe {
 public:
  // The tables of `bpe`, or nothing when the model is not plain byte-level BPE (dropout, affixes,
  // or a byte-level character missing from the vocabulary).
  static std::unique_ptr<ByteBpe> build(const BPE& bpe);

  // Appends the tokens of `word` (raw bytes, at most 4 GiB), offsets within the word.
  void encode_word(std::string_view word, std::vector<BytePiece>& out) const;

 private:
  bool find_merge(TokenId left, TokenId right, std::uint32_t& rank, TokenId& new_id) const {
    const MergeValue* m = merges_.find(merge_key(left, right));
    if (m == nullptr) return false;
    rank = m->rank;
    new_id = m->new_id;
    return true;
  }
  // Tokens by their raw bytes (open addressing over one byte arena), for ignore_merges.
  class WholeTable {
   public:
    void build(const std::vector<std::pair<std::string, TokenId>>& entries);
    // `hash` is vantro::base::hash_bytes(bytes).
    const TokenId* find(std::string_view bytes, std::uint64_t hash) const;

   private:
    struct Slot {
      std::uint64_t hash;
      std::uint64_t offset;
      std::uint32_t len;  // 0 marks an empty slot (no token is empty)
      TokenId id;
    };
    std::vector<Slot> slots_;
    std::string arena_;
  };

  void merge_short(std::string_view word, std::vector<BytePiece>& out) const;
  void merge_long(std::string_view word, std::vector<BytePiece>& out) const;

  std::array<TokenId, 256> base_{};
  MergeMap merges_;  // a copy: the tables may outlive the model they came from
  bool ignore_merges_ = false;
  WholeTable whole_;
  mutable Cache<std::vector<BytePiece>> cache_{1u << 16};
};

}  // namespace lexmint::models
