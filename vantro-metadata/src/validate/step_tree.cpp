// The step-tree walk over the lowered workflow, with its SSA scopes and effect tokens.
#include "vantro/metadata/step_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>

#include "vantro/base/display.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/metadata/workflow_checks.hpp"

namespace vantro::metadata {

namespace {

// Trees come from depth-limited documents; this bounds hand-built ones too.
constexpr std::size_t kDepthLimit = 256;

// Maps the short dtype aliases to their full names so that comparisons treat "fp32" and "float32"
// as the same dtype. Any other string, including one not recognised, is returned unchanged.
std::string_view normalise_dtype(std::string_view d) {
  if (d == "fp32") return "float32";
  if (d == "fp16") return "float16";
  if (d == "bf16") return "bfloat16";
  return d;
}

// Returns a pointer to the numeric extent when the dimension holds a fixed uint64_t, and null for
// a symbolic or any other kind of dimension.
const std::uint64_t* fixed(const TensorDimension& d) { return std::get_if<std::uint64_t>(&d); }

// True only for a fixed extent of exactly 1. A symbolic dimension never counts as one.
bool fixed_one(const TensorDimension& d) {
  const auto* f = fixed(d);
  return f && *f == 1;
}

// Rank 2 or more, or rank 1 whose dimension is not the fixed extent 1.
bool row_wise(const TensorContract& c) { return c.shape.size() >= 2 || (c.shape.size() == 1 && !fixed_one(c.shape[0])); }

// Renders an effect's current token for findings as Some(<quoted token>), or as None when the
// effect has no entry in the map.
std::string optional_token(const StringMap& tokens, const std::string& effect) {
  auto it = tokens.find(effect);
  return it == tokens.end() ? std::string("None") : fmt::format("Some({})", display::quoted(it->second));
}

// Returns a pointer into the contracts map, or null when no contract is recorded for the value.
// Callers read null as "skip the contract checks"; the reference-before-definition finding comes
// separately from require.
const TensorContract* known(const StepScopes& s, const std::string& value) {
  auto it = s.contracts.find(value);
  return it == s.contracts.end() ? nullptr : &it->second;
}

// Loop entry and branch incoming: the token the node consumes must be the effect's current one.
void check_incoming(std::string_view at, const std::string& effect, const std::string& incoming,
                    const StringMap& tokens, Findings& out) {
  // Compares against the map passed in, not s.tokens. The loop passes its pre-entry copy, and the
  // branch passes the scopes as restored after its arms ran.
  auto it = tokens.find(effect);
  if (it == tokens.end())
    out.push_back(fmt::format("{}.effects.{} references undeclared effect", at, effect));
  else if (it->second != incoming)
    out.push_back(fmt::format("{}.effects.{} consumes '{}', but the incoming token is '{}'", at, effect, incoming,
                              it->second));
}

// What a loop body or a branch arm changed in the shared scopes, so it can be taken back: values
// it defined, the contracts it replaced (with what they were), the tokens it produced. Only the
// innermost open journal records; an inner one is undone before the outer one records again.
struct Journal {
  // Values newly inserted while this journal was innermost; undo erases exactly these.
  std::set<std::string> defined;
  // The contract each name had before its first change under this journal (nullopt if it had
  // none). Only the first prior value is kept, so a name changed twice is still restored to its
  // pre-journal contract.
  std::map<std::string, std::optional<TensorContract>> contracts;
  // Tokens produced while the journal was innermost, filled only when track_produced is set.
  std::vector<std::string> produced;
  // Branch arms set this, so each arm's produced tokens are taken back and a sibling arm may
  // produce the same tokens. Loops leave it false, so tokens produced in a body stay produced
  // after the loop.
  bool track_produced = false;
};

StringMap exported_of(const WorkflowNode& node, std::size_t depth);

// Walks a node tree against one set of shared scopes and appends every problem to out. Defining
// values, setting contracts and producing tokens go through the helpers below so that loop bodies
// and branch arms can be undone. Effect tokens are not journaled; callers copy and restore
// s.tokens themselves.
struct Walker {
  const WorkflowSpecWire& w;
  const SchemaVersion& version;
  StepScopes& s;
  Findings& out;
  // Stack of open journals, innermost last. The pointers are to Journal locals in visit and
  // walk_arm frames, so each push must be popped before that frame returns.
  std::vector<Journal*> journals{};

  // ---- scope changes, all journaled ----
  void define(const std::string& value, std::string_view label) {
    // A redefinition is reported and deliberately not journaled, so undoing an inner scope never
    // erases a value that was defined outside it.
    if (!s.defined.insert(value).second) {
      out.push_back(fmt::format("{} redefines SSA value '{}'", label, value));
      return;
    }
    if (!journals.empty()) journals.back()->defined.insert(value);
  }
  // Like define, but adds no redefinition finding. It still journals only a value that is actually
  // new, so an already-defined name survives undo.
  void define_quietly(const std::string& value) {
    if (s.defined.insert(value).second && !journals.empty()) journals.back()->defined.insert(value);
  }
  // Saves the name's prior contract into the innermost journal the first time the name is changed
  // there, then overwrites it.
  void set_contract(const std::string& name, TensorContract c) {
    if (!journals.empty()) {
      auto& j = journals.back()->contracts;
      if (!j.contains(name)) {
        auto it = s.contracts.find(name);
        j.emplace(name, it == s.contracts.end() ? std::nullopt : std::optional<TensorContract>(it->second));
      }
    }
    s.contracts.insert_or_assign(name, std::move(c));
  }
  // Produced tokens form one set across the whole walk. The return is false when the token was
  // already produced, and the caller turns that into its own finding.
  bool produce(const std::string& token) {
    if (!s.produced.insert(token).second) return false;
    if (!journals.empty() && journals.back()->track_produced) journals.back()->produced.push_back(token);
    return true;
  }
  // Reverts defined values, contracts and produced tokens to how they were when j opened. It does
  // not touch s.tokens, which callers restore from their own copy.
  void undo(Journal& j) {
    for (const auto& v : j.defined) s.defined.erase(v);
    for (auto& [name, old] : j.contracts) {
      if (old)
        s.contracts.insert_or_assign(name, std::move(*old));
      else
        s.contracts.erase(name);
    }
    for (const auto& t : j.produced) s.produced.erase(t);
  }
  // The scopes as they were when `j` opened.
  bool defined_before(const Journal& j, const std::string& v) const { return s.defined.contains(v) && !j.defined.contains(v); }
  // If the journal saved a prior contract for v, that is the contract v had before the journal
  // opened (null if it had none). Otherwise the current contract has not changed under the
  // journal.
  const TensorContract* known_before(const Journal& j, const std::string& v) const {
    if (auto it = j.contracts.find(v); it != j.contracts.end()) return it->second ? &*it->second : nullptr;
    return known(s, v);
  }

