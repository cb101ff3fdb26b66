/*
 * Converts the metadata decoder ABI into the runtime's ABI field by field, flattening its optional
 * groups into the runtime's plainer containers.
 */
#include "decoder_abi.hpp"

namespace vantro::engine {

ort::DecoderAbi to_ort_decoder_abi(const metadata::DecoderAbi& abi) {
  ort::DecoderAbi out;
  out.token_input = abi.token_input;
  out.inputs_embeds_input = abi.inputs_embeds_input;
  out.attention_mask_input = abi.attention_mask_input;
  out.position_ids_input = abi.position_ids_input;
  out.logits_output = abi.logits_output;
  out.hidden_output = abi.hidden_output;
  out.kv_inputs = abi.kv_inputs;
  out.kv_outputs = abi.kv_outputs;
  // An absent cross-KV list leaves the runtime field at its default.
  if (abi.cross_kv_inputs) out.cross_kv_inputs = *abi.cross_kv_inputs;
  if (abi.state_pairs) {
    for (const auto& pair : *abi.state_pairs) out.state_pairs.emplace_back(pair.input, pair.output);
  }
  // Only the names of optional inputs carry over; their specs are dropped.
  for (const auto& [name, spec] : abi.optional_inputs) out.optional_inputs.push_back(name);
  if (abi.static_cache) {
    const auto& s = *abi.static_cache;
    // The initializer is positional, so this order must follow StaticCacheIoSpec's member order.
    out.static_cache = ort::StaticCacheIoSpec{s.write_indices_input, s.kv_sequence_length_input,
                                              s.key_cache_inputs,    s.value_cache_inputs,
                                              s.key_cache_outputs,   s.value_cache_outputs};
  }
  return out;
}

}  // namespace vantro::engine
