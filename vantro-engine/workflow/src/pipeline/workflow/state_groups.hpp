// Checks that an invocation writing through an indexed-scatter state service group stays inside
// the group's fixed capacity.
#pragma once

#include <expected>
#include <string_view>

#include "pipeline/workflow/values.hpp"

namespace vantro::engine::workflow {

std::expected<void, EngineError> check_state_service_groups(const metadata::WorkflowSpecWire& spec,
                                                            std::string_view component,
                                                            const metadata::StringMap& inputs, const ValueEnv& env);

}  // namespace vantro::engine::workflow
