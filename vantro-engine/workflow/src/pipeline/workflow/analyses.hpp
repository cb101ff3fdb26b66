// Pure analyses of a lowered step tree that pipeline setup stores for the interpreter.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "vantro/metadata/lowering.hpp"

namespace vantro::engine::workflow {

using NameSet = std::unordered_set<std::string>;

// Outputs emitted with a `when` or a `valid_length`.
// Adds the output name of every Emit below `node`.
void collect_emit_output_names(const metadata::WorkflowNode& node, std::set<std::string>& out);

NameSet collect_conditional_emit_outputs(const metadata::WorkflowNode& root);
// Keeps the names counted exactly once in `occurrences` that name no declared state cell.
void retain_single_use_names(NameSet& names, const std::unordered_map<std::string, std::uint64_t>& occurrences,
                             const metadata::WorkflowSpecWire& workflow);
// Values whose only reader is their own unconditional Replace emit, and that no input or state cell
// declares.
NameSet collect_movable_emit_values(const metadata::WorkflowNode& root, const metadata::WorkflowSpecWire& spec);
// Outputs of Invokes outside every loop body.
NameSet collect_once_per_pass_values(const metadata::WorkflowNode& root);
// Loop-body components that feed the island components directly or through other such components.
NameSet collect_stable_components(const metadata::WorkflowNode& root, const NameSet& island_components);

}  // namespace vantro::engine::workflow
