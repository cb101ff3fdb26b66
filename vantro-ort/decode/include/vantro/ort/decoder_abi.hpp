// The parts of a decoder package's declared graph interface that decode sessions read. Filled from
// the inference metadata's decoder record (`metadata::DecoderAbi`) by the engine's one conversion,
// `engine::to_ort_decoder_abi`; every field is optional there.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantro::ort {

// A fixed-capacity cache written by the graph itself at `write_indices_input`.
struct StaticCacheIoSpec {
  std::string write_indices_input;
  std::string kv_sequence_length_input;
  std::vector<std::string> key_cache_inputs;
  std::vector<std::string> value_cache_inputs;
  std::vector<std::string> key_cache_outputs;
  std::vector<std::string> value_cache_outputs;
};

struct DecoderAbi {
  std::optional<std::string> token_input;
  std::optional<std::string> inputs_embeds_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_ids_input;
  std::optional<std::string> logits_output;
  std::optional<std::string> hidden_output;
  std::optional<std::vector<std::string>> kv_inputs;
  std::optional<std::vector<std::string>> kv_outputs;
  std::vector<std::string> cross_kv_inputs;
  // Loop-carried state ports: (input, output).
  std::vector<std::pair<std::string, std::string>> state_pairs;
  std::vector<std::string> optional_inputs;
  std::optional<StaticCacheIoSpec> static_cache;
};

}  // namespace vantro::ort
