/*
 * Finds runs of adjacent invoke steps in a workflow tree that can run as one fused execution
 * island, and rewrites the tree around them. `island_consumer_counts` counts every read of each
 * value across the tree plus any extra reads. `island_placement_key` decides for each step whether
 * it may fuse and under which device key. The Planner walks sequences nested in loops and branches
 * and groups adjacent steps with equal keys. It asks an `IslandBuilder` to materialise each group
 * and replaces the groups that succeed with an `ExecutionIslandNode` that holds the island's
 * index. `plan_island_initializer_residency` walks the same runs to sum the initializer bytes they
 * would hold, leaving the tree unchanged.
 */
#include "pipeline/islands/planning.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <limits>
#include <set>
#include <utility>

#include "pipeline/workflow/pipeline.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/try.hpp"
#include "vantro/ort/port_names.hpp"

namespace vantro::engine::islands {
namespace {

namespace md = metadata;
using Variant = md::WorkflowNode::variant;

// ---- Consumer counts ---------------------------------------------------------------------------

void count_reads(const md::WorkflowNode& node, ConsumerCounts& counts) {
  // Each occurrence counts once, so an invoke that binds the same value on two ports adds 2. Node
  // kinds not listed below add nothing.
  auto add = [&](const std::string& value) { counts[value] += 1; };
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, md::SequenceNode>) {
          for (const auto& child : n.nodes) count_reads(child, counts);
        } else if constexpr (std::is_same_v<N, md::InvokeNode>) {
          for (const auto& [port, value] : n.inputs) add(value);
        } else if constexpr (std::is_same_v<N, md::TransferNode>) {
          add(n.input);
        } else if constexpr (std::is_same_v<N, md::BranchNode>) {
          // A branch reads its predicate and every value its output selections may pick, and all
          // of its cases and its default are walked.
          add(n.predicate);
          for (const auto& [name, selection] : n.outputs) {
            for (const auto& [key, value] : selection.cases) add(value);
            if (selection.default_value) add(*selection.default_value);
          }
          for (const auto& [key, child] : n.cases) count_reads(child, counts);
          if (n.default_node) count_reads(**n.default_node, counts);
        } else if constexpr (std::is_same_v<N, md::LoopNode>) {
          // A loop reads its control values and both sides of each carried pair, plus everything
          // in setup and body.
          add(n.continue_when);
          add(n.max_iterations);
          for (const auto& carry : n.carried) {
            add(carry.current);
            add(carry.body_output);
          }
          count_reads(*n.setup, counts);
          count_reads(*n.body, counts);
        } else if constexpr (std::is_same_v<N, md::EmitNode>) {
          add(n.value);
          if (n.when) add(*n.when);
          if (n.valid_length) add(*n.valid_length);
        }
      },
      static_cast<const Variant&>(node));
}

// ---- Port rules of the fusible hosted contracts ------------------------------------------------

struct FusibleContract {
  // Ties a hosted contract id to the exact role names its bindings must cover on each side.
  std::string_view id;
  std::span<const std::string_view> inputs;
  std::span<const std::string_view> outputs;
};

constexpr std::array<std::string_view, 4> kStateUpdateInputs{"current", "update", "active", "done"};
constexpr std::array<std::string_view, 1> kStateUpdateOutputs{"next"};
constexpr std::array<std::string_view, 6> kTerminationInputs{"tokens",  "active",    "eos_ids",
                                                             "eos_lengths", "iteration", "max_iterations"};
constexpr std::array<std::string_view, 3> kTerminationOutputs{"done", "next_active", "continue"};
constexpr std::array<std::string_view, 9> kSamplerInputs{"logits", "temperature", "top_k", "top_p", "min_p",
                                                         "active", "done",        "seed",  "counter"};
constexpr std::array<std::string_view, 2> kSamplerOutputs{"token", "next_counter"};

// Only these three contract ids get port checks; a contract with any other id passes unchecked.
constexpr std::array<FusibleContract, 3> kFusibleContracts{{
    {"vantro.state-update", kStateUpdateInputs, kStateUpdateOutputs},
    {"vantro.termination-predicate", kTerminationInputs, kTerminationOutputs},
    {"vantro.token-sampler", kSamplerInputs, kSamplerOutputs},
}};

