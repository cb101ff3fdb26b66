// The checks over resolved state cells.
#include <fmt/format.h>

#include "lowering/walk.hpp"
#include "vantro/base/display.hpp"
#include "vantro/metadata/contracts.hpp"

namespace vantro::metadata {
namespace {

bool same_edge(const StateReadEdge& a, const StateReadEdge& b) { return a == b; }

// A continuation writer prints its token output. A write edge prints `component:port` when both
// are known and its label otherwise.
std::string writer_text(const StateFinalWriter& w) {
  if (const auto* c = std::get_if<ContinuationFinalWriter>(&w)) {
    return fmt::format("continuation output '{}'", c->tokens_output);
  }
  const auto& e = std::get<StateWriteEdge>(w);
  if (e.component && e.port) return fmt::format("{}:{}", *e.component, *e.port);
  return e.label;
}

// Gathers every state diagnostic, starting with lowering's own. Then come per-cell checks for
// duplicate readers and writers, missing or mismatched final writers, and unbound group ports.
// Last, cycles among cells initialised from other cells are reported. Throws std::logic_error if a
// lowered cell is not declared in the spec.
std::vector<std::string> resolve(const WorkflowSpecWire& spec, const LoweredWorkflow& lowered) {
  std::vector<std::string> out = lowered.diagnostics;
  std::map<std::string, std::string> init_edges;
  for (const auto& [name, z] : lowered.cells) {
    auto decl_it = spec.state.find(name);
    if (decl_it == spec.state.end()) {
      throw std::logic_error(fmt::format("lowered state cell '{}' is not declared", name));
    }
    const WorkflowStateCell& decl = decl_it->second;
    // Keeps only initial sources that name another state cell. These links form the graph checked
    // for cycles at the end.
    if (spec.state.contains(z.initial_source)) init_edges[name] = z.initial_source;

    // Each reader is compared with the earlier distinct ones, so a reader that appears three times
    // is reported twice.
    std::vector<const StateReadEdge*> seen_readers;
    for (const auto& r : z.readers) {
      bool dup = false;
      for (const auto* s : seen_readers) dup = dup || same_edge(*s, r);
      if (dup) {
        out.push_back(fmt::format(
            "pipeline.workflow.state.{} declares reader {} more than once; keep one binding for each read edge", name,
            describe_read_edge(r)));
      } else {
        seen_readers.push_back(&r);
      }
    }
    // Writers count as duplicates by label alone.
    std::set<std::string> labels;
    for (const auto& w : z.writers) {
      if (!labels.insert(w.label).second) {
        out.push_back(fmt::format(
            "pipeline.workflow.state.{} declares writer '{}' more than once; keep one binding for each write edge",
            name, w.label));
      }
    }
    const bool has_final = !std::holds_alternative<std::monostate>(z.final_writer);
    auto terminal = lowered.terminal_sources.find(name);
    const std::set<StateSource>* sources = terminal == lowered.terminal_sources.end() ? nullptr : &terminal->second;
    if (z.session_scoped && z.semantic && !has_final) {
      out.push_back(fmt::format(
          "pipeline.workflow.state.{} is semantic session state but has no unambiguous final writer; bind exactly one "
          "writer, carry it through a loop, or declare a continuation output",
          name));
      // The list of ambiguous writers appears only together with the missing-final-writer message,
      // and only when the walk left more than one terminal source.
      if (sources && sources->size() > 1) {
        std::string list;
        for (const auto& s : *sources) {
          if (!list.empty()) list += ", ";
          list += describe_state_source(s);
        }
        out.push_back(fmt::format(
            "pipeline.workflow.state.{} has ambiguous terminal writers [{}]; route every path through one explicit "
            "branch output or loop carry before commit",
            name, list));
      }
    }
    // A continuation is checked against the contract of its named workflow output, and the check
    // is skipped if that output is missing. Any other final writer is checked edge by edge on the
    // single terminal source, using only edges whose component and output port exist; one mismatch
    // is enough to report.
    if (z.semantic && has_final) {
      bool mismatch = false;
      if (const auto* c = std::get_if<ContinuationFinalWriter>(&z.final_writer)) {
        if (auto o = spec.outputs.find(c->tokens_output); o != spec.outputs.end()) {
          mismatch = !tensor_contracts_equivalent(o->second.contract, decl.contract);
        }
      } else if (sources && sources->size() == 1) {
        for (const auto& e : sources->begin()->edges) {
          if (!e.component || !e.port) continue;
          auto comp = spec.components.find(*e.component);
          if (comp == spec.components.end()) continue;
          auto oc = comp->second.ports.outputs.find(*e.port);
          if (oc == comp->second.ports.outputs.end()) continue;
          mismatch = mismatch || !tensor_contracts_equivalent(oc->second, decl.contract);
        }
      }
      if (mismatch) {
        out.push_back(fmt::format(
            "pipeline.workflow.state.{} terminal writer '{}' persists a representation incompatible with its persisted "
            "state contract; add an explicit typed, versioned conversion back to the state representation and make "
            "that conversion the final writer",
            name, writer_text(z.final_writer)));
      }
    }
    if (z.session_scoped && z.semantic) {
      // For each component that aliases this cell in its group, the aliased input must appear
      // among the cell's component-port readers. Any aliased output must also appear among its
      // writers; otherwise no step binds that port.
      if (const StateGroupContract* g = lowering::cell_group(spec, decl)) {
        for (const auto& [component, aliases] : g->ports) {
          auto a = aliases.find(name);
          if (a == aliases.end()) continue;
          bool read = false;
          for (const auto& r : z.readers) {
            const auto* p = std::get_if<ComponentPortRead>(&r);
            read = read || (p && p->component == component && p->port == a->second.input);
          }
          if (!read) {
            out.push_back(fmt::format(
                "pipeline.workflow.state.{} reader '{}:{}' has no invocation binding; bind that input port in a "
                "workflow step before execution",
                name, component, a->second.input));
          }
          if (a->second.output) {
            bool written = false;
            for (const auto& w : z.writers) written = written || (w.component == component && w.port == a->second.output);
            if (!written) {
              out.push_back(fmt::format(
                  "pipeline.workflow.state.{} writer '{}:{}' has no invocation binding; bind that output port or "
                  "remove the writer declaration",
                  name, component, *a->second.output));
            }
          }
        }
      }
    }
  }
  // Follows initial-source links from each start cell. It stops silently at a cell with no link or
  // one that names itself, and reports on returning to the start or revisiting a cell. For a→b,
  // b→a: from a it steps to b, then b leads back to a, so the cycle is reported. Starting from b
  // reports it again.
  for (const auto& [start, first] : init_edges) {
    std::set<std::string> visited;
    std::string a = start;
    for (;;) {
      auto e = init_edges.find(a);
      if (e == init_edges.end() || e->second == a) break;
      const std::string& n = e->second;
      if (visited.contains(a) || n == start) {
        out.push_back(fmt::format(
            "pipeline.workflow.state.{} has a cyclic initialization path through state '{}'; seed one state from an "
            "input or produced binding",
            start, n));
        break;
      }
      visited.insert(a);
      a = n;
    }
  }
  return out;
}

}  // namespace

// Braces are doubled in the format strings so that literal braces are printed.
std::string describe_read_edge(const StateReadEdge& edge) {
  if (const auto* c = std::get_if<LoopCarryRead>(&edge)) {
    return fmt::format("LoopCarry {{ binding: {} }}", display::quoted(c->binding));
  }
  const auto& p = std::get<ComponentPortRead>(edge);
  return fmt::format("ComponentPort {{ component: {}, port: {}, binding: {} }}", display::quoted(p.component),
                     display::quoted(p.port), display::quoted(p.binding));
}

// Runs the checks under base::guard, so base failures come back as WorkflowLoweringError through
// on_failure.
std::expected<std::vector<std::string>, WorkflowLoweringError> resolve_state_cells(const WorkflowSpecWire& spec,
                                                                                  const LoweredWorkflow& lowered) {
  return base::guard(lowering::on_failure, [&]() -> std::expected<std::vector<std::string>, WorkflowLoweringError> {
    return resolve(spec, lowered);
  });
}

}  // namespace vantro::metadata
