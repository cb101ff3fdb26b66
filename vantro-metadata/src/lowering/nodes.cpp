// Node lowering: the executable tree with effect tokens, and `plan_workflow_state`.
#include <fmt/format.h>

#include "lowering/walk.hpp"

namespace vantro::metadata {
namespace {

using Tokens = StringMap;
template <class T>
using Result = std::expected<T, std::string>;

// One Context serves a whole plan. next_token is shared by all effects, so every fresh token in a
// plan carries a distinct number. plan starts the counter at 1 because initial tokens end in ".0".
struct Context {
  const WorkflowSpecWire& spec;
  const LoweredWorkflow& lowered;
  std::uint64_t next_token = 1;

  // With next_token 3, fresh("stream") returns "stream.3" and leaves the counter at 4.
  std::string fresh(const std::string& effect) { return fmt::format("{}.{}", effect, next_token++); }
};

// Each effect is a chain of tokens: a transition consumes the effect's current token and produces
// a fresh one, which becomes current. For example, tokens {"kv": "kv.0"} with next_token 4 gives
// {kv.0 -> kv.4}, and tokens["kv"] becomes "kv.4". An effect absent from tokens is an error.
Result<EffectTransition> advance_effect(Context& ctx, const std::string& effect, Tokens& tokens) {
  auto it = tokens.find(effect);
  if (it == tokens.end()) return std::unexpected(fmt::format("workflow effect '{}' has no initial token", effect));
  EffectTransition t{it->second, ctx.fresh(effect)};
  it->second = t.produces;
  return t;
}

Result<WorkflowNode> lower_node(Context& ctx, const WorkflowStep& step, Tokens& tokens);

// All steps share one tokens map, so each step consumes what the previous one produced; the first
// failing step ends the sequence.
Result<WorkflowNode> lower_steps(Context& ctx, const std::vector<WorkflowStep>& steps, Tokens& tokens) {
  SequenceNode seq;
  seq.nodes.reserve(steps.size());
  for (const auto& s : steps) {
    VANTRO_TRY_ASSIGN(auto node, lower_node(ctx, s, tokens));
    seq.nodes.push_back(std::move(node));
  }
  return WorkflowNode(std::move(seq));
}

Result<WorkflowNode> lower_invoke(Context& ctx, const InvokeStep& s, Tokens& tokens) {
  auto comp = ctx.spec.components.find(s.component);
  if (comp == ctx.spec.components.end()) {
    return std::unexpected(fmt::format("workflow invoke references unknown component '{}'", s.component));
  }
  InvokeNode n{s.component, s.inputs, s.outputs, {}};
  // Every effect the component declares is advanced once, in its listed order.
  for (const auto& e : comp->second.effects) {
    VANTRO_TRY_ASSIGN(auto t, advance_effect(ctx, e, tokens));
    n.effects.insert_or_assign(e, std::move(t));
  }
  return WorkflowNode(std::move(n));
}

Result<WorkflowNode> lower_emit(Context& ctx, const EmitStep& s, Tokens& tokens) {
  // Every emit orders on the single "stream" effect, which plan adds only when some emit exists.
  EmitNode n{s.value, s.when, s.valid_length, s.output, s.stream, s.mode, s.axis, "stream", {}};
  VANTRO_TRY_ASSIGN(n.effect, advance_effect(ctx, "stream", tokens));
  return WorkflowNode(std::move(n));
}

// Setup runs on the outer tokens. The body then starts from a fresh token for every effect, so
// body effects chain from the loop's own inputs rather than from the outer tokens.
Result<WorkflowNode> lower_loop(Context& ctx, const LoopStep& s, Tokens& tokens) {
  LoopNode n;
  VANTRO_TRY_ASSIGN(*n.setup, lower_steps(ctx, s.setup, tokens));
  const Tokens entry = tokens;
  Tokens body_in;
  for (const auto& [effect, token] : entry) body_in[effect] = ctx.fresh(effect);
  Tokens body = body_in;
  for (const auto& c : s.carried) {
    if (!ctx.spec.state.contains(c.cell)) {
      return std::unexpected(fmt::format("workflow loop carries unknown state cell '{}'", c.cell));
    }
    // Carries need the (cell, next) writer that lower_workflow resolved; its pair gives the
    // current binding and its source.
    auto w = ctx.lowered.loop_writers.find({c.cell, c.next});
    if (w == ctx.lowered.loop_writers.end()) {
      return std::unexpected(
          fmt::format("workflow loop carry '{} -> {}' has no resolved state source", c.cell, c.next));
    }
    WorkflowLoopCarry carry;
    carry.cell = c.cell;
    carry.current = w->second.first;
    carry.current_source = w->second.second;
    carry.body_input = c.cell;
    carry.body_output = c.next;
    carry.next = c.cell;
    // The carried cell's read is advanced before the body is lowered and its write after it
    // (below), so both bracket every body use of that state effect.
    VANTRO_TRY_ASSIGN(carry.read_effect, advance_effect(ctx, fmt::format("state:{}", c.cell), body));
    n.carried.push_back(std::move(carry));
  }
  VANTRO_TRY_ASSIGN(*n.body, lower_steps(ctx, s.steps, body));
  for (auto& carry : n.carried) {
    VANTRO_TRY_ASSIGN(carry.write_effect, advance_effect(ctx, fmt::format("state:{}", carry.cell), body));
  }
  // Only effects whose token changed inside the body get a loop effect. It links the outer entry
  // token, the body's input and output tokens, and a fresh token that replaces the outer one after
  // the loop. Effects the body never touched keep their outer token.
  for (const auto& [effect, in_token] : body_in) {
    auto b = body.find(effect);
    const std::string& out_token = b == body.end() ? in_token : b->second;
    if (out_token == in_token) continue;
    auto e = entry.find(effect);
    if (e == entry.end()) return std::unexpected(fmt::format("workflow loop effect '{}' has no input", effect));
    std::string produces = ctx.fresh(effect);
    tokens[effect] = produces;
    n.effects[effect] = WorkflowLoopEffect{e->second, in_token, out_token, std::move(produces)};
  }
  n.continue_when = s.continue_when;
  n.max_iterations = s.max_iterations;
  n.termination = s.termination;
  // The iteration description is boxed only when the step declares one.
  if (s.iteration) n.iteration = Box<WorkflowLoopIteration>(*s.iteration);
  return WorkflowNode(std::move(n));
}

// Every case and the default start from their own copy of the entry tokens, so paths cannot see
// each other's transitions.
Result<WorkflowNode> lower_branch(Context& ctx, const BranchStep& s, Tokens& tokens) {
  BranchNode n;
  const Tokens entry = tokens;
  std::map<std::string, Tokens> case_tokens;
  for (const auto& [key, step] : s.cases) {
    Tokens t = entry;
    VANTRO_TRY_ASSIGN(auto node, lower_node(ctx, step, t));
    n.cases.emplace(key, std::move(node));
    case_tokens.emplace(key, std::move(t));
  }
  std::optional<Tokens> default_tokens;
  if (s.default_step) {
    Tokens t = entry;
    VANTRO_TRY_ASSIGN(auto node, lower_node(ctx, **s.default_step, t));
    n.default_node = Box<WorkflowNode>(std::move(node));
    default_tokens = std::move(t);
  }
  std::set<std::string> changed;
  // An effect counts as changed if any path leaves it with a token different from entry, or holds
  // it when entry does not.
  auto note_changes = [&](const Tokens& path) {
    for (const auto& [effect, token] : path) {
      auto e = entry.find(effect);
      if (e == entry.end() || e->second != token) changed.insert(effect);
    }
  };
  for (const auto& [key, t] : case_tokens) note_changes(t);
  if (default_tokens) note_changes(*default_tokens);
  for (const auto& effect : changed) {
    auto e = entry.find(effect);
    if (e == entry.end()) return std::unexpected(fmt::format("workflow effect '{}' has no initial token", effect));
    WorkflowBranchEffectMerge m;
    m.incoming = e->second;
    // A path that did not touch the effect contributes the incoming token.
    auto token_in = [&](const Tokens& t) {
      auto it = t.find(effect);
      return it == t.end() ? m.incoming : it->second;
    };
    for (const auto& [key, t] : case_tokens) m.cases[key] = token_in(t);
    if (default_tokens) m.default_token = token_in(*default_tokens);
    // Each changed effect gets a merge token after the branch. With entry kv.1, where case a ends
    // at kv.5 and case b leaves kv.1, the merge has cases {a: kv.5, b: kv.1} and, if the counter
    // is at 6, produces kv.6 as the new current token.
    m.produces = ctx.fresh(effect);
    tokens[effect] = m.produces;
    n.effects[effect] = std::move(m);
  }
  n.predicate = s.predicate;
  n.outputs = s.outputs;
  return WorkflowNode(std::move(n));
}

// Every alternative of WorkflowStep needs a branch here, since the lambda has no fallback return.
Result<WorkflowNode> lower_node(Context& ctx, const WorkflowStep& step, Tokens& tokens) {
  return std::visit(
      [&](const auto& s) -> Result<WorkflowNode> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SequenceStep>) return lower_steps(ctx, s.steps, tokens);
        if constexpr (std::is_same_v<T, InvokeStep>) return lower_invoke(ctx, s, tokens);
        if constexpr (std::is_same_v<T, LoopStep>) return lower_loop(ctx, s, tokens);
        if constexpr (std::is_same_v<T, BranchStep>) return lower_branch(ctx, s, tokens);
        if constexpr (std::is_same_v<T, EmitStep>) return lower_emit(ctx, s, tokens);
      },
      static_cast<const WorkflowStep::variant&>(step));
}