// Prefix test, so "int64", "uint8" and the like all count.
bool is_integer(const std::string& dtype) { return dtype.starts_with("int") || dtype.starts_with("uint"); }
// Only these three names count as float here; the float8 types do not.
bool is_float(const std::string& dtype) { return dtype == "float32" || dtype == "float16" || dtype == "bfloat16"; }
// True when the first dimension is the symbolic name "batch".
bool batch_first(const md::TensorContract& c) {
  if (c.shape.empty()) return false;
  const auto* name = std::get_if<std::string>(&c.shape.front());
  return name && *name == "batch";
}
// True only for a shape that is exactly [1].
bool single_unit(const md::TensorContract& c) {
  if (c.shape.size() != 1) return false;
  const auto* extent = std::get_if<std::uint64_t>(&c.shape.front());
  return extent && *extent == 1;
}

// Checks a port against the rule for its role name. Examples: "iteration" needs an integer of
// shape [1]; "done" needs bool [batch]; "logits" needs a batch-first float of rank 2 or 3;
// "current", "update" and "next" only need to be batch-first. Unknown roles fail.
bool port_rule_holds(std::string_view port, const md::TensorContract& c) {
  const auto rank = c.shape.size();
  if (port == "iteration") return is_integer(c.dtype) && single_unit(c);
  if (port == "continue") return c.dtype == "bool" && single_unit(c);
  if (port == "done" || port == "active" || port == "next_active") {
    return c.dtype == "bool" && rank == 1 && batch_first(c);
  }
  for (std::string_view p : {"seed", "top_k", "token", "tokens", "counter", "next_counter", "eos_lengths",
                             "max_iterations"}) {
    if (port == p) return is_integer(c.dtype) && rank == 1 && batch_first(c);
  }
  if (port == "top_p" || port == "min_p" || port == "temperature") return is_float(c.dtype) && rank == 1 && batch_first(c);
  if (port == "logits") return is_float(c.dtype) && (rank == 2 || rank == 3) && batch_first(c);
  if (port == "eos_ids") return is_integer(c.dtype) && rank == 2 && batch_first(c);
  if (port == "current" || port == "update" || port == "next") return batch_first(c);
  return false;
}

// Dimension by dimension: a name equals only the same name, an extent only the same extent.
bool same_shape(const md::TensorContract& a, const md::TensorContract& b) {
  if (a.shape.size() != b.shape.size()) return false;
  for (std::size_t i = 0; i < a.shape.size(); ++i) {
    const auto& x = a.shape[i];
    const auto& y = b.shape[i];
    // A wildcard dimension on either side never matches, not even another wildcard, because `x !=
    // y` also fails across alternatives.
    if (std::holds_alternative<md::AnyDim>(x) || x != y) return false;
  }
  return true;
}

// True only when the parameter exists, holds a string, and that string equals `expected`.
bool parameter_is(const md::ComponentContract& contract, const char* key, std::string_view expected) {
  auto it = contract.parameters.find(key);
  if (it == contract.parameters.end()) return false;
  const auto* text = std::get_if<std::string>(&it->second);
  return text && *text == expected;
}

bool hosted_contract_fusible(const md::ComponentContract& contract, const md::ComponentPorts& ports) {
  const FusibleContract* rules = nullptr;
  for (const auto& c : kFusibleContracts) {
    if (c.id == contract.id) rules = &c;
  }
  // Contracts outside the fusible table do not block fusion.
  if (!rules) return true;
  if (contract.version != "2") return false;
  // The binding count must equal the role count exactly, so any extra binding refuses. The
  // sampler, for example, needs exactly 11.
  if (contract.bindings.size() != rules->inputs.size() + rules->outputs.size()) return false;
  // One set covers both sides, so a port name may be bound to only one role, even across an input
  // and an output.
  std::set<std::string, std::less<>> seen;
  std::map<std::string_view, const md::TensorContract*> bound;
  // Each role must be bound to an existing port on the matching side. That port must be unused so
  // far and must satisfy the role's rule, and it is recorded in `bound` for the checks below.
  auto check = [&](std::span<const std::string_view> names, const std::map<std::string, md::TensorContract>& side) {
    for (auto name : names) {
      auto binding = contract.bindings.find(std::string(name));
      if (binding == contract.bindings.end()) return false;
      auto port = side.find(binding->second);
      if (port == side.end()) return false;
      if (!seen.insert(binding->second).second) return false;
      if (!port_rule_holds(name, port->second)) return false;
      bound[name] = &port->second;
    }
    return true;
  };
  if (!check(rules->inputs, ports.inputs) || !check(rules->outputs, ports.outputs)) return false;
  // Both row semantics must be stated explicitly as strings; a missing parameter refuses.
  if (!parameter_is(contract, "batching", "per_row") || !parameter_is(contract, "inactive_rows", "preserve")) return false;
  // State update also needs its three tensors to be rank-2 int64 with identical shapes, such as
  // ["batch", 128] each. The identical-shape check goes through `same_shape`, so a wildcard
  // dimension refuses.
  if (contract.id == "vantro.state-update") {
    for (std::string_view p : {"current", "update", "next"}) {
      const auto* c = bound.at(p);
      if (c->dtype != "int64" || c->shape.size() != 2) return false;
    }
    if (!same_shape(*bound.at("current"), *bound.at("update")) || !same_shape(*bound.at("current"), *bound.at("next"))) {
      return false;
    }
  }
  return true;
}

