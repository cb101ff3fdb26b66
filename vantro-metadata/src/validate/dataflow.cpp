// Checks over the lowered workflow after the step walk: reads of optional inputs, emits against
// their outputs, effect declarations and the serving control cells.
#include <fmt/format.h>

#include <algorithm>

#include "vantro/base/strings.hpp"
#include "vantro/metadata/step_queries.hpp"
#include "vantro/metadata/step_tree.hpp"
#include "vantro/metadata/workflow_checks.hpp"

namespace vantro::metadata {

namespace {

constexpr std::size_t kDepthLimit = 256;

bool blank(std::string_view s) { return strings::trim_unicode(s).empty(); }

bool row_layout(const BatchLayout& l) {
  return std::holds_alternative<RequestAligned>(l) || std::holds_alternative<RequestExpanded>(l);
}

struct OptionalReads {
  const std::string& input;
  const std::string& predicate;
  Findings& out;

  void read(const std::string& value, bool guarded, const std::string& at) {
    if (!guarded && value == input)
      out.push_back(fmt::format("{} reads optional input '{}' outside the true case of its present_as predicate '{}'",
                                at, input, predicate));
  }

  void walk(const WorkflowNode& node, bool guarded, const std::string& at, std::size_t depth) {
    if (depth > kDepthLimit) return;
    if (const auto* s = std::get_if<SequenceNode>(&node)) {
      for (std::size_t i = 0; i < s->nodes.size(); ++i)
        walk(s->nodes[i], guarded, fmt::format("{}.nodes[{}]", at, i), depth + 1);
    } else if (const auto* n = std::get_if<InvokeNode>(&node)) {
      for (const auto& [port, value] : n->inputs) read(value, guarded, fmt::format("{}.inputs.{}", at, port));
    } else if (const auto* t = std::get_if<TransferNode>(&node)) {
      read(t->input, guarded, at + ".input");
    } else if (const auto* e = std::get_if<EmitNode>(&node)) {
      read(e->value, guarded, at + ".value");
      if (e->when) read(*e->when, guarded, at + ".when");
      if (e->valid_length) read(*e->valid_length, guarded, at + ".valid_length");
    } else if (const auto* l = std::get_if<LoopNode>(&node)) {
      read(l->continue_when, guarded, at + ".continue_when");
      read(l->max_iterations, guarded, at + ".max_iterations");
      for (std::size_t i = 0; i < l->carried.size(); ++i) {
        read(l->carried[i].current, guarded, fmt::format("{}.carried[{}].current", at, i));
        read(l->carried[i].body_output, guarded, fmt::format("{}.carried[{}].body_output", at, i));
      }
      walk(*l->setup, guarded, at + ".setup", depth + 1);
      walk(*l->body, guarded, at + ".body", depth + 1);
    } else if (const auto* b = std::get_if<BranchNode>(&node)) {
      read(b->predicate, guarded, at + ".predicate");
      const bool on_presence = b->predicate == predicate;
      for (const auto& [label, c] : b->cases)
        walk(c, guarded || (on_presence && label == "true"), fmt::format("{}.cases.{}", at, label), depth + 1);
      if (b->default_node) walk(**b->default_node, guarded, at + ".default", depth + 1);
      if (guarded) return;
      for (const auto& [name, o] : b->outputs) {
        for (const auto& [label, value] : o.cases)
          if (value == input && !(on_presence && label == "true"))
            out.push_back(fmt::format("{}.outputs.{}.cases.{} reads optional input '{}' outside its presence branch",
                                      at, name, label, input));
        if (o.default_value) read(*o.default_value, guarded, fmt::format("{}.outputs.{}.default", at, name));
      }
    }
  }
};

template <class F>
void for_each_emit(const WorkflowNode& node, const std::string& at, std::size_t depth, const F& f) {
  if (depth > kDepthLimit) return;
  if (const auto* s = std::get_if<SequenceNode>(&node)) {
    for (std::size_t i = 0; i < s->nodes.size(); ++i) for_each_emit(s->nodes[i], fmt::format("{}[{}]", at, i), depth + 1, f);
  } else if (const auto* l = std::get_if<LoopNode>(&node)) {
    for_each_emit(*l->setup, at + ".setup", depth + 1, f);
    for_each_emit(*l->body, at + ".body", depth + 1, f);
  } else if (const auto* b = std::get_if<BranchNode>(&node)) {
    for (const auto& [label, c] : b->cases) for_each_emit(c, fmt::format("{}.cases.{}", at, label), depth + 1, f);
    if (b->default_node) for_each_emit(**b->default_node, at + ".default", depth + 1, f);
  } else if (const auto* e = std::get_if<EmitNode>(&node)) {
    f(*e, at);
  }
}

struct CompanionClaim {
  std::string owner;
  std::string_view kind;
  std::optional<std::size_t> rank;
  bool owner_emitted = false;
};

std::map<std::string, std::vector<CompanionClaim>> companion_claims(const WorkflowSpecWire& w,
                                                                    const std::set<std::string>& emitted) {
  std::map<std::string, std::vector<CompanionClaim>> claims;
  for (const auto& [name, o] : w.outputs) {
    const bool e = emitted.contains(name);
    if (const auto* p = std::get_if<TokenPacked>(&o.contract.batch_layout))
      for (const auto& level : p->levels) {
        claims[level.offsets].push_back({name, "an ownership level's offsets", 1, e});
        claims[level.owner].push_back({name, "an ownership level's owner map", 1, e});
      }
    for (const auto& pad : o.contract.padding) {
      std::optional<std::size_t> rank;
      for (std::size_t i = 0; i < o.contract.shape.size(); ++i)
        if (const auto* s = std::get_if<std::string>(&o.contract.shape[i]); s && *s == pad.dimension) {
          rank = i;
          break;
        }
      claims[pad.valid_lengths].push_back({name, "a padded dimension's valid_lengths", rank, e});
    }
  }
  return claims;
}

}  // namespace

void check_present_as_reads(const WorkflowNode& root, const std::string& input, const std::string& predicate,
                            std::string_view path, Findings& out) {
  OptionalReads{input, predicate, out}.walk(root, false, std::string(path), 0);
}

void check_output_emits(const WorkflowNode& root, const WorkflowSpecWire& w,
                        const std::map<std::string, TensorContract>& contracts, std::string_view path, Findings& out) {
  std::map<std::string, BatchLayout> layouts;
  for_each_emit(root, std::string(path), 0, [&](const EmitNode& e, const std::string&) {
    auto c = contracts.find(e.value);
    if (c == contracts.end()) return;
    auto [it, fresh] = layouts.try_emplace(e.output, c->second.batch_layout);
    if (!fresh && it->second != c->second.batch_layout) {
      out.push_back(fmt::format("pipeline.workflow output '{}' mixes batch layouts across emits; every emit for one "
                                "output must agree so the runtime can associate result rows with requests",
                                e.output));
      it->second = c->second.batch_layout;
    }
  });

  const std::set<std::string> emitted = collect_emitted_outputs(w.steps);
  const auto claims = companion_claims(w, emitted);
  for_each_emit(root, std::string(path), 0, [&](const EmitNode& e, const std::string& at) {
    auto o = w.outputs.find(e.output);
    if (o == w.outputs.end()) return;
    const TensorContract& oc = o->second.contract;
    if ((e.valid_length || e.when) && !row_layout(oc.batch_layout))
      out.push_back(fmt::format("{0} emits '{1}' into output '{2}' with a per-row valid_length or guard, but '{2}' does "
                                "not declare request_aligned; ragged emission needs a declared row axis so the runtime "
                                "can associate result rows with requests",
                                at, e.value, e.output));
    if (e.valid_length && !oc.padding.empty()) {
      std::string pads;
      for (const auto& p : oc.padding)
        pads += fmt::format("{}'{}' on dimension '{}'", pads.empty() ? "" : ", ", p.valid_lengths, p.dimension);
      out.push_back(fmt::format("{0} emits '{1}' into output '{2}' with valid_length '{3}', but '{2}' declares padding "
                                "whose valid_lengths {4} already says how much of it is real; a padded output has one account "
                                "of its raggedness and it is the declared padding, which is the only one the caller "
                                "receives, so drop the emit's valid_length",
                                at, e.value, e.output, *e.valid_length, pads));
    }
    if (const auto* p = std::get_if<TokenPacked>(&oc.batch_layout))
      for (std::size_t i = 0; i < p->levels.size(); ++i)
        for (auto [word, name] : {std::pair<std::string_view, const std::string*>{"offsets", &p->levels[i].offsets},
                                  {"owner", &p->levels[i].owner}}) {
          if (!w.outputs.contains(*name))
            out.push_back(fmt::format("{} emits '{}' into token_packed output '{}' whose level {} {} '{}' is not itself "
                                      "a declared workflow output; a caller can only split a packed result with the "
                                      "companions that describe it, so a packed emit publishes every level of them",
                                      at, e.value, e.output, i, word, *name));
          else if (!emitted.contains(*name))
            out.push_back(fmt::format("{} emits '{}' into token_packed output '{}' whose level {} {} '{}' is declared as "
                                      "a workflow output but never emitted; a declared output no step writes is "
                                      "delivered empty, so a caller would receive the packed result and nothing to "
                                      "split it with",
                                      at, e.value, e.output, i, word, *name));
        }
    for (const auto& d : oc.padding) {
      if (!w.outputs.contains(d.valid_lengths))
        out.push_back(fmt::format("{} emits '{}' into output '{}', which declares padding on dimension '{}' whose "
                                  "valid_lengths '{}' is not itself a declared workflow output; a caller can only tell a "
                                  "padded result's real entries from its padding with the lengths that bound them, so a "
                                  "padded emit publishes them",
                                  at, e.value, e.output, d.dimension, d.valid_lengths));
      else if (!emitted.contains(d.valid_lengths))
        out.push_back(fmt::format("{} emits '{}' into output '{}', which declares padding on dimension '{}' whose "
                                  "valid_lengths '{}' is declared as a workflow output but never emitted; a declared "
                                  "output no step writes is delivered empty, so a caller would receive the padded result "
                                  "and no account of its padding",
                                  at, e.value, e.output, d.dimension, d.valid_lengths));
    }
    auto vc = contracts.find(e.value);
    if (vc == contracts.end()) return;
    const TensorContract& k = vc->second;
    if (k.batch_layout != oc.batch_layout)
      out.push_back(fmt::format("{} emits '{}' into output '{}' with a different batch_layout; the emitted value and "
                                "the declared output must agree",
                                at, e.value, e.output));
    if (!w.serving || k.shape.empty() || !std::holds_alternative<SharedLayout>(k.batch_layout)) return;
    auto cl = claims.find(e.output);
    if (cl != claims.end()) {
      const auto& list = cl->second;
      const bool accepted = k.dtype == "int64" && std::any_of(list.begin(), list.end(), [&](const CompanionClaim& c) {
                              return c.owner_emitted && (!c.rank || *c.rank == k.shape.size());
                            });
      if (accepted) return;
      std::set<std::string> kinds, owners;
      for (const auto& c : list) {
        owners.insert(c.owner);
        if (c.owner_emitted) kinds.insert(c.rank ? fmt::format("{} at rank {}", c.kind, *c.rank) : std::string(c.kind));
      }
      if (!kinds.empty()) {
        std::string joined;
        for (const auto& t : kinds) joined += (joined.empty() ? "" : ", ") + t;
        out.push_back(fmt::format("{} emits '{}' into output '{}', which another emitted output names as {}, but it is "
                                  "{} at rank {}; a companion is admitted into a serving workflow only at the shape the "
                                  "declaration naming it requires",
                                  at, e.value, e.output, joined, k.dtype, k.shape.size()));
      } else {
        std::string joined;
        for (const auto& t : owners) joined += (joined.empty() ? "" : "', '") + t;
        out.push_back(fmt::format("{} emits '{}' into output '{}', which only output '{}' names as a shape companion, "
                                  "and that output is never emitted; a companion describes a result the caller "
                                  "receives, so it is admitted into a serving workflow only alongside the value it "
                                  "describes",
                                  at, e.value, e.output, joined));
      }
      return;
    }
    out.push_back(fmt::format("{} emits per-request value '{}' without a declared batch_layout; a serving workflow must "
                              "declare request_aligned or token_packed so the runtime can associate result rows with "
                              "requests",
                              at, e.value));
  });
}

void check_effect_declarations(const WorkflowSpecWire& w, Findings& out) {
  for (const auto& [name, c] : w.components)
    for (const auto& domain : c.effects) {
      if (blank(domain))
        out.push_back(fmt::format("workflow component '{}' declares an empty effect domain", name));
      else if (!w.effects.contains(domain))
        out.push_back(fmt::format("workflow component '{}' declares effect domain '{}' that pipeline.workflow.effects "
                                  "does not describe; every effect must declare its retry class and speculation safety",
                                  name, domain));
    }
  for (const auto& [name, e] : w.effects) {
    if (blank(name)) out.emplace_back("pipeline.workflow.effects contains an empty domain name");
    if (const auto* r = std::get_if<RewindableEffect>(&e.speculation_safety); r && r->max_depth == 0)
      out.push_back(fmt::format("pipeline.workflow.effects.{}.speculation_safety rewindable max_depth must be greater "
                                "than zero; use kind 'none' to forbid speculation",
                                name));
  }
}

void check_serving_controls(const WorkflowSpecWire& w, const StepScopes& scopes, Findings& out) {
  if (!w.serving) return;
  const auto& s = *w.serving;
  if (s.state_service.groups.empty())
    out.emplace_back("pipeline.workflow.serving.state_service.groups must declare at least one bound state group");
  else if (!s.accepted_len)
    out.emplace_back("pipeline.workflow.serving.accepted_len is required when state service groups are declared");
  auto cell = [&](std::string_view field, const std::string& value, bool boolean) {
    const std::string label = fmt::format("pipeline.workflow.serving.{}", field);
    require_defined_value(value, scopes.defined, label, out);
    auto c = scopes.contracts.find(value);
    if (c == scopes.contracts.end()) return;
    if (boolean)
      check_bool_control_contract(c->second, label, out);
    else
      check_integer_scalar_contract(c->second, label, out);
    const auto& layout = c->second.batch_layout;
    const auto* a = std::get_if<RequestAligned>(&layout);
    const auto* e = std::get_if<RequestExpanded>(&layout);
    const bool on_axis_0 = (a && a->axis == 0) || (e && e->axis == 0);
    if (!c->second.shape.empty() && !on_axis_0)
      out.push_back(fmt::format("pipeline.workflow.serving.{} '{}' must declare a request_aligned batch_layout on axis 0",
                                field, value));
  };
  cell("active", s.active, true);
  cell("done", s.done, true);
  if (s.accepted_len) cell("accepted_len", *s.accepted_len, false);
}

}  // namespace vantro::metadata
