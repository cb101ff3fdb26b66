// Packed values, ownership levels and padding declarations; component row scopes and batch
// capacities; the workflow's name scope these checks resolve companions in.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vantro/metadata/step_queries.hpp"
#include "vantro/metadata/step_tree.hpp"
#include "vantro/metadata/workflow_pass.hpp"

namespace vantro::metadata {

namespace {

// index() picks the name, so the array order has to match the alternative order of BatchLayout;
// at() throws std::out_of_range for an index past the five names.
std::string_view layout_kind(const BatchLayout& l) {
  static constexpr std::array<std::string_view, 5> k{"shared", "request_aligned", "request_expanded", "token_packed",
                                                     "runtime_sequence_state"};
  return k.at(l.index());
}

// Only request-aligned and request-expanded layouts carry a request-row axis; shared, token-packed
// and any other layout yield nullopt.
std::optional<std::uint64_t> request_axis(const BatchLayout& l) {
  if (const auto* a = std::get_if<RequestAligned>(&l)) return a->axis;
  if (const auto* e = std::get_if<RequestExpanded>(&l)) return e->axis;
  return std::nullopt;
}

// Null unless the dimension is a named symbol; literal and wildcard dimensions both give null.
const std::string* symbol(const TensorDimension& d) { return std::get_if<std::string>(&d); }

// The set is ordered, so names come out sorted: {"b", "a"} gives "'a', 'b'". An empty set gives
// the word none, so messages never end in a blank list.
std::string symbol_list(const std::set<std::string>& names) {
  if (names.empty()) return "none";
  std::string s;
  for (const auto& n : names) s += fmt::format("{}'{}'", s.empty() ? "" : ", ", n);
  return s;
}

// Keeps the budget's own order and always brackets the result: ["n", "t"] gives "['n', 't']", and
// an empty list gives "[]".
std::string budget_text(const std::vector<std::string>& dims) {
  std::string s;
  for (const auto& d : dims) s += fmt::format("{}'{}'", s.empty() ? "" : ", ", d);
  return "[" + s + "]";
}

// Where a value's companions resolve: the workflow's names, then (for a port) its component's ports.
struct Scope {
  // Held by reference, so a Scope must not outlive the name scope it was built from.
  const WorkflowNameScope& workflow;
  // Null for workflow inputs, outputs and state, which resolve against workflow names alone.
  const WorkflowComponent* component = nullptr;

