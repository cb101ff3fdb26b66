// The generation control a request may carry: a state byte shared with the caller (0 running,
// 1 cancelled, 2 a semantic commit has begun, 3 committed and delivering), changed only by
// compare-and-swap, a boundary callback and a stop predicate.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "pipeline/workflow/host.hpp"

namespace vantro::engine::workflow {

struct GenerationControl {
  enum State : std::uint8_t { Running = 0, Cancelled = 1, Committing = 2, Committed = 3 };
  std::shared_ptr<std::atomic<std::uint8_t>> state = std::make_shared<std::atomic<std::uint8_t>>(0);
  // Called at a boundary; returns a token for the stop predicate.
  std::function<std::expected<std::uint64_t, EngineError>(GenerationCheckpoint)> boundary;
  std::function<bool(std::uint64_t)> stop;

  State load() const { return static_cast<State>(state->load(std::memory_order_acquire)); }
  // True when this call moved the control from `from` to `to`.
  bool transition(State from, State to) {
    auto expected = static_cast<std::uint8_t>(from);
    return state->compare_exchange_strong(expected, static_cast<std::uint8_t>(to), std::memory_order_acq_rel,
                                          std::memory_order_acquire);
  }
};

// At the semantic-commit boundary: true when the commit may begin, false when generation stopped.
std::expected<bool, EngineError> begin_semantic_commit(GenerationControl& control);
// At the output-publication boundary: whether the caller asks to stop.
std::expected<bool, EngineError> generation_stop_requested(GenerationControl& control);

}  // namespace vantro::engine::workflow
