/*
 * Converts spans of signed 64-bit values into token ids, row indices and position ids, with range
 * checks that report whether a value overflowed negative or positive. It also builds small derived
 * vectors: clamped residual distributions, temperature-scaled logits, position masks, mask row
 * indices and allowed-token flags. Embedding tables are rescaled in bf16, f16 or f32 through one
 * chunked byte walker that decodes each element, multiplies it and encodes it back. The functions
 * hold no shared state; only decode_core_contracts keeps a function-local static.
 */
#include "pipeline/values/list_conversions.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "lattix/token_set.hpp"
#include "vantro/base/try.hpp"
#include "vantro/engine/decode/logits_processor.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::values {
namespace {

// Wraps a message as a numeric-range engine error tagged with its overflow direction.
EngineError range_error(Overflow overflow, std::string text) { return EngineError::numeric_range(overflow, std::move(text)); }

// Only called on out-of-range values, so any value that is not negative must lie above the upper
// bound.
Overflow overflow_of(std::int64_t value) { return value < 0 ? Overflow::Negative : Overflow::Positive; }

// Kept as int64 so comparisons against the int64 inputs need no mixed-sign conversion.
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Stops at the first value outside [0, 2^32-1]; entries before it are already written to out,
// which must hold at least values.size() ids.
template <class Message>
std::expected<void, EngineError> convert_u32(std::span<const std::int64_t> values, TokenId* out, Message message) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto v = values[i];
    if (v < 0 || v > kU32Max) return std::unexpected(range_error(overflow_of(v), message(i, v)));
    out[i] = static_cast<TokenId>(v);
  }
  return {};
}

// Allocates the output up front and fills it through convert_u32, so on error the partly filled
// vector is dropped.
template <class Message>
std::expected<std::vector<TokenId>, EngineError> collect_u32(std::span<const std::int64_t> values, Message message) {
  std::vector<TokenId> out(values.size());
  VANTRO_TRY(convert_u32(values, out.data(), message));
  return out;
}

// The message ignores both index and value.
std::string emitted_token_message(std::size_t, std::int64_t) { return "the workflow emitted a token outside uint32"; }

}  // namespace

// Any non-negative int64 fits in uint64, so only the sign needs checking; the first negative value
// ends the walk.
std::expected<std::vector<std::uint64_t>, IntConversion> try_collect_nonnegative(std::span<const std::int64_t> values) {
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (const auto v : values) {
    if (v < 0) return std::unexpected(IntConversion{Overflow::Negative});
    out.push_back(static_cast<std::uint64_t>(v));
  }
  return out;
}

