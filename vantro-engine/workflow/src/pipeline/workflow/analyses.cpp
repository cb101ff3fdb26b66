/*
 * Runs static analyses over a lowered workflow step tree, each returning a set of value or
 * component names. A shared pre-order walk visits every node before its children and flags nodes
 * that lie inside a loop body. Each analysis supplies a visitor that records what it needs, then
 * filters the result. None of them changes the tree; the results depend only on the tree and, for
 * some, on the workflow spec or the island set.
 */
#include "pipeline/workflow/analyses.hpp"

#include <unordered_map>
#include <vector>

namespace vantro::engine::workflow {
namespace {

using metadata::WorkflowNode;

// Visits every node in the fixed order, telling the visitor whether it lies in a loop body.
template <class Visit>
void walk(const WorkflowNode& node, bool in_loop, Visit& visit) {
  // Pre-order: the visitor sees a Sequence, Loop or Branch before any of its children.
  visit(node, in_loop);
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, metadata::SequenceNode>) {
          for (const auto& child : n.nodes) walk(child, in_loop, visit);
        } else if constexpr (std::is_same_v<N, metadata::LoopNode>) {
          // A loop's setup keeps the enclosing flag. Only its body, and everything nested in it,
          // counts as being in a loop.
          walk(*n.setup, in_loop, visit);
          walk(*n.body, true, visit);
        } else if constexpr (std::is_same_v<N, metadata::BranchNode>) {
          // Every case and the default are walked, whichever would run, so results cover all
          // branches.
          for (const auto& [key, child] : n.cases) walk(child, in_loop, visit);
          if (n.default_node) walk(**n.default_node, in_loop, visit);
        }
      },
      static_cast<const WorkflowNode::variant&>(node));
}

}  // namespace

NameSet collect_conditional_emit_outputs(const WorkflowNode& root) {
  NameSet out;
  auto visit = [&](const WorkflowNode& node, bool) {
    if (const auto* e = std::get_if<metadata::EmitNode>(&node); e && (e->when || e->valid_length)) out.insert(e->output);
  };
  walk(root, false, visit);
  return out;
}

void retain_single_use_names(NameSet& names, const std::unordered_map<std::string, std::uint64_t>& occurrences,
                             const metadata::WorkflowSpecWire& workflow) {
  std::erase_if(names, [&](const std::string& name) {
    const auto it = occurrences.find(name);
    // A name missing from occurrences is dropped just like one counted twice, e.g. counts 0 or 2
    // drop a name and 1 keeps it.
    return it == occurrences.end() || it->second != 1 || workflow.state.contains(name);
  });
}

NameSet collect_movable_emit_values(const WorkflowNode& root, const metadata::WorkflowSpecWire& spec) {
  // Counts every place a value is read, including the emit's own value, so a candidate survives
  // only when that emit is its sole reader.
  std::unordered_map<std::string, std::uint64_t> reads;
  NameSet candidates;
  auto visit = [&](const WorkflowNode& node, bool) {
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, metadata::InvokeNode>) {
            for (const auto& [port, value] : n.inputs) ++reads[value];
          } else if constexpr (std::is_same_v<N, metadata::LoopNode>) {
            ++reads[n.continue_when];
            ++reads[n.max_iterations];
            for (const auto& carry : n.carried) {
              ++reads[carry.current];
              ++reads[carry.body_output];
            }
          } else if constexpr (std::is_same_v<N, metadata::BranchNode>) {
            ++reads[n.predicate];
            for (const auto& [name, output] : n.outputs) {
              for (const auto& [key, value] : output.cases) ++reads[value];
              if (output.default_value) ++reads[*output.default_value];
            }
          } else if constexpr (std::is_same_v<N, metadata::EmitNode>) {
            ++reads[n.value];
            if (n.when) ++reads[*n.when];
            if (n.valid_length) ++reads[*n.valid_length];
            // Only unconditional Replace emits are candidates. For example, an emit of 'x' plus an
            // Invoke reading 'x' gives reads['x'] == 2, and 'x' is dropped below.
            if (!n.when && !n.valid_length && n.mode == metadata::WorkflowEmitMode::Replace) candidates.insert(n.value);
          } else if constexpr (std::is_same_v<N, metadata::TransferNode>) {
            ++reads[n.input];
          }
        },
        static_cast<const WorkflowNode::variant&>(node));
  };
  walk(root, false, visit);
  retain_single_use_names(candidates, reads, spec);
  // Workflow inputs are excluded as well as the state cells that retain_single_use_names removes.
  std::erase_if(candidates, [&](const std::string& value) { return spec.inputs.contains(value); });
  return candidates;
}

