/*
 * Implements the single semantic commit over GenerationControl's state byte. Taking the commit
 * consults the caller's checkpoint and stop probes only while the control is Open. It then
 * attempts one Open-to-Committing swap, and the state that swap finds decides between success,
 * cancellation and refusal. The owner afterwards either finishes (Committing to Stopped) or aborts
 * (Committing to Aborted).
 */
#include "generation_control.hpp"

#include <fmt/format.h>

namespace vantro::engine::speculative {
namespace {

constexpr std::string_view kCheckpointContext = "candidate-tree checkpoint failed before semantic commit";

std::expected<void, EngineError> cancelled(std::optional<TurnTransactionId> turn) {
  // A Stopped control with no turn cannot build AbortToBaseline, which needs a turn id, so a plain
  // error is returned instead.
  if (!turn) {
    return std::unexpected(
        EngineError::message("candidate-tree host observes boundaries only after turn admission"));
  }
  return std::unexpected(candidate_tree_checkpoint_error(
      CandidateTreeGenerationCancelled{GenerationBoundary::BeforeSemanticCommit, AbortToBaseline{*turn}}));
}

}  // namespace

std::expected<void, EngineError> take_semantic_commit(GenerationControl& control, const CommitProbes& probes,
                                                      std::optional<TurnTransactionId> turn) {
  if (control.load() == ControlState::Open) {
    if (probes.checkpoint) {
      // A failing checkpoint returns before any swap, leaving the control Open.
      if (auto checked = probes.checkpoint(GenerationBoundary::BeforeSemanticCommit); !checked) {
        return std::unexpected(std::move(checked.error()).with_context(std::string(kCheckpointContext)));
      }
    }
    // The move's result is ignored: if a concurrent stop already left Open, the swap below still
    // finds Stopped.
    if (probes.stop_requested && probes.stop_requested()) control.move(ControlState::Open, ControlState::Stopped);
  }
  const auto found = control.move(ControlState::Open, ControlState::Committing);
  // nullopt means the swap succeeded and this caller now owns the commit.
  if (!found) return {};
  if (*found == ControlState::Stopped) return cancelled(turn);
  // The state found is Committing (2) or Aborted (3), meaning a commit was already taken.
  return std::unexpected(EngineError::message(fmt::format("generation control cannot begin a second semantic commit "
                                                          "from state {}",
                                                          static_cast<unsigned>(*found)))
                             .with_context(std::string(kCheckpointContext)));
}

// A failed swap is ignored, so any state other than Committing stays as it is.
void finish_semantic_commit(GenerationControl& control) { control.move(ControlState::Committing, ControlState::Stopped); }

std::expected<void, EngineError> abort_semantic_commit(GenerationControl& control) {
  // move returns a value only when the swap failed, so the error is returned exactly when the
  // control was not Committing.
  if (control.move(ControlState::Committing, ControlState::Aborted)) {
    return std::unexpected(EngineError::message("semantic commit must own the generation control"));
  }
  return {};
}

}  // namespace vantro::engine::speculative
