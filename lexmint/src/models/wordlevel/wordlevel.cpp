/*
 * Word-level model: the builder collects a vocabulary and an unknown token, and tokenize maps a
 * whole piece to exactly one token.
 */
#include "lexmint/models/wordlevel.hpp"

#include "models/vocab_lookup.hpp"

namespace lexmint::models {

WordLevelBuilder& WordLevelBuilder::vocab(Vocab value) {
  vocab_ = std::move(value);
  return *this;
}
WordLevelBuilder& WordLevelBuilder::unk_token(std::string value) {
  unk_token_ = std::move(value);
  return *this;
}

WordLevel WordLevelBuilder::build() {
  WordLevel model;
  // The reverse map is built before vocab_ is moved out; the builder's fields are left moved-from
  // after build.
  model.vocab_r_ = invert_vocab(vocab_);
  model.vocab_ = std::move(vocab_);
  model.unk_token_ = std::move(unk_token_);
  return model;
}

std::optional<TokenId> WordLevel::token_to_id(std::string_view token) const { return detail::find_id(vocab_, token); }
std::optional<std::string> WordLevel::id_to_token(TokenId id) const { return detail::find_token(vocab_r_, id); }

Result<std::vector<Token>> WordLevel::tokenize(std::string_view piece) const {
  const Offsets offsets{0, piece.size()};
  // The single token spans the whole piece, from 0 to its byte size, whether matched or unknown.
  if (auto id = detail::find_id(vocab_, piece)) return std::vector<Token>{Token{*id, std::string(piece), offsets}};
  if (auto id = detail::find_id(vocab_, unk_token_)) return std::vector<Token>{Token{*id, unk_token_, offsets}};
  return make_error(ErrorKind::MissingUnkToken, "WordLevel error: Missing [UNK] token from the vocabulary");
}

}  // namespace lexmint::models
