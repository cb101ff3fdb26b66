// The vocabulary sizes of a decoder graph, as its declarations fix them: the extent of the logits
// output's last axis, and the rows of the embedding table its token ids index.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "vantro/engine/error.hpp"
#include "vantro/ort/session.hpp"

namespace onnx {
class ModelProto;
}

namespace vantro::engine::load {

// Each unknown when the graph does not fix it: a dynamic logits axis; no Gather over an initializer
// that reads the token input (directly, or through Cast, Identity, Reshape, Squeeze, Unsqueeze or
// Flatten) at axis 0.
struct DecoderVocabulary {
  std::optional<std::uint64_t> logits;
  std::optional<std::uint64_t> embedding;

  // The ids the decoder writes: its logits width, else its embedding rows.
  std::optional<std::uint64_t> written() const { return logits ? logits : embedding; }
  // The ids it reads: its embedding rows, else its logits width.
  std::optional<std::uint64_t> read() const { return embedding ? embedding : logits; }
};

DecoderVocabulary decoder_vocabulary(std::span<const ort::IoInfo> outputs,
                                     const std::optional<std::string>& logits_output, const onnx::ModelProto* model,
                                     const std::optional<std::string>& token_input);

// The number of ids of the draft's tokenizer file, counted as the target's is (1 + its largest
// id, added tokens included); none when the file holds the bytes of the target's tokenizer file,
// which it is then, so that an ordinary pair reads no second tokenizer.
std::expected<std::optional<std::uint64_t>, EngineError> draft_tokenizer_ids(const std::filesystem::path& draft,
                                                                             const std::filesystem::path& target);

}  // namespace vantro::engine::load
