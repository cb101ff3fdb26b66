// WordPiece: greedy longest-first split of a word with a continuing prefix.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lexmint/error.hpp"
#include "lexmint/types.hpp"
#include "lexmint/vocab.hpp"

namespace lexmint::models {

class WordPiece;

// Defaults when a setter is not called: unknown token "[UNK]", continuing prefix "##" and a limit
// of 100 input characters per word; each setter returns the builder so calls chain.
class WordPieceBuilder {
 public:
  WordPieceBuilder& vocab(Vocab value);
  WordPieceBuilder& unk_token(std::string value);
  WordPieceBuilder& continuing_subword_prefix(std::string value);
  WordPieceBuilder& max_input_chars_per_word(std::size_t value);
  WordPiece build();

 private:
  Vocab vocab_;
  std::string unk_token_ = "[UNK]";
  std::string continuing_subword_prefix_ = "##";
  std::size_t max_input_chars_per_word_ = 100;
};

class WordPiece {
 public:
  // Starts a builder with an empty vocabulary and those defaults.
  static WordPieceBuilder builder() { return {}; }

  Result<std::vector<Token>> tokenize(std::string_view word) const;
  std::optional<TokenId> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(TokenId id) const;
  std::size_t get_vocab_size() const { return vocab_.size(); }
  // A copy of the whole map on every call, not a view.
  Vocab get_vocab() const { return vocab_; }

  const std::string& unk_token() const { return unk_token_; }
  const std::string& continuing_subword_prefix() const { return continuing_subword_prefix_; }
  std::size_t max_input_chars_per_word() const { return max_input_chars_per_word_; }

 private:
  friend class WordPieceBuilder;
  // Private: a WordPiece comes from WordPieceBuilder::build, a friend, or as a copy of another.
  WordPiece() = default;
  Result<std::vector<Token>> unknown(std::size_t len) const;

  Vocab vocab_;
  VocabR vocab_r_;
  std::string unk_token_;
  std::string continuing_subword_prefix_;
  // Zero in a default-constructed value, unlike the builder's default of 100.
  std::size_t max_input_chars_per_word_ = 0;
};

}  // namespace lexmint::models
