// Checks over the lowered workflow after the step walk: reads of optional inputs, emits against
// their outputs, effect declarations and the serving control cells.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "vantro/base/strings.hpp"
#include "vantro/metadata/labels.hpp"
#include "vantro/metadata/step_queries.hpp"
#include "vantro/metadata/step_tree.hpp"
#include "vantro/metadata/workflow_checks.hpp"
#include "vantro/metadata/workflow_labels.hpp"

namespace vantro::metadata {

namespace {

// Every recursive walk in this file returns silently past this depth, so nodes nested more than
// 256 levels below the root produce no findings at all.
constexpr std::size_t kDepthLimit = 256;

// True for empty text and for text that is only whitespace once trim_unicode has removed it; used
// to reject effect domain names.
bool blank(std::string_view s) { return strings::trim_unicode(s).empty(); }

// Only RequestAligned and RequestExpanded count as a declared row axis; every other BatchLayout
// alternative, including TokenPacked and SharedLayout, returns false.
bool row_layout(const BatchLayout& l) {
  return std::holds_alternative<RequestAligned>(l) || std::holds_alternative<RequestExpanded>(l);
}

// Holds references to the caller's strings and findings, so it must not outlive the call that
// builds it. A `guarded` flag passed down the tree marks subtrees that sit under the "true" case
// of a branch on `predicate`; once set, it stays set for everything below.
struct OptionalReads {
  const std::string& input;
  const std::string& predicate;
  Findings& out;

  // Only an exact string match with the optional input is a read of it; guarded reads and any
  // other value pass.
  void read(const std::string& value, bool guarded, const std::string& at) {
    if (!guarded && value == input)
      out.push_back(fmt::format("{} reads optional input '{}' outside the true case of its present_as predicate '{}'",
                                at, input, predicate));
  }

