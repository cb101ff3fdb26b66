// The generation control shared by a speculative generator and its host: one byte that decides
// whether a generation may still be stopped, and lets exactly one semantic commit happen.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "engine/errors/session_errors.hpp"
#include "vantro/engine/error.hpp"

namespace vantro::engine::speculative {

enum class ControlState : std::uint8_t { Open = 0, Stopped = 1, Committing = 2, Aborted = 3 };

class GenerationControl {
 public:
  ControlState load() const { return static_cast<ControlState>(state_.load(std::memory_order_acquire)); }
  // Open -> Stopped; false when the control had already left Open.
  bool request_stop() { return !move(ControlState::Open, ControlState::Stopped); }
  // One compare-and-swap; the state found when it fails.
  std::optional<ControlState> move(ControlState from, ControlState to) {
    auto expected = static_cast<std::uint8_t>(from);
    if (state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      return std::nullopt;
    }
    return static_cast<ControlState>(expected);
  }

 private:
  std::atomic<std::uint8_t> state_{0};
};

// What the semantic commit consults while the control is Open: the caller's checkpoint at the
// boundary and its stop probe.
struct CommitProbes {
  std::function<std::expected<void, EngineError>(GenerationBoundary)> checkpoint;
  std::function<bool()> stop_requested;
};

// Takes the semantic commit (Open -> Committing). A stop that wins first yields the cancellation
// at "before semantic commit" for `turn`; a control already Committing or Aborted refuses a second
// commit. `turn` is empty when no turn has begun.
std::expected<void, EngineError> take_semantic_commit(GenerationControl& control, const CommitProbes& probes,
                                                      std::optional<TurnTransactionId> turn);

// The owner's commit of staged outputs: Committing -> Stopped (any other state stays).
void finish_semantic_commit(GenerationControl& control);
// The owner's abort: Committing -> Aborted; anything else breaks the ownership invariant.
std::expected<void, EngineError> abort_semantic_commit(GenerationControl& control);

}  // namespace vantro::engine::speculative
