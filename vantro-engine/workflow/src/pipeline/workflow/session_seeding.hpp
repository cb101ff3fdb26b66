// How each session-scoped state cell's committed value enters the next turn's environment.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "pipeline/workflow/value_env.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/metadata/lowering.hpp"

namespace vantro::engine::workflow {

enum class SessionSeeding : std::uint8_t {
  NotBound = 0,        // a conversation continuation: the prompt carries it
  SessionName = 1,     // "__session_state.{cell}", where a loop carry starts from it
  ReaderBindings = 2,  // the binding name of every component port that reads the cell
};

// Session-scoped cells by name; a cell nothing carries or reads is left out.
std::map<std::string, SessionSeeding> session_seeding_plan(const metadata::LoweredWorkflow& lowered);

// Inserts `value` (moved in) by the cell's seeding.
std::expected<void, EngineError> bind_seeded_state(SessionSeeding seeding, const std::string& name,
                                                   const metadata::StatePlanCell& cell, WorkflowValue value,
                                                   ValueEnv& env);

}  // namespace vantro::engine::workflow
