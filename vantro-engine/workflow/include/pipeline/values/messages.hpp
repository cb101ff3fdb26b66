// Failure messages of the engine's operations around a lower layer's failure. The lower error is
// formatted into the message and not kept: only its text survives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vantro/engine/error.hpp"

namespace vantro::engine::values::messages {

// KV sequences of the engine's KV bridge.
inline EngineError kv_advance(std::uint64_t seq, std::string_view kv) {
  // Each helper returns a plain message error with the lower layer's text formatted in, so only
  // that text survives. For example, sequence 7 with "no free blocks" gives "Failed to advance KV
  // sequence 7: no free blocks".
  return EngineError::message(fmt::format("Failed to advance KV sequence {}: {}", seq, kv));
}
inline EngineError kv_rewind(std::uint64_t seq, std::uint64_t target, std::string_view kv) {
  // The sequence comes first, then the target position. Sequence 2 rewound to 40 reads "Failed to
  // rewind KV sequence 2 to 40: ...".
  return EngineError::message(fmt::format("Failed to rewind KV sequence {} to {}: {}", seq, target, kv));
}
inline EngineError kv_materialize_rewound(std::uint64_t seq, std::string_view kv) {
  return EngineError::message(fmt::format("Failed to materialize rewound KV sequence {}: {}", seq, kv));
}
inline EngineError kv_validate_rewind(std::uint64_t seq, std::uint64_t target, std::string_view kv) {
  // Takes its arguments in the same order as kv_rewind, but the text reads "sequence 2 rewind to
  // 40".
  return EngineError::message(fmt::format("Failed to validate KV sequence {} rewind to {}: {}", seq, target, kv));
}
inline EngineError kv_restore_participant(std::uint64_t participant, std::uint64_t baseline, std::string_view kv) {
  // Names a participant index and the baseline position it was to return to, not a KV sequence.
  // Participant 1 with baseline 12 gives "...participant 1 to baseline position 12: ...".
  return EngineError::message(fmt::format(
      "failed to restore atomic-turn KV participant {} to baseline position {}: {}", participant, baseline, kv));
}
inline EngineError kv_remove(std::uint64_t seq, std::string_view kv) {
  return EngineError::message(fmt::format("Failed to remove KV sequence {}: {}", seq, kv));
}
inline EngineError kv_remove_draft(std::string_view kv) {
  // The draft helpers take no sequence id, so only the KV text tells one draft failure from
  // another.
  return EngineError::message(fmt::format("Failed to remove draft KV sequence: {}", kv));
}
inline EngineError kv_advance_draft(std::string_view kv) {
  return EngineError::message(fmt::format("Failed to advance draft KV sequence: {}", kv));
}
inline EngineError kv_sliding_window(std::uint64_t seq, std::string_view kv) {
  // The sequence id is the one whose sliding window was being applied when the KV layer failed.
  return EngineError::message(fmt::format("Failed to apply KV sliding window for sequence {}: {}", seq, kv));
}
inline EngineError prefix_materialize(std::string_view kv) {
  return EngineError::message(fmt::format("Failed to materialize prefix KV: {}", kv));
}

// Workflow pipeline setup.
inline EngineError workflow_components(std::string_view ort) {
  // The runtime's error text follows the colon unchanged; nothing else about the failure is kept.
  return EngineError::message(fmt::format("Failed to load workflow components: {}", ort));
}
inline EngineError workflow_lowering(std::string_view text) {
  return EngineError::message(fmt::format("Failed to lower workflow metadata: {}", text));
}
inline EngineError workflow_islands(std::string_view text) {
  return EngineError::message(fmt::format("Failed to plan workflow execution islands: {}", text));
}

// Text around a generation.
inline EngineError tokenize_pipeline_input(std::string_view ort) {
  // The two tokenize helpers differ only in naming the pipeline's or the model's tokenizer. Both
  // put the lower text before the same advice to check tokenizer.json.
  return EngineError::message(fmt::format(
      "failed to tokenize input text with the pipeline's tokenizer: {}; verify the model directory contains a valid "
      "tokenizer.json",
      ort));
}
inline EngineError tokenize_model_input(std::string_view ort) {
  return EngineError::message(fmt::format(
      "failed to tokenize input text with the model's tokenizer: {}; verify the model directory contains a valid "
      "tokenizer.json",
      ort));
}
inline EngineError encode_prompt(std::string_view ort) {
  return EngineError::message(fmt::format("failed to encode the prompt: {}", ort));
}
inline EngineError tokenize_prompt(std::string_view ort) {
  // Shares its subject with encode_prompt but uses different wording and capitalisation, so each
  // failure can be told apart by its text alone.
  return EngineError::message(fmt::format("Failed to tokenize prompt: {}", ort));
}
inline EngineError detokenize_generated(std::string_view ort) {
  return EngineError::message(fmt::format("Failed to detokenize generated tokens: {}", ort));
}

// KV connector.
inline EngineError connector_build(std::string_view text) {
  // The text from the connector build comes after the connector's name, for example "failed to
  // build LocalTiered KV connector: bad tier".
  return EngineError::message(fmt::format("failed to build LocalTiered KV connector: {}", text));
}
inline EngineError connector_runtime(std::string_view io) {
  return EngineError::message(fmt::format("failed to build KV connector runtime: {}", io));
}

// Speculative decoding.
inline EngineError detokenize_speculative_context(std::string_view ort) {
  return EngineError::message(fmt::format("Failed to detokenize speculative context: {}", ort));
}
inline EngineError dflash_noise_embeddings(std::string_view ort) {
  // The DFlash messages begin with the action itself, with no leading "failed to", for example
  // "shape DFlash noise embeddings: ...".
  return EngineError::message(fmt::format("shape DFlash noise embeddings: {}", ort));
}
inline EngineError materialize_embedding_table(std::string_view table, std::string_view ort) {
  // The table name is single-quoted, so an empty name still shows as ''. Table embed gives "failed
  // to materialize embedding table 'embed': ...".
  return EngineError::message(fmt::format("failed to materialize embedding table '{}': {}", table, ort));
}
inline EngineError materialize_dflash_projection(std::string_view projection, std::string_view ort) {
  return EngineError::message(fmt::format("materialize DFlash output projection '{}': {}", projection, ort));
}
inline EngineError remove_dflash_state_prefix(std::string_view state, std::uint64_t axis, std::string_view ort) {
  // Gives the state, the axis whose prefix was removed, then the lower text. State h with axis 1
  // gives "remove DFlash state 'h' prefix axis 1: ...".
  return EngineError::message(fmt::format("remove DFlash state '{}' prefix axis {}: {}", state, axis, ort));
}
inline EngineError create_mtp_session(std::string_view ort) {
  // The MTP and EAGLE-3 session helpers differ only in the decoder they name.
  return EngineError::message(fmt::format("Failed to create MTP decode session: {}", ort));
}
inline EngineError create_eagle3_session(std::string_view ort) {
  return EngineError::message(fmt::format("Failed to create EAGLE-3 decode session: {}", ort));
}
inline EngineError read_target_hidden_state(std::string_view ort) {
  return EngineError::message(fmt::format("Failed to read target hidden-state tensor: {}", ort));
}
inline EngineError read_logits(std::string_view ort) {
  // Wraps a failure to read the logits tensor, which is separate from reading the target hidden
  // state above.
  return EngineError::message(fmt::format("Failed to read logits tensor: {}", ort));
}
inline EngineError rewind_mtp_proposal(std::string_view ort) {
  return EngineError::message(fmt::format("Failed to rewind MTP proposal: {}", ort));
}
inline EngineError mtp_step(std::string_view ort) {
  // Step failures put the lower text after "step failed:", unlike the creation messages, which
  // begin with "Failed to".
  return EngineError::message(fmt::format("MTP proposal step failed: {}", ort));
}
inline EngineError eagle3_step(std::string_view ort) {
  return EngineError::message(fmt::format("EAGLE-3 proposal step failed: {}", ort));
}
// A static context over the staged generated-output error.
inline constexpr char kCandidateTreeToolObservation[] =
    "candidate-tree staged tool-call observation failed before semantic commit";

// Execution islands.
inline EngineError island_alias(std::uint64_t island, std::string_view ort) {
  // The first argument is the island's index. Island 3 with text "busy" gives "execution island 3
  // could not alias a stable output: busy".
  return EngineError::message(fmt::format("execution island {} could not alias a stable output: {}", island, ort));
}

// Fixed refusals.
inline constexpr std::string_view kNoProvisionalTransport =
    "this workflow host has no typed provisional revision transport; use publication_mode: commit_only or install a "
    "transaction-aware output transport";

}  // namespace vantro::engine::values::messages
