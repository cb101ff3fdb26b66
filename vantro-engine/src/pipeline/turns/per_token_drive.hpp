// The per-token drive's eligibility: a workflow that is one flat generation loop (decode, then
// token policy, per iteration) can be driven one iteration at a time; every feature that needs a
// complete pass is refused before the drive starts.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "vantro/engine/error.hpp"
#include "vantro/metadata/lowering.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::engine::turns {

// What the eligibility check reads of the engine's workflow state.
struct PerTokenDriveFacts {
  const metadata::WorkflowSpecWire* workflow = nullptr;
  const metadata::WorkflowNode* root = nullptr;  // the lowered step tree
  bool declares_adapter_service = false;
  std::size_t fused_islands = 0;
};

// The generation loop at the root: through Sequences of exactly one step, to a Loop.
std::expected<const metadata::LoopNode*, EngineError> per_token_drive_loop(const metadata::WorkflowNode& root);

// The first reason the workflow cannot be driven per token, or nothing.
std::optional<std::string> per_token_drive_ineligibility(const PerTokenDriveFacts& facts);

}  // namespace vantro::engine::turns
