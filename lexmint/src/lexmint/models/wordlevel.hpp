// WordLevel: one whole piece -> one id, or the unknown token.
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

class WordLevel;

// Each setter returns the builder so calls chain; an unknown token that is never set stays
// "<unk>", and build() then makes the WordLevel.
class WordLevelBuilder {
 public:
  WordLevelBuilder& vocab(Vocab value);
  WordLevelBuilder& unk_token(std::string value);
  WordLevel build();

 private:
  Vocab vocab_;
  std::string unk_token_ = "<unk>";
};

class WordLevel {
 public:
  static WordLevelBuilder builder() { return {}; }

  Result<std::vector<Token>> tokenize(std::string_view piece) const;
  std::optional<TokenId> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(TokenId id) const;
  std::size_t get_vocab_size() const { return vocab_.size(); }
  // Returns the map by value, so every call copies the whole vocabulary.
  Vocab get_vocab() const { return vocab_; }

  const std::string& unk_token() const { return unk_token_; }

 private:
  friend class WordLevelBuilder;
  // Private, so outside code gets a WordLevel only through WordLevelBuilder::build, a friend, or
  // by copying one.
  WordLevel() = default;

  Vocab vocab_;
  VocabR vocab_r_;
  std::string unk_token_;
};

}  // namespace lexmint::models