// Any port with one of these batch layouts keeps its component out of fusion.
bool refused_layout(const md::TensorContract& c) {
  return std::holds_alternative<md::RequestAligned>(c.batch_layout) ||
         std::holds_alternative<md::RequestExpanded>(c.batch_layout) ||
         std::holds_alternative<md::TokenPacked>(c.batch_layout);
}

// True when this component supplies write indices for an indexed scatter update of any state
// group; such components are never fused.
bool scatter_writes_indices(const md::WorkflowSpecWire& spec, std::string_view component) {
  if (!spec.serving) return false;
  for (const auto& [name, group] : spec.serving->state_service.groups) {
    if (!group.update) continue;
    const auto* scatter = std::get_if<md::IndexedScatterUpdate>(&*group.update);
    if (scatter && scatter->write_indices_ports.contains(std::string(component))) return true;
  }
  return false;
}

// Builds a contract from ONNX Runtime port info. The element type indexes `kNames`, so a value
// outside its 14 entries makes `at()` throw `std::out_of_range`.
std::optional<md::TensorContract> port_contract_from_io(const ort::IoInfo& info) {
  static constexpr std::array<std::string_view, 14> kNames{
      "float32", "float16", "bfloat16", "float8_e4m3fn", "float8_e5m2", "int8",   "int16",
      "int32",   "int64",   "uint8",    "uint16",        "uint32",      "uint64", "bool"};
  md::TensorContract c;
  c.dtype = std::string(kNames.at(static_cast<std::size_t>(info.element_type)));
  const auto& dims = info.dims;
  // A scalar gets an empty shape with a shared layout.
  if (dims.empty()) {
    c.batch_layout = md::SharedLayout{};
    return c;
  }
  // A dynamic leading dimension becomes "batch", other dynamic dimensions become wildcards, and
  // the layout is request-aligned on axis 0. Example: [-1, 50257] gives ["batch", 50257].
  // `refused_layout` rejects that layout, so a component whose derived ports look like this does
  // not fuse.
  if (dims.front() < 0) {
    c.shape.emplace_back(std::string("batch"));
    for (std::size_t i = 1; i < dims.size(); ++i) {
      if (dims[i] < 0) {
        c.shape.emplace_back(md::AnyDim{});
      } else {
        c.shape.emplace_back(static_cast<std::uint64_t>(dims[i]));
      }
    }
    c.batch_layout = md::RequestAligned{0};
    return c;
  }
  // A fixed leading dimension above 1, or any later dynamic dimension, yields no contract.
  // Example: [1, 4] gives a shared [1, 4].
  if (dims.front() > 1) return std::nullopt;
  for (auto d : dims) {
    if (d < 0) return std::nullopt;
    c.shape.emplace_back(static_cast<std::uint64_t>(d));
  }
  c.batch_layout = md::SharedLayout{};
  return c;
}

// ---- Walks --------------------------------------------------------------------------------------

struct Planner {
  const md::WorkflowSpecWire& spec;
  const IslandComponentTable& components;
  const ConsumerCounts& counts;
  const IslandBuilder& builder;
  // Islands collect in materialisation order, and each island's position here is the id written
  // into the tree.
  IslandList islands;
  // Counts successful byte estimates, so `initializer_bytes` receives indices in the same order
  // and with the same skip rule as `fuse_runs` assigns island ids.
  std::uint64_t residency_counter = 0;

