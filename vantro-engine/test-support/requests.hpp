// Generation requests for engine tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vantro/engine/generate.hpp"

namespace vantro::engine::test_requests {

// A request over the prompt ids for at most `max_new_tokens` new tokens.
inline GenerateRequest token_request(std::vector<TokenId> prompt, std::uint64_t max_new_tokens) {
  GenerateRequest r;
  r.prompt = PromptTokens{std::move(prompt)};
  r.options.max_new_tokens = max_new_tokens;
  return r;
}

}  // namespace vantro::engine::test_requests
