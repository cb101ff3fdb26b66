// Facts about the document's step tree that workflow checks share. Steps are visited in order:
// a sequence's steps; a loop's setup, then its steps; a branch's cases by label, then its default.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantro/metadata/types.hpp"

namespace vantro::metadata {

std::set<std::string> collect_invoked_components(std::span<const WorkflowStep> steps);
// The first loop within `step` (depth first; an inner loop before the loop holding it) whose
// steps and setup together invoke both `a` and `b`: adds every component that loop invokes to
// `components` and returns true; false (and `components` unchanged) when there is none.
bool find_co_invoking_loop(const WorkflowStep& step, std::string_view a, std::string_view b,
                           std::set<std::string>& components);
std::set<std::string> collect_emitted_outputs(std::span<const WorkflowStep> steps);
// Invoke output values, branch output names, loop iteration values and carry `next`s, emit outputs.
std::set<std::string> collect_defined_names(std::span<const WorkflowStep> steps);
// SSA value -> (port, the port's declared contract) for every invoke output binding of a declared
// component and port; a value bound twice keeps the last binding.
std::map<std::string, std::pair<std::string, TensorContract>> collect_invocation_output_contracts(
    std::span<const WorkflowStep> steps, const std::map<std::string, WorkflowComponent>& components);
// The value bound to a port by the first invocation of `component` that binds it.
std::optional<std::string> find_invocation_input_binding(std::span<const WorkflowStep> steps,
                                                         std::string_view component, std::string_view port);
std::optional<std::string> find_invocation_output_binding(std::span<const WorkflowStep> steps,
                                                          std::string_view component, std::string_view port);

// Every name the workflow declares anywhere (step-defined values, inputs and their `present_as`,
// state cells, outputs) with the contracts known for them: state cells over inputs, outputs only
// where nothing else is known, invocation output ports over everything.
struct WorkflowNameScope {
  std::set<std::string> names;
  std::map<std::string, TensorContract> contracts;
};
WorkflowNameScope workflow_name_scope(const WorkflowSpecWire& workflow);

struct WorkflowNode;
// The output bindings (port -> value) of every invocation of `component` in a lowered workflow,
// in visit order; emits, transfers and execution islands are leaves.
std::vector<StringMap> find_component_invocations(const WorkflowNode& root, std::string_view component);

}  // namespace vantro::metadata
