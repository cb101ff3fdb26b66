/*
 * Validates and prepares the weights that speculative heads take from the target model. It checks
 * the LM-head buffer length and the layout of the target's embedding and LM-head initializers. It
 * loads MTP and EAGLE-3 head sessions and checks their hidden size against the target embedding,
 * and it checks a proposer's token map against the target vocabulary. It also prepares embedding
 * tables: it requires host residency, applies an optional scale, and reshapes by aliasing. Each
 * check returns the validated value on success, so callers can chain them with VANTRO_TRY_ASSIGN.
 */
#include "speculative/head_weights.hpp"

#include <fmt/format.h>

#include <memory>

#include "engine/errors/component_errors.hpp"
#include "pipeline/values/list_conversions.hpp"
#include "pipeline/values/messages.hpp"

namespace vantro::engine::speculative {
namespace {

EngineError fail(std::string text) { return EngineError::message(std::move(text)); }

}  // namespace

// Returns the assembled LmHeadWeights when data holds exactly hidden * vocab floats, and an error
// otherwise.
std::expected<LmHeadWeights, EngineError> lm_head_weight_length_error(std::vector<float> data, std::uint64_t hidden,
                                                                      std::uint64_t vocab) {
  // The division test rejects hidden * vocab products that would wrap in 64 bits before the
  // multiplication is made; with hidden 0 the test is skipped and only empty data passes.
  const bool overflow = hidden != 0 && vocab > UINT64_MAX / hidden;
  if (overflow || data.size() != hidden * vocab) {
    return std::unexpected(
        fail(fmt::format("lm-head weight length {} != hidden {} * vocab {}", data.size(), hidden, vocab)));
  }
  return LmHeadWeights{std::move(data), hidden, vocab};
}

std::expected<TargetHeadLayout, EngineError> check_target_head_shapes(std::string_view embedding_name,
                                                                      std::span<const std::int64_t> embedding_shape,
                                                                      std::string_view lm_head_name,
                                                                      std::span<const std::int64_t> lm_head_shape,
                                                                      orvik::ir::DataType lm_head_dtype,
                                                                      std::uint64_t hidden) {
  const auto h = static_cast<std::int64_t>(hidden);
  // The embedding must be [vocab, hidden] with hidden matching; its first dimension becomes the
  // vocabulary v used to check the LM-head and returned in the layout.
  if (embedding_shape.size() != 2 || embedding_shape[1] != h || embedding_shape[0] < 0) {
    return std::unexpected(fail(fmt::format("target embedding initializer '{}' shape {} must be [vocab, {}]",
                                            embedding_name, ort::shape_display(embedding_shape), hidden)));
  }
  const auto v = embedding_shape[0];
  using orvik::ir::DataType;
  // Only dense float matrices pass; any quantised type is refused here because it cannot be
  // dequantised on the host.
  const bool dense = lm_head_dtype == DataType::Float32 || lm_head_dtype == DataType::Float16 ||
                     lm_head_dtype == DataType::BFloat16;
  if (lm_head_shape.size() != 2 || !dense) {
    return std::unexpected(fail(fmt::format(
        "target LM-head initializer '{}' has shape {} dtype {}, which is not a dense f32/f16/bf16 [vocab, hidden] "
        "matrix. A quantised (e.g. int4 MatMulNBits) shared LM-head requires a GPU/CPU projection device (only the "
        "native backend supplies one); it cannot be dequantised host-side.",
        lm_head_name, ort::shape_display(lm_head_shape), orvik::ir::data_type_name(lm_head_dtype))));
  }
  // [hidden, vocab] is the plain layout and [vocab, hidden] sets lm_head_transposed; when hidden
  // equals v both match, and the plain form wins because it is tested first. For example, hidden
  // 2048 with embedding [32000, 2048] and LM-head [32000, 2048] returns vocab 32000, transposed.
  TargetHeadLayout layout{static_cast<std::uint64_t>(v), false};
  if (lm_head_shape[0] == h && lm_head_shape[1] == v) return layout;
  if (lm_head_shape[0] == v && lm_head_shape[1] == h) {
    layout.lm_head_transposed = true;
    return layout;
  }
  return std::unexpected(fail(fmt::format("target LM-head initializer '{}' shape {} must be [{}, {}] or [{}, {}]",
                                          lm_head_name, ort::shape_display(lm_head_shape), hidden, v, v, hidden)));
}

std::expected<ort::MtpHead, EngineError> check_mtp_head_hidden_size(ort::Session session,
                                                                    const ort::MtpHeadConfig& settings,
                                                                    std::uint64_t embedding_hidden) {
  // A load failure is reported through the MTP session-creation message; a loaded head is then
  // refused unless its hidden size equals the target embedding's width.
  auto head = ort::MtpHead::load(std::move(session), settings);
  if (!head) return std::unexpected(values::messages::create_mtp_session(head.error().display()));
  if (head->hidden() != embedding_hidden) {
    return std::unexpected(fail(fmt::format("MTP head hidden size {} does not match target embedding hidden size {}",
                                            head->hidden(), embedding_hidden)));
  }
  return std::move(*head);
}

std::expected<ort::Eagle3Head, EngineError> check_eagle3_head_hidden_size(ort::Session session, std::uint64_t batch,
                                                                          bool stateless_kv,
                                                                          std::uint64_t embedding_hidden) {
  // Same check as for MTP, with batch and stateless_kv passed to the EAGLE-3 loader.
  auto head = ort::Eagle3Head::load(std::move(session), batch, stateless_kv);
  if (!head) return std::unexpected(values::messages::create_eagle3_session(head.error().display()));
  if (head->hidden() != embedding_hidden) {
    return std::unexpected(fail(fmt::format(
        "EAGLE-3 head hidden size {} does not match target embedding hidden size {}", head->hidden(), embedding_hidden)));
  }
  return std::move(*head);
}

std::expected<std::vector<std::uint32_t>, EngineError> check_proposer_token_map(std::vector<std::uint32_t> map,
                                                                                std::uint64_t logits_width,
                                                                                std::uint64_t target_vocab) {
  // The map needs an entry for every logit index the head exposes; extra entries are allowed, but
  // every entry, including those past logits_width, must name a target id below target_vocab.
  if (map.size() < logits_width) {
    return std::unexpected(
        fail(fmt::format("proposer token map has {} entries but logits expose {} ids", map.size(), logits_width)));
  }
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (map[i] >= target_vocab) {
      return std::unexpected(fail(fmt::format(
          "proposer token map entry {} maps to target id {}, but the target/embedder vocabulary has only {} ids; every "
          "mapped id must be a valid target token",
          i, map[i], target_vocab)));
    }
  }
  return map;
}

