// The engine's tokenizer operations: the pipeline's encode and decode with failures reported as the
// binding's tokenizer error kind.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lexmint/tokenizer.hpp"
#include "vantro/ort/error.hpp"

namespace vantro::ort {

std::expected<std::vector<std::uint32_t>, OrtError> encode_text(const lexmint::Tokenizer& tokenizer,
                                                                std::string_view text, bool with_special_tokens);
std::expected<std::vector<std::uint32_t>, OrtError> encode_prompt(const lexmint::Tokenizer& tokenizer,
                                                                  std::string_view text);
std::expected<std::string, OrtError> decode_token_ids(const lexmint::Tokenizer& tokenizer,
                                                      std::span<const std::uint32_t> ids);

}  // namespace vantro::ort
