// Unigram model: covers a piece with the vocabulary entries of the best total score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lexmint/error.hpp"
#include "lexmint/models/cache.hpp"
#include "lexmint/types.hpp"
#include "lexmint/vocab.hpp"

namespace lexmint::models {

struct UnigramError {
  enum class Kind { EmptyVocabulary, UnkIdNotInVocabulary, MissingUnkId };
  Kind kind;

  std::string display() const;
  std::string debug() const;  // the kind name
  Error to_error() const;
};

// Byte trie over the pieces; nodes live in one array, children by byte.
class Trie {
 public:
  Trie();
  void push(std::string_view piece);
  // Calls fn(length) for every piece that is a prefix of text[start..], shortest first.
  template <typename F>
  void common_prefix_search(std::string_view text, std::size_t start, F&& fn) const;

 private:
  struct Node {
    bool is_leaf = false;
    std::vector<std::pair<unsigned char, std::uint32_t>> children;  // sorted by byte
  };
  std::optional<std::uint32_t> child(std::uint32_t node, unsigned char byte) const;
  std::vector<Node> nodes_;
};

class Unigram {
 public:
  using Piece = std::pair<std::string, double>;

  static std::expected<Unigram, UnigramError> from_vocab(std::vector<Piece> vocab, std::optional<std::size_t> unk_id,
                                                         bool byte_fallback);

  // The piece strings that cover `text` in order.
  Result<std::vector<std::string>> encode(std::string_view text) const;
  Result<std::vector<Token>> tokenize(std::string_view text) const;

  std::optional<TokenId> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(TokenId id) const;
  std::size_t get_vocab_size() const { return vocab_.size(); }
  Vocab get_vocab() const { return token_to_ids_; }

  const std::vector<Piece>& vocab() const { return vocab_; }
  const std::optional<std::size_t>& unk_id() const { return unk_id_; }
  bool byte_fallback() const { return byte_fallback_; }
  bool fuse_unk() const { return fuse_unk_; }
  double min_score() const { return min_score_; }
  const Cache<std::vector<std::string>>& cache() const { return cache_; }

 private:
  Unigram() = default;
  Result<std::vector<std::string>> encode_optimized(std::string_view text) const;

  std::vector<Piece> vocab_;
  Vocab token_to_ids_;
  Trie trie_;
  double min_score_ = 0.0;
  std::optional<std::size_t> unk_id_;
  bool fuse_unk_ = true;
  bool byte_fallback_ = false;
  mutable Cache<std::vector<std::string>> cache_;
};

template <typename F>
void Trie::common_prefix_search(std::string_view text, std::size_t start, F&& fn) const {
  std::uint32_t node = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    auto next = child(node, static_cast<unsigned char>(text[i]));
    if (!next) return;
    node = *next;
    if (nodes_[node].is_leaf) fn(i + 1 - start);
  }
}

}  // namespace lexmint::models
