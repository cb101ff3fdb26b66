// Vocabulary maps shared by the models: token text -> id with lookups by string_view.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lexmint/types.hpp"

namespace lexmint {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using Vocab = std::unordered_map<std::string, TokenId, StringHash, std::equal_to<>>;
using VocabR = std::unordered_map<TokenId, std::string>;

// id -> token for every entry; when several tokens share an id one of them remains.
VocabR invert_vocab(const Vocab& vocab);

}  // namespace lexmint