  void require(const std::string& value, std::string_view label) { require_defined_value(value, s.defined, label, out); }

  // Even when the effect is undeclared or the consumed token mismatches, the step still produces
  // its token and the effect advances to it. Later steps are then checked against this step's
  // output rather than repeating the same finding. For example, with current 't0' and consumes
  // 't1', there is one finding and the token becomes t.produces.
  void transition(const std::string& effect, const EffectTransition& t, std::string_view label) {
    if (auto it = s.tokens.find(effect); it == s.tokens.end())
      out.push_back(fmt::format("{} references undeclared effect '{}'", label, effect));
    else if (it->second != t.consumes)
      out.push_back(fmt::format("{} consumes effect token '{}', but current token is '{}'", label, t.consumes, it->second));
    if (!produce(t.produces)) out.push_back(fmt::format("{} produces duplicate effect token '{}'", label, t.produces));
    s.tokens[effect] = t.produces;
  }

  // Past kDepthLimit the walk silently stops descending, adding no finding for the deeper nodes.
  void walk(const WorkflowNode& node, const std::string& at, std::size_t depth) {
    if (depth > kDepthLimit) return;
    // The cast to the variant base lets std::visit dispatch on the node alternative to the
    // matching visit overload.
    std::visit([&](const auto& n) { visit(n, at, depth); }, static_cast<const WorkflowNode::variant&>(node));
  }

  void visit(const SequenceNode& n, const std::string& at, std::size_t depth) {
    if (n.nodes.empty()) {
      // An empty node list is allowed only where the path ends in ".setup", which is a loop's
      // setup sequence; an empty body or arm is reported.
      if (!at.ends_with(".setup")) out.push_back(fmt::format("{}.nodes must not be empty", at));
      return;
    }
    for (std::size_t i = 0; i < n.nodes.size(); ++i) walk(n.nodes[i], fmt::format("{}.nodes[{}]", at, i), depth + 1);
  }

  // A transfer passes its input's contract on to its output when the input has one; otherwise the
  // output has no contract.
  void visit(const TransferNode& n, const std::string& at, std::size_t) {
    require(n.input, at + ".input");
    define(n.output, at + ".output");
    if (const auto* c = known(s, n.input)) set_contract(n.output, TensorContract(*c));
  }

  void visit(const ExecutionIslandNode&, const std::string&, std::size_t) {}

  void visit(const InvokeNode& n, const std::string& at, std::size_t) {
    auto comp = w.components.find(n.component);
    if (comp == w.components.end()) {
      out.push_back(fmt::format("{} invokes unknown component '{}'", at, n.component));
      return;
    }
    const WorkflowComponent& c = comp->second;
    // An ONNX component that declares no ports at all is unchecked: unknown and missing ports are
    // not reported. Its input values must still be defined, and its outputs are still defined.
    const bool checked = !(std::holds_alternative<OnnxImplementation>(c.implementation) && c.ports.inputs.empty() &&
                           c.ports.outputs.empty());
    for (const auto& [port, value] : n.inputs) {
      auto declared = c.ports.inputs.find(port);
      if (checked && declared == c.ports.inputs.end())
        out.push_back(fmt::format("{}.inputs has unknown port '{}'", at, port));
      const std::string loc = fmt::format("{}.inputs.{}", at, port);
      require(value, loc);
      // Contracts are compared only when the port is declared and the bound value has a known
      // contract.
      if (const auto* vc = known(s, value); vc && declared != c.ports.inputs.end())
        check_contract_compatibility(*vc, declared->second, loc, out);
    }
    // Only non-optional declared ports must be bound.
    if (checked)
      for (const auto& [port, contract] : c.ports.inputs)
        if (!contract.optional && !n.inputs.contains(port))
          out.push_back(fmt::format("{}.inputs is missing port '{}'", at, port));
    for (const auto& [port, value] : n.outputs) {
      auto declared = c.ports.outputs.find(port);
      if (checked && declared == c.ports.outputs.end())
        out.push_back(fmt::format("{}.outputs has unknown port '{}'", at, port));
      define(value, fmt::format("{}.outputs.{}", at, port));
      // An output bound to an undeclared port is defined but gets no contract, so later contract
      // checks on it are skipped.
      if (declared != c.ports.outputs.end()) set_contract(value, declared->second);
    }
    if (checked)
      for (const auto& [port, contract] : c.ports.outputs)
        if (!contract.optional && !n.outputs.contains(port))
          out.push_back(fmt::format("{}.outputs is missing port '{}'", at, port));
    // Every effect the component declares must be threaded through the invoke. Extra effects on
    // the node are still transitioned below.
    for (const auto& effect : c.effects)
      if (!n.effects.contains(effect))
        out.push_back(fmt::format("{}.effects is missing declared effect '{}'", at, effect));
    for (const auto& [effect, t] : n.effects) transition(effect, t, fmt::format("{}.effects.{}", at, effect));
  }

