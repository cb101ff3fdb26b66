// The state walk: which writers can have produced each cell's value at every point of the steps.
#include "lowering/walk.hpp"

#include <fmt/format.h>

#include "vantro/base/strings.hpp"
#include "vantro/metadata/contracts.hpp"

namespace vantro::metadata::lowering {
namespace {

const TensorContract* port_contract(const std::map<std::string, TensorContract>& ports, const std::string& port) {
  auto it = ports.find(port);
  return it == ports.end() ? nullptr : &it->second;
}

// Looks up the alias in two levels: first the component's entry in the group, then the state cell
// name within it. Returns null when either lookup misses.
const StatePortAlias* alias_for(const StateGroupContract& g, const std::string& component, const std::string& cell) {
  auto c = g.ports.find(component);
  if (c == g.ports.end()) return nullptr;
  auto a = c->second.find(cell);
  return a == c->second.end() ? nullptr : &a->second;
}

const std::string* bound(const StringMap& m, const std::string& port) {
  auto it = m.find(port);
  return it == m.end() ? nullptr : &it->second;
}

// Renders the sources in set order, separated by ", "; an empty set gives an empty string.
std::string join_sources(const std::set<StateSource>& sources) {
  std::string out;
  for (const auto& s : sources) {
    if (!out.empty()) out += ", ";
    out += describe_state_source(s);
  }
  return out;
}

// A string counts as present only if something is left after Unicode whitespace trimming, so an id
// or version made only of spaces is treated as missing.
bool non_blank(const std::string& s) { return !strings::trim_unicode(s).empty(); }

// Applies one invocation to the per-cell source map. First it checks that whatever currently feeds
// each aliased input is compatible with that input. Then it makes this invocation the only source
// of every cell it writes. Without a serving section no cell has a group, so the map passes
// through unchanged.
StateSourceMap walk_invoke(const WorkflowSpecWire& spec, const InvokeStep& inv, StateSourceMap sources,
                           PlanAccumulator& acc, const std::optional<BranchContext>& branch) {
  if (!spec.serving) return sources;
  auto comp_it = spec.components.find(inv.component);
  const WorkflowComponent* comp = comp_it == spec.components.end() ? nullptr : &comp_it->second;
  // The compatibility checks need the component's declared ports, so an unknown component skips
  // them. Its writes are still recorded by the second loop.
  if (comp) {
    for (const auto& [name, cell] : spec.state) {
      const StateGroupContract* g = cell_group(spec, cell);
      if (!g) continue;
      const StatePortAlias* alias = alias_for(*g, inv.component, name);
      if (!alias) continue;
      const std::string* b = bound(inv.inputs, alias->input);
      const TensorContract* in_contract = port_contract(comp->ports.inputs, alias->input);
      if (!b || !in_contract) continue;
      auto src = sources.find(name);
      // The comparison runs only when exactly one source can reach the cell at this point; with
      // several candidates there is no single representation to compare.
      if (src != sources.end() && src->second.size() == 1) {
        const StateSource& s = *src->second.begin();
        // The cell's declared contract is the default. It is replaced by the writer's output port
        // contract when the source names a component and port that exist; e.g. a source from
        // `enc:out` compares `enc`'s `out` contract with this input.
        const TensorContract* from = &cell.contract;
        if (s.component && s.port) {
          auto pc = spec.components.find(*s.component);
          if (pc != spec.components.end()) {
            if (const TensorContract* oc = port_contract(pc->second.ports.outputs, *s.port)) from = oc;
          }
        }
        if (!tensor_contracts_equivalent(*from, *in_contract)) {
          acc.diagnostics.push_back(fmt::format(
              "pipeline.workflow state '{}' flows from '{}' into '{}:{}' as binding '{}', but their tensor "
              "representations are incompatible; insert an explicit typed, versioned conversion component before "
              "this reader",
              name, s.binding, inv.component, alias->input, *b));
        }
      }
      // A component that reads and writes the cell through the same alias may change its
      // representation only if it has a contract with a non-blank id and version.
      if (alias->output && bound(inv.outputs, *alias->output)) {
        const TensorContract* out_contract = port_contract(comp->ports.outputs, *alias->output);
        if (out_contract && !tensor_contracts_equivalent(*in_contract, *out_contract)) {
          const bool versioned = comp->contract && non_blank(comp->contract->id) && non_blank(comp->contract->version);
          if (!versioned) {
            acc.diagnostics.push_back(fmt::format(
                "pipeline.workflow component '{}' changes state '{}' representation from input '{}' to output '{}' "
                "without a versioned component contract; declare the conversion protocol id and version",
                inv.component, name, alias->input, *alias->output));
          }
        }
      }
    }
  }
  // Writes are applied in a separate pass so that every read check above saw the sources from
  // before this invocation, not its own writes.
  for (const auto& [name, cell] : spec.state) {
    const StateGroupContract* g = cell_group(spec, cell);
    if (!g) continue;
    const StatePortAlias* alias = alias_for(*g, inv.component, name);
    if (!alias || !alias->output) continue;
    const std::string* b = bound(inv.outputs, *alias->output);
    if (!b) continue;
    StateSource w;
    w.binding = *b;
    // The label joins component, output port and binding, e.g. `dec:state_out:h1`. The same label
    // names the write edge.
    w.writer_label = fmt::format("{}:{}:{}", inv.component, *alias->output, *b);
    w.component = inv.component;
    w.port = *alias->output;
    w.location = *b;
    w.edges.insert(StateWriteEdge{*w.writer_label, *b, inv.component, *alias->output});
    // Tagging the write with the current branch path lets walk_branch recognise writes made inside
    // its own cases.
    w.branch = branch;
    // Assigning replaces all earlier candidates, so readers after this step see exactly one
    // source.
    sources[name] = {std::move(w)};
  }
  return sources;
}

// Threads the map through the steps in order, so each step sees the sources left by the one before
// it.
StateSourceMap walk_steps(const WorkflowSpecWire& spec, const std::vector<WorkflowStep>& steps, StateSourceMap sources,
                          PlanAccumulator& acc, const std::optional<BranchContext>& branch) {
  for (const auto& s : steps) sources = plan_loop_carries(spec, s, std::move(sources), acc, branch);
  return sources;
}

// Walks the setup, then the body once with every carried cell fed by a fresh carry source, and
// returns the sources that can hold after the loop. Each carry's starting value and loop writer
// are also recorded in `acc`.
StateSourceMap walk_loop(const WorkflowSpecWire& spec, const LoopStep& loop, StateSourceMap sources,
                         PlanAccumulator& acc, const std::optional<BranchContext>& branch) {
  StateSourceMap entry = walk_steps(spec, loop.setup, std::move(sources), acc, branch);
  std::set<std::string> carried;
  // The body starts from the setup's result. Carried cells are overwritten below; uncarried cells
  // keep their setup sources.
  StateSourceMap body_in = entry;
  for (const auto& c : loop.carried) {
    // A duplicate carry is reported but processed anyway, so it still adds its own writer and
    // carry record.
    if (!carried.insert(c.cell).second) {
      acc.diagnostics.push_back(fmt::format(
          "pipeline.workflow.state.{} is carried more than once by one loop; keep one carry edge for the state cell",
          c.cell));
    }
    // An unknown cell is skipped entirely: no loop writer, carry record or carry source is added
    // for it.
    auto decl = spec.state.find(c.cell);
    if (decl == spec.state.end()) {
      acc.diagnostics.push_back(fmt::format("pipeline.workflow loop carries unknown state cell '{}'", c.cell));
      continue;
    }
    std::string source;
    // Chooses the starting value. An explicit `initial` wins. Otherwise a single entry source is
    // used: it counts as Initializer if it has no writer label and matches the declared
    // initializer, else PriorState. No source or several sources are reported, and the declared
    // initializer is used instead.
    LoopCarrySource kind = LoopCarrySource::Initializer;
    auto at_entry = entry.find(c.cell);
    if (c.initial) {
      source = *c.initial;
      kind = LoopCarrySource::Explicit;
    } else if (at_entry != entry.end() && at_entry->second.size() == 1) {
      const StateSource& s = *at_entry->second.begin();
      source = s.binding;
      const bool initializer = !s.writer_label && s.binding == decl->second.initializer;
      kind = initializer ? LoopCarrySource::Initializer : LoopCarrySource::PriorState;
    } else {
      const std::string list = at_entry == entry.end() ? std::string("none") : join_sources(at_entry->second);
      acc.diagnostics.push_back(fmt::format(
          "pipeline.workflow.state.{} has ambiguous carry-in sources [{}] before loop writer 'loop:{}'; set "
          "'initial' explicitly or join the paths into one binding",
          c.cell, list, c.next));
      source = decl->second.initializer;
      kind = LoopCarrySource::Initializer;
    }
    // insert_or_assign keeps the latest carry for each (cell, next) pair. `inserted` is false when
    // an earlier carry already used that pair.
    auto [it, inserted] = acc.loop_writers.insert_or_assign({c.cell, c.next}, std::pair{source, kind});
    if (!inserted) {
      acc.diagnostics.push_back(fmt::format(
          "pipeline.workflow.state.{} reuses loop writer 'loop:{}'; each carry edge must have a unique next binding",
          c.cell, c.next));
    }
    acc.carries.push_back(CarryRecord{c.cell, c.next, source, kind});
    StateSource carry;
    // The carry source has no writer label, so describe_state_source shows it as an initializer
    // named after the cell.
    carry.binding = c.cell;
    carry.location = c.cell;
    carry.branch = branch;
    body_in[c.cell] = {std::move(carry)};
  }
  // The body is walked only once. Its exit sources feed the loop writers below and are not fed
  // back into the body.
  StateSourceMap exit = walk_steps(spec, loop.steps, std::move(body_in), acc, branch);
  StateSourceMap result = std::move(entry);
  // For uncarried cells, either the setup sources or the body's exit sources may hold after the
  // loop, so the two sets are joined. For example, a setup source {init} and a body write `w` give
  // {init, w}.
  for (const auto& [cell, set] : exit) {
    if (carried.contains(cell)) continue;
    result[cell].insert(set.begin(), set.end());
  }
  // Each carried cell leaves the loop with a single `loop:<next>` writer. That writer collects the
  // write edges of every source at the body's exit, so later checks can still trace the component
  // ports behind it.
  for (const auto& c : loop.carried) {
    StateSource w;
    w.binding = c.cell;
    w.writer_label = fmt::format("loop:{}", c.next);
    w.location = c.cell;
    w.branch = branch;
    if (auto x = exit.find(c.cell); x != exit.end()) {
      for (const auto& s : x->second) w.edges.insert(s.edges.begin(), s.edges.end());
    }
    // When one cell is carried more than once, each carry overwrites the last here, so the final
    // carry wins.
    result[c.cell] = {std::move(w)};
  }
  return result;
}

// The binding of the single source of `cell` in `exit`, if there is exactly one.
const std::string* single_binding(const StateSourceMap& exit, const std::string& cell) {
  auto it = exit.find(cell);
  if (it == exit.end() || it->second.size() != 1) return nullptr;
  return &it->second.begin()->binding;
}

// Walks every case and the default from the same incoming map, then merges the results cell by
// cell. `index` identifies this branch step in BranchContext. Case paths are numbered in iteration
// order, and the default takes path number `cases.size()`.
StateSourceMap walk_branch(const WorkflowSpecWire& spec, const BranchStep& br, const StateSourceMap& sources,
                           PlanAccumulator& acc, const std::optional<BranchContext>& branch) {
  const std::uint64_t index = acc.branch_counter++;
  std::vector<std::pair<std::string, StateSourceMap>> exits;
  std::uint64_t path = 0;
  for (const auto& [key, step] : br.cases) {
    exits.emplace_back(key, plan_loop_carries(spec, step, sources, acc, BranchContext{index, path++}));
  }
  std::optional<StateSourceMap> default_exit;
  if (br.default_step) {
    default_exit = plan_loop_carries(spec, **br.default_step, sources, acc, BranchContext{index, br.cases.size()});
  }
  // A branch without any path runs nothing.
  if (exits.empty() && !default_exit) return sources;
  // Starting from the incoming map keeps cells that are not declared in `spec.state`. Every
  // declared cell is replaced below.
  StateSourceMap result = sources;
  for (const auto& [name, cell] : spec.state) {
    std::set<StateSource> merged;
    for (const auto& [key, exit] : exits) {
      if (auto it = exit.find(name); it != exit.end()) merged.insert(it->second.begin(), it->second.end());
    }
    if (default_exit) {
      if (auto it = default_exit->find(name); it != default_exit->end()) {
        merged.insert(it->second.begin(), it->second.end());
      }
    }
    // A single source tagged with this branch's index was written inside one of its paths. It
    // still goes through routing so it can be renamed to a branch output.
    const bool own_single =
        merged.size() == 1 && merged.begin()->branch && merged.begin()->branch->index == index;
    // Zero sources, or one source written outside this branch (e.g. an incoming source that no
    // path touches), pass through unchanged.
    if (merged.size() < 2 && !own_single) {
      result[name] = std::move(merged);
      continue;
    }
    // Searches for a branch output that picks, for each case, exactly the binding that case leaves
    // in the cell, and likewise for the default if there is one. For example, an output with cases
    // {a: x1, b: x2} matches when case a ends at x1 and case b at x2.
    const std::string* routing = nullptr;
    std::size_t routes = 0;
    for (const auto& [oname, out] : br.outputs) {
      bool ok = true;
      for (const auto& [key, exit] : exits) {
        const std::string* b = single_binding(exit, name);
        auto c = out.cases.find(key);
        if (!b || c == out.cases.end() || c->second != *b) {
          ok = false;
          break;
        }
      }
      if (ok && default_exit) {
        const std::string* b = single_binding(*default_exit, name);
        ok = b && out.default_value && *out.default_value == *b;
      }
      if (ok) {
        routing = &oname;
        ++routes;
      }
    }
    // Exactly one matching output collapses the candidates into a single `branch:<output>` writer
    // that keeps all their edges. With no match, or with several, the merged set is kept, so the
    // cell stays ambiguous.
    if (routes == 1) {
      StateSource w;
      w.binding = *routing;
      w.writer_label = fmt::format("branch:{}", *routing);
      w.location = *routing;
      w.branch = branch;
      for (const auto& s : merged) w.edges.insert(s.edges.begin(), s.edges.end());
      result[name] = {std::move(w)};
    } else {
      result[name] = std::move(merged);
    }
  }
  return result;
}

}  // namespace

const StateGroupContract* cell_group(const WorkflowSpecWire& spec, const WorkflowStateCell& cell) {
  if (!spec.serving || !cell.service_group) return nullptr;
  const auto& groups = spec.serving->state_service.groups;
  auto it = groups.find(*cell.service_group);
  return it == groups.end() ? nullptr : &it->second;
}

// Dispatches one step to its walker by variant alternative; any other alternative returns the
// sources unchanged. Branches take the map by reference because each path starts from its own
// copy.
StateSourceMap plan_loop_carries(const WorkflowSpecWire& spec, const WorkflowStep& step, StateSourceMap sources,
                                 PlanAccumulator& acc, const std::optional<BranchContext>& branch) {
  return std::visit(
      [&](const auto& s) -> StateSourceMap {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SequenceStep>) {
          return walk_steps(spec, s.steps, std::move(sources), acc, branch);
        } else if constexpr (std::is_same_v<T, InvokeStep>) {
          return walk_invoke(spec, s, std::move(sources), acc, branch);
        } else if constexpr (std::is_same_v<T, LoopStep>) {
          return walk_loop(spec, s, std::move(sources), acc, branch);
        } else if constexpr (std::is_same_v<T, BranchStep>) {
          return walk_branch(spec, s, sources, acc, branch);
        } else {
          return sources;
        }
      },
      static_cast<const WorkflowStep::variant&>(step));
}

}  // namespace vantro::metadata::lowering

namespace vantro::metadata {

// A source without a writer label prints as an initializer, e.g. `initializer 'h0'`. A written
// source prints its label and location, e.g. `'dec:out:h1' at 'h1'`.
std::string describe_state_source(const StateSource& s) {
  if (!s.writer_label) return fmt::format("initializer '{}'", s.binding);
  return fmt::format("'{}' at '{}'", *s.writer_label, s.location);
}

}  // namespace vantro::metadata
