// Where a speculative generation can be observed or stopped, the shared control byte that lets a
// stop and exactly one semantic commit race safely, and the cancellation error of candidate-tree
// generation.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/workflow/turn_records.hpp"
#include "vantro/engine/error.hpp"

namespace vantro::engine::speculative {

enum class GenerationBoundary : std::uint8_t {
  AfterLoopSetup,
  BeforeProposer,
  AfterProposer,
  AfterVerifier,
  AfterBranch,
  BeforeAcceptedPathCommit,
  BeforeAcceptedPrefixCommit,
  BeforeSemanticCommit,
  BeforeOutputPublication,
};
std::string_view boundary_text(GenerationBoundary boundary);  // "before proposer execution", ...

// One byte shared by the generator and its host; changed only by compare-and-swap.
class GenerationControl {
 public:
  enum State : std::uint8_t { Open = 0, Stopped = 1, Committing = 2, Aborted = 3 };
  State load() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }
  // True when this call moved the control from `from` to `to`.
  bool transition(State from, State to) {
    auto expected = static_cast<std::uint8_t>(from);
    return state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_acq_rel,
                                          std::memory_order_acquire);
  }

 private:
  std::atomic<std::uint8_t> state_{Open};
};

struct CandidateTreeGenerationCancelled {
  GenerationBoundary boundary = GenerationBoundary::AfterLoopSetup;
  std::optional<workflow::TurnTransactionId> turn;
  std::string display() const;
};

}  // namespace vantro::engine

namespace vantro::engine {

template <>
struct TypedErrorTraits<speculative::CandidateTreeGenerationCancelled> {
  static constexpr bool enabled = true;
  static std::string display(const speculative::CandidateTreeGenerationCancelled& e) { return e.display(); }
  static std::string debug(const speculative::CandidateTreeGenerationCancelled& e) { return e.display(); }
  static std::vector<std::string> causes(const speculative::CandidateTreeGenerationCancelled&) { return {}; }
};

}  // namespace vantro::engine
