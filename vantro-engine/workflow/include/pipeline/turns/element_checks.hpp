// Per-element rules that the decode loop and speculative verification apply inside their loops:
// candidate-tree distribution rows, decoder state pairs, the KV capacity text, proposed-token text,
// and the developer forms of the tensor-contract records. Loops stop at the first failure and
// return it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/values/text_pieces.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::turns {

// Rows of `row_width` values: every value finite; for probabilities also non-negative with a
// row sum (accumulated in f32) within 1e-4 of 1. Rows are returned as given, not renormalised.
std::expected<std::vector<std::vector<float>>, EngineError> check_candidate_tree_rows(std::string_view label,
                                                                                     std::span<const float> values,
                                                                                     std::size_t row_width,
                                                                                     bool probabilities);

// second -> first for each declared (first, second) pair; a later pair with the same second wins.
std::map<std::string, std::string> decoder_state_pair_map(
    std::span<const std::pair<std::string, std::string>> pairs);

// The decimal capacity, or "unknown".
std::string kv_capacity_text(std::optional<std::uint64_t> capacity);

// Each id decoded alone, in order.
std::expected<std::vector<std::string>, EngineError> decode_proposed_tokens(const values::TokenTextDecoder& tokenizer,
                                                                            std::span<const TokenId> ids);

// Developer forms: `Name { field: value, ... }`.
std::string debug_form(const metadata::TensorContract& contract);
std::string debug_form(const metadata::PaddedDimension& padding);
std::string debug_form(const metadata::OwnershipLevel& level);
std::string debug_form(metadata::OwnershipExtent extent);
std::string debug_form(metadata::DFlashProjectionLayout layout);

}  // namespace vantro::engine::turns
