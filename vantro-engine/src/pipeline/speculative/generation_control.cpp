/*
 * Gives generation boundaries and the candidate-tree cancellation error their display text.
 */
#include "pipeline/speculative/generation_control.hpp"

#include <fmt/format.h>

namespace vantro::engine::speculative {

std::string_view boundary_text(GenerationBoundary boundary) {
  switch (boundary) {
    case GenerationBoundary::AfterLoopSetup:
      return "after loop setup";
    case GenerationBoundary::BeforeProposer:
      return "before proposer execution";
    case GenerationBoundary::AfterProposer:
      return "after proposer execution";
    case GenerationBoundary::AfterVerifier:
      return "after verifier execution";
    case GenerationBoundary::AfterBranch:
      return "after branch join";
    case GenerationBoundary::BeforeAcceptedPathCommit:
      return "before accepted-path commit";
    case GenerationBoundary::BeforeAcceptedPrefixCommit:
      return "before accepted-prefix commit";
    case GenerationBoundary::BeforeSemanticCommit:
      return "before semantic commit";
    case GenerationBoundary::BeforeOutputPublication:
      return "before output publication";
  }
  // Reached only for a value outside the enum's named cases, which falls back to the first
  // boundary's text.
  return "after loop setup";
}

// Names the boundary where cancellation happened; the turn field is not part of the text.
std::string CandidateTreeGenerationCancelled::display() const {
  return fmt::format(
      "candidate-tree generation cancelled {}; the admitted turn aborted to its explicit committed baseline",
      boundary_text(boundary));
}

}  // namespace vantro::engine::speculative
