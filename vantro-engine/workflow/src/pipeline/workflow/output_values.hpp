// The pass values that belong to a declared output, and making them readable on the host.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/workflow/pipeline.hpp"

namespace vantro::engine::workflow {

// Names in `env` that are `output` itself, `output.row.*`, or `output.` followed by ASCII digits
// only (possibly none), in name order.
std::vector<std::string> output_value_names(const ValueEnv& env, std::string_view output);

// Replaces a device-resident value by a host copy; a host value stays as it is.
std::expected<void, EngineError> materialize_value_to_host(ValueEnv& env, std::string_view name);

}  // namespace vantro::engine::workflow