bool contains_emit(const std::vector<WorkflowStep>& steps);
// Searches loop setup and body, every branch case and the default.
bool contains_emit(const WorkflowStep& step) {
  return std::visit(
      [&](const auto& s) -> bool {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SequenceStep>) return contains_emit(s.steps);
        if constexpr (std::is_same_v<T, LoopStep>) return contains_emit(s.setup) || contains_emit(s.steps);
        if constexpr (std::is_same_v<T, BranchStep>) {
          for (const auto& [k, c] : s.cases) {
            if (contains_emit(c)) return true;
          }
          return s.default_step && contains_emit(**s.default_step);
        }
        if constexpr (std::is_same_v<T, EmitStep>) return true;
        return false;
      },
      static_cast<const WorkflowStep::variant&>(step));
}
bool contains_emit(const std::vector<WorkflowStep>& steps) {
  for (const auto& s : steps) {
    if (contains_emit(s)) return true;
  }
  return false;
}

// The workflow is lowered first because loop carries need its loop_writers. The effect set unites
// component effects, declared effects, one "state:<name>" per cell, and "stream" only when an emit
// exists. The set removes names listed more than once, and each effect starts at "<name>.0".
std::expected<WorkflowStatePlan, WorkflowLoweringError> plan(const WorkflowSpecWire& spec) {
  VANTRO_TRY_ASSIGN(LoweredWorkflow lowered, lower_workflow(spec));
  std::set<std::string> effects;
  for (const auto& [name, c] : spec.components) effects.insert(c.effects.begin(), c.effects.end());
  for (const auto& [name, e] : spec.effects) effects.insert(name);
  for (const auto& [name, cell] : spec.state) effects.insert(fmt::format("state:{}", name));
  if (contains_emit(spec.steps)) effects.insert("stream");
  Tokens initial;
  for (const auto& e : effects) initial.emplace(e, fmt::format("{}.0", e));
  // Starting the counter at 1 keeps fresh tokens distinct from the ".0" initial tokens.
  Context ctx{spec, lowered, 1};
  Tokens tokens = initial;
  auto root = lower_steps(ctx, spec.steps, tokens);
  // Node lowering errors are plain strings and are reported as Lowering errors.
  if (!root) return std::unexpected(WorkflowLoweringError{WorkflowLoweringError::Kind::Lowering, root.error()});
  // The initial tokens are returned with the plan, so the first transitions of each effect can be
  // traced to their starting token.
  return WorkflowStatePlan{std::move(*root), std::move(lowered), std::move(initial)};
}

}  // namespace

std::expected<WorkflowStatePlan, WorkflowLoweringError> plan_workflow_state(const WorkflowSpecWire& spec) {
  return base::guard(lowering::on_failure, [&] { return plan(spec); });
}

}  // namespace vantro::metadata