  // `at` grows into a path such as "root.nodes[2].inputs.x", which is quoted in each finding.
  void walk(const WorkflowNode& node, bool guarded, const std::string& at, std::size_t depth) {
    if (depth > kDepthLimit) return;
    if (const auto* s = std::get_if<SequenceNode>(&node)) {
      for (std::size_t i = 0; i < s->nodes.size(); ++i)
        walk(s->nodes[i], guarded, fmt::format("{}.nodes[{}]", at, i), depth + 1);
    } else if (const auto* n = std::get_if<InvokeNode>(&node)) {
      // Only bound input values are reads; an invoke's outputs are definitions and are not
      // checked.
      for (const auto& [port, value] : n->inputs) read(value, guarded, fmt::format("{}.inputs.{}", at, port));
    } else if (const auto* t = std::get_if<TransferNode>(&node)) {
      read(t->input, guarded, at + ".input");
    } else if (const auto* e = std::get_if<EmitNode>(&node)) {
      read(e->value, guarded, at + ".value");
      if (e->when) read(*e->when, guarded, at + ".when");
      if (e->valid_length) read(*e->valid_length, guarded, at + ".valid_length");
    } else if (const auto* l = std::get_if<LoopNode>(&node)) {
      // Loops never establish a guard: their own operands are checked under the guard they
      // inherit. `setup` and `body` are dereferenced without a test, so both must be non-null.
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
      // A branch guards only when its predicate is exactly the presence predicate. For example,
      // with predicate "has_x", a branch on "has_x" with cases "true" and "false" walks "true"
      // guarded and "false" unguarded, while a branch on any other value guards neither.
      const bool on_presence = b->predicate == predicate;
      for (const auto& [label, c] : b->cases)
        walk(c, guarded || (on_presence && label == "true"), fmt::format("{}.cases.{}", at, label), depth + 1);
      // The default arm never gains a guard, even on a presence branch.
      if (b->default_node) walk(**b->default_node, guarded, at + ".default", depth + 1);
      // Under a guard every output selection is already covered, so only unguarded branches
      // inspect them. An output case value may name the input only when it is selected by the
      // "true" label of a presence branch.
      if (guarded) return;
      for (const auto& [name, o] : b->outputs) {
        for (const auto& [label, value] : o.cases)
          if (value == input && !(on_presence && label == "true"))
            out.push_back(fmt::format("{}.outputs.{}.cases.{} reads optional input '{}' outside its presence branch",
                                      at, name, label, input));
        // `guarded` is false at this point, so a default output value equal to the input is always
        // reported.
        if (o.default_value) read(*o.default_value, guarded, fmt::format("{}.outputs.{}.default", at, name));
      }
    }
  }
};

// Calls `f` with each EmitNode and its path, in tree order through sequences, loop setup and body,
// branch cases and defaults. Invoke and transfer nodes are skipped. Sequence paths here use
// "at[i]" rather than ".nodes[i]".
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

// A companion claim and the output that makes it.
struct OwnedClaim {
  // The workflow output whose contract names the companion; the claim itself is keyed by the
  // companion's name.
  std::string owner;
  CompanionClaim claim;
};

// Maps each companion name to the claims made on it. Every token_packed level claims its offsets
// and owner at rank 1. Each padding entry claims its valid_lengths at a rank equal to the index of
// the shape entry named by the padded dimension; for example, shape ["batch","seq",V] padded on
// "seq" gives rank 1. If no shape entry matches, the rank stays empty, and any rank is accepted
// later. `e` records whether the owning output is emitted.
std::map<std::string, std::vector<OwnedClaim>> companion_claims(const WorkflowSpecWire& w,
                                                                const std::set<std::string>& emitted) {
  std::map<std::string, std::vector<OwnedClaim>> claims;
  for (const auto& [name, o] : w.outputs) {
    const bool e = emitted.contains(name);
    if (const auto* p = std::get_if<TokenPacked>(&o.contract.batch_layout))
      for (const auto& level : p->levels) {
        claims[level.offsets].push_back({name, {CompanionKind::OwnershipOffsets, 1, e}});
        claims[level.owner].push_back({name, {CompanionKind::OwnershipOwner, 1, e}});
      }
    for (const auto& pad : o.contract.padding) {
      std::optional<std::uint64_t> rank;
      for (std::size_t i = 0; i < o.contract.shape.size(); ++i)
        if (const auto* s = std::get_if<std::string>(&o.contract.shape[i]); s && *s == pad.dimension) {
          rank = i;
          break;
        }
      claims[pad.valid_lengths].push_back({name, {CompanionKind::PaddedLengths, rank, e}});
    }
  }
  return claims;
}



// A forward dataflow walk over the lowered tree with one map of facts per SSA value. Loop bodies
// and branch arms change the shared map under a journal and are taken back afterwards (the rules
// give each its own copy), so the walk stays linear in the size of the tree. `Rules` supplies the
// per-kind facts: `invoke`, and the texts of values with no known source.
template <class Entry, class Rules>
struct FlowWalk {
  using Map = std::map<std::string, Entry>;
  using Frame = std::map<std::string, std::optional<Entry>>;
  // The caller's fact map. It is changed in place, so facts left at the top level after the walk
  // stay in it.
  Map& m;
  Rules& rules;
  // Stack of journals, one for each open branch arm or loop body; the innermost one records
  // changes.
  std::vector<Frame*> frames{};

  // The pointer stays valid until that key is erased; updating other keys does not move it.
  const Entry* get(const std::string& k) const {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  }
  // Saves the value a key had when the innermost frame opened, and only on the first change, so
  // that undo restores exactly that state. An absent key is saved as nullopt. With no frame open,
  // changes are kept.
  void record(const std::string& k) {
    if (frames.empty()) return;
    Frame& f = *frames.back();
    if (f.contains(k)) return;
    auto it = m.find(k);
    f.emplace(k, it == m.end() ? std::nullopt : std::optional<Entry>(it->second));
  }
  void put(const std::string& k, Entry e) {
    record(k);
    m.insert_or_assign(k, std::move(e));
  }
  void drop(const std::string& k) {
    record(k);
    m.erase(k);
  }
  // Writes to the map directly instead of through put. The restored values are the ones the
  // enclosing frame already saw when this frame opened, so the enclosing journal has nothing new
  // to record.
  void undo(Frame& f) {
    for (auto& [k, old] : f) {
      if (old)
        m.insert_or_assign(k, std::move(*old));
      else
        m.erase(k);
    }
  }