  void visit(const EmitNode& n, const std::string& at, std::size_t) {
    // Replace, Append and Event carry a payload. The other modes are control publications and must
    // name no value.
    const bool payload = n.mode == WorkflowEmitMode::Replace || n.mode == WorkflowEmitMode::Append ||
                         n.mode == WorkflowEmitMode::Event;
    if (payload)
      require(n.value, at + ".value");
    else if (!n.value.empty())
      out.push_back(fmt::format("{}.value names '{}', but {} carries no payload; remove `value` from this control "
                                "publication",
                                at, n.value, display_name(n.mode)));
    const TensorContract* v = known(s, n.value);
    if (payload && v) {
      const std::size_t rank = v->shape.size();
      // The axis must index the emitted value's rank; for example, rank 3 accepts axes 0 to 2.
      if (n.axis && *n.axis >= rank)
        out.push_back(fmt::format("{}.axis is {}, outside the rank {} of value it emits", at, *n.axis, rank));
      const bool grows = n.mode == WorkflowEmitMode::Append || n.valid_length.has_value();
      // Applies only to schema versions after 1.0. An Append, or an emission with valid_length, of
      // a rank-4-or-higher value must state its axis. For example, rank 4 with Append and no axis
      // is reported, while rank 3 is not.
      if (!n.axis && SchemaVersion{1, 0} < version && grows && rank >= 4)
        out.push_back(fmt::format("{} grows a rank-{} output but names no axis; the default final axis is a spatial "
                                  "extent for a value of this rank, so the axis it grows along must be stated",
                                  at, rank));
    }
    if (n.when) {
      require(*n.when, at + ".when");
      if (const auto* c = known(s, *n.when)) check_bool_control_contract(*c, at + ".when", out);
    }
    if (n.valid_length) {
      require(*n.valid_length, at + ".valid_length");
      if (const auto* c = known(s, *n.valid_length)) check_integer_scalar_contract(*c, at + ".valid_length", out);
    }
    // Without a known request_aligned or request_expanded layout on the value, a when or
    // valid_length that is row-wise is reported. A contract of shape [1] passes, and shape
    // ['batch'] is reported.
    const bool row_aligned = v && (std::holds_alternative<RequestAligned>(v->batch_layout) ||
                                   std::holds_alternative<RequestExpanded>(v->batch_layout));
    if (!row_aligned) {
      auto companion = [&](const std::optional<std::string>& name, std::string_view key) {
        if (!name) return;
        if (const auto* c = known(s, *name); c && row_wise(*c))
          out.push_back(fmt::format("{0}.{1} is row-wise but {0}.value declares no request_aligned batch_layout", at, key));
      };
      companion(n.when, "when");
      companion(n.valid_length, "valid_length");
    }
    if (auto o = w.outputs.find(n.output); o == w.outputs.end()) {
      out.push_back(fmt::format("{} emits undeclared output '{}'", at, n.output));
    } else if (payload && v) {
      // With valid_length, the emitted value may be a prefix of the output, so the final axis is
      // not compared.
      if (n.valid_length)
        check_prefix_emission_compatibility(*v, o->second.contract, at + ".output", out);
      else
        check_contract_compatibility(*v, o->second.contract, at + ".output", out);
    }
    // The emit advances its own effect after all value checks.
    transition(n.effect_name, n.effect, at + ".effect");
  }

