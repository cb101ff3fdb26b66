// The target weights that draft heads share, and the checks that bind a head to them: the LM-head
// weight file record, the shapes of the target's embedding and LM-head initializers, the EAGLE-3
// draft-to-target token map, host residency of a shared embedding table, the token-embedding scale
// and the reshaping of an owned tensor.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "orvik/ir/dtype.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/ort/eagle3_head.hpp"
#include "vantro/ort/mtp_head.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::speculative {

// A float32 LM-head weight [hidden, vocab] read from a raw weight file.
struct LmHeadWeights {
  std::vector<float> data;
  std::uint64_t hidden = 0;
  std::uint64_t vocab = 0;
};
// The data length must be hidden * vocab.
std::expected<LmHeadWeights, EngineError> lm_head_weight_length_error(std::vector<float> data, std::uint64_t hidden,
                                                                      std::uint64_t vocab);

// The layout of the target's shared head initializers.
struct TargetHeadLayout {
  std::uint64_t vocab = 0;      // extent 0 of the embedding initializer
  bool lm_head_transposed = false;  // the LM head is stored [vocab, hidden]
};
// The embedding must be [vocab, hidden]; the LM head a dense Float32/Float16/BFloat16 [hidden, vocab]
// or, transposed, [vocab, hidden] (a square matrix counts as [hidden, vocab]).
std::expected<TargetHeadLayout, EngineError> check_target_head_shapes(std::string_view embedding_name,
                                                                      std::span<const std::int64_t> embedding_shape,
                                                                      std::string_view lm_head_name,
                                                                      std::span<const std::int64_t> lm_head_shape,
                                                                      orvik::ir::DataType lm_head_dtype,
                                                                      std::uint64_t hidden);

// The MTP head loaded over its session; its hidden size must equal the target embedding's.
std::expected<ort::MtpHead, EngineError> check_mtp_head_hidden_size(ort::Session session,
                                                                    const ort::MtpHeadConfig& settings,
                                                                    std::uint64_t embedding_hidden);
// The EAGLE-3 head loaded over its session; its hidden size must equal the embedding table's.
std::expected<ort::Eagle3Head, EngineError> check_eagle3_head_hidden_size(ort::Session session, std::uint64_t batch,
                                                                          bool stateless_kv,
                                                                          std::uint64_t embedding_hidden);

// Entry i maps proposer logits id i to a target token id. The map covers at least the draft logits
// width, and every entry is a valid target token.
std::expected<std::vector<std::uint32_t>, EngineError> check_proposer_token_map(std::vector<std::uint32_t> map,
                                                                                std::uint64_t logits_width,
                                                                                std::uint64_t target_vocab);

// The table itself when its data is host-resident.
std::expected<ort::OrtTensor, EngineError> require_host_embedding_table(ort::OrtTensor table);

// Every element of a buffer of gathered float rows times `scale`, in the buffer's element type.
std::expected<std::vector<std::uint8_t>, EngineError> apply_token_embedding_scale(std::span<const std::uint8_t> bytes,
                                                                                  ort::TensorElementType type,
                                                                                  float scale);

// A view of the tensor, moved into a shared owner, under a new shape (at most the owner's elements).
std::expected<ort::OrtTensor, EngineError> reshape_shared_tensor(ort::OrtTensor tensor, std::vector<std::int64_t> shape);

}  // namespace vantro::engine::speculative
