/*
 * Guards a generation's semantic commit with one atomic state byte: 0 is running, 1 is stopped and
 * 2 is committing. A stop callback consulted at boundary checkpoints can move the state from 0 to
 * 1.
 */
#include "pipeline/workflow/control.hpp"

#include <fmt/format.h>

namespace vantro::engine::workflow {

std::expected<bool, EngineError> begin_semantic_commit(GenerationControl& control) {
  auto& state = *control.state;
  auto current = state.load(std::memory_order_acquire);
  if (current == 1) return false;
  if (current < 2) {
    if (control.boundary) {
      VANTRO_TRY_ASSIGN(const auto token, control.boundary(GenerationCheckpoint::BeforeSemanticCommit));
      if (control.stop && control.stop(token)) {
        std::uint8_t running = 0;
        state.compare_exchange_strong(running, 1, std::memory_order_acq_rel);
      }
    }
    if (state.load(std::memory_order_acquire) == 1) return false;
  }
  // The stop check is followed by a re-read and a compare-exchange from 0, so a stop set
  // concurrently still wins; any state above 1, such as an earlier commit, yields an error.
  std::uint8_t expected = 0;
  if (state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) return true;
  if (expected == 1) return false;
  return std::unexpected(
      EngineError::message(fmt::format("generation control cannot begin a second semantic commit from state {}", expected)));
}

std::expected<bool, EngineError> generation_stop_requested(GenerationControl& control) {
  if (!control.boundary) return false;
  VANTRO_TRY_ASSIGN(const auto token, control.boundary(GenerationCheckpoint::BeforeOutputPublication));
  return control.stop ? control.stop(token) : false;
}

}  // namespace vantro::engine::workflow