  void visit(const LoopNode& n, const std::string& at, std::size_t depth) {
    // Setup is walked before the loop's journal opens, so its definitions persist in the outer
    // scopes after the loop.
    walk(*n.setup, at + ".setup", depth + 1);
    require(n.max_iterations, at + ".max_iterations");
    if (const auto* c = known(s, n.max_iterations)) check_integer_control_contract(*c, at + ".max_iterations", out);

    // The loop's copies of the defined values and contracts are the shared scopes under a journal;
    // its tokens are a copy (the produced set is shared with the body).
    const StringMap outer_tokens = s.tokens;
    Journal j;
    journals.push_back(&j);
    // Each loop effect consumes its incoming token and produces body_input, which becomes the
    // token the body starts from.
    for (const auto& [effect, le] : n.effects) {
      check_incoming(at, effect, le.incoming, outer_tokens, out);
      if (!produce(le.body_input))
        out.push_back(fmt::format("{}.effects.{}.body_input '{}' is already produced", at, effect, le.body_input));
      s.tokens[effect] = le.body_input;
    }
    if (n.iteration) {
      const auto& it = *n.iteration;
      // The iteration counter must be int64 of rank 0 or 1. It is defined inside the journal, so
      // it disappears after the loop.
      if (it->contract.dtype != "int64" || it->contract.shape.size() > 1)
        out.push_back(fmt::format("{}.iteration must declare int64 rank 0 or rank 1, got {} rank {}", at,
                                  it->contract.dtype, it->contract.shape.size()));
      define(it->value, at + ".iteration");
      set_contract(it->value, it->contract);
    }
    for (const auto& carry : n.carried) {
      auto cell = w.state.find(carry.cell);
      if (cell == w.state.end()) {
        out.push_back(fmt::format("{}.carried references unknown cell '{}'", at, carry.cell));
        continue;
      }
      const WorkflowStateCell& sc = cell->second;
      // Recurrence bounds must come from before the loop, so defined_before and known_before
      // ignore anything the loop itself defined, such as the iteration value.
      auto bound = [&](std::string_view key, const std::string& value) {
        const std::string q = fmt::format("{}.carried.{}.recurrence.{}", at, carry.cell, key);
        if (!defined_before(j, value)) out.push_back(fmt::format("{} references value '{}' before definition", q, value));
        if (const auto* c = known_before(j, value)) check_integer_control_contract(*c, q, out);
      };
      if (const auto* g = std::get_if<GrowingShape>(&sc.recurrence)) {
        bound("increment", g->increment);
        bound("max", g->max);
      } else if (const auto* b = std::get_if<BoundedShape>(&sc.recurrence)) {
        bound("max", b->max);
      }
      // The initializer and the incoming current value are checked against the scopes before the
      // loop. The growing axis is not exempt here (false), but a bounded axis always is.
      auto incoming = [&](const std::string& value, const std::string& loc) {
        if (!defined_before(j, value)) out.push_back(fmt::format("{} references value '{}' before definition", loc, value));
        if (const auto* c = known_before(j, value))
          check_state_contract_compat(*c, sc.contract, sc.recurrence, false, loc, out);
      };
      incoming(sc.initializer, at + ".carried.initializer");
      incoming(carry.current, at + ".carried.current");
      // body_input is defined quietly and journaled only if new, so the undo after the body
      // removes only what the loop introduced.
      define_quietly(carry.body_input);
      set_contract(carry.body_input, sc.contract);
      // Reading a cell is a transition on the effect named "state:<cell>", which must have been
      // declared among the tokens.
      transition("state:" + carry.cell, carry.read_effect, at + ".carried.read_effect");
    }
    // continue_when is checked before the body is walked, so it must name a value from setup, the
    // iteration counter, a carry body input or earlier scopes, not a body value.
    require(n.continue_when, at + ".continue_when");
    if (const auto* c = known(s, n.continue_when)) check_bool_control_contract(*c, at + ".continue_when", out);

    walk(*n.body, at + ".body", depth + 1);

    // Per carry: the checks in the loop's scopes, then the export into the outer ones; the
    // findings keep that order carry by carry.
    std::vector<Findings> inside(n.carried.size());
    std::vector<std::optional<TensorContract>> exported(n.carried.size());
    Findings* saved = &out;
    for (std::size_t k = 0; k < n.carried.size(); ++k) {
      const auto& carry = n.carried[k];
      // The local walker shares the scopes and the open journals but writes findings to inside[k].
      // Its transitions still change s.tokens and s.produced.
      Walker local{w, version, s, inside[k], journals};
      local.require(carry.body_output, at + ".carried.body_output");
      // The body output may grow along a growing axis, hence true for the exemption.
      const TensorContract* bc = known(s, carry.body_output);
      if (auto cell = w.state.find(carry.cell); bc && cell != w.state.end())
        check_state_contract_compat(*bc, cell->second.contract, cell->second.recurrence, true,
                                    at + ".carried.body_output", inside[k]);
      // The write transition happens in the body's token scope. The restore of s.tokens below
      // drops it, while its produced token stays produced because the loop journal does not track
      // tokens.
      local.transition("state:" + carry.cell, carry.write_effect, at + ".carried.write_effect");
      // The contract is copied now because undo may erase it along with the body's definitions.
      if (bc) exported[k] = *bc;
    }
    // Snapshot of the tokens at the body's end, taken after the write transitions and used for the
    // effect checks below.
    const StringMap body_tokens = s.tokens;
    // The journal is popped before undo so that the outer journal, if any, is the one recording
    // the definitions of each carry's next value.
    journals.pop_back();
    undo(j);
    s.tokens = outer_tokens;
    // Each carry's next value is defined in the outer scopes with the body output's contract, if
    // that contract was known.
    for (std::size_t k = 0; k < n.carried.size(); ++k) {
      saved->insert(saved->end(), std::make_move_iterator(inside[k].begin()), std::make_move_iterator(inside[k].end()));
      define(n.carried[k].next, at + ".carried.next");
      if (exported[k]) set_contract(n.carried[k].next, std::move(*exported[k]));
    }
    // The body's final token for each effect must equal body_output. The effect then produces its
    // post-loop token in the outer scope.
    for (const auto& [effect, le] : n.effects) {
      auto it = body_tokens.find(effect);
      if (it == body_tokens.end() || it->second != le.body_output)
        out.push_back(fmt::format("{}.effects.{} body produces '{}', but the final body token is {}", at, effect,
                                  le.body_output, optional_token(body_tokens, effect)));
      if (!produce(le.produces))
        out.push_back(fmt::format("{}.effects.{}.produces '{}' is already produced", at, effect, le.produces));
      s.tokens[effect] = le.produces;
    }
  }

  // What the branch rules need of one arm once it has been walked and taken back.
  struct ArmResult {
    // For each value a branch output maps in this arm: whether it was defined by the arm's end,
    // and its contract, captured before undo.
    std::map<std::string, std::pair<bool, std::optional<TensorContract>>> values;  // mapped value -> defined, contract
    // The arm's effect tokens at its end, before the outer tokens are restored.
    StringMap tokens;
    // Merge produces tokens already in the produced set at the arm's end. Because that set started
    // as the outer one, this also includes tokens produced before the branch.
    std::set<std::string> produced_joins;  // merge `produces` tokens the arm had produced
  };

  // Walks one arm under a tracking journal, records what the branch checks need, then reverts the
  // scopes and tokens. Every arm therefore starts from the same state as its siblings.
  ArmResult walk_arm(const BranchNode& n, const WorkflowNode& node, const std::string& arm_at,
                     const std::function<std::optional<std::string>(const WorkflowBranchOutput&)>& mapped,
                     std::size_t depth) {
    const StringMap outer_tokens = s.tokens;
    Journal j;
    j.track_produced = true;
    journals.push_back(&j);
    walk(node, arm_at, depth + 1);
    ArmResult r;
    for (const auto& [name, o] : n.outputs)
      if (auto v = mapped(o)) {
        const auto* c = known(s, *v);
        // try_emplace keeps the first entry when two outputs map the same value in this arm.
        r.values.try_emplace(*v, s.defined.contains(*v), c ? std::optional<TensorContract>(*c) : std::nullopt);
      }
    r.tokens = s.tokens;
    for (const auto& [effect, m] : n.effects)
      if (s.produced.contains(m.produces)) r.produced_joins.insert(m.produces);
    journals.pop_back();
    undo(j);
    s.tokens = outer_tokens;
    return r;
  }

