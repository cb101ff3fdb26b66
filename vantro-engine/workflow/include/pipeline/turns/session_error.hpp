// Refusals of a workflow session turn: the engine's typed `WorkflowSessionError`, which reaches
// the engine's callers as that typed value.
#pragma once

#include "engine/errors/session_errors.hpp"

namespace vantro::engine::turns {

using WorkflowSessionError = engine::WorkflowSessionError;

}  // namespace vantro::engine::turns
