/*
 * Builds DecoderAuthoringError values and turns them into readable messages. Each factory sets the
 * kind and fills only the fields that kind's message reads. text() switches on kind_ and either
 * returns a fixed sentence or formats those stored fields into one. inputs_ and subject_ are
 * shared by several kinds, so what they hold depends on kind_.
 */
#include <fmt/format.h>

#include "vantro/metadata/decoder_workflow.hpp"

namespace vantro::metadata {

// subject_ holds the state class that text() quotes. For example, inputs 24, outputs 23 and class
// "kv" render as "24 'kv' state inputs and 23 outputs".
DecoderAuthoringError DecoderAuthoringError::count_mismatch(std::uint64_t inputs, std::uint64_t outputs,
                                                            std::string_view cls) {
  DecoderAuthoringError e(Kind::StatePortCountMismatch);
  e.inputs_ = inputs;
  e.outputs_ = outputs;
  e.subject_ = cls;
  return e;
}

// subject_ is the contract id that the loop failed to invoke, and text() quotes it. inputs_ and
// outputs_ stay unset for this kind.
DecoderAuthoringError DecoderAuthoringError::loop_lacks_contract(std::string_view contract) {
  DecoderAuthoringError e(Kind::LoopLacksContract);
  e.subject_ = contract;
  return e;
}

DecoderAuthoringError DecoderAuthoringError::kv_not_interleaved(std::string_view cls, std::uint64_t index,
                                                                std::string input, std::string output) {
  DecoderAuthoringError e(Kind::KvPortsNotInterleaved);
  e.subject_ = cls;
  // inputs_ is reused here to hold the index of the offending pair rather than a count. text()
  // prints it as "pair {}" for this kind only, and outputs_ stays unset.
  e.inputs_ = index;
  e.input_port_ = std::move(input);
  e.output_port_ = std::move(output);
  return e;
}

// The free-text detail in subject_ is appended after the fixed "internal error" prefix in text().
DecoderAuthoringError DecoderAuthoringError::internal(std::string what) {
  DecoderAuthoringError e(Kind::Internal);
  e.subject_ = std::move(what);
  return e;
}

// Kinds that come from a factory above format the fields that factory stored. The remaining kinds
// return fixed sentences that read no fields.
std::string DecoderAuthoringError::text() const {
  switch (kind_) {
    case Kind::NoSequenceInput:
      return "this decoder names neither a token input nor an inputs_embeds input, so no workflow could say what "
             "drives its generation loop";
    case Kind::InputsEmbedsDriven:
      return "this decoder drives its graph through inputs_embeds, but a bare decoder ABI cannot express the "
             "per-step component that produces each embedding from the selected token. Author a multi-component "
             "workflow that binds the embedding producer and, when token-context state is used, its explicit "
             "token_ids companion; do not lower this graph into a loop with a stale embedding input";
    case Kind::NoLogitsOutput:
      return "this decoder names no logits output, so no workflow could say what its token policy scores";
    case Kind::StatePortCountMismatch:
      return fmt::format(
          "this decoder declares {} '{}' state inputs and {} outputs; they pair positionally, so the counts must "
          "match",
          inputs_, subject_, outputs_);
    case Kind::NoGenerationLoop:
      return "this workflow declares no single generation loop, so there is no iteration to re-author into another "
             "policy";
    case Kind::LoopLacksContract:
      return fmt::format(
          "this workflow's generation loop invokes no component declaring '{}', so the step another iteration "
          "policy would replace is not there to replace",
          subject_);
    case Kind::KvPortsNotInterleaved:
      return fmt::format(
          "this decoder's '{}' state ports do not pair as interleaved key/value tensors: pair {} joins input '{}' "
          "with output '{}'; list each layer's key and then its value, inputs and outputs in the same order",
          subject_, inputs_, input_port_, output_port_);
    case Kind::OutOfMemory:
      return "out of memory while authoring the decoder workflow";
    case Kind::Internal:
      return fmt::format("internal error while authoring the decoder workflow: {}", subject_);
  }
  // Reached when kind_ matches none of the cases above; the caller then gets an empty string.
  return {};
}

}  // namespace vantro::metadata
