// Small builders shared by the lexmint tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "lexmint/encoding.hpp"
#include "lexmint/vocab.hpp"

namespace lexmint::fixtures {

// Ids in list order: the first token gets 0.
inline Vocab vocab_of(std::initializer_list<std::string> tokens) {
  Vocab v;
  TokenId id = 0;
  for (const auto& t : tokens) v.emplace(t, id++);
  return v;
}

// One input token per id: token "t<id>", word i, offsets (i, i + 1).
inline Encoding encoding_of(const std::vector<TokenId>& ids) {
  Encoding e;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    e.push(ids[i], 0, "t" + std::to_string(ids[i]), static_cast<std::uint32_t>(i), {i, i + 1}, 0, 1);
  }
  return e;
}

// n tokens with ids first_id, first_id + 1, ...
inline Encoding make(std::size_t n, TokenId first_id = 0) {
  std::vector<TokenId> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(first_id + static_cast<TokenId>(i));
  return encoding_of(ids);
}

}  // namespace lexmint::fixtures
