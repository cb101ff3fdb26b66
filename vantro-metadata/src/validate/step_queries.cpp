/*
 * Read-only queries over workflow step trees and node trees. Most queries walk every step through
 * `detail::for_each_step` and collect invoked components, emitted outputs or defined value names,
 * or find the first invoke binding of a port. `co_invoking` recurses by hand to find a loop whose
 * body and setup together invoke two given components. `invocations` walks `WorkflowNode` trees to
 * collect one component's output maps. Both hand-written recursions stop silently past depth 256.
 */
#include "vantro/metadata/step_queries.hpp"

#include "steps.hpp"
#include "vantro/metadata/lowering.hpp"

namespace vantro::metadata {

namespace {

// Adapts `for_each_step` for callers that need only the step, discarding the path string it
// passes.
template <class F>
void each(std::span<const WorkflowStep> steps, F&& f) {
  detail::for_each_step(steps, "", [&](const WorkflowStep& s, const std::string&) { f(s); });
}

// `side` is a pointer-to-member that selects the inputs or outputs map. The first invoke of the
// component that binds the port, in traversal order, wins: once `found` is set, later steps are
// ignored. The result is nullopt if no invoke binds the port.
std::optional<std::string> find_binding(std::span<const WorkflowStep> steps, std::string_view component,
                                        std::string_view port, StringMap InvokeStep::*side) {
  std::optional<std::string> found;
  each(steps, [&](const WorkflowStep& s) {
    const auto* i = std::get_if<InvokeStep>(&s);
    if (found || !i || i->component != component) return;
    if (auto it = (i->*side).find(std::string(port)); it != (i->*side).end()) found = it->second;
  });
  return found;
}

}  // namespace

std::set<std::string> collect_invoked_components(std::span<const WorkflowStep> steps) {
  std::set<std::string> out;
  each(steps, [&](const WorkflowStep& s) {
    if (const auto* i = std::get_if<InvokeStep>(&s)) out.insert(i->component);
  });
  return out;
}

namespace {
// Children are tried before the loop itself, so a nested loop that already invokes both components
// answers first and contributes only its own components. A loop's invoked set covers its steps and
// setup, including nested steps. On a match, `components` gains that set. Invoke and emit steps,
// unmatched branches and depth above 256 all yield false.
bool co_invoking(const WorkflowStep& step, std::string_view a, std::string_view b, std::set<std::string>& components,
                 std::size_t depth) {
  if (depth > 256) return false;
  if (const auto* br = std::get_if<BranchStep>(&step)) {
    for (const auto& [label, c] : br->cases)
      if (co_invoking(c, a, b, components, depth + 1)) return true;
    return br->default_step && co_invoking(**br->default_step, a, b, components, depth + 1);
  }
  if (const auto* seq = std::get_if<SequenceStep>(&step)) {
    for (const auto& c : seq->steps)
      if (co_invoking(c, a, b, components, depth + 1)) return true;
    return false;
  }
  if (const auto* l = std::get_if<LoopStep>(&step)) {
    for (const auto* list : {&l->steps, &l->setup})
      for (const auto& c : *list)
        if (co_invoking(c, a, b, components, depth + 1)) return true;
    std::set<std::string> invoked = collect_invoked_components(l->steps);
    invoked.merge(collect_invoked_components(l->setup));
    if (!invoked.contains(std::string(a)) || !invoked.contains(std::string(b))) return false;
    components.merge(invoked);
    return true;
  }
  return false;
}
}  // namespace

bool find_co_invoking_loop(const WorkflowStep& step, std::string_view a, std::string_view b,
                           std::set<std::string>& components) {
  return co_invoking(step, a, b, components, 0);
}

std::set<std::string> collect_emitted_outputs(std::span<const WorkflowStep> steps) {
  std::set<std::string> out;
  each(steps, [&](const WorkflowStep& s) {
    if (const auto* e = std::get_if<EmitStep>(&s)) out.insert(e->output);
  });
  return out;
}

// Counts as defined: invoke output values, branch output names, a loop's iteration value and
// carried `next` names, and emitted outputs.
std::set<std::string> collect_defined_names(std::span<const WorkflowStep> steps) {
  std::set<std::string> out;
  each(steps, [&](const WorkflowStep& s) {
    if (const auto* i = std::get_if<InvokeStep>(&s)) {
      for (const auto& [port, value] : i->outputs) out.insert(value);
    } else if (const auto* b = std::get_if<BranchStep>(&s)) {
      for (const auto& [name, o] : b->outputs) out.insert(name);
    } else if (const auto* l = std::get_if<LoopStep>(&s)) {
      if (l->iteration) out.insert(l->iteration->value);
      for (const auto& c : l->carried) out.insert(c.next);
    } else if (const auto* e = std::get_if<EmitStep>(&s)) {
      out.insert(e->output);
    }
  });
  return out;
}

// Maps each produced value to its (port, contract). A value bound by several invokes keeps the
// last one visited, because of insert_or_assign. Unknown components and undeclared output ports
// are skipped.
std::map<std::string, std::pair<std::string, TensorContract>> collect_invocation_output_contracts(
    std::span<const WorkflowStep> steps, const std::map<std::string, WorkflowComponent>& components) {
  std::map<std::string, std::pair<std::string, TensorContract>> out;
  each(steps, [&](const WorkflowStep& s) {
    const auto* i = std::get_if<InvokeStep>(&s);
    if (!i) return;
    auto c = components.find(i->component);
    if (c == components.end()) return;
    for (const auto& [port, value] : i->outputs)
      if (auto p = c->second.ports.outputs.find(port); p != c->second.ports.outputs.end())
        out.insert_or_assign(value, std::pair{port, p->second});
  });
  return out;
}

std::optional<std::string> find_invocation_input_binding(std::span<const WorkflowStep> steps,
                                                         std::string_view component, std::string_view port) {
  return find_binding(steps, component, port, &InvokeStep::inputs);
}
std::optional<std::string> find_invocation_output_binding(std::span<const WorkflowStep> steps,
                                                          std::string_view component, std::string_view port) {
  return find_binding(steps, component, port, &InvokeStep::outputs);
}

namespace {
constexpr std::size_t kMaxNodeDepth = 256;

// Appends the output map of every InvokeNode for the component in traversal order: loop setup
// before body, then branch cases before the default. The loop's setup and body pointers are
// dereferenced without a null check.
void invocations(const WorkflowNode& node, std::string_view component, std::vector<StringMap>& out, std::size_t depth) {
  if (depth > kMaxNodeDepth) return;
  if (const auto* s = std::get_if<SequenceNode>(&node)) {
    for (const auto& n : s->nodes) invocations(n, component, out, depth + 1);
  } else if (const auto* i = std::get_if<InvokeNode>(&node)) {
    if (i->component == component) out.push_back(i->outputs);
  } else if (const auto* l = std::get_if<LoopNode>(&node)) {
    invocations(*l->setup, component, out, depth + 1);
    invocations(*l->body, component, out, depth + 1);
  } else if (const auto* b = std::get_if<BranchNode>(&node)) {
    for (const auto& [label, n] : b->cases) invocations(n, component, out, depth + 1);
    if (b->default_node) invocations(**b->default_node, component, out, depth + 1);
  }
}
}  // namespace

std::vector<StringMap> find_component_invocations(const WorkflowNode& root, std::string_view component) {
  std::vector<StringMap> out;
  invocations(root, component, out, 0);
  return out;
}

}  // namespace vantro::metadata
