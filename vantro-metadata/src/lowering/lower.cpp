// `lower_workflow`: one resolved StatePlanCell per declared state cell.
#include <fmt/format.h>

#include "lowering/walk.hpp"

namespace vantro::metadata {
namespace {

using lowering::PlanAccumulator;

// Values bound to `port` of `component` in walk order (inputs first, else outputs; repeats kept).
void collect_port_bindings(const std::vector<WorkflowStep>& steps, const std::string& component,
                           const std::string& port, std::vector<std::string>& out);

// An invoke contributes the binding of its input named port if present, otherwise its output with
// that name, so a port bound on both sides records only the input. Sequences recurse, loops walk
// setup before body, branches walk their cases and then the default, and emit steps contribute
// nothing.
void collect_one(const WorkflowStep& step, const std::string& component, const std::string& port,
                 std::vector<std::string>& out) {
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SequenceStep>) {
          collect_port_bindings(s.steps, component, port, out);
        } else if constexpr (std::is_same_v<T, LoopStep>) {
          collect_port_bindings(s.setup, component, port, out);
          collect_port_bindings(s.steps, component, port, out);
        } else if constexpr (std::is_same_v<T, BranchStep>) {
          for (const auto& [key, c] : s.cases) collect_one(c, component, port, out);
          if (s.default_step) collect_one(**s.default_step, component, port, out);
        } else if constexpr (std::is_same_v<T, InvokeStep>) {
          // Invokes of other components add nothing, even when they use the same port name.
          if (s.component != component) return;
          if (auto it = s.inputs.find(port); it != s.inputs.end()) {
            out.push_back(it->second);
          } else if (auto o = s.outputs.find(port); o != s.outputs.end()) {
            out.push_back(o->second);
          }
        }
      },
      static_cast<const WorkflowStep::variant&>(step));
}

void collect_port_bindings(const std::vector<WorkflowStep>& steps, const std::string& component,
                           const std::string& port, std::vector<std::string>& out) {
  for (const auto& s : steps) collect_one(s, component, port, out);
}

// A continuation final writer decides the category before anything else. Otherwise the contract
// ids of components that read the cell through a port or write it decide. Token-context is tested
// before grammar-guidance, so a cell touched by both is TokenContext. Only then does the service
// group's kind apply, and any kind not listed counts as an attention cache.
StateCellCategory categorize(const WorkflowSpecWire& spec, const StatePlanCell& cell) {
  if (std::holds_alternative<ContinuationFinalWriter>(cell.final_writer)) return StateCellCategory::ContinuationState;
  std::set<std::string> ids;
  auto add = [&](const std::string& component) {
    auto it = spec.components.find(component);
    // Components not declared in the spec, or declared without a contract, add no id.
    if (it != spec.components.end() && it->second.contract) ids.insert(it->second.contract->id);
  };
  for (const auto& r : cell.readers) {
    if (const auto* p = std::get_if<ComponentPortRead>(&r)) add(p->component);
  }
  for (const auto& w : cell.writers) {
    if (w.component) add(*w.component);
  }
  if (ids.contains("vantro.token-context")) return StateCellCategory::TokenContext;
  if (ids.contains("vantro.grammar-guidance")) return StateCellCategory::GrammarGuidance;
  if (!cell.service_group) return StateCellCategory::PlainState;
  switch (cell.service_group->kind) {
    case StateKind::Recurrent: return StateCellCategory::RecurrentState;
    case StateKind::CrossAttention:
    case StateKind::Encoder: return StateCellCategory::PlainState;
    default: return StateCellCategory::AttentionCache;
  }
}

