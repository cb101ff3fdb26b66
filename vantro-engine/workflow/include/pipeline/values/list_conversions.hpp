// Checked list conversions between tensors, token lists and positions (the first element that
// does not convert stops the walk with one error, never a partial list), and the plain maps the
// generation runtime shares.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vantro/base/token.hpp"
#include "vantro/engine/error.hpp"

namespace lattix {
class TokenSet;
}
namespace vantro::engine::decode {
struct Candidate;
}

namespace vantro::engine::values {

using Overflow = EngineError::NumericRange::Overflow;

// An integer conversion failure without a message; the caller adds its own.
struct IntConversion {
  Overflow overflow;
  bool operator==(const IntConversion&) const = default;
};

std::expected<std::vector<std::uint64_t>, IntConversion> try_collect_nonnegative(std::span<const std::int64_t> values);
std::expected<std::vector<std::uint32_t>, IntConversion> try_collect_u32(std::span<const std::int64_t> values);
std::expected<std::vector<TokenId>, EngineError> map_proposer_tokens(std::span<const std::int64_t> ids);
std::expected<std::vector<TokenId>, EngineError> collect_emitted_tokens_u32(std::span<const std::int64_t> tokens);
// The same into `out`, which holds at least `tokens.size()` ids, without allocating.
std::expected<void, EngineError> collect_emitted_tokens_u32(std::span<const std::int64_t> tokens,
                                                           std::span<TokenId> out);
std::expected<std::vector<TokenId>, EngineError> collect_candidate_tree_tokens_u32(
    std::span<const std::int64_t> tokens);
std::expected<std::vector<TokenId>, EngineError> collect_tree_node_tokens_u32(std::span<const std::int64_t> tokens);
std::expected<std::vector<std::uint64_t>, EngineError> collect_source_rows(std::span<const std::int64_t> rows,
                                                                           std::string_view input_name);
// start, start + 1, ..., end - 1; empty when start >= end.
std::expected<std::vector<std::int64_t>, EngineError> collect_position_range(std::uint64_t start, std::uint64_t end);
std::expected<std::vector<std::int64_t>, EngineError> collect_dflash_absolute_positions(std::uint64_t start,
                                                                                      std::uint64_t end,
                                                                                      std::int64_t offset);
// The extents of a fixed-state input with the batch axis (global axis 0) made concrete.
std::expected<std::vector<std::int64_t>, EngineError> collect_state_dims(std::span<const std::int64_t> extents,
                                                                        std::uint64_t first_axis,
                                                                        std::string_view input_name);
// Each value narrowed to 32 bits, little-endian; a value outside the Int32 range fails naming
// `input_name`.
std::expected<std::vector<std::uint8_t>, EngineError> i64_to_i32_bytes(std::span<const std::int64_t> values,
                                                                      std::string_view input_name);

std::vector<float> collect_residual_distribution(std::span<const float> target, std::span<const float> proposal,
                                                 std::size_t begin, std::size_t end);
std::vector<float> collect_dflash_row_pairs(std::span<const float> a, std::span<const float> b);
std::vector<float> collect_scaled_logits(std::span<const float> logits, float t);
std::vector<std::uint8_t> collect_position_mask(std::uint64_t start, std::uint64_t end, std::uint64_t limit);
std::vector<std::size_t> collect_mask_row_indices(std::span<const std::uint8_t> matrix, std::size_t row_width,
                                                  std::size_t row, std::size_t begin, std::size_t end);
// The token id of each candidate, in order.
std::vector<TokenId> collect_candidate_token_ids(std::span<const decode::Candidate> candidates);
// One byte per candidate: 1 when its id lies inside the set's size and the set holds it, else 0.
std::vector<std::uint8_t> collect_allowed_flags(std::span<const decode::Candidate> candidates,
                                                const lattix::TokenSet& set);

// One element per `stride`-byte chunk (a trailing partial chunk ignored), scaled and written back
// in the same format. The stride must hold at least one element.
std::vector<std::uint8_t> scale_embedding_table_bf16(std::span<const std::uint8_t> table, std::size_t stride,
                                                     float scale);
std::vector<std::uint8_t> scale_embedding_table_f16(std::span<const std::uint8_t> table, std::size_t stride,
                                                    float scale);
std::vector<std::uint8_t> scale_embedding_table_f32(std::span<const std::uint8_t> table, std::size_t stride,
                                                    float scale);

// The contract identities the decode core serves; built once, read-only afterwards.
const std::unordered_set<std::string>& decode_core_contracts();

}  // namespace vantro::engine::values
