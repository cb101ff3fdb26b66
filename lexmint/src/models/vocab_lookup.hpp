// Lookups shared by the models' vocabulary queries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lexmint/vocab.hpp"

namespace lexmint::detail {

// An empty optional means the token is absent, so callers can tell a missing token apart from id
// 0.
inline std::optional<TokenId> find_id(const Vocab& vocab, std::string_view token) {
  auto it = vocab.find(token);
  if (it == vocab.end()) return std::nullopt;
  return it->second;
}

// Reverse lookup from id to token text, returned as a copy of the stored string.
inline std::optional<std::string> find_token(const VocabR& vocab_r, TokenId id) {
  auto it = vocab_r.find(id);
  if (it == vocab_r.end()) return std::nullopt;
  return it->second;
}

}  // namespace lexmint::detail
