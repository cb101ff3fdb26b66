// Which ports of a decoder graph play which role in the decode loop: declared roles taken by name
// and checked against the graph, undeclared ones inferred from tensor shapes (refusing to guess
// when more than one port fits).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantro/metadata/legacy.hpp"
#include "vantro/ort/session.hpp"

namespace vantro::engine::load {

// A decoder's position record: the graph input that receives generated positions and how they
// are laid out and continued.
struct PositionsDeclaration {
  std::string input;
  std::uint64_t rank = 0;
  std::optional<std::vector<std::string>> axis_labels;
  std::optional<std::vector<std::uint64_t>> sections;
  std::optional<std::string> dtype;         // "int64" when absent
  std::optional<std::string> continuation;  // "linear_increment" when absent
};

// The graph's ports as the resolution reads them.
struct PortCatalogue {
  const std::vector<ort::IoInfo>& inputs;
  const std::vector<ort::IoInfo>& outputs;
};

struct ResolvedDecoderPorts {
  std::vector<std::pair<std::string, std::string>> kv_pairs;
  std::vector<std::pair<std::string, std::string>> state_pairs;
  std::optional<std::string> token_input;
  std::optional<std::string> inputs_embeds_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_ids_input;
  std::string logits_output;
  std::optional<std::string> hidden_output;
  // The inputs of a declared static cache (write index, valid length, cache buffers), which its
  // session binds itself.
  std::vector<std::string> static_cache_inputs;
};

// The error is the refusal's text.
std::expected<ResolvedDecoderPorts, std::string> resolve_decoder_io_ports(
    const PortCatalogue& ports, const std::optional<metadata::DecoderAbi>& io,
    const std::optional<PositionsDeclaration>& positions = std::nullopt);

// The position-ids input: without a position record the declared `position_ids_input`; with one,
// the record's input once the record and the graph input agree.
std::expected<std::optional<std::string>, std::string> resolve_position_input(
    const std::vector<ort::IoInfo>& inputs, const std::optional<std::string>& position_ids_input,
    const std::optional<PositionsDeclaration>& positions);

// The first graph input that neither a resolved role nor a KV or loop-state pair feeds: the decode
// loop would leave it unbound and every step would fail inside ONNX Runtime.
std::optional<std::string> first_unfed_input(const std::vector<ort::IoInfo>& inputs, const ResolvedDecoderPorts& ports);

}  // namespace vantro::engine::load