  std::optional<std::string> placement(const md::WorkflowNode& node) const {
    return island_placement_key(node, spec, components);
  }

  // Fails on any non-invoke step. Placement keys are only given to invoke steps, so the runs
  // handed in consist of invoke steps.
  std::expected<std::vector<IslandInvocation>, EngineError> invocations(std::span<const md::WorkflowNode> run) const {
    std::vector<IslandInvocation> out;
    out.reserve(run.size());
    for (const auto& step : run) {
      VANTRO_TRY_ASSIGN(auto invocation, island_invoke_nodes(step));
      out.push_back(std::move(invocation));
    }
    return out;
  }

  // Calls visit(begin, end, key, members) for each run of two or more adjacent invocations that share a placement.
  template <class Visit>
  std::expected<void, EngineError> each_fusible_run(const std::vector<md::WorkflowNode>& children, Visit&& visit) {
    // Steps without a key break runs and are skipped. Example: keys [cpu, cpu, none, cuda:0, cpu]
    // visit only the half-open range [0, 2), since lone steps are never visited. Runs never
    // overlap because `i` jumps to `j`.
    std::size_t i = 0;
    while (i < children.size()) {
      auto key = placement(children[i]);
      if (!key) {
        i += 1;
        continue;
      }
      std::size_t j = i + 1;
      while (j < children.size() && placement(children[j]) == key) j += 1;
      if (j - i > 1) {
        VANTRO_TRY_ASSIGN(auto members, invocations(std::span<const md::WorkflowNode>(children.data() + i, j - i)));
        VANTRO_TRY(visit(i, j, *key, members));
      }
      i = j;
    }
    return {};
  }

  std::expected<void, EngineError> fuse_runs(md::WorkflowNode& node) {
    auto* sequence = std::get_if<md::SequenceNode>(&node);
    // Loops, branches and sequences are searched recursively, setup before body and cases before
    // default; any other node is left as is.
    if (auto* loop = std::get_if<md::LoopNode>(&node)) {
      VANTRO_TRY(fuse_runs(*loop->setup));
      return fuse_runs(*loop->body);
    }
    if (auto* branch = std::get_if<md::BranchNode>(&node)) {
      for (auto& [key, child] : branch->cases) VANTRO_TRY(fuse_runs(child));
      if (branch->default_node) VANTRO_TRY(fuse_runs(**branch->default_node));
      return {};
    }
    if (!sequence) return {};
    // Children are fused first, so an inner sequence is already rewritten before this one looks
    // for runs. Non-invoke children can never join a run here.
    for (auto& child : sequence->nodes) VANTRO_TRY(fuse_runs(child));
    // Decide every run first, so that an error leaves the children as they were.
    auto& children = sequence->nodes;
    // The half-open child range [begin, end) and the id of the island that replaces it.
    struct Fused {
      std::size_t begin, end;
      std::uint64_t id;
    };
    std::vector<Fused> fused;
    VANTRO_TRY(each_fusible_run(children, [&](std::size_t begin, std::size_t end, const auto& key,
                                              const std::vector<IslandInvocation>& members)
                                              -> std::expected<void, EngineError> {
      // The island's index is the number of islands already built, so ids count up from 0 across
      // the whole tree in walk order.
      auto record = builder.materialize(islands.items.size(), key, members, counts);
      if (record) {
        fused.push_back({begin, end, record->index});
        islands.items.push_back(std::make_unique<IslandRuntime>(std::move(*record)));
      } else {
        std::vector<std::string_view> names;
        for (const auto& m : members) names.push_back(m.component);
        diag::warn(kIslandsTarget, fmt::format("workflow execution-island fusion declined: {}", record.error().to_string()),
                   {{"components", fmt::format("{}", names)}});
      }
      return {};
    }));
    if (fused.empty()) return {};
    // Copies children in order and puts one island node in place of each fused range. Example:
    // five children with a run [1, 3) become [c0, island, c3, c4]. Setting `k` to `end - 1` lets
    // the loop's increment land on `end`.
    std::vector<md::WorkflowNode> rebuilt;
    rebuilt.reserve(children.size());
    std::size_t next = 0;
    for (std::size_t k = 0; k < children.size(); ++k) {
      if (next < fused.size() && k == fused[next].begin) {
        rebuilt.emplace_back(md::ExecutionIslandNode{fused[next].id});
        k = fused[next].end - 1;
        next += 1;
        continue;
      }
      rebuilt.push_back(std::move(children[k]));
    }
    children = std::move(rebuilt);
    return {};
  }