  void walk(const WorkflowNode& node, const std::string& at, std::size_t depth) {
    if (depth > kDepthLimit) return;
    // Children are walked in order, so facts put by earlier nodes are visible to later ones.
    if (const auto* s = std::get_if<SequenceNode>(&node)) {
      for (std::size_t i = 0; i < s->nodes.size(); ++i) walk(s->nodes[i], fmt::format("{}.nodes[{}]", at, i), depth + 1);
    } else if (const auto* n = std::get_if<InvokeNode>(&node)) {
      rules.invoke(*this, *n, at);
    } else if (const auto* t = std::get_if<TransferNode>(&node)) {
      // A transfer copies the input's fact. With no fact, the rules may supply one. Otherwise the
      // output is erased, so no stale fact for that name survives.
      if (const Entry* e = get(t->input))
        put(t->output, Entry(*e));
      else if (auto fallback = rules.untransferred(t->input))
        put(t->output, std::move(*fallback));
      else
        drop(t->output);
    } else if (const auto* b = std::get_if<BranchNode>(&node)) {
      // Per output, the entries found in each arm (cases in label order, then the default).
      std::map<std::string, std::vector<Entry>> found;
      // Each arm runs under its own journal, so every arm starts from the facts before the branch.
      // The facts for its selected outputs are copied into `found` before undo, because undo may
      // erase or replace the values they describe.
      auto arm = [&](const WorkflowNode& n, const std::string& arm_at, auto&& value_of) {
        Frame f;
        frames.push_back(&f);
        walk(n, arm_at, depth + 1);
        for (const auto& [name, o] : b->outputs)
          if (auto v = value_of(o))
            if (const Entry* e = get(*v)) found[name].push_back(*e);
        frames.pop_back();
        undo(f);
      };
      for (const auto& [label, c] : b->cases)
        arm(c, fmt::format("{}.cases[{}]", at, label), [&](const WorkflowBranchOutput& o) -> std::optional<std::string> {
          auto it = o.cases.find(label);
          if (it == o.cases.end()) return std::nullopt;
          return it->second;
        });
      if (b->default_node)
        arm(**b->default_node, at + ".default", [](const WorkflowBranchOutput& o) { return o.default_value; });
      // Outputs are put after all arms are undone, at the branch's own level. An output with no
      // fact in any arm gets the rules' unresolved value. Otherwise only the arms that had a fact
      // are merged: if case "a" selects x with a fact and case "b" selects y without one, the
      // merge sees only x's entry.
      for (const auto& [name, o] : b->outputs) {
        auto it = found.find(name);
        if (it == found.end()) {
          put(name, rules.unresolved_branch_output(name));
          continue;
        }
        // `it->second` is no longer changed, so pointers into it stay valid for the merge.
        std::vector<const Entry*> entries;
        for (const auto& e : it->second) entries.push_back(&e);
        put(name, rules.merge(entries));
      }
    } else if (const auto* l = std::get_if<LoopNode>(&node)) {
      // Setup runs at the loop's own level, so its facts remain after the loop.
      walk(*l->setup, at + ".setup", depth + 1);
      // The body starts from the incoming facts: look every carry's current up before any change.
      std::vector<std::optional<Entry>> incoming;
      // All incoming facts are read before the frame opens, so the puts for the induction value
      // and body inputs cannot change what a later carry reads as its current value.
      for (const auto& c : l->carried) {
        const Entry* e = get(c.current);
        incoming.push_back(e ? std::optional<Entry>(*e) : std::nullopt);
      }
      Frame f;
      frames.push_back(&f);
      // The facts for the induction value and the body inputs exist only inside the frame and are
      // undone with the body's facts.
      if (l->iteration) put((*l->iteration)->value, rules.induction((*l->iteration)->value));
      for (std::size_t k = 0; k < l->carried.size(); ++k)
        put(l->carried[k].body_input, incoming[k] ? *incoming[k] : rules.carried_cell(l->carried[k].cell));
      walk(*l->body, at + ".body", depth + 1);
      // Read before undo, because undo erases the values the body defined.
      std::vector<std::optional<Entry>> produced;
      for (const auto& c : l->carried) {
        const Entry* e = get(c.body_output);
        produced.push_back(e ? std::optional<Entry>(*e) : std::nullopt);
      }
      frames.pop_back();
      undo(f);
      // The body is walked once. Each carry's `next` merges its incoming and produced facts when
      // they exist, and falls back to the rules' loop-carried value when neither does. These puts
      // land in the enclosing frame, so they are visible after the loop.
      for (std::size_t k = 0; k < l->carried.size(); ++k) {
        std::vector<const Entry*> sources;
        if (incoming[k]) sources.push_back(&*incoming[k]);
        if (produced[k]) sources.push_back(&*produced[k]);
        put(l->carried[k].next, sources.empty() ? rules.loop_carried_cell(l->carried[k].cell) : rules.merge(sources));
      }
    }
  }
};

// ---- Padded carriers and their valid_lengths lineage ----------------------------------------------

struct LengthLineage {
  // Descriptions of where the value came from; two lineages match only when these texts are equal.
  std::set<std::string> sources;
  // Padded axis index mapped to the sources of the valid_lengths companion proven for that axis.
  std::map<std::uint64_t, std::set<std::string>> axes;
};
using LineageMap = std::map<std::string, LengthLineage>;

// Sources are unioned. An axis survives only if every entry has it, and its companion sources are
// then unioned. For example, merging {1:{"workflow input 'len'"}} with {1:{"out"}} keeps axis 1
// with two sources, which a later binding check rejects; if one entry lacks axis 1, the axis is
// dropped.
LengthLineage merge_lineage(const std::vector<const LengthLineage*>& entries) {
  LengthLineage m;
  for (const auto* e : entries) m.sources.insert(e->sources.begin(), e->sources.end());
  if (entries.empty()) return m;
  // front() is only reached after the empty check above.
  for (const auto& [axis, first] : entries.front()->axes) {
    const bool everywhere =
        std::all_of(entries.begin(), entries.end(), [&](const LengthLineage* e) { return e->axes.contains(axis); });
    if (!everywhere) continue;
    std::set<std::string> all;
    for (const auto* e : entries) all.insert(e->axes.at(axis).begin(), e->axes.at(axis).end());
    // An empty union still keeps the axis, under a text that names it unresolved.
    if (all.empty()) all.insert(fmt::format("unresolved valid_lengths lineage on padded axis {}", axis));
    m.axes.emplace(axis, std::move(all));
  }
  return m;
}

// Returns the index of the first shape entry that is the symbolic dimension name, or nullopt when
// no entry is that string.
std::optional<std::uint64_t> padded_position(const TensorContract& c, const PaddedDimension& d) {
  for (std::size_t i = 0; i < c.shape.size(); ++i)
    if (const auto* s = std::get_if<std::string>(&c.shape[i]); s && *s == d.dimension) return i;
  return std::nullopt;
}

// Rules for length lineage. Every fallback has one descriptive source and no axes, so it can never
// prove a companion. An unknown transferred value returns nullopt, so the transfer drops the
// output.
struct CarrierRules {
  const WorkflowSpecWire& w;
  Findings& out;
  using Walk = FlowWalk<LengthLineage, CarrierRules>;