  void visit(const BranchNode& n, const std::string& at, std::size_t depth) {
    require(n.predicate, at + ".predicate");
    // The predicate must be bool or integer, and rank 0 or rank 1 with fixed extent 1. For
    // example, ['batch'] is reported and [1] passes.
    if (const auto* c = known(s, n.predicate)) {
      const std::string q = at + ".predicate";
      if (c->dtype != "bool" && !is_integer_dtype(c->dtype))
        out.push_back(fmt::format("{} must have a bool or integer dtype", q));
      if (c->shape.size() >= 2)
        out.push_back(fmt::format("{} must be a scalar or rank-one broadcast tensor", q));
      else if (c->shape.size() == 1 && !fixed_one(c->shape[0]))
        out.push_back(fmt::format("{} rank-one predicate contract must have static shape [1]", q));
    }
    if (n.cases.empty()) out.push_back(fmt::format("{}.cases must not be empty", at));

    // Arms are walked one at a time. Each is undone before the next, so no arm sees another arm's
    // definitions.
    std::map<std::string, ArmResult> arms;
    for (const auto& [name, node] : n.cases)
      arms.insert_or_assign(name, walk_arm(n, node, fmt::format("{}.cases.{}", at, name),
                                           [&](const WorkflowBranchOutput& o) -> std::optional<std::string> {
                                             auto it = o.cases.find(name);
                                             if (it == o.cases.end()) return std::nullopt;
                                             return it->second;
                                           },
                                           depth));
    std::optional<ArmResult> default_arm;
    if (n.default_node)
      default_arm = walk_arm(n, **n.default_node, at + ".default",
                             [](const WorkflowBranchOutput& o) { return o.default_value; }, depth);

    // Each Session-scoped cell update exported by an arm must equal that arm's value for some
    // branch output. Otherwise it is reported, because the update would not survive the branch.
    // Unknown cells and cells with other scopes are skipped.
    auto session_state = [&](const WorkflowNode& node, auto&& exported, auto&& report) {
      for (const auto& [cell, value] : exported_state_updates(node)) {
        auto c = w.state.find(cell);
        if (c == w.state.end() || c->second.scope != WorkflowStateScope::Session) continue;
        const bool through_output =
            std::any_of(n.outputs.begin(), n.outputs.end(), [&](const auto& o) { return exported(o.second, value); });
        if (!through_output) report(cell, value);
      }
    };
    for (const auto& [name, node] : n.cases)
      session_state(
          node,
          [&](const WorkflowBranchOutput& o, const std::string& value) {
            auto it = o.cases.find(name);
            return it != o.cases.end() && it->second == value;
          },
          [&](const std::string& cell, const std::string& value) {
            out.push_back(fmt::format("{}.cases.{} updates session state '{}' to '{}' without exporting it through a "
                                      "branch output",
                                      at, name, cell, value));
          });
    if (n.default_node)
      session_state(
          **n.default_node,
          [&](const WorkflowBranchOutput& o, const std::string& value) {
            return o.default_value && *o.default_value == value;
          },
          [&](const std::string& cell, const std::string& value) {
            out.push_back(fmt::format("{}.default updates session state '{}' to '{}' without exporting it through a "
                                      "branch output",
                                      at, cell, value));
          });

    // Each output must map every case, name no unknown case, and map the default exactly when a
    // default node exists.
    for (const auto& [output, bo] : n.outputs) {
      for (const auto& [name, node] : n.cases)
        if (!bo.cases.contains(name)) out.push_back(fmt::format("{}.outputs.{} has no value for case '{}'", at, output, name));
      for (const auto& [name, value] : bo.cases)
        if (!n.cases.contains(name))
          out.push_back(fmt::format("{}.outputs.{} references unknown case '{}'", at, output, name));
      if (n.default_node.has_value() != bo.default_value.has_value())
        out.push_back(fmt::format("{}.outputs.{} must map the default branch exactly when one is declared", at, output));
      std::optional<TensorContract> contract;
      // The first mapped value with a known contract fixes the output's contract; each later one
      // is checked against it. Arms whose value has no contract add nothing.
      auto arm_value = [&](const ArmResult& arm, const std::string& value, const std::string& loc) {
        const auto& [defined, c] = arm.values.at(value);
        if (!defined) out.push_back(fmt::format("{} references value '{}' before definition", loc, value));
        if (c) {
          if (!contract)
            contract = *c;
          else
            check_contract_compatibility(*c, *contract, loc, out);
        }
      };
      for (const auto& [name, value] : bo.cases)
        if (auto arm = arms.find(name); arm != arms.end())
          arm_value(arm->second, value, fmt::format("{}.outputs.{}.cases.{}", at, output, name));
      if (default_arm && bo.default_value)
        arm_value(*default_arm, *bo.default_value, fmt::format("{}.outputs.{}.default", at, output));
      // The branch output is defined in the outer scopes, after all arms are undone, with the
      // agreed contract if one was found.
      define(output, fmt::format("{}.outputs.{}", at, output));
      if (contract) set_contract(output, std::move(*contract));
    }

    for (const auto& [effect, m] : n.effects) {
      // Incoming tokens are compared with the outer tokens restored after the arms. Merges run
      // effect by effect, so each one changes only its own effect's token.
      check_incoming(at, effect, m.incoming, s.tokens, out);
      for (const auto& [name, node] : n.cases)
        if (!m.cases.contains(name))
          out.push_back(fmt::format("{}.effects.{} has no successor for case '{}'", at, effect, name));
      for (const auto& [name, token] : m.cases)
        if (!n.cases.contains(name))
          out.push_back(fmt::format("{}.effects.{} references unknown case '{}'", at, effect, name));
      if (n.default_node.has_value() != m.default_token.has_value())
        out.push_back(fmt::format("{}.effects.{} must map the default branch exactly when one is declared", at, effect));
      // Each case's declared successor must equal the token that arm actually ended with for the
      // effect.
      for (const auto& [name, successor] : m.cases) {
        auto arm = arms.find(name);
        if (arm == arms.end()) continue;
        auto t = arm->second.tokens.find(effect);
        if (t == arm->second.tokens.end() || t->second != successor)
          out.push_back(fmt::format("{}.effects.{}.cases.{} declares successor '{}', but the case produces {}", at,
                                    effect, name, successor, optional_token(arm->second.tokens, effect)));
      }
      if (default_arm && m.default_token) {
        auto t = default_arm->tokens.find(effect);
        if (t == default_arm->tokens.end() || t->second != *m.default_token)
          out.push_back(fmt::format("{}.effects.{}.default declares successor '{}', but the default produces {}", at,
                                    effect, *m.default_token, optional_token(default_arm->tokens, effect)));
      }
      // Each arm's produced set started as the outer one, so a token produced before the branch
      // counts as produced in every arm.
      bool stale = std::any_of(m.cases.begin(), m.cases.end(), [&](const auto& c) { return c.second == m.produces; }) ||
                   (m.default_token && *m.default_token == m.produces);
      for (const auto& [name, arm] : arms) stale = stale || arm.produced_joins.contains(m.produces);
      stale = stale || (default_arm && default_arm->produced_joins.contains(m.produces));
      if (stale)
        out.push_back(fmt::format("{}.effects.{} joined successor '{}' must be distinct from every case-local successor",
                                  at, effect, m.produces));
      // The joined token becomes the effect's outer token after the branch.
      if (!produce(m.produces))
        out.push_back(fmt::format("{}.effects.{} produces duplicate effect token '{}'", at, effect, m.produces));
      s.tokens[effect] = m.produces;
    }

    // A token an arm left different from the current outer token, for an effect the branch does
    // not merge, is reported. Merged effects are skipped, since they are checked above.
    auto unmerged = [&](const ArmResult& arm, auto&& report) {
      for (const auto& [effect, token] : arm.tokens) {
        auto outer = s.tokens.find(effect);
        if (outer != s.tokens.end() && outer->second == token) continue;
        if (n.effects.contains(effect)) continue;
        report(effect);
      }
    };
    for (const auto& [name, arm] : arms)
      unmerged(arm, [&](const std::string& effect) {
        out.push_back(fmt::format("{}.cases.{} changes effect '{}' without an explicit branch merge", at, name, effect));
      });
    if (default_arm)
      unmerged(*default_arm, [&](const std::string& effect) {
        out.push_back(fmt::format("{}.default changes effect '{}' without an explicit branch merge", at, effect));
      });
  }
};

void exported_updates(const WorkflowNode& node, StringMap& result, std::size_t depth);

// Returns the state cell to SSA value map that a node leaves behind as updated state.
StringMap exported_of(const WorkflowNode& node, std::size_t depth) {
  StringMap r;
  exported_updates(node, r, depth);
  return r;
}

// Returns the first cell, in map order, whose updated value equals value, or null when none does.
const std::string* first_entry_with_value(const StringMap& updates, const std::string& value) {
  for (const auto& [cell, v] : updates)
    if (v == value) return &cell;
  return nullptr;
}

// Only sequences, loops and branches contribute; other nodes export nothing. In a sequence, later
// children override earlier ones for the same cell. A loop exports its setup's updates, then maps
// each carried cell to its next value.
void exported_updates(const WorkflowNode& node, StringMap& result, std::size_t depth) {
  if (depth > kDepthLimit) return;
  if (const auto* seq = std::get_if<SequenceNode>(&node)) {
    for (const auto& child : seq->nodes)
      for (auto& [cell, value] : exported_of(child, depth + 1)) result.insert_or_assign(cell, std::move(value));
  } else if (const auto* loop = std::get_if<LoopNode>(&node)) {
    for (auto& [cell, value] : exported_of(*loop->setup, depth + 1)) result.insert_or_assign(cell, std::move(value));
    for (const auto& carry : loop->carried) result.insert_or_assign(carry.cell, carry.next);
  } else if (const auto* br = std::get_if<BranchNode>(&node)) {
    std::map<std::string, StringMap> arms;
    for (const auto& [name, c] : br->cases) arms.emplace(name, exported_of(c, depth + 1));
    std::optional<StringMap> default_arm;
    if (br->default_node) default_arm = exported_of(**br->default_node, depth + 1);
    // A branch output exports a cell when the arms whose mapped value is an exported update all
    // name the same cell. For example, if case a maps x and exports {kv: x}, and case b maps y and
    // exports {kv: y}, then kv maps to the output. If b exported {other: y} instead, the candidate
    // is cleared.
    for (const auto& [output, bo] : br->outputs) {
      std::optional<std::string> candidate;
      for (const auto& [name, value] : bo.cases) {
        auto arm = arms.find(name);
        if (arm == arms.end()) continue;
        const std::string* cell = first_entry_with_value(arm->second, value);
        if (!cell) continue;
        if (!candidate) {
          candidate = *cell;
        } else if (*candidate != *cell) {
          candidate.reset();
          break;
        }
      }
      // A default arm whose mapped value updates a cell other than the cases' candidate stops the
      // output from being exported.
      bool carries = true;
      if (default_arm && bo.default_value)
        if (const std::string* cell = first_entry_with_value(*default_arm, *bo.default_value)) {
          if (!candidate)
            candidate = *cell;
          else if (*candidate != *cell)
            carries = false;
        }
      if (carries && candidate) result.insert_or_assign(*candidate, output);
    }
  }
}

void collect_components(std::span<const WorkflowStep> steps, std::set<std::string>& names, std::size_t depth);

// Gathers every component invoked anywhere under the step, including loop setups and bodies, and
// all branch arms, down to kDepthLimit.
void collect_components(const WorkflowStep& step, std::set<std::string>& names, std::size_t depth) {
  if (depth > kDepthLimit) return;
  if (const auto* i = std::get_if<InvokeStep>(&step)) {
    names.insert(i->component);
  } else if (const auto* s = std::get_if<SequenceStep>(&step)) {
    collect_components(s->steps, names, depth + 1);
  } else if (const auto* l = std::get_if<LoopStep>(&step)) {
    collect_components(l->steps, names, depth + 1);
    collect_components(l->setup, names, depth + 1);
  } else if (const auto* b = std::get_if<BranchStep>(&step)) {
    for (const auto& [name, c] : b->cases) collect_components(c, names, depth + 1);
    if (b->default_step) collect_components(**b->default_step, names, depth + 1);
  }
}

void collect_components(std::span<const WorkflowStep> steps, std::set<std::string>& names, std::size_t depth) {
  for (const auto& s : steps) collect_components(s, names, depth);
}

void eos_loops(std::span<const WorkflowStep> steps, const WorkflowSpecWire& w, bool package_eos, Findings& out,
               std::size_t depth);

// Finds generation_eos loops at any nesting depth. Each one needs an EOS token id in the package
// and some invoked component, in its body or setup, whose contract id names a termination
// predicate or token policy. These findings carry no location.
void eos_loops(const WorkflowStep& step, const WorkflowSpecWire& w, bool package_eos, Findings& out,
               std::size_t depth) {
  if (depth > kDepthLimit) return;
  if (const auto* s = std::get_if<SequenceStep>(&step)) {
    eos_loops(s->steps, w, package_eos, out, depth + 1);
  } else if (const auto* b = std::get_if<BranchStep>(&step)) {
    for (const auto& [name, c] : b->cases) eos_loops(c, w, package_eos, out, depth + 1);
    if (b->default_step) eos_loops(**b->default_step, w, package_eos, out, depth + 1);
  } else if (const auto* l = std::get_if<LoopStep>(&step)) {
    if (l->termination == WorkflowLoopTermination::GenerationEos) {
      if (!package_eos)
        out.emplace_back(
            "a `generation_eos` workflow loop must declare non-empty `package.tokenizer.special_tokens.eos_token_id`");
      std::set<std::string> invoked;
      collect_components(l->steps, invoked, depth + 1);
      collect_components(l->setup, invoked, depth + 1);
      // Components that are unknown or have no contract never satisfy the requirement.
      const bool stops = std::any_of(invoked.begin(), invoked.end(), [&](const std::string& name) {
        auto c = w.components.find(name);
        if (c == w.components.end() || !c->second.contract) return false;
        const auto& id = c->second.contract->id;
        return id == "vantro.termination-predicate" || id == "vantro.token-policy";
      });
      if (!stops)
        out.emplace_back(
            "a `generation_eos` workflow loop must invoke a component declaring `vantro.termination-predicate` or "
            "`vantro.token-policy`; EOS is executable semantics, not an implicit model-family behavior");
    }
    // Nested loops inside a generation_eos loop are checked on their own as well.
    eos_loops(l->steps, w, package_eos, out, depth + 1);
    eos_loops(l->setup, w, package_eos, out, depth + 1);
  }
}

void eos_loops(std::span<const WorkflowStep> steps, const WorkflowSpecWire& w, bool package_eos, Findings& out,
               std::size_t depth) {
  for (const auto& s : steps) eos_loops(s, w, package_eos, out, depth);
}

// Adds each emitted value that appears in names, searching loop setups and bodies and all branch
// arms.
void emitted_values(const WorkflowStep& step, const std::set<std::string>& names, std::set<std::string>& result,
                    std::size_t depth) {
  if (depth > kDepthLimit) return;
  if (const auto* e = std::get_if<EmitStep>(&step)) {
    if (names.contains(e->value)) result.insert(e->value);
  } else if (const auto* s = std::get_if<SequenceStep>(&step)) {
    for (const auto& c : s->steps) emitted_values(c, names, result, depth + 1);
  } else if (const auto* l = std::get_if<LoopStep>(&step)) {
    for (const auto& c : l->setup) emitted_values(c, names, result, depth + 1);
    for (const auto& c : l->steps) emitted_values(c, names, result, depth + 1);
  } else if (const auto* b = std::get_if<BranchStep>(&step)) {
    for (const auto& [name, c] : b->cases) emitted_values(c, names, result, depth + 1);
    if (b->default_step) emitted_values(**b->default_step, names, result, depth + 1);
  }
}

}  // namespace

// A component not found here returns without findings. Each binding's port must exist on the side
// named by direction: "input" checks inputs, and "either" checks inputs or outputs. Any other
// direction string finds no port, so every binding is reported.
void check_protocol_role_ports(const std::map<std::string, WorkflowComponent>& components, const StringMap& bindings,
                               const std::string& component, std::string_view direction, std::string_view label,
                               Findings& out) {
  auto c = components.find(component);
  if (c == components.end()) return;
  const auto& ports = c->second.ports;
  for (const auto& [role, port] : bindings) {
    // The role is trimmed with Unicode-aware trimming, so a role of only whitespace counts as
    // empty.
    if (strings::trim_unicode(role).empty()) out.push_back(fmt::format("{} contains an empty protocol role", label));
    const bool found = direction == "input"    ? ports.inputs.contains(port)
                       : direction == "either" ? ports.inputs.contains(port) || ports.outputs.contains(port)
                                               : false;
    if (!found)
      out.push_back(fmt::format("{}.{} names '{}', which is not a declared {} port of component '{}'", label, role, port,
                                direction, component));
  }
}

// A single source is returned as it is. Otherwise the sources are joined with " or " in set order;
// for example, {a, b} gives "ambiguous sources (a or b)".
std::string describe_source_lineage(const std::set<std::string>& sources) {
  if (sources.size() == 1) return *sources.begin();
  std::string joined;
  for (const auto& s : sources) joined += (joined.empty() ? "" : " or ") + s;
  return fmt::format("ambiguous sources ({})", joined);
}

std::string semantic_source_text(const std::optional<std::string>& source, std::string_view value) {
  return source ? *source : fmt::format("SSA value '{}' with no proved semantic source", value);
}

// Accepts both full names and short aliases, matching the aliases normalise_dtype knows.
bool is_float_dtype(std::string_view d) {
  static constexpr std::array<std::string_view, 6> k{"float16", "float32", "bfloat16", "fp16", "bf16", "fp32"};
  return std::find(k.begin(), k.end(), d) != k.end();
}

bool is_integer_dtype(std::string_view d) {
  static constexpr std::array<std::string_view, 8> k{"int8",  "int16",  "int32",  "int64",
                                                     "uint8", "uint16", "uint32", "uint64"};
  return std::find(k.begin(), k.end(), d) != k.end();
}

// An unjournaled counterpart of Walker::define for callers holding a bare defined set.
void define_ssa_value(const std::string& value, std::set<std::string>& defined, std::string_view label, Findings& out) {
  if (!defined.insert(value).second) out.push_back(fmt::format("{} redefines SSA value '{}'", label, value));
}

void require_defined_value(const std::string& value, const std::set<std::string>& defined, std::string_view label,
                           Findings& out) {
  if (!defined.contains(value)) out.push_back(fmt::format("{} references value '{}' before definition", label, value));
}

// Dtypes are compared after normalising, and a dtype or rank mismatch stops the check early. Only
// axes fixed on both sides must match. For example, [1, 'seq', 4] against [1, 8, 4] passes, while
// [1, 8, 4] against [1, 16, 4] reports axis 1.
void check_contract_compatibility(const TensorContract& from, const TensorContract& to, std::string_view label,
                                  Findings& out) {
  if (normalise_dtype(from.dtype) != normalise_dtype(to.dtype) || from.shape.size() != to.shape.size()) {
    out.push_back(fmt::format("{} has incompatible tensor contracts: {} rank {} -> {} rank {}", label, from.dtype,
                              from.shape.size(), to.dtype, to.shape.size()));
    return;
  }
  for (std::size_t i = 0; i < from.shape.size(); ++i) {
    const auto *a = fixed(from.shape[i]), *b = fixed(to.shape[i]);
    if (a && b && *a != *b)
      out.push_back(fmt::format("{} has incompatible dimensions at axis {}: {} -> {}", label, i, *a, *b));
  }
}

// Both sides need rank 1 or more. The dtype is compared without normalising, and the last axis is
// skipped because a prefix may be shorter there. For example, [2, 5] against [2, 10] passes.
void check_prefix_emission_compatibility(const TensorContract& from, const TensorContract& to, std::string_view label,
                                         Findings& out) {
  if (from.shape.empty() || to.shape.empty()) {
    out.push_back(fmt::format("{} valid_length requires emitted value and output contracts with rank >= 1", label));
    return;
  }
  if (from.dtype != to.dtype || from.shape.size() != to.shape.size()) {
    out.push_back(fmt::format("{} has incompatible dtype or rank for prefix emission", label));
    return;
  }
  for (std::size_t i = 0; i + 1 < from.shape.size(); ++i) {
    const auto *a = fixed(from.shape[i]), *b = fixed(to.shape[i]);
    if (a && b && *a != *b) out.push_back(fmt::format("{} has incompatible fixed dimension at axis {}", label, i));
  }
}

// The axis a bounded recurrence names is always skipped, and a growing recurrence's axis only when
// growth_axis_exempt is true. For example, with growing axis 1, value [1, 7] against state [1, 4]
// reports axis 1 only when the exemption is false.
void check_state_contract_compat(const TensorContract& value, const TensorContract& state,
                                 const ShapeRecurrence& recurrence, bool growth_axis_exempt, std::string_view label,
                                 Findings& out) {
  if (normalise_dtype(value.dtype) != normalise_dtype(state.dtype) || value.shape.size() != state.shape.size()) {
    out.push_back(fmt::format("{} is incompatible with state contract {} rank {}", label, state.dtype, state.shape.size()));
    return;
  }
  std::optional<std::uint64_t> exempt;
  if (const auto* b = std::get_if<BoundedShape>(&recurrence)) exempt = b->axis;
  if (const auto* g = std::get_if<GrowingShape>(&recurrence); g && growth_axis_exempt) exempt = g->axis;
  for (std::size_t i = 0; i < value.shape.size(); ++i) {
    if (exempt && *exempt == i) continue;
    const auto *a = fixed(value.shape[i]), *b = fixed(state.shape[i]);
    if (a && b && *a != *b) out.push_back(fmt::format("{} has incompatible state dimension at axis {}", label, i));
  }
}

std::string format_dimension(const TensorDimension& d) {
  if (const auto* f = fixed(d)) return fmt::format("{}", *f);
  if (const auto* s = std::get_if<std::string>(&d)) return fmt::format("'{}'", *s);
  return "Any";
}

// Any layout not matched above is rendered as "shared".
std::string format_batch_layout(const BatchLayout& layout) {
  if (const auto* a = std::get_if<RequestAligned>(&layout)) return fmt::format("request_aligned on axis {}", a->axis);
  if (const auto* e = std::get_if<RequestExpanded>(&layout))
    return fmt::format("request_expanded on axis {} with factor {}", e->axis, e->factor);
  if (const auto* p = std::get_if<TokenPacked>(&layout)) return fmt::format("token_packed on axis {}", p->axis);
  if (std::holds_alternative<RuntimeSequenceState>(layout)) return "runtime_sequence_state";
  return "shared";
}

// The defined set is taken as given; workflow inputs get contracts but are not added to it here.
// Each present_as name gets a scalar bool contract. Initial tokens are marked produced, so no step
// can produce them again.
StepScopes initial_step_scopes(const WorkflowSpecWire& w, std::set<std::string> initial_values,
                               const StringMap& initial_tokens) {
  StepScopes s;
  s.defined = std::move(initial_values);
  for (const auto& [name, input] : w.inputs) s.contracts.insert_or_assign(name, input.contract);
  for (const auto& [name, input] : w.inputs)
    if (input.present_as)
      s.contracts.insert_or_assign(*input.present_as, TensorContract{"bool", {}, false, SharedLayout{}, {}});
  s.tokens = initial_tokens;
  for (const auto& [effect, token] : initial_tokens) s.produced.insert(token);
  return s;
}

// Each call uses a fresh walker with no open journals, starting at depth 0 and at the given
// location.
void validate_step_tree(const WorkflowNode& node, const WorkflowSpecWire& workflow, const SchemaVersion& version,
                        StepScopes& scopes, std::string_view location, Findings& out) {
  Walker{workflow, version, scopes, out}.walk(node, std::string(location), 0);
}

StringMap exported_state_updates(const WorkflowNode& node) { return exported_of(node, 0); }

void validate_generation_eos_loops(std::span<const WorkflowStep> steps, const WorkflowSpecWire& workflow,
                                   bool package_eos, Findings& out) {
  eos_loops(steps, workflow, package_eos, out, 0);
}

void collect_emitted_values_in(const WorkflowStep& step, const std::set<std::string>& names,
                               std::set<std::string>& result) {
  emitted_values(step, names, result, 0);
}

}  // namespace vantro::metadata