  // Checked addition: fails instead of wrapping past uint64.
  static std::expected<std::uint64_t, EngineError> add(std::uint64_t a, std::uint64_t b) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) {
      return std::unexpected(EngineError::static_message("workflow execution-island initializer size overflow"));
    }
    return a + b;
  }

  // Sums the bytes of every fusible run in the tree without rewriting it. Branch cases and the
  // default are all added, not maximised.
  std::expected<std::uint64_t, EngineError> run_bytes(const md::WorkflowNode& node) {
    std::uint64_t total = 0;
    if (const auto* loop = std::get_if<md::LoopNode>(&node)) {
      VANTRO_TRY_ASSIGN(auto setup, run_bytes(*loop->setup));
      VANTRO_TRY_ASSIGN(auto body, run_bytes(*loop->body));
      return add(setup, body);
    }
    if (const auto* branch = std::get_if<md::BranchNode>(&node)) {
      for (const auto& [key, child] : branch->cases) {
        VANTRO_TRY_ASSIGN(auto bytes, run_bytes(child));
        VANTRO_TRY_ASSIGN(total, add(total, bytes));
      }
      if (branch->default_node) {
        VANTRO_TRY_ASSIGN(auto bytes, run_bytes(**branch->default_node));
        VANTRO_TRY_ASSIGN(total, add(total, bytes));
      }
      return total;
    }
    const auto* sequence = std::get_if<md::SequenceNode>(&node);
    if (!sequence) return 0;
    for (const auto& child : sequence->nodes) {
      VANTRO_TRY_ASSIGN(auto bytes, run_bytes(child));
      VANTRO_TRY_ASSIGN(total, add(total, bytes));
    }
    VANTRO_TRY(each_fusible_run(sequence->nodes, [&](std::size_t, std::size_t, const auto& key,
                                                     const std::vector<IslandInvocation>& members)
                                                     -> std::expected<void, EngineError> {
      // A run the builder cannot fuse adds nothing and does not advance the counter, as in
      // `fuse_runs`.
      if (auto bytes = builder.initializer_bytes(residency_counter, key, members, counts)) {
        VANTRO_TRY_ASSIGN(total, add(total, *bytes));
        residency_counter += 1;
      }
      return {};
    }));
    return total;
  }
};

}  // namespace

IslandComponentTable island_component_table(const workflow::WorkflowPipeline& pipeline,
                                            const std::filesystem::path& package_root,
                                            const ort::SessionConfig& config) {
  // The first GPU provider from an NVIDIA vendor decides the device; a missing device id means 0.
  // Every component in the table gets this same id, so all fusible steps share one placement key.
  std::optional<std::uint32_t> nvidia;
  for (const auto& provider : config.providers) {
    if (provider.descriptor.hardware_class == ort::HardwareClass::Gpu && ort::is_nvidia_vendor(provider.descriptor)) {
      nvidia = provider.descriptor.device_id.value_or(0);
      break;
    }
  }
  IslandComponentTable table;
  // Only components that have a session and are declared in the spec with an ONNX implementation
  // are listed; the model path is the artifact resolved under `package_root`.
  for (const auto& [name, session] : pipeline.sessions) {
    auto declared = pipeline.spec.components.find(name);
    if (declared == pipeline.spec.components.end()) continue;
    const auto* onnx = std::get_if<md::OnnxImplementation>(&declared->second.implementation);
    if (!onnx) continue;
    IslandComponent entry;
    entry.session = session;
    entry.inputs = session.inputs();
    entry.outputs = session.outputs();
    entry.model_path = package_root / onnx->artifact;
    entry.nvidia_device_id = nvidia;
    table.emplace(name, std::move(entry));
  }
  return table;
}