  std::optional<LengthLineage> untransferred(const std::string&) const { return std::nullopt; }
  LengthLineage unresolved_branch_output(const std::string& name) const {
    return {{fmt::format("branch output '{}'", name)}, {}};
  }
  LengthLineage merge(const std::vector<const LengthLineage*>& e) const { return merge_lineage(e); }
  LengthLineage induction(const std::string& v) const { return {{fmt::format("loop induction value '{}'", v)}, {}}; }
  LengthLineage carried_cell(const std::string& cell) const { return {{fmt::format("state cell '{}'", cell)}, {}}; }
  LengthLineage loop_carried_cell(const std::string& cell) const {
    return {{fmt::format("loop-carried state cell '{}'", cell)}, {}};
  }

  // For an unknown component nothing happens, and its output values keep whatever facts they
  // already had.
  void invoke(Walk& walk, const InvokeNode& n, const std::string& at) {
    auto comp = w.components.find(n.component);
    if (comp == w.components.end()) return;
    const auto& ports = comp->second.ports;
    for (const auto& [port, contract] : ports.inputs) {
      auto bound = n.inputs.find(port);
      // Only bound ports with padding and a non-scalar shape are checked.
      if (bound == n.inputs.end() || contract.padding.empty() || contract.shape.empty()) continue;
      const std::string& x = bound->second;
      const LengthLineage* carrier = walk.get(x);
      // A value with no fact is skipped without a finding; the same holds for a companion value
      // with no fact further down.
      if (!carrier) continue;
      for (const auto& d : contract.padding) {
        auto j = padded_position(contract, d);
        if (!j) continue;
        // The companion is looked up by its declared port name among this invocation's bound
        // inputs.
        auto companion = n.inputs.find(d.valid_lengths);
        if (companion == n.inputs.end()) {
          out.push_back(fmt::format("{}.inputs.{} binds padded carrier '{}', but component '{}' declares valid_lengths "
                                    "companion port '{}' and the invocation does not bind that input; bind the typed "
                                    "companion so the carrier and its row plan cannot diverge",
                                    at, port, x, n.component, d.valid_lengths));
          continue;
        }
        const std::string& v = companion->second;
        const LengthLineage* lengths = walk.get(v);
        if (!lengths) continue;
        auto axis = carrier->axes.find(*j);
        if (axis == carrier->axes.end()) {
          out.push_back(fmt::format("{}.inputs.{} binds padded carrier '{}', but its typed dataflow provenance does not "
                                    "prove a valid_lengths companion for padded axis {}; preserve the carrier through "
                                    "transfer or declare the transformed component output's companion before binding it "
                                    "to component '{}'",
                                    at, port, x, *j, n.component));
          continue;
        }
        const auto& sources = lengths->sources;
        // Accepted only when the carrier's axis has exactly one source, the companion has exactly
        // one source, and the two texts are equal. For example, input "ids" padded with
        // valid_lengths "lens" carries axis source "workflow input 'lens'"; binding "lens", or a
        // transferred copy of it, passes, while any other value fails.
        if (axis->second.size() == 1 && sources.size() == 1 && *axis->second.begin() == *sources.begin()) continue;
        out.push_back(fmt::format("{}.inputs.{} binds padded carrier '{}' whose valid_lengths lineage is {}, but "
                                  "companion port '{}' binds '{}' from {}; bind the companion declared by the carrier's "
                                  "typed padding dataflow so repeated, reordered, and shrunk row plans cannot pair "
                                  "lengths with another request",
                                  at, port, x, describe_source_lineage(axis->second), d.valid_lengths, v,
                                  describe_source_lineage(sources)));
      }
    }
    // Each output first gets a fresh single source that includes the invocation path. This
    // replaces earlier facts and lets a companion that is another output of this same call resolve
    // below.
    for (const auto& [port, value] : n.outputs)
      walk.put(value, LengthLineage{{fmt::format("{} component '{}' output port '{}'", at, n.component, port)}, {}});
    std::vector<std::tuple<std::string, std::uint64_t, std::set<std::string>>> records;
    for (const auto& [port, value] : n.outputs) {
      auto declared = ports.outputs.find(port);
      if (declared == ports.outputs.end() || declared->second.padding.empty() || declared->second.shape.empty())
        continue;
      for (const auto& d : declared->second.padding) {
        auto j = padded_position(declared->second, d);
        if (!j) continue;
        // The companion's SSA name is the value bound to that port among this call's outputs, then
        // its inputs, and otherwise the declared port name itself.
        std::string companion = d.valid_lengths;
        if (auto o = n.outputs.find(d.valid_lengths); o != n.outputs.end())
          companion = o->second;
        else if (auto i = n.inputs.find(d.valid_lengths); i != n.inputs.end())
          companion = i->second;
        // If the companion has no fact, no axis is recorded, so a later binding of this carrier
        // reports missing provenance.
        if (const LengthLineage* e = walk.get(companion)) records.emplace_back(value, *j, e->sources);
      }
    }
    for (auto& [value, axis, sources] : records) {
      // Non-null, because every output value was put above.
      LengthLineage e = *walk.get(value);
      e.axes.insert_or_assign(axis, std::move(sources));
      walk.put(value, std::move(e));
    }
  }
};

// ---- Token identity ------------------------------------------------------------------------------

struct Provenance {
  std::string description;
  // True only for values proven to carry token identity; descriptions are only for findings.
  bool token_ids = false;
};
using ProvenanceMap = std::map<std::string, Provenance>;

// Indexed by the numeric value of `r`; at() throws std::out_of_range for any value of 8 or more.
std::string_view port_role_name(PortRole r) {
  static constexpr std::array<std::string_view, 8> k{"token_ids",     "inputs_embeds",         "attention_mask",
                                                     "position_ids",  "logits",                "hidden_states",
                                                     "encoder_hidden_states", "audio_features"};
  return k.at(static_cast<std::size_t>(r));
}

// Descriptions are joined with " or ", and token_ids is the AND of all sources. For example,
// {"A",true} and {"B",false} give {"A or B",false}. An empty list would give {"",true}, but
// FlowWalk only merges non-empty lists.
Provenance join(const std::vector<const Provenance*>& sources) {
  Provenance p{"", true};
  for (const auto* s : sources) {
    p.description += (p.description.empty() ? "" : " or ") + s->description;
    p.token_ids = p.token_ids && s->token_ids;
  }
  return p;
}

struct TokenRules {
  const WorkflowSpecWire& w;
  Findings& out;
  using Walk = FlowWalk<Provenance, TokenRules>;

