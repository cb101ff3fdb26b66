/*
 * Provides float-row helpers for speculative sampling: a temperature softmax, inverse-CDF sampling
 * of a row, validation that proposal outputs are normalized probability rows, extraction of
 * candidate-tree rows from a tensor, and a check that each candidate-tree sibling group's row puts
 * mass only on its declared children. Validation and sampling both total rows with ordered_sum, so
 * they agree on every sum.
 */
#include "pipeline/speculative/probability_rows.hpp"

#include <fmt/format.h>

#include <cmath>
#include <unordered_set>

#include "engine/errors/component_errors.hpp"
#include "pipeline/turns/element_checks.hpp"
#include "pipeline/values/list_conversions.hpp"
#include "vantro/base/display.hpp"

namespace vantro::engine::speculative {
namespace {

using display::float_display;

EngineError fail(std::string text) { return EngineError::message(std::move(text)); }

// Finite and not negative; -0 passes.
bool is_probability(float x) { return std::isfinite(x) && !(x < 0.0f); }

std::string parent_display(std::optional<std::size_t> parent) {
  return parent ? fmt::format("Some({})", *parent) : std::string("None");
}

}  // namespace

// Adds strictly left to right, so the same row always produces the same float total.
float ordered_sum(std::span<const float> row) {
  float sum = 0.0f;
  for (float x : row) sum += x;
  return sum;
}

// Non-finite logits get probability 0, and the largest finite scaled value is subtracted before
// exp so the exponentials cannot overflow. If no logit is finite, all mass goes to index 0. A sum
// that is not finite and positive leaves the row unnormalized.
std::vector<float> softmax_with_temperature(std::span<const float> logits, float temperature) {
  std::vector<float> out(logits.size(), 0.0f);
  if (logits.empty()) return out;
  const auto scaled = values::collect_scaled_logits(logits, temperature);
  bool any_finite = false;
  float m = 0.0f;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (!std::isfinite(logits[i])) continue;
    if (!any_finite || scaled[i] > m) m = scaled[i];
    any_finite = true;
  }
  if (!any_finite) {
    out[0] = 1.0f;
    return out;
  }
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (std::isfinite(logits[i])) out[i] = std::exp(scaled[i] - m);
  }
  const float sum = ordered_sum(out);
  if (std::isfinite(sum) && sum > 0.0f) {
    for (float& p : out) p /= sum;
  }
  return out;
}

// Every entry must be finite and non-negative and the total must be positive. The draw u is
// clamped to [0, 0.9999999] and scaled by the total. The first index whose running sum exceeds
// that target wins. For row [0.2, 0.5, 0.3] and u 0.5, the target 0.5 passes 0.2 and stops at 0.7,
// giving index 1.
std::expected<std::size_t, EngineError> sample_dflash_row(std::span<const float> row, float u) {
  if (row.empty()) return std::unexpected(EngineError::static_message("cannot sample an empty DFlash probability row"));
  for (float x : row) {
    if (!is_probability(x)) {
      return std::unexpected(EngineError::static_message(
          "DFlash sampling distribution contains a negative or non-finite probability"));
    }
  }
  const float total = ordered_sum(row);
  if (!std::isfinite(total) || !(total > 0.0f)) {
    return std::unexpected(
        fail(fmt::format("DFlash sampling distribution has total probability {}", float_display(total))));
  }
  constexpr float kUpper = 0.9999999f;
  if (!(u > 0.0f)) u = 0.0f;  // NaN draws like 0
  if (u > kUpper) u = kUpper;
  const float x = u * total;
  float running = 0.0f;
  for (std::size_t i = 0; i < row.size(); ++i) {
    running += row[i];
    if (x < running) return i;
  }
  // Reached only when rounding keeps the running sum at or below the scaled draw, so the last
  // index is taken.
  return row.size() - 1;
}

std::expected<void, EngineError> validate_dflash_probabilities(std::span<const float> values, std::size_t rows,
                                                               std::size_t width, std::string_view output_name) {
  if (width == 0) {
    return std::unexpected(
        fail(fmt::format("DFlash probability output '{}' has a zero vocabulary width", output_name)));
  }
  // The division test rules out rows * width overflowing before the exact element count is
  // compared.
  if (rows > values.size() / width || values.size() != rows * width) {
    return std::unexpected(fail(fmt::format("DFlash probability output '{}' has {} elements, expected {} * {}",
                                            output_name, values.size(), rows, width)));
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const auto row = values.subspan(r * width, width);
    for (float x : row) {
      if (!is_probability(x)) {
        return std::unexpected(fail(fmt::format(
            "DFlash probability output '{}' row {} contains a negative or non-finite value", output_name, r)));
      }
    }
    const float sum = ordered_sum(row);
    // Each row must sum to 1 within 1e-4.
    if (!std::isfinite(sum) || !(std::fabs(sum - 1.0f) <= 1e-4f)) {
      return std::unexpected(
          fail(fmt::format("DFlash probability output '{}' row {} sums to {}, expected 1; rejection sampling requires "
                           "normalized proposal probabilities",
                           output_name, r, float_display(sum))));
    }
  }
  return {};
}

