// The generation workflow authored for a bare decoder, and the re-authoring of a declared
// generation loop for another iteration policy. Pure construction: nothing is validated beyond
// the refusals of `DecoderAuthoringError`.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vantro/metadata/legacy.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::metadata {

class DecoderAuthoringError {
 public:
  enum class Kind : std::uint8_t {
    NoSequenceInput,
    InputsEmbedsDriven,
    NoLogitsOutput,
    StatePortCountMismatch,
    NoGenerationLoop,
    LoopLacksContract,
    // A KV input/output list whose names do not pair as interleaved key/value ports.
    KvPortsNotInterleaved,
    OutOfMemory,
    Internal,
  };

  static DecoderAuthoringError simple(Kind k) { return DecoderAuthoringError(k); }
  static DecoderAuthoringError count_mismatch(std::uint64_t inputs, std::uint64_t outputs, std::string_view cls);
  static DecoderAuthoringError loop_lacks_contract(std::string_view contract);
  static DecoderAuthoringError kv_not_interleaved(std::string_view cls, std::uint64_t index, std::string input,
                                                  std::string output);
  static DecoderAuthoringError internal(std::string what);

  Kind kind() const { return kind_; }
  std::uint64_t inputs() const { return inputs_; }    // StatePortCountMismatch; pair index for KvPortsNotInterleaved
  std::uint64_t outputs() const { return outputs_; }  // StatePortCountMismatch
  // The state class ("static_cache", "kv", "cross_kv") or the contract identity.
  std::string_view subject() const { return subject_; }

  // The display text.
  std::string text() const;

  friend bool operator==(const DecoderAuthoringError&, const DecoderAuthoringError&) = default;

 private:
  explicit DecoderAuthoringError(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint64_t inputs_ = 0;
  std::uint64_t outputs_ = 0;
  std::string subject_;
  std::string input_port_;
  std::string output_port_;
};

struct DecoderAuthoringContext {
  std::optional<std::uint64_t> max_length;
  // Contracts of the decoder graph's declared inputs and outputs, by port name.
  std::map<std::string, TensorContract> port_contracts;
};

// The workflow of a bare decoder: one generation loop invoking the decoder graph `artifact`
// ("vantro.autoregressive-decode") and the host's token policy ("vantro.token-policy"), emitting
// the selected token to the output "tokens", with every KV and recurrent tensor a loop-carried
// state cell. Without any KV or recurrent state the document has no `serving` block.
std::expected<WorkflowSpecWire, DecoderAuthoringError> author_decoder_workflow(const DecoderAbi& abi,
                                                                               std::string_view artifact,
                                                                               const DecoderAuthoringContext& context);

// A value name with every space and slash replaced by an underscore.
std::string sanitize_value_name(std::string_view name);

// The iteration policy of a generation loop.
enum class GenerationLoopVariant : std::uint8_t { SingleToken, ContinuousBatch, SpeculativeBlock };

// A copy of `spec` whose generation loop (the one top-level loop emitting "tokens") runs the
// decode and token-policy steps as one host-served step of `variant`.
std::expected<WorkflowSpecWire, DecoderAuthoringError> reauthor_loop_policy(const WorkflowSpecWire& spec,
                                                                            GenerationLoopVariant variant);

// A KV port name lower-cased (ASCII) without its "past_key_values.", "present_key_values.",
// "past." or "present." prefix; absent for an empty name or one without such a prefix.
std::optional<std::string> normalize_kv_port_name(std::string_view name);

}  // namespace vantro::metadata
