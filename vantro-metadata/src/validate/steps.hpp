// Walks of the step tree shared by the validation checks.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "vantro/metadata/types.hpp"

namespace vantro::metadata::detail {

// Every step in document order (branch cases in name order, then the default), pre-order, with
// its location under `prefix` (`prefix[2].steps[0]`, `.setup[i]`, `.cases.<name>`, `.default`).
void for_each_step(std::span<const WorkflowStep> steps, const std::string& prefix,
                   const std::function<void(const WorkflowStep&, const std::string&)>& visit);

// The invoke steps of a component anywhere in the tree.
std::vector<const InvokeStep*> component_invocations(std::span<const WorkflowStep> steps, std::string_view component);

}  // namespace vantro::metadata::detail