// Accepts float16, bfloat16 or float32 tensors shaped [1, expected_rows, vocabulary] with a
// vocabulary of at least 1. The payload is widened to float32 and handed to
// turns::check_candidate_tree_rows.
std::expected<std::vector<std::vector<float>>, EngineError> candidate_tree_rows(const ort::OrtTensor& tensor,
                                                                                std::size_t expected_rows,
                                                                                std::string_view label,
                                                                                bool probability_check) {
  using ort::TensorElementType;
  const auto type = tensor.element_type();
  if (type != TensorElementType::Float32 && type != TensorElementType::Float16 &&
      type != TensorElementType::BFloat16) {
    return std::unexpected(fail(fmt::format("candidate-tree {} have {}; expected float16, bfloat16, or float32", label,
                                            ort::element_type_name(type))));
  }
  const auto& shape = tensor.shape();
  if (shape.size() != 3 || shape[0] != 1 || shape[1] < 0 || shape[2] < 1) {
    return std::unexpected(
        fail(fmt::format("candidate-tree {} have shape {}; expected [1, tree_nodes_plus_anchor, vocabulary]", label,
                         ort::shape_display(shape))));
  }
  const auto row_count = static_cast<std::uint64_t>(shape[1]);
  const auto width = static_cast<std::size_t>(shape[2]);
  if (row_count != expected_rows) {
    return std::unexpected(
        fail(fmt::format("candidate-tree {} have {} rows, but flattened path ordering requires exactly {}: anchor row "
                         "0 followed by one row per proposer node",
                         label, row_count, expected_rows)));
  }
  // Every row is read, so the whole tensor is widened once.
  VANTRO_TRY_ASSIGN(const auto values, tensor.to_vec_f32_lossy());
  // Guards against a widened payload whose length disagrees with the shape's axes.
  if (values.size() / width != expected_rows || values.size() % width != 0) {
    return std::unexpected(fail(fmt::format("candidate-tree {} payload length does not match its declared axes", label)));
  }
  return turns::check_candidate_tree_rows(label, values, width, probability_check);
}

// u must lie in [0, 1), and the row is not rescaled by its total. If the cumulative mass never
// exceeds u, the last positive entry is chosen, and a row with no positive entry is an error.
std::expected<std::size_t, EngineError> sample_candidate_tree_row(std::span<const float> row, float u) {
  if (!std::isfinite(u) || u < 0.0f || u >= 1.0f) {
    return std::unexpected(
        fail(fmt::format("candidate-tree sampling random variate {} is outside [0, 1)", float_display(u))));
  }
  float running = 0.0f;
  for (std::size_t i = 0; i < row.size(); ++i) {
    running += row[i];
    if (u < running) return i;
  }
  for (std::size_t i = row.size(); i-- > 0;) {
    if (row[i] > 0.0f) return i;
  }
  return std::unexpected(EngineError::static_message("candidate-tree sampling distribution has empty support"));
}

// Node i joins group 0 if it is a root, otherwise group parent + 1. For roots 0 and 1 with node 2
// under node 0, group 0 is {0, 1} and group 1 is {2}. Each non-empty group's row must give every
// member's token positive probability. Every other token may hold at most 1e-6, and NaN counts as
// mass.
std::expected<void, EngineError> check_proposal_frontier(const CandidateTree& tree,
                                                         std::span<const std::vector<float>> rows) {
  // Sibling groups: the roots (row 0), then the children of node i (row i + 1).
  std::vector<std::vector<std::size_t>> groups(tree.size() + 1);
  for (std::size_t i = 0; i < tree.size(); ++i) groups[tree[i].parent ? *tree[i].parent + 1 : 0].push_back(i);
  for (std::size_t r = 0; r < groups.size(); ++r) {
    if (groups[r].empty()) continue;
    if (r >= rows.size()) {
      return std::unexpected(fail(fmt::format(
          "candidate-tree proposal has {} rows; row {} scoring the children of a candidate is missing", rows.size(), r)));
    }
    const auto& row = rows[r];
    std::unordered_set<TokenId> frontier;
    for (std::size_t node : groups[r]) {
      const TokenId t = tree[node].token;
      frontier.insert(t);
      // A token at or past the row width is out of vocabulary and fails before it is used as an
      // index.
      if (t >= row.size()) {
        return std::unexpected(fail(
            fmt::format("candidate-tree proposal frontier token {} is outside vocabulary {}", t, row.size())));
      }
      if (!(row[t] > 0.0f)) {
        return std::unexpected(fail(fmt::format(
            "candidate-tree proposal row {} gives declared frontier token {} zero probability", r, t)));
      }
    }
    const std::optional<std::size_t> parent = r == 0 ? std::nullopt : std::optional<std::size_t>(r - 1);
    for (std::size_t i = 0; i < row.size(); ++i) {
      if ((row[i] > 1e-6f || std::isnan(row[i])) && !frontier.contains(static_cast<TokenId>(i))) {
        return std::unexpected(fail(fmt::format(
            "candidate-tree proposal row {} assigns probability {} to token {}, which is not a declared child of "
            "parent {}; the sampled path could leave the emitted tree",
            r, float_display(row[i]), i, parent_display(parent))));
      }
    }
  }
  return {};
}

}  // namespace vantro::engine::speculative
