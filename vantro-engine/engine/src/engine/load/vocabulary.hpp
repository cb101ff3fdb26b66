// The vocabulary size of a decoder graph, as its declarations fix it: the extent of the logits
// output's last axis, else the rows of the embedding table its token ids index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vantro/ort/session.hpp"

namespace onnx {
class ModelProto;
}

namespace vantro::engine::load {

// Unknown when the logits axis is dynamic and no Gather over an initializer reads the token input
// (directly, or through Cast, Identity, Reshape, Squeeze, Unsqueeze or Flatten) at axis 0.
std::optional<std::uint64_t> decoder_vocabulary(std::span<const ort::IoInfo> outputs,
                                                const std::optional<std::string>& logits_output,
                                                const onnx::ModelProto* model,
                                                const std::optional<std::string>& token_input);

}  // namespace vantro::engine::load