NameSet collect_once_per_pass_values(const WorkflowNode& root) {
  NameSet out;
  auto visit = [&](const WorkflowNode& node, bool in_loop) {
    // Invokes in a loop's setup count as outside the loop, since walk flags only bodies.
    if (const auto* i = std::get_if<metadata::InvokeNode>(&node); i && !in_loop) {
      for (const auto& [port, value] : i->outputs) out.insert(value);
    }
  };
  walk(root, false, visit);
  return out;
}

NameSet collect_stable_components(const WorkflowNode& root, const NameSet& island_components) {
  struct Invocation {
    std::string component;
    std::vector<std::string> inputs;
    bool in_loop;
  };
  std::vector<Invocation> invocations;
  // Maps each value to the component of the last Invoke, in walk order, that outputs it.
  std::unordered_map<std::string, std::string> producer;
  auto visit = [&](const WorkflowNode& node, bool in_loop) {
    if (const auto* i = std::get_if<metadata::InvokeNode>(&node)) {
      Invocation record{i->component, {}, in_loop};
      for (const auto& [port, value] : i->inputs) record.inputs.push_back(value);
      invocations.push_back(std::move(record));
      for (const auto& [port, value] : i->outputs) producer.insert_or_assign(value, i->component);
    }
  };
  walk(root, false, visit);
  NameSet result = island_components;
  NameSet frontier = island_components;
  // Grows breadth-first from the island components: each round adds the producers of the previous
  // round's inputs. It stops when a round adds no new name, which must happen because the set of
  // invoked components is finite.
  while (true) {
    NameSet found;
    for (std::size_t k = 0; k < invocations.size(); ++k) {
      const auto& invocation = invocations[k];
      if (!frontier.contains(invocation.component) || invocation.inputs.empty()) continue;
      bool unresolved = producer.empty();
      for (const auto& input : invocation.inputs) {
        if (auto it = producer.find(input); it != producer.end()) {
          found.insert(it->second);
        } else {
          unresolved = true;
        }
      }
      // When some input has no recorded producer, the Invoke visited just before this one is taken
      // as its feeder. For example, invocations A then B, with B in the frontier and reading an
      // unproduced input, add A.
      if (unresolved && k > 0) found.insert(invocations[k - 1].component);
    }
    std::erase_if(found, [&](const std::string& name) { return result.contains(name); });
    if (found.empty()) break;
    result.insert(found.begin(), found.end());
    frontier = std::move(found);
  }
  // The islands themselves are dropped, then any component never invoked inside a loop body.
  for (const auto& name : island_components) result.erase(name);
  std::erase_if(result, [&](const std::string& name) {
    for (const auto& invocation : invocations) {
      if (invocation.component == name && invocation.in_loop) return false;
    }
    return true;
  });
  return result;
}

// Recurses without the in-loop flag and keeps every Emit output, conditional or not, in an ordered
// set.
void collect_emit_output_names(const metadata::WorkflowNode& node, std::set<std::string>& out) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, metadata::SequenceNode>) {
          for (const auto& child : n.nodes) collect_emit_output_names(child, out);
        } else if constexpr (std::is_same_v<N, metadata::LoopNode>) {
          collect_emit_output_names(*n.setup, out);
          collect_emit_output_names(*n.body, out);
        } else if constexpr (std::is_same_v<N, metadata::BranchNode>) {
          for (const auto& [key, child] : n.cases) collect_emit_output_names(child, out);
          if (n.default_node) collect_emit_output_names(**n.default_node, out);
        } else if constexpr (std::is_same_v<N, metadata::EmitNode>) {
          out.insert(n.output);
        }
      },
      static_cast<const metadata::WorkflowNode::variant&>(node));
}

}  // namespace vantro::engine::workflow