  // Unlike the carrier rules, a transfer of an unknown value still gets a fact, and that fact
  // fails the token check.
  std::optional<Provenance> untransferred(const std::string& input) const {
    return Provenance{fmt::format("transferred SSA value '{}' with no proved semantic source", input), false};
  }
  Provenance unresolved_branch_output(const std::string& name) const {
    return {fmt::format("branch output '{}' with unresolved semantic sources", name), false};
  }
  Provenance merge(const std::vector<const Provenance*>& e) const { return join(e); }
  Provenance induction(const std::string& v) const { return {fmt::format("loop induction value '{}'", v), false}; }
  Provenance carried_cell(const std::string& cell) const {
    return {fmt::format("state cell '{}' from its typed initializer or prior session state", cell), false};
  }
  Provenance loop_carried_cell(const std::string& cell) const {
    return {fmt::format("loop-carried state cell '{}'", cell), false};
  }

  void invoke(Walk& walk, const InvokeNode& n, const std::string& at) {
    auto comp = w.components.find(n.component);
    if (comp == w.components.end()) return;
    const WorkflowComponent& c = comp->second;
    // Applies only to components whose contract id and version match these strings exactly.
    if (c.contract && c.contract->id == "vantro.token-context" && c.contract->version == "1") {
      std::vector<const std::string*> token_ports;
      for (const auto& [port, role] : c.ports.roles)
        if (role == PortRole::TokenIds && c.ports.inputs.contains(port)) token_ports.push_back(&port);
      // Checked only when exactly one input port has the TokenIds role and the invocation binds
      // it; a missing fact and a non-token fact are both reported.
      if (token_ports.size() == 1)
        if (auto bound = n.inputs.find(*token_ports.front()); bound != n.inputs.end()) {
          const Provenance* e = walk.get(bound->second);
          if (!e || !e->token_ids)
            out.push_back(fmt::format(
                "{} binds token-context component '{}' token_ids port '{}' to SSA value '{}', whose semantic provenance "
                "is {}. Bind a value originating from runtime prompt_tokens or a component output declared token_ids; "
                "dtype, rank, and shape cannot distinguish token identity from position IDs",
                at, n.component, *token_ports.front(), bound->second,
                semantic_source_text(e ? std::optional<std::string>(e->description) : std::nullopt, bound->second)));
        }
    }
    // Only outputs declared with the TokenIds role carry token identity; every other output of a
    // known component is marked false.
    for (const auto& [port, value] : n.outputs) {
      auto role = c.ports.roles.find(port);
      if (role == c.ports.roles.end())
        walk.put(value, {fmt::format("component '{}' output port '{}' with no semantic role", n.component, port), false});
      else
        walk.put(value, {fmt::format("component '{}' output port '{}' declared {}", n.component, port,
                                     port_role_name(role->second)),
                         role->second == PortRole::TokenIds});
    }
  }
};
}  // namespace

// Seeds every workflow input with its own source, then records a padded axis for each input whose
// valid_lengths names another workflow input. The walk runs with no frame open, so top-level facts
// accumulate in `m`.
void check_padded_carrier_bindings(const WorkflowNode& root, const WorkflowSpecWire& w, std::string_view path,
                                   Findings& out) {
  LineageMap m;
  // All inputs are inserted before the padding pass, so `m[name]` below always finds an existing
  // entry.
  for (const auto& [name, input] : w.inputs) m.insert_or_assign(name, LengthLineage{{fmt::format("workflow input '{}'", name)}, {}});
  for (const auto& [name, input] : w.inputs)
    for (const auto& d : input.contract.padding) {
      auto j = padded_position(input.contract, d);
      auto lengths = w.inputs.find(d.valid_lengths);
      if (!j || lengths == w.inputs.end()) continue;
      m[name].axes.insert_or_assign(*j, std::set<std::string>{fmt::format("workflow input '{}'", d.valid_lengths)});
    }
  CarrierRules rules{w, out};
  FlowWalk<LengthLineage, CarrierRules>{m, rules}.walk(root, std::string(path), 0);
}

void check_token_ids_provenance(const WorkflowNode& root, const WorkflowSpecWire& w, std::string_view path,
                                Findings& out) {
  ProvenanceMap m;
  // An input's prompt_tokens flag becomes its token_ids fact.
  for (auto& input : describe_input_role(w)) {
    m.insert_or_assign(std::move(input.name), Provenance{std::move(input.label), input.prompt_tokens});
  }
  TokenRules rules{w, out};
  FlowWalk<Provenance, TokenRules>{m, rules}.walk(root, std::string(path), 0);
}

void check_present_as_reads(const WorkflowNode& root, const std::string& input, const std::string& predicate,
                            std::string_view path, Findings& out) {
  // The root starts unguarded.
  OptionalReads{input, predicate, out}.walk(root, false, std::string(path), 0);
}

// Runs two passes over the emits. The first checks that each output gets a single batch layout.
// The second checks each emit against the output's declared contract, its companions and the
// serving rules.
void check_output_emits(const WorkflowNode& root, const WorkflowSpecWire& w,
                        const std::map<std::string, TensorContract>& contracts, std::string_view path, Findings& out) {
  std::map<std::string, BatchLayout> layouts;
  for_each_emit(root, std::string(path), 0, [&](const EmitNode& e, const std::string&) {
    auto c = contracts.find(e.value);
    if (c == contracts.end()) return;
    // The first emit with a contract sets an output's reference layout. On a mismatch the
    // reference moves to the latest layout, so layouts A, B, A produce two findings. Emits whose
    // value has no contract are skipped.
    auto [it, fresh] = layouts.try_emplace(e.output, c->second.batch_layout);
    if (!fresh && it->second != c->second.batch_layout) {
      out.push_back(fmt::format("pipeline.workflow output '{}' mixes batch layouts across emits; every emit for one "
                                "output must agree so the runtime can associate result rows with requests",
                                e.output));
      it->second = c->second.batch_layout;
    }
  });

  // Computed once and shared by every emit in the second pass.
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
    // Every level's offsets and owner must be both declared and emitted; the check repeats for
    // each emit into the packed output.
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
    // The checks below need the emitted value's own contract.
    auto vc = contracts.find(e.value);
    if (vc == contracts.end()) return;
    const TensorContract& k = vc->second;
    if (k.batch_layout != oc.batch_layout)
      out.push_back(fmt::format("{} emits '{}' into output '{}' with a different batch_layout; the emitted value and "
                                "the declared output must agree",
                                at, e.value, e.output));
    // Only serving workflows are checked here, and only for non-scalar values with a shared
    // layout.
    if (!w.serving || k.shape.empty() || !std::holds_alternative<SharedLayout>(k.batch_layout)) return;
    auto cl = claims.find(e.output);
    if (cl != claims.end()) {
      const auto& list = cl->second;
      // Accepted when the value is int64 and at least one claim's owner is emitted, with either no
      // rank or a rank equal to the value's. For example, claims["lens"] = {logits, rank 1,
      // emitted}: an int64 rank-1 emit passes, and a rank-2 emit fails.
      const bool accepted = k.dtype == "int64" && std::any_of(list.begin(), list.end(), [&](const OwnedClaim& c) {
                              return c.claim.emitted && (!c.claim.rank || *c.claim.rank == k.shape.size());
                            });
      if (accepted) return;
      std::set<std::string> kinds, owners;
      std::vector<CompanionClaim> made;
      for (const auto& c : list) {
        owners.insert(c.owner);
        made.push_back(c.claim);
      }
      // The cursor `next` is advanced by describe_emitted_companion until it returns nullopt; the
      // set removes duplicate labels.
      for (std::size_t next = 0; auto label = describe_emitted_companion(made, next);) kinds.insert(std::move(*label));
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
    // Reached only when no output names this one as a companion.
    out.push_back(fmt::format("{} emits per-request value '{}' without a declared batch_layout; a serving workflow must "
                              "declare request_aligned or token_packed so the runtime can associate result rows with "
                              "requests",
                              at, e.value));
  });
}

// Each component's effect domains must be non-blank and described in `w.effects`; each described
// effect must have a non-blank name, and a rewindable one needs max_depth above zero.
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

// A workflow without serving gets no findings. With no state groups, only that one finding is
// made, and a missing accepted_len is not reported as well.
void check_serving_controls(const WorkflowSpecWire& w, const StepScopes& scopes, Findings& out) {
  if (!w.serving) return;
  const auto& s = *w.serving;
  if (s.state_service.groups.empty())
    out.emplace_back("pipeline.workflow.serving.state_service.groups must declare at least one bound state group");
  else if (!s.accepted_len)
    out.emplace_back("pipeline.workflow.serving.accepted_len is required when state service groups are declared");
  // Definedness is always checked. If the value has no contract, the check stops there. Scalars
  // pass the layout rule; any other shape needs RequestAligned or RequestExpanded on axis 0.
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
  // accepted_len is checked only when it is present.
  if (s.accepted_len) cell("accepted_len", *s.accepted_len, false);
}

}  // namespace vantro::metadata