  // A name can be declared and still have no contract, for example a present_as alias. Callers
  // therefore test declared first and skip type checks when contract returns null.
  bool declared(const std::string& name) const {
    return workflow.names.contains(name) ||
           (component && (component->ports.inputs.contains(name) || component->ports.outputs.contains(name)));
  }
  // Port contracts shadow workflow contracts of the same name, and inputs are searched before
  // outputs.
  const TensorContract* contract(const std::string& name) const {
    if (component) {
      if (auto i = component->ports.inputs.find(name); i != component->ports.inputs.end()) return &i->second;
      if (auto o = component->ports.outputs.find(name); o != component->ports.outputs.end()) return &o->second;
    }
    auto c = workflow.contracts.find(name);
    return c == workflow.contracts.end() ? nullptr : &c->second;
  }
  // Returns the symbol naming the length of a rank-1 contract. Example: shape ["n"] gives "n". A
  // literal or wildcard length, a missing contract or any other rank gives nullopt, so comparisons
  // built on extents stay silent in those cases.
  std::optional<std::string> extent(const std::string& name) const {
    const auto* c = contract(name);
    if (!c || c->shape.size() != 1) return std::nullopt;
    if (const auto* s = symbol(c->shape[0])) return *s;
    return std::nullopt;
  }
};

// One contract under validation, paired with the label that findings use to name it.
struct Value {
  std::string label;
  std::string name;
  // Borrowed from the workflow spec; a Value must not outlive it.
  const TensorContract* contract;
  const WorkflowComponent* component = nullptr;  // ports only
  std::string component_name;
  // Meaningful only for ports: true for a component input, false for an output.
  bool input = false;
};

// Applies only to token-packed values. The checks run in order: axis range, axis 0, level count,
// names reused across roles, each companion's declaration, then extent agreement. An out-of-range
// axis or a bad level count ends the check early; the other problems are reported and checking
// continues.
void check_packing(const Value& v, const Scope& scope, Findings& out) {
  const auto* packed = std::get_if<TokenPacked>(&v.contract->batch_layout);
  if (!packed) return;
  const std::size_t rank = v.contract->shape.size();
  const std::uint64_t a = packed->axis;
  // Returning here matters because the extent check below indexes shape[a].
  if (a >= rank) {
    out.push_back(fmt::format("{} packs items along axis {}, outside its rank {}", v.label, a, rank));
    return;
  }
  // Reported without returning, so the levels are still checked for a value packed on a later
  // axis.
  if (a != 0)
    out.push_back(fmt::format("{} packs items along axis {}; a packed axis must be axis 0, because only then is each "
                              "request's span a contiguous range that can be aliased rather than gathered",
                              v.label, a));
  const auto& levels = packed->levels;
  if (levels.empty()) {
    out.push_back(fmt::format("{} packs items but declares no ownership levels; a packed run is only attributable to "
                              "requests through at least one offsets/owner pair",
                              v.label));
    return;
  }
  // At most two levels are allowed; with zero or more than two, the per-level checks below never
  // run.
  if (levels.size() > 2) {
    out.push_back(fmt::format("{} declares {} ownership levels, more than the {} a packed value may carry; parts in "
                              "items in rows is the deepest chain this schema states, and a deeper one is a schema "
                              "change rather than something a package asserts into existence",
                              v.label, levels.size(), 2));
    return;
  }
  // Maps each companion name to the first role that used it. Example: if level 0's owner is also
  // level 1's offsets, the finding pairs "level 0 owner" with "level 1 offsets". A name that
  // repeats more than once is reported once per extra use.
  std::map<std::string, std::string> used;
  for (std::size_t i = 0; i < levels.size(); ++i)
    for (auto [word, name] : {std::pair<std::string_view, const std::string*>{"offsets", &levels[i].offsets},
                              {"owner", &levels[i].owner}}) {
      const std::string description = fmt::format("level {} {}", i, word);
      if (auto [it, fresh] = used.try_emplace(*name, description); !fresh)
        out.push_back(fmt::format("{} names '{}' as both its {} and its {}; the two are different vectors of different "
                                  "lengths, so one value cannot be both",
                                  v.label, *name, it->second, description));
    }
  for (std::size_t i = 0; i < levels.size(); ++i) {
    for (auto [role, name] : {std::pair<std::string_view, const std::string*>{"offsets", &levels[i].offsets},
                              {"owner map", &levels[i].owner}}) {
      // Each failure below that ends in continue skips the remaining checks for this companion
      // only; the level's other companion is still checked.
      if (*name == v.name) {
        out.push_back(fmt::format("{} names itself as its own level {} {}; a packed value and the vector that describes "
                                  "its packing are different values",
                                  v.label, i, role));
        continue;
      }
      if (!scope.declared(*name)) {
        out.push_back(fmt::format("{} names '{}' as its level {} {}, which is not a declared value or port in that scope",
                                  v.label, *name, i, role));
        continue;
      }
      const auto* c = scope.contract(*name);
      // Declared but without a contract, such as a step-defined name, so there is no dtype, rank
      // or layout to check.
      if (!c) continue;
      if (c->dtype != "int64")
        out.push_back(fmt::format("{} level {} {} '{}' is {} but must be int64; offsets and owner positions are "
                                  "indices, and a narrower or floating type cannot address a group the runtime has "
                                  "already assembled",
                                  v.label, i, role, *name, c->dtype));
      if (c->shape.size() != 1)
        out.push_back(fmt::format("{} level {} {} '{}' has rank {} but must be rank 1; it carries one entry per unit and "
                                  "nothing else",
                                  v.label, i, role, *name, c->shape.size()));
      if (!std::holds_alternative<SharedLayout>(c->batch_layout))
        out.push_back(fmt::format("{} level {} {} '{}' declares {} but must declare shared; an exclusive prefix sum is "
                                  "not permutation-followable, so a runtime that compacts rebuilds it rather than "
                                  "gathering it",
                                  v.label, i, role, *name, layout_kind(c->batch_layout)));
      if (!c->padding.empty())
        out.push_back(fmt::format("{} level {} {} '{}' declares padding of its own; a companion has exactly one entry "
                                  "per unit, so there is nothing in it to pad",
                                  v.label, i, role, *name));
    }
    // Resolved even if the companion failed a check above. An unresolved extent simply silences
    // the comparisons that use it.
    const auto owner = scope.extent(levels[i].owner);
    const auto offsets = scope.extent(levels[i].offsets);
    // Only level 0's owner map counts packed items; deeper levels count the units of the level
    // above. a is in range here because of the early return above. Example: a value shaped
    // ["tokens", "d"] packed on axis 0 with owner map shape ["items"] is reported.
    if (i == 0 && owner)
      if (const auto* p = symbol(v.contract->shape[a]); p && *p != *owner)
        out.push_back(fmt::format("{} packs '{}' items on axis {} but its level 0 owner map '{}' is '{}' long; the owner "
                                  "map has exactly one entry per packed item, so both must name the same extent",
                                  v.label, *p, a, levels[i].owner, *owner));
    // Offsets have one entry per parent plus a final total, so sharing a symbol with the owner map
    // is always a contradiction.
    if (owner && offsets && *owner == *offsets)
      out.push_back(fmt::format("{} declares level {} offsets '{}' and owner map '{}' with the same extent '{}'; offsets "
                                "carries one entry per parent plus a final total while the owner map carries one entry "
                                "per unit, so the two are never equal",
                                v.label, i, levels[i].offsets, levels[i].owner, *offsets));
  }
}

// Checks each padding entry on its own. The first structural problem ends work on that entry: a
// repeat, a symbol missing from the shape, the packed axis, the request axis, a self-reference or
// an undeclared companion. Past those, the companion's dtype, layout, rank and outer axes are all
// reported independently.
void check_padding(const Value& v, const Scope& scope, Findings& out) {
  const TensorContract& vc = *v.contract;
  std::set<std::string> seen;
  for (const auto& d : vc.padding) {
    // The first entry for a dimension is kept and checked; each later repeat is reported and
    // skipped.
    if (!seen.insert(d.dimension).second) {
      out.push_back(fmt::format("{} declares padding on dimension '{}' more than once; one dimension has one padded "
                                "extent, so two companions would be two truths about one fact",
                                v.label, d.dimension));
      continue;
    }
    std::optional<std::size_t> j;
    // j becomes the first axis whose symbol matches. If the symbol appears on several axes, only
    // the outermost one is used.
    for (std::size_t k = 0; k < vc.shape.size() && !j; ++k)
      if (const auto* s = symbol(vc.shape[k]); s && *s == d.dimension) j = k;
    if (!j) {
      out.push_back(fmt::format("{} declares padding on dimension '{}', which is not a shape symbol of the value it pads",
                                v.label, d.dimension));
      continue;
    }
    if (const auto* p = std::get_if<TokenPacked>(&vc.batch_layout); p && p->axis == *j) {
      out.push_back(fmt::format("{} declares padding on dimension '{}', which is the axis it packs items along; packed "
                                "items are contiguous and carry no padding, so their extent is already given by the "
                                "packing's offsets",
                                v.label, d.dimension));
      continue;
    }
    const auto ra = request_axis(vc.batch_layout);
    if (ra && *ra == *j) {
      out.push_back(fmt::format("{} declares padding on dimension '{}', which is the axis its request rows stack along; "
                                "padding bounds an extent within a row, and the batch itself carries no padding rows",
                                v.label, d.dimension));
      continue;
    }
    // The axis rules above run before this, so a self-reference on a packed or request axis is
    // reported only as the axis problem.
    if (d.valid_lengths == v.name) {
      out.push_back(fmt::format("{} names itself as the valid_lengths of its own dimension '{}'; a padded value and the "
                                "vector that bounds it are different values",
                                v.label, d.dimension));
      continue;
    }
    if (!scope.declared(d.valid_lengths)) {
      out.push_back(fmt::format("{} names '{}' as the valid_lengths of dimension '{}', which is not a declared value or "
                                "port in that scope",
                                v.label, d.valid_lengths, d.dimension));
      continue;
    }
    const auto* c = scope.contract(d.valid_lengths);
    if (!c) continue;
    if (c->dtype != "int64")
      out.push_back(fmt::format("{} valid_lengths '{}' is {} but must be int64; it counts real entries of dimension '{}'",
                                v.label, d.valid_lengths, c->dtype, d.dimension));
    // A request axis outer to the padded one puts one companion entry per request row, so the
    // companion keeps the owner's layout; otherwise it must be shared. Example: request-aligned on
    // axis 0 with padding on axis 1 expects that same layout. A request axis of 2 with padding on
    // axis 1 expects shared. ra equal to j was already rejected.
    const BatchLayout expected = ra && *ra < *j ? vc.batch_layout : BatchLayout(SharedLayout{});
    if (c->batch_layout != expected)
      out.push_back(fmt::format("{} valid_lengths '{}' declares {} but must declare {}; it has one entry per position of "
                                "the axes outer to '{}' and must preserve the owning value's request-row layout exactly "
                                "when that request axis is outer to the padded dimension",
                                v.label, d.valid_lengths, format_batch_layout(c->batch_layout),
                                format_batch_layout(expected), d.dimension));
    // One entry per position of the outer axes means the rank equals j. Example: shape ["b", "t",
    // "d"] padded on "t" (j = 1) needs a rank-1 companion. The per-axis loop below relies on this
    // to index both shapes safely.
    if (c->shape.size() != *j) {
      out.push_back(fmt::format("{0} valid_lengths '{1}' has rank {2} but dimension '{3}' is axis {4}, so it must have "
                                "rank {4}: one entry per position of the axes outer to '{3}'",
                                v.label, d.valid_lengths, c->shape.size(), d.dimension, *j));
      continue;
    }
    for (std::size_t k = 0; k < *j; ++k) {
      const auto &cd = c->shape[k], &vd = vc.shape[k];
      // A wildcard on either side matches anything; otherwise the two dimensions must compare
      // equal.
      if (std::holds_alternative<AnyDim>(cd) || std::holds_alternative<AnyDim>(vd) || cd == vd) continue;
      out.push_back(fmt::format("{} valid_lengths '{}' declares {} on axis {} but the value it bounds declares {} there; "
                                "the companion carries one entry per position of the axes outer to '{}'",
                                v.label, d.valid_lengths, format_dimension(cd), k, format_dimension(vd), d.dimension));
    }
  }
}

// Called only for ports, because it reads v.component. Inputs must leave each level's extent
// unset, while outputs must set it. A produced level must have both companions as outputs of the
// same component. A preserved level must have neither as an output and must reuse a pair that some
// input declares.
void check_level_extents(const Value& v, Findings& out) {
  const auto* packed = std::get_if<TokenPacked>(&v.contract->batch_layout);
  if (!packed) return;
  const auto& ports = v.component->ports;
  for (std::size_t i = 0; i < packed->levels.size(); ++i) {
    const auto& level = packed->levels[i];
    if (v.input) {
      if (level.extent)
        out.push_back(fmt::format("{} declares level {} extent {}; every count of a value a component consumes is one "
                                  "its caller assembled, so only an output states where a level came from",
                                  v.label, i, *level.extent == OwnershipExtent::Preserved ? "preserved" : "produced"));
      continue;
    }
    if (!level.extent) {
      out.push_back(fmt::format("{} packs items but declares no extent for level {}; a level either preserves an input "
                                "level's units one for one or produces its own, and a runtime that guessed would split "
                                "the result at the wrong boundaries",
                                v.label, i));
      continue;
    }
    // Both roles are checked even after the first mismatch, so one wrong level can yield two
    // findings.
    const bool produced = *level.extent == OwnershipExtent::Produced;
    for (auto [role, name] : {std::pair<std::string_view, const std::string*>{"offsets", &level.offsets},
                              {"owner map", &level.owner}}) {
      const bool emitted = ports.outputs.contains(*name);
      if (produced && !emitted)
        out.push_back(fmt::format("{} declares level {} extent produced but its {} '{}' is not an output port of the same "
                                  "component; a level the graph decides is described by companions the graph emits",
                                  v.label, i, role, *name));
      if (!produced && emitted)
        out.push_back(fmt::format("{} declares level {} extent preserved but its {} '{}' is an output port of the same "
                                  "component; preserving a level means reusing the companions that already described "
                                  "it, and one the graph emits describes units the caller never assembled",
                                  v.label, i, role, *name));
    }
    if (produced) continue;
    // Matching is by the exact (offsets, owner) names, not by level index. Example: an output
    // level ("off", "own") is paired by an input whose levels are [("a", "b"), ("off", "own")],
    // even though the match is at input level 1.
    const bool paired = std::any_of(ports.inputs.begin(), ports.inputs.end(), [&](const auto& in) {
      const auto* p = std::get_if<TokenPacked>(&in.second.batch_layout);
      return p && std::any_of(p->levels.begin(), p->levels.end(), [&](const OwnershipLevel& l) {
               return l.offsets == level.offsets && l.owner == level.owner;
             });
    });
    if (!paired)
      out.push_back(fmt::format("{} declares level {} extent preserved but no input port of the component declares an "
                                "ownership level pairing offsets '{}' with owner map '{}'; a level is preserved by "
                                "reusing the very pair that described it, and levels correspond by that pair rather than "
                                "by their position, since an output may drop an inner level it consumed",
                                v.label, i, level.offsets, level.owner));
  }
}

// A component without row_scope is reported only when it keeps state (effects or
// cache_affects_state) and some port has a request axis. With a row_scope, every port that is not
// shared must reach that axis, and any request axis it has must equal it.
void check_row_scopes(const WorkflowSpecWire& w, Findings& out) {
  for (const auto& [name, c] : w.components) {
    // Visits inputs, then outputs, passing the side so messages can say which map the port came
    // from.
    auto each_port = [&](auto&& f) {
      for (const auto& [port, contract] : c.ports.inputs) f(std::string_view("input"), port, contract);
      for (const auto& [port, contract] : c.ports.outputs) f(std::string_view("output"), port, contract);
    };
    if (!c.row_scope) {
      bool aligned = false;
      each_port([&](std::string_view, const std::string&, const TensorContract& t) {
        aligned = aligned || request_axis(t.batch_layout).has_value();
      });
      if (aligned && (!c.effects.empty() || !c.cache_affects_state.empty()))
        out.push_back(fmt::format("workflow component '{}' holds per-request state and has request-aligned ports but "
                                  "declares no row_scope; the runtime cannot compact or release its rows without a "
                                  "declared row axis",
                                  name));
      continue;
    }
    const std::uint64_t a = c.row_scope->axis;
    each_port([&](std::string_view side, const std::string& port, const TensorContract& t) {
      if (std::holds_alternative<SharedLayout>(t.batch_layout)) return;
      // Both this check and the one below can fire for the same port.
      if (a >= t.shape.size())
        out.push_back(fmt::format("workflow component '{}' declares row_scope axis {} but {} port '{}' has rank {}", name,
                                  a, side, port, t.shape.size()));
      if (auto ra = request_axis(t.batch_layout); ra && *ra != a)
        out.push_back(fmt::format("workflow component '{}' {} port '{}' is request-aligned on a different axis than the "
                                  "declared row_scope axis {}",
                                  name, side, port, a));
    });
  }
}

// Requires batch_capacity to be set; the caller checks it. The function first gathers symbol sets
// from every port. It then checks, in order: budgets, uniform dimensions, budgets for input
// ownership levels, free input dimensions, and the row_scope axis.
void check_batch_capacity(const std::string& name, const WorkflowComponent& c, Findings& out) {
  const ComponentBatchCapacity& cap = *c.batch_capacity;
  const std::string L = fmt::format("workflow component '{}' batch_capacity", name);
  std::vector<std::pair<const std::string*, const TensorContract*>> ports;
  for (const auto& [port, t] : c.ports.inputs) ports.emplace_back(&port, &t);
  for (const auto& [port, t] : c.ports.outputs) ports.emplace_back(&port, &t);
  // Like Scope::extent but limited to this component's ports, with inputs searched first.
  auto port_extent = [&](const std::string& n) -> std::optional<std::string> {
    const TensorContract* t = nullptr;
    if (auto i = c.ports.inputs.find(n); i != c.ports.inputs.end())
      t = &i->second;
    else if (auto o = c.ports.outputs.find(n); o != c.ports.outputs.end())
      t = &o->second;
    if (!t || t->shape.size() != 1) return std::nullopt;
    if (const auto* s = symbol(t->shape[0])) return *s;
    return std::nullopt;
  };

  // declared holds every symbol on any port. groups holds the counts a scheduler chooses:
  // request-axis extents, packed extents and level owner extents. items maps counts that may not
  // be pinned as uniform to a description; try_emplace keeps the first description found. Offsets
  // extents go into items but not into groups.
  std::set<std::string> declared, groups;
  std::map<std::string, std::string> items;
  for (const auto& [port, t] : ports) {
    for (const auto& d : t->shape)
      if (const auto* s = symbol(d)) declared.insert(*s);
    // The axis bound guards the indexing; out-of-range axes are reported by other checks, not
    // here.
    if (auto ra = request_axis(t->batch_layout); ra && *ra < t->shape.size())
      if (const auto* s = symbol(t->shape[*ra])) groups.insert(*s);
    if (const auto* p = std::get_if<TokenPacked>(&t->batch_layout)) {
      if (p->axis < t->shape.size())
        if (const auto* s = symbol(t->shape[p->axis])) {
          items.try_emplace(*s, fmt::format("the packed extent of port '{}'", *port));
          groups.insert(*s);
        }
      for (std::size_t i = 0; i < p->levels.size(); ++i) {
        if (auto u = port_extent(p->levels[i].owner)) {
          items.try_emplace(*u, fmt::format("the units of ownership level {} of port '{}'", i, *port));
          groups.insert(*u);
        }
        if (auto r = port_extent(p->levels[i].offsets))
          items.try_emplace(*r, fmt::format("the run count of ownership level {} of port '{}'", i, *port));
      }
    }
  }

  std::set<std::string> budgeted;
  std::vector<std::vector<std::string>> seen_budgets;
  for (const auto& b : cap.budgets) {
    const std::string B = budget_text(b.dimensions);
    if (b.dimensions.empty()) {
      out.push_back(fmt::format("{} declares a budgets entry naming no dimension; a bound with nothing to bind cannot be "
                                "evaluated against a group",
                                L));
      continue;
    }
    // A zero bound is reported, but its dimensions are still checked below.
    if (b.max_total == 0)
      out.push_back(fmt::format("{} budgets {} at 0; every budget is an upper bound on an assembled group, and a bound "
                                "of zero forbids the single-item invocation the component is otherwise required to serve",
                                L, B));
    const std::string& d0 = b.dimensions.front();
    // An undeclared root is left to the loop below, which reports it. Example: budgeting ["d"],
    // where d is only a feature width, is reported. ["items", "d"] passes when items is a packed
    // extent.
    if (declared.contains(d0) && !groups.contains(d0))
      out.push_back(fmt::format("{} budgets {}, whose outermost dimension '{}' is a property of one item rather than a "
                                "count of them; a budget is a nesting path read outermost first, and one that never "
                                "reaches a quantity the scheduler chooses bounds nothing about the group. Root it at {}, "
                                "or compose it as a path beginning there",
                                L, B, d0, symbol_list(groups)));
    std::set<std::string> in_budget;
    for (const auto& d : b.dimensions) {
      // budgeted collects only dimensions that are unique within their budget and declared; the
      // unbudgeted-level check below depends on it.
      if (!in_budget.insert(d).second)
        out.push_back(fmt::format("{} budgets {}, which names '{}' twice; a composed budget multiplies distinct extents, "
                                  "and squaring one is not a footprint",
                                  L, B, d));
      else if (!declared.contains(d))
        out.push_back(fmt::format("{} budgets '{}', which no port of the component declares; declared symbols are {}", L,
                                  d, symbol_list(declared)));
      else
        budgeted.insert(d);
    }
    // Duplicates are exact sequences, so ["a", "b"] and ["b", "a"] count as different budgets.
    if (std::find(seen_budgets.begin(), seen_budgets.end(), b.dimensions) != seen_budgets.end())
      out.push_back(fmt::format("{} budgets {} more than once; two bounds on one footprint is two numbers for one fact, "
                                "and a runtime honouring either would be honouring neither",
                                L, B));
    else
      seen_budgets.push_back(b.dimensions);
  }

  std::set<std::string> uniform;
  for (const auto& u : cap.uniform_dimensions) {
    if (!uniform.insert(u).second) {
      out.push_back(fmt::format("{} lists uniform dimension '{}' twice; the list states which extents must agree, and "
                                "stating one twice states nothing further",
                                L, u));
      continue;
    }
    if (!declared.contains(u)) {
      out.push_back(fmt::format("{} requires uniform dimension '{}', which no port of the component declares; declared "
                                "symbols are {}",
                                L, u, symbol_list(declared)));
      continue;
    }
    // Any count in items is refused, including offsets run counts, because each varies with how
    // the group was assembled.
    if (auto it = items.find(u); it != items.end())
      out.push_back(fmt::format("{} requires uniform dimension '{}', which is {} rather than a property of one item; a "
                                "uniform dimension says what must agree between items for them to share an invocation, "
                                "and pinning a count would forbid the very raggedness the packed layout declares. Bound "
                                "it with a budget instead, or drop the ownership level and declare a fixed group",
                                L, u, it->second));
  }

  // Each owner-map extent of an input's packed level must appear in at least one valid budget.
  // Levels whose owner extent does not resolve are not checked.
  for (const auto& [port, t] : c.ports.inputs)
    if (const auto* p = std::get_if<TokenPacked>(&t.batch_layout))
      for (std::size_t i = 0; i < p->levels.size(); ++i)
        if (auto u = port_extent(p->levels[i].owner); u && !budgeted.contains(*u))
          out.push_back(fmt::format("{} declares no budget for '{}', the units input '{}' packs at ownership level {}; a "
                                    "scheduler chooses how many of those to group, so an unbudgeted level is unbounded in "
                                    "exactly the quantity it controls",
                                    L, *u, port, i));

  // Collected across inputs and outputs alike; an input port named as any companion is exempt from
  // the free-dimension check below.
  std::set<std::string> companions;
  for (const auto& [port, t] : ports) {
    if (const auto* p = std::get_if<TokenPacked>(&t->batch_layout))
      for (const auto& l : p->levels) {
        companions.insert(l.offsets);
        companions.insert(l.owner);
      }
    for (const auto& d : t->padding) companions.insert(d.valid_lengths);
  }
  // For the remaining inputs, every axis except the request axis is checked. A packed axis must be
  // a symbol. Any other symbolic axis must be uniform or padded, while literal and wildcard axes
  // pass. Example: ["b", "t", "d"] with request axis 0, uniform ["d"] and padding on "t" passes;
  // without the padding entry, "t" is reported.
  for (const auto& [port, t] : c.ports.inputs) {
    if (companions.contains(port)) continue;
    const auto ra = request_axis(t.batch_layout);
    const auto* p = std::get_if<TokenPacked>(&t.batch_layout);
    for (std::size_t j = 0; j < t.shape.size(); ++j) {
      if (ra && *ra == j) continue;
      const auto* s = symbol(t.shape[j]);
      if (p && p->axis == j) {
        if (!s)
          out.push_back(fmt::format("{} groups input '{}', which packs items along axis {} but fixes that axis at {}; a "
                                    "packed extent is the sum of the group's items and cannot be a literal",
                                    L, port, j, format_dimension(t.shape[j])));
        continue;
      }
      if (!s || uniform.contains(*s)) continue;
      const bool padded =
          std::any_of(t.padding.begin(), t.padding.end(), [&](const PaddedDimension& d) { return d.dimension == *s; });
      if (!padded)
        out.push_back(fmt::format("{} leaves '{}' free on input '{}' axis {} but declares neither a padding entry on it "
                                  "nor a packed axis that consumes it; a dimension items may differ on has to say how the "
                                  "difference is reconciled",
                                  L, *s, port, j));
    }
  }

  // The row_scope axis must be some port's request axis. When it is not, the message names the
  // first port that packs along that axis, if there is one.
  if (c.row_scope) {
    const std::uint64_t a = c.row_scope->axis;
    const bool rows = std::any_of(ports.begin(), ports.end(), [&](const auto& pt) {
      auto ra = request_axis(pt.second->batch_layout);
      return ra && *ra == a;
    });
    if (!rows) {
      const std::string* packed_port = nullptr;
      for (const auto& [port, t] : ports)
        if (const auto* p = std::get_if<TokenPacked>(&t->batch_layout); p && p->axis == a && !packed_port) packed_port = port;
      if (packed_port)
        out.push_back(fmt::format("{} declares row_scope on axis {}, which port '{}' packs items along; items are not "
                                  "rows — one request contributes many — so per-row state selected by an item position "
                                  "would address the wrong entries",
                                  L, a, *packed_port));
      else
        out.push_back(fmt::format("{} declares row_scope on axis {}, which no port of the component declares as its "
                                  "request axis; per-row state is selected by row position, so the axis has to be one the "
                                  "component's rows actually stack along",
                                  L, a));
    }
  }
}

}  // namespace

// Step-defined names, inputs, present_as aliases, state and outputs all become names; aliases get
// no contract. The contract for a given name is chosen by precedence. Invocation output contracts
// override everything. State overrides inputs. Outputs only fill names that nothing else gave a
// contract.
WorkflowNameScope workflow_name_scope(const WorkflowSpecWire& w) {
  WorkflowNameScope s;
  s.names = collect_defined_names(w.steps);
  for (const auto& [name, input] : w.inputs) {
    s.names.insert(name);
    s.contracts.insert_or_assign(name, input.contract);
    if (input.present_as) s.names.insert(*input.present_as);
  }
  for (const auto& [name, cell] : w.state) {
    s.names.insert(name);
    s.contracts.insert_or_assign(name, cell.contract);
  }
  for (const auto& [name, output] : w.outputs) {
    s.names.insert(name);
    s.contracts.try_emplace(name, output.contract);
  }
  for (auto& [value, bound] : collect_invocation_output_contracts(w.steps, w.components))
    s.contracts.insert_or_assign(value, std::move(bound.second));
  return s;
}

// Findings are appended in this order: row scopes, per-value packing, padding and level checks,
// then cross-value pair consistency, batch capacities, and finally owner maps supplied from
// outside.
void check_packed_values(const WorkflowSpecWire& w, Findings& out) {
  check_row_scopes(w, out);

  const WorkflowNameScope names = workflow_name_scope(w);
  std::vector<Value> values;
  // Workflow-level values come first with no component; ports follow with their component, so
  // their companions also resolve against that component's ports.
  for (const auto& [name, i] : w.inputs) values.push_back({fmt::format("workflow input '{}'", name), name, &i.contract});
  for (const auto& [name, o] : w.outputs) values.push_back({fmt::format("workflow output '{}'", name), name, &o.contract});
  for (const auto& [name, s] : w.state) values.push_back({fmt::format("workflow state '{}'", name), name, &s.contract});
  for (const auto& [cname, c] : w.components) {
    for (const auto& [port, t] : c.ports.inputs)
      values.push_back({fmt::format("workflow component '{}' input '{}'", cname, port), port, &t, &c, cname, true});
    for (const auto& [port, t] : c.ports.outputs)
      values.push_back({fmt::format("workflow component '{}' output '{}'", cname, port), port, &t, &c, cname, false});
  }

  for (const auto& v : values) {
    const Scope scope{names, v.component};
    check_packing(v, scope, out);
    check_padding(v, scope, out);
    if (v.component) check_level_extents(v, out);
  }

  // One (offsets, owner) pair, one meaning, across every value that names it.
  std::map<std::string, std::string> owners;
  // The first owner map each offsets name was paired with, and the label of the value that did so.
  std::map<std::string, std::pair<std::string, std::string>> offsets_owner;
  struct PairRecord {
    std::optional<std::string> offsets, owner;
    std::string label;
  };
  // For each (offsets, owner) pair, the extents and label from the first value that named it.
  std::map<std::pair<std::string, std::string>, PairRecord> pairs;
  for (const auto& v : values) {
    const auto* packed = std::get_if<TokenPacked>(&v.contract->batch_layout);
    if (!packed) continue;
    const Scope scope{names, v.component};
    for (const auto& level : packed->levels) {
      // Keeps the first label naming each owner map, for the externally_suppliable check at the
      // end.
      owners.try_emplace(level.owner, v.label);
      auto [rec, fresh] = offsets_owner.try_emplace(level.offsets, level.owner, v.label);
      // A conflicting owner ends the level here, so its extents are not compared as well.
      if (!fresh && rec->second.first != level.owner) {
        out.push_back(fmt::format("{} pairs offsets '{}' with owner map '{}', but {} pairs the same offsets with '{}'; "
                                  "one offsets vector describes one grouping, so the two cannot both be right",
                                  v.label, level.offsets, level.owner, rec->second.second, rec->second.first));
        continue;
      }
      // Extents resolve in this value's own scope, so one name can reach different contracts
      // through different components. Example: "off" shaped ["runs"] on one component and
      // ["groups"] on another is reported. Nothing is reported when either side is unresolved.
      PairRecord mine{scope.extent(level.offsets), scope.extent(level.owner), v.label};
      auto [p, added] = pairs.try_emplace({level.offsets, level.owner}, mine);
      if (added) continue;
      for (auto [role, name, now, then] :
           {std::tuple{std::string_view("offsets"), &level.offsets, &mine.offsets, &p->second.offsets},
            std::tuple{std::string_view("owner map"), &level.owner, &mine.owner, &p->second.owner}})
        if (*now && *then && **now != **then)
          out.push_back(fmt::format("{} resolves the {} '{}' of the level pairing '{}' with '{}' to extent '{}', but {} "
                                    "resolves the same companion to '{}'; a pair is one mapping wherever it is named, so "
                                    "its counts cannot differ by the port that names it",
                                    v.label, role, *name, level.offsets, level.owner, **now, p->second.label, **then));
    }
  }

  for (const auto& [name, c] : w.components)
    if (c.batch_capacity) check_batch_capacity(name, c, out);

  // Reported once per owner-map name, citing the first value that named it.
  for (const auto& [owner, label] : owners)
    if (auto i = w.inputs.find(owner); i != w.inputs.end() && i->second.externally_suppliable)
      out.push_back(fmt::format("workflow input '{}' is externally_suppliable but {} names it as an ownership owner map; "
                                "an owner map indexes into a batch the application never sees, and the per-request view "
                                "is derived by rebasing that request's offsets, so an owner map is runtime-internal and "
                                "cannot be supplied",
                                owner, label));
}

}  // namespace vantro::metadata