std::expected<ort::OrtTensor, EngineError> require_host_embedding_table(ort::OrtTensor table) {
  // A table not on the host is refused rather than copied back; only a host-resident table is
  // returned.
  VANTRO_TRY_ASSIGN(const bool host, table.memory_device());
  if (!host) {
    return std::unexpected(EngineError::static_message(
        "an embedding table already resident on a device is not brought back to the host; gather it where it is, or "
        "run this package on the host backend"));
  }
  return table;
}

std::expected<std::vector<std::uint8_t>, EngineError> apply_token_embedding_scale(std::span<const std::uint8_t> bytes,
                                                                                  ort::TensorElementType type,
                                                                                  float scale) {
  using ort::TensorElementType;
  // Only f32, f16 and bf16 tables can be scaled; any other element type gets an error instead of
  // being returned unscaled.
  switch (type) {
    case TensorElementType::Float32: return values::scale_embedding_table_f32(bytes, 4, scale);
    case TensorElementType::Float16: return values::scale_embedding_table_f16(bytes, 2, scale);
    case TensorElementType::BFloat16: return values::scale_embedding_table_bf16(bytes, 2, scale);
    default:
      return std::unexpected(fail(fmt::format(
          "token_embedding.scale is declared for a {} table; a normalizer is only meaningful on a float table, so "
          "either drop the scale or export the table scaled",
          ort::element_type_name(type))));
  }
}

std::expected<ort::OrtTensor, EngineError> reshape_shared_tensor(ort::OrtTensor tensor, std::vector<std::int64_t> shape) {
  // The tensor moves into a shared owner handed to alias, so the reshaped view is tied to that
  // owner rather than to a local that ends with this call.
  auto owner = std::make_shared<ort::OrtTensor>(std::move(tensor));
  return ort::OrtTensor::alias(std::move(owner), std::move(shape));
}

}  // namespace vantro::engine::speculative
