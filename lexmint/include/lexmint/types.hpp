#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "vantro/base/token.hpp"

namespace lexmint {

using vantro::TokenId;

// (start, end) byte positions into UTF-8 text, end exclusive.
using Offsets = std::pair<std::size_t, std::size_t>;

// One model output: id, token text, and byte offsets within the piece given to the model.
struct Token {
  TokenId id = 0;
  std::string value;
  Offsets offsets{0, 0};

  bool operator==(const Token&) const = default;
};

}  // namespace lexmint