// Every cell starts with its initializer as its only source. plan_loop_carries then threads that
// source map through each top-level step in order, returning the updated map and recording
// carries, loop writers and diagnostics in acc. The per-cell plan below is built from acc and from
// the map left after the last step.
LoweredWorkflow lower(const WorkflowSpecWire& spec) {
  StateSourceMap sources;
  for (const auto& [name, cell] : spec.state) {
    StateSource init;
    init.binding = cell.initializer;
    // The initializer name serves as both the binding and the location of this starting source.
    init.location = cell.initializer;
    sources[name] = {std::move(init)};
  }
  PlanAccumulator acc;
  for (const auto& step : spec.steps) {
    // Each call consumes the previous map, so the step order decides which writes are seen as
    // terminal.
    sources = lowering::plan_loop_carries(spec, step, std::move(sources), acc, std::nullopt);
  }
  LoweredWorkflow out;
  if (spec.serving) {
    // Group summaries are built before any cell, so each cell below can copy the summary its
    // service_group names.
    for (const auto& [name, g] : spec.serving->state_service.groups) {
      out.state_groups[name] = StateGroupSummary{name, g.capabilities, g.kind};
    }
  }
  for (const auto& [name, decl] : spec.state) {
    StatePlanCell cell;
    // Each recorded carry of this cell adds a reader of the carried source and a writer labelled
    // "loop:<next>"; a carry whose next is "h1" yields the label "loop:h1".
    for (const auto& c : acc.carries) {
      if (c.cell != name) continue;
      cell.readers.emplace_back(LoopCarryRead{c.source});
      cell.writers.push_back(StateWriteEdge{fmt::format("loop:{}", c.next), name, std::nullopt, std::nullopt});
    }
    // A service_group name with no matching serving group leaves the cell without a group summary.
    if (decl.service_group) {
      if (auto g = out.state_groups.find(*decl.service_group); g != out.state_groups.end()) {
        cell.service_group = g->second;
      }
    }
    if (const StateGroupContract* g = lowering::cell_group(spec, decl)) {
      cell.snapshot = g->capabilities.snapshot;
      cell.fork = g->capabilities.fork;
      // The update kind stays Replace when the group declares no update or one that is neither
      // append nor indexed scatter.
      cell.update = StateUpdateKind::Replace;
      if (g->update) {
        if (std::holds_alternative<AppendUpdate>(*g->update)) cell.update = StateUpdateKind::Append;
        if (std::holds_alternative<IndexedScatterUpdate>(*g->update)) cell.update = StateUpdateKind::IndexedScatter;
      }
      // For each component whose aliases mention this cell, each binding of the alias input
      // becomes a reader. Each binding of the alias output becomes a writer labelled
      // "component:port:value". Repeated bindings in the walk give repeated edges.
      for (const auto& [component, aliases] : g->ports) {
        auto a = aliases.find(name);
        if (a == aliases.end()) continue;
        const StatePortAlias& alias = a->second;
        std::vector<std::string> values;
        collect_port_bindings(spec.steps, component, alias.input, values);
        for (auto& v : values) cell.readers.emplace_back(ComponentPortRead{component, alias.input, std::move(v)});
        if (alias.output) {
          values.clear();
          collect_port_bindings(spec.steps, component, *alias.output, values);
          for (auto& v : values) {
            cell.writers.push_back(
                StateWriteEdge{fmt::format("{}:{}:{}", component, *alias.output, v), v, component, *alias.output});
          }
        }
      }
    }
    // A candidate final writer exists only when exactly one source remains after planning and it
    // has a writer label. A cell that ends with two possible sources, or only its initializer,
    // gets none. The label check keeps an edge already added above from appearing twice.
    std::optional<StateWriteEdge> candidate;
    if (auto t = sources.find(name); t != sources.end() && t->second.size() == 1) {
      const StateSource& s = *t->second.begin();
      if (s.writer_label) {
        candidate = StateWriteEdge{*s.writer_label, s.location, s.component, s.port};
        bool present = false;
        for (const auto& w : cell.writers) present = present || w.label == candidate->label;
        if (!present) cell.writers.push_back(*candidate);
      }
    }
    const PromptPrefix* continuation = nullptr;
    if (decl.session && decl.session->continuation) continuation = &std::get<PromptPrefix>(*decl.session->continuation);
    // A prompt-prefix continuation takes precedence over the candidate; with neither, final_writer
    // keeps its default value.
    if (continuation) {
      cell.final_writer = ContinuationFinalWriter{continuation->prompt_input, continuation->tokens_output};
    } else if (candidate) {
      cell.final_writer = *candidate;
    }
    cell.name = name;
    cell.contract = decl.contract;
    cell.initial_source = decl.initializer;
    cell.session_scoped = decl.scope == WorkflowStateScope::Session;
    cell.management = decl.management;
    cell.release_boundary = decl.release_boundary;
    cell.semantic = decl.state_class == WorkflowStateClass::Semantic;
    // categorize runs last because it reads the readers, writers, final writer and service group
    // filled in above.
    cell.category = categorize(spec, cell);
    out.cells.emplace(name, std::move(cell));
  }
  out.diagnostics = std::move(acc.diagnostics);
  out.loop_writers = std::move(acc.loop_writers);
  // terminal_sources keeps the source map as it stood after the last top-level step.
  out.terminal_sources = std::move(sources);
  return out;
}

}  // namespace

std::string WorkflowLoweringError::text() const {
  switch (kind) {
    // Lowering messages are returned as written, while Internal messages get a prefix.
    case Kind::Lowering: return message;
    case Kind::OutOfMemory: return "out of memory while lowering the workflow";
    case Kind::Internal: return fmt::format("internal error while lowering the workflow: {}", message);
  }
  return message;
}

// lower returns no error value itself, so any error this returns comes through base::guard and
// lowering::on_failure.
std::expected<LoweredWorkflow, WorkflowLoweringError> lower_workflow(const WorkflowSpecWire& spec) {
  return base::guard(lowering::on_failure,
                     [&]() -> std::expected<LoweredWorkflow, WorkflowLoweringError> { return lower(spec); });
}

// Only StateWriteEdge final writers can match; continuation final writers never do.
bool final_writer_binds_value(const LoweredWorkflow& lowered, std::string_view value) {
  for (const auto& [name, cell] : lowered.cells) {
    if (const auto* w = std::get_if<StateWriteEdge>(&cell.final_writer); w && w->binding == value) return true;
  }
  return false;
}

}  // namespace vantro::metadata
