// The tokenizer's model: one of the four model kinds, with every model operation dispatched on
// the kind.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lexmint/error.hpp"
#include "lexmint/models/bpe.hpp"
#include "lexmint/models/unigram.hpp"
#include "lexmint/models/wordlevel.hpp"
#include "lexmint/models/wordpiece.hpp"
#include "lexmint/types.hpp"
#include "lexmint/vocab.hpp"

namespace lexmint {

// Each call is forwarded through std::visit, so every model kind must provide tokenize,
// token_to_id, id_to_token, get_vocab_size and get_vocab with compatible return types.
class ModelWrapper {
 public:
  using Kind = std::variant<models::BPE, models::WordPiece, models::WordLevel, models::Unigram>;

  // The constructors are not explicit, so any of the four models converts to a ModelWrapper
  // implicitly.
  ModelWrapper(models::BPE model) : model_(std::move(model)) {}
  ModelWrapper(models::WordPiece model) : model_(std::move(model)) {}
  ModelWrapper(models::WordLevel model) : model_(std::move(model)) {}
  ModelWrapper(models::Unigram model) : model_(std::move(model)) {}

  // Tokens of one pre-tokenized piece, offsets in bytes within the piece.
  Result<std::vector<Token>> tokenize(std::string_view piece) const {
    // Offsets come back relative to `piece`, so callers must shift them to place the tokens in the
    // full text.
    return std::visit([&](const auto& m) { return m.tokenize(piece); }, model_);
  }
  std::optional<TokenId> token_to_id(std::string_view token) const {
    return std::visit([&](const auto& m) { return m.token_to_id(token); }, model_);
  }
  std::optional<std::string> id_to_token(TokenId id) const {
    return std::visit([&](const auto& m) { return m.id_to_token(id); }, model_);
  }
  std::size_t get_vocab_size() const {
    return std::visit([](const auto& m) { return m.get_vocab_size(); }, model_);
  }
  // Returns by value; for BPE this copies the whole vocabulary on each call.
  Vocab get_vocab() const {
    return std::visit([](const auto& m) { return m.get_vocab(); }, model_);
  }

  // Exposes the variant so callers can reach the concrete model with std::get or std::visit.
  const Kind& kind() const { return model_; }

 private:
  Kind model_;
};

}  // namespace lexmint