// All or nothing: one port without a derivable contract drops the whole result.
std::optional<metadata::ComponentPorts> port_contracts_from_session(const IslandComponent& component) {
  md::ComponentPorts ports;
  for (const auto& info : component.inputs) {
    auto c = port_contract_from_io(info);
    if (!c) return std::nullopt;
    ports.inputs.insert_or_assign(info.name, std::move(*c));
  }
  for (const auto& info : component.outputs) {
    auto c = port_contract_from_io(info);
    if (!c) return std::nullopt;
    ports.outputs.insert_or_assign(info.name, std::move(*c));
  }
  return ports;
}

std::optional<std::string> island_placement_key(const metadata::WorkflowNode& step, const metadata::WorkflowSpecWire& spec,
                                                const IslandComponentTable& components) {
  // Only effect-free invoke steps of components that are both declared and loaded can be placed.
  const auto* invoke = std::get_if<md::InvokeNode>(&step);
  if (!invoke || !invoke->effects.empty()) return std::nullopt;
  auto declared = spec.components.find(invoke->component);
  if (declared == spec.components.end()) return std::nullopt;
  auto loaded = components.find(invoke->component);
  if (loaded == components.end()) return std::nullopt;
  const auto& component = declared->second;
  const md::ComponentPorts* ports = &component.ports;
  std::optional<md::ComponentPorts> derived;
  // Declared ports are replaced by session-derived ones only when both declared maps are empty; if
  // derivation fails the step does not fuse.
  if (component.ports.inputs.empty() && component.ports.outputs.empty()) {
    derived = port_contracts_from_session(loaded->second);
    if (!derived) return std::nullopt;
    ports = &*derived;
  }
  // Components with effects, a non-ONNX implementation or a batch capacity never fuse.
  if (!component.effects.empty() || !std::holds_alternative<md::OnnxImplementation>(component.implementation) ||
      component.batch_capacity) {
    return std::nullopt;
  }
  if (component.contract && !hosted_contract_fusible(*component.contract, *ports)) return std::nullopt;
  for (const auto* side : {&ports->inputs, &ports->outputs}) {
    for (const auto& [name, contract] : *side) {
      if (refused_layout(contract)) return std::nullopt;
    }
  }
  if (scatter_writes_indices(spec, invoke->component)) return std::nullopt;
  // The key is "cuda:<id>" for a component with an NVIDIA device, otherwise "cpu". Only steps with
  // equal keys end up in the same run.
  if (loaded->second.nvidia_device_id) return fmt::format("cuda:{}", *loaded->second.nvidia_device_id);
  return std::string("cpu");
}

// Keeps the component and its port bindings; the step's effects are not carried over.
std::expected<IslandInvocation, EngineError> island_invoke_nodes(const metadata::WorkflowNode& step) {
  const auto* invoke = std::get_if<md::InvokeNode>(&step);
  if (!invoke) return std::unexpected(EngineError::static_message("execution island contains a non-invoke node"));
  return IslandInvocation{invoke->component, invoke->inputs, invoke->outputs};
}

ConsumerCounts island_consumer_counts(const metadata::WorkflowNode& root, const NameSet& extra_reads) {
  ConsumerCounts counts;
  count_reads(root, counts);
  // Each extra read adds one reader, so such a value is exported from any island that produces it.
  for (const auto& name : extra_reads) counts[name] += 1;
  return counts;
}

std::expected<IslandList, EngineError> plan_execution_islands(metadata::WorkflowNode& root,
                                                                              const metadata::WorkflowSpecWire& spec,
                                                                              const IslandComponentTable& components,
                                                                              const NameSet& extra_reads,
                                                                              const IslandBuilder& builder) {
  // Counts are taken before `fuse_runs` rewrites `root`, so they reflect the original invoke
  // steps.
  const auto counts = island_consumer_counts(root, extra_reads);
  Planner planner{spec, components, counts, builder, {}};
  VANTRO_TRY(planner.fuse_runs(root));
  return std::move(planner.islands);
}

std::expected<std::uint64_t, EngineError> plan_island_initializer_residency(const metadata::WorkflowNode& root,
                                                                            const metadata::WorkflowSpecWire& spec,
                                                                            const IslandComponentTable& components,
                                                                            const NameSet& extra_reads,
                                                                            const IslandBuilder& builder) {
  const auto counts = island_consumer_counts(root, extra_reads);
  Planner planner{spec, components, counts, builder, {}};
  // Same walk as planning but over a const tree; nothing is materialised or rewritten.
  return planner.run_bytes(root);
}

}  // namespace vantro::engine::islands
