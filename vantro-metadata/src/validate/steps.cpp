/*
 * Implements pre-order walks over the nested workflow step variant, plus one query built on them.
 * for_each_step starts walk_list at depth 0. walk_list builds an indexed location for each element
 * and passes it to walk, which calls the visitor and then recurses into sequence, loop and branch
 * children at depth plus one. component_invocations collects invoke steps through that same walk.
 */
#include "steps.hpp"

#include <fmt/format.h>

namespace vantro::metadata::detail {

namespace {

// Nesting is bounded by the document reader's depth limit; this guards hand-built trees too.
constexpr std::size_t kStepDepthLimit = 256;

// Declared ahead because walk and walk_list call each other.
void walk(const WorkflowStep& step, const std::string& loc, std::size_t depth,
          const std::function<void(const WorkflowStep&, const std::string&)>& visit);

void walk_list(std::span<const WorkflowStep> steps, const std::string& prefix, std::size_t depth,
               const std::function<void(const WorkflowStep&, const std::string&)>& visit) {
  for (std::size_t i = 0; i < steps.size(); ++i) walk(steps[i], fmt::format("{}[{}]", prefix, i), depth, visit);
}

void walk(const WorkflowStep& step, const std::string& loc, std::size_t depth,
          const std::function<void(const WorkflowStep&, const std::string&)>& visit) {
  // A subtree past the limit is dropped without any report; nodes at depth 256 are still visited.
  if (depth > kStepDepthLimit) return;
  visit(step, loc);
  if (const auto* s = std::get_if<SequenceStep>(&step)) {
    walk_list(s->steps, loc + ".steps", depth + 1, visit);
  } else if (const auto* l = std::get_if<LoopStep>(&step)) {
    // Setup is walked before the body, so every setup location is visited ahead of the loop's
    // steps.
    walk_list(l->setup, loc + ".setup", depth + 1, visit);
    walk_list(l->steps, loc + ".steps", depth + 1, visit);
  } else if (const auto* b = std::get_if<BranchStep>(&step)) {
    // A branch case is a single step rather than a list, so its location takes the case name with
    // no index, e.g. "p[0].cases.fast".
    for (const auto& [name, c] : b->cases) walk(c, loc + ".cases." + name, depth + 1, visit);
    if (b->default_step) walk(**b->default_step, loc + ".default", depth + 1, visit);
  }
}

}  // namespace

void for_each_step(std::span<const WorkflowStep> steps, const std::string& prefix,
                   const std::function<void(const WorkflowStep&, const std::string&)>& visit) {
  walk_list(steps, prefix, 0, visit);
}

std::vector<const InvokeStep*> component_invocations(std::span<const WorkflowStep> steps, std::string_view component) {
  std::vector<const InvokeStep*> out;
  for_each_step(steps, "", [&](const WorkflowStep& s, const std::string&) {
    // The pointers point into `steps` and stay usable only while that tree is alive and unchanged;
    // the component name must match exactly.
    if (const auto* i = std::get_if<InvokeStep>(&s); i && i->component == component) out.push_back(i);
  });
  return out;
}

}  // namespace vantro::metadata::detail