// Rejects values below 0 or above 2^32-1; for example -1 reports Negative and 2^32 reports
// Positive.
std::expected<std::vector<std::uint32_t>, IntConversion> try_collect_u32(std::span<const std::int64_t> values) {
  std::vector<std::uint32_t> out;
  out.reserve(values.size());
  for (const auto v : values) {
    if (v < 0 || v > kU32Max) return std::unexpected(IntConversion{overflow_of(v)});
    out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

// The message names the offending id but not its index.
std::expected<std::vector<TokenId>, EngineError> map_proposer_tokens(std::span<const std::int64_t> ids) {
  return collect_u32(ids, [](std::size_t, std::int64_t v) {
    return fmt::format("mapped proposer token id {} is outside the target range", v);
  });
}

std::expected<std::vector<TokenId>, EngineError> collect_emitted_tokens_u32(std::span<const std::int64_t> tokens) {
  return collect_u32(tokens, emitted_token_message);
}

// This overload writes into a caller-supplied span, which must be at least tokens.size() long.
std::expected<void, EngineError> collect_emitted_tokens_u32(std::span<const std::int64_t> tokens,
                                                           std::span<TokenId> out) {
  return convert_u32(tokens, out.data(), emitted_token_message);
}

std::expected<std::vector<TokenId>, EngineError> collect_candidate_tree_tokens_u32(
    std::span<const std::int64_t> tokens) {
  return collect_u32(tokens, [](std::size_t, std::int64_t) {
    return std::string("candidate-tree canonical generated-token output contains a token outside uint32");
  });
}

// The message carries the flattened node index as well as the value.
std::expected<std::vector<TokenId>, EngineError> collect_tree_node_tokens_u32(std::span<const std::int64_t> tokens) {
  return collect_u32(tokens, [](std::size_t i, std::int64_t v) {
    return fmt::format("candidate-tree token at flattened node {} is {}, outside the non-negative u32 token domain", i, v);
  });
}

// A negative row fails with the input name and the row in the message; there is no upper bound
// here, since rows are checked against the prepared row count elsewhere.
std::expected<std::vector<std::uint64_t>, EngineError> collect_source_rows(std::span<const std::int64_t> rows,
                                                                           std::string_view input_name) {
  std::vector<std::uint64_t> out;
  out.reserve(rows.size());
  for (const auto r : rows) {
    if (r < 0) {
      return std::unexpected(range_error(
          Overflow::Negative, fmt::format("row selection input '{}' contains negative source row {}", input_name, r)));
    }
    out.push_back(static_cast<std::uint64_t>(r));
  }
  return out;
}

// Returns [start, end) as int64 ids, empty when start >= end; only end-1 needs checking because it
// is the largest value emitted, so start 5 and end 8 give {5, 6, 7}.
std::expected<std::vector<std::int64_t>, EngineError> collect_position_range(std::uint64_t start, std::uint64_t end) {
  std::vector<std::int64_t> out;
  if (start >= end) return out;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (end - 1 > kMax) return std::unexpected(range_error(Overflow::Positive, "position id exceeds i64 range"));
  out.reserve(end - start);
  for (auto p = start; p < end; ++p) out.push_back(static_cast<std::int64_t>(p));
  return out;
}

// Each position is checked twice: first that it fits in int64, then that adding offset does not
// overflow; start 2, end 4 and offset 10 give {12, 13}, and an empty range yields an empty vector.
std::expected<std::vector<std::int64_t>, EngineError> collect_dflash_absolute_positions(std::uint64_t start,
                                                                                      std::uint64_t end,
                                                                                      std::int64_t offset) {
  std::vector<std::int64_t> out;
  for (auto p = start; p < end; ++p) {
    std::int64_t sum = 0;
    if (p > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        __builtin_add_overflow(static_cast<std::int64_t>(p), offset, &sum)) {
      return std::unexpected(EngineError::message("DFlash absolute position overflow"));
    }
    out.push_back(sum);
  }
  return out;
}

// Axis numbers count from first_axis, so a span that starts past the batch axis is checked whole;
// axis 0 is clamped to at least 1, which turns a dynamic -1 batch into 1, so {-1, 8, 64} gives {1,
// 8, 64}, while {-1, 0} fails at axis 1.
std::expected<std::vector<std::int64_t>, EngineError> collect_state_dims(std::span<const std::int64_t> extents,
                                                                        std::uint64_t first_axis,
                                                                        std::string_view input_name) {
  std::vector<std::int64_t> out;
  out.reserve(extents.size());
  for (std::size_t i = 0; i < extents.size(); ++i) {
    const auto axis = first_axis + i;
    const auto e = extents[i];
    if (axis == 0) {
      out.push_back(std::max<std::int64_t>(e, 1));
      continue;
    }
    if (e < 1) {
      return std::unexpected(EngineError::message(fmt::format(
          "state input '{}' has dynamic or invalid non-batch dimension {} in shape {}; zero initialization requires "
          "every non-batch fixed-state dimension to be concrete and positive",
          input_name, axis, ort::shape_display(extents))));
    }
    out.push_back(e);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, EngineError> i64_to_i32_bytes(std::span<const std::int64_t> values,
                                                                      std::string_view input_name) {
  // The error carries the first value that does not fit in int32, and its sign picks the overflow
  // direction.
  auto bytes = ort::i64_to_i32_bytes(values);
  if (!bytes) {
    const auto v = bytes.error();
    return std::unexpected(
        range_error(overflow_of(v), fmt::format("Int32 input '{}' cannot hold the value {}", input_name, v)));
  }
  return std::move(*bytes);
}

namespace {
// NaN and negative differences both become 0.
float nan_ignoring_max0(float x) { return std::isnan(x) ? 0.0f : std::max(x, 0.0f); }
}  // namespace

std::vector<float> collect_residual_distribution(std::span<const float> target, std::span<const float> proposal,
                                                 std::size_t begin, std::size_t end) {
  std::vector<float> out;
  for (auto i = begin; i < end; ++i) out.push_back(nan_ignoring_max0(target[i] - proposal[i]));
  return out;
}

std::vector<float> collect_dflash_row_pairs(std::span<const float> a, std::span<const float> b) {
  std::vector<float> out;
  // Pairs only up to the shorter span, so extra entries in the longer one are ignored.
  const auto n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) out.push_back(nan_ignoring_max0(a[i] - b[i]));
  return out;
}

// Divides every logit by t, so t = 0.5 doubles each value.
std::vector<float> collect_scaled_logits(std::span<const float> logits, float t) {
  std::vector<float> out;
  out.reserve(logits.size());
  for (const auto x : logits) out.push_back(x / t);
  return out;
}

// Marks positions at or past limit with 1: start 3, end 6 and limit 5 give {0, 0, 1}.
std::vector<std::uint8_t> collect_position_mask(std::uint64_t start, std::uint64_t end, std::uint64_t limit) {
  std::vector<std::uint8_t> out;
  for (auto p = start; p < end; ++p) out.push_back(p >= limit ? 1 : 0);
  return out;
}

// Reads one row of a row-major matrix that is row_width wide and returns each column in [begin,
// end) whose entry is exactly 1.
std::vector<std::size_t> collect_mask_row_indices(std::span<const std::uint8_t> matrix, std::size_t row_width,
                                                  std::size_t row, std::size_t begin, std::size_t end) {
  std::vector<std::size_t> out;
  for (auto j = begin; j < end; ++j) {
    if (matrix[row * row_width + j] == 1) out.push_back(j);
  }
  return out;
}

std::vector<TokenId> collect_candidate_token_ids(std::span<const decode::Candidate> candidates) {
  std::vector<TokenId> ids;
  ids.reserve(candidates.size());
  for (const auto& c : candidates) ids.push_back(c.token_id);
  return ids;
}

std::vector<std::uint8_t> collect_allowed_flags(std::span<const decode::Candidate> candidates,
                                                const lattix::TokenSet& set) {
  std::vector<std::uint8_t> flags;
  flags.reserve(candidates.size());
  // An id at or beyond set.size() is flagged 0 before contains is ever called on it.
  for (const auto id : collect_candidate_token_ids(candidates)) flags.push_back(id < set.size() && set.contains(id));
  return flags;
}

namespace {

// Treats the table as chunks of stride bytes, reads the first width bytes of each as a
// little-endian value, rescales it and writes width bytes back. Padding past width and any
// trailing partial chunk are dropped, so stride 4, width 2 and 10 bytes yield 2 chunks and 4
// output bytes; stride below width yields nothing.
template <class Read, class Write>
std::vector<std::uint8_t> scale_table(std::span<const std::uint8_t> table, std::size_t stride, std::size_t width,
                                      Read read, Write write) {
  std::vector<std::uint8_t> out;
  if (stride < width) return out;
  const auto chunks = table.size() / stride;
  out.reserve(chunks * width);
  for (std::size_t c = 0; c < chunks; ++c) {
    std::uint32_t raw = 0;
    for (std::size_t b = 0; b < width; ++b) raw |= std::uint32_t{table[c * stride + b]} << (8 * b);
    const std::uint32_t scaled = write(read(raw));
    for (std::size_t b = 0; b < width; ++b) out.push_back(static_cast<std::uint8_t>(scaled >> (8 * b)));
  }
  return out;
}

// A bf16 value is the top half of an f32, so a 16-bit shift widens it exactly.
float bf16_widen(std::uint32_t raw) {
  auto bits = static_cast<std::uint16_t>(raw);
  if ((bits & 0x7F80u) == 0x7F80u && (bits & 0x007Fu) != 0) bits |= 0x0040u;  // quieten a NaN
  return std::bit_cast<float>(std::uint32_t{bits} << 16);
}

// Rounds to nearest, ties to even. Adding 0x7FFF plus the lowest kept bit carries into the kept
// half only when the dropped half is above one half, or exactly one half with an odd kept value. A
// NaN is truncated with its quiet bit set instead, because rounding a NaN whose mantissa bits sit
// only in the low half could carry into an infinity.
std::uint32_t bf16_narrow(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  if (std::isnan(value)) return ((bits >> 16) | 0x0040u) & 0xFFFFu;
  const std::uint32_t rounding = 0x7FFFu + ((bits >> 16) & 1u);
  return ((bits + rounding) >> 16) & 0xFFFFu;
}

}  // namespace

// Multiplies in f32 between widening and narrowing, so each element is rounded to bf16 once.
std::vector<std::uint8_t> scale_embedding_table_bf16(std::span<const std::uint8_t> table, std::size_t stride,
                                                     float scale) {
  return scale_table(table, stride, 2, bf16_widen, [scale](float x) { return bf16_narrow(x * scale); });
}

// Uses the ort helpers for the half-precision conversions in both directions.
std::vector<std::uint8_t> scale_embedding_table_f16(std::span<const std::uint8_t> table, std::size_t stride,
                                                    float scale) {
  return scale_table(
      table, stride, 2, [](std::uint32_t raw) { return ort::f16_bits_to_f32(static_cast<std::uint16_t>(raw)); },
      [scale](float x) { return std::uint32_t{ort::f32_to_f16_bits(x * scale)}; });
}

// For f32 the raw bits are the value itself, so no rounding step is needed beyond the multiply.
std::vector<std::uint8_t> scale_embedding_table_f32(std::span<const std::uint8_t> table, std::size_t stride,
                                                    float scale) {
  return scale_table(
      table, stride, 4, [](std::uint32_t raw) { return std::bit_cast<float>(raw); },
      [scale](float x) { return std::bit_cast<std::uint32_t>(x * scale); });
}

// The set is built once on first call and shared by every later caller.
const std::unordered_set<std::string>& decode_core_contracts() {
  static const std::unordered_set<std::string> contracts{"vantro.autoregressive-decode", "vantro.token-policy",
                                                         "vantro.continuous-batch", "vantro.speculative-block"};
  return contracts;
}

}  // namespace vantro::engine::values
