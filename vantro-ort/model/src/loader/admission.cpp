/*
 * Loads each ONNX component graph of a workflow package, records its typed inputs and outputs, its
 * initializers and which graph outputs each input or initializer feeds, then checks the workflow's
 * declarations against those records. admit_workflow_components runs admit under base::guard.
 * admit inspects every entry of onnx_components before any check runs, then checks declared ports,
 * overridable-contract replacements, every invocation step and, when a speculative contract is
 * given, its shared initializers and DFlash dataflow. Each step returns the first failure it
 * meets, so later steps never run after an earlier one fails.
 */
#include "loader/admission.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "loader/paths.hpp"
#include "orvik/loader/proto.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/ort/admission.hpp"
#include "vantro/ort/model_files.hpp"
#include "vantro/base/file.hpp"

namespace vantro::ort {

namespace fs = std::filesystem;
using metadata::StringMap;
using metadata::WorkflowComponent;

namespace loader {

namespace {

// Indexed by the element-type code, 0 through 26 (27 entries); onnx_type_name keeps lookups inside
// that range and maps any other code to entry 0.
constexpr std::string_view kTypeNames[] = {
    "undefined", "float32",  "uint8",     "int8",          "uint16",      "int16",       "int32",
    "int64",     "string",   "bool",      "float16",       "float64",     "uint32",      "uint64",
    "complex64", "complex128", "bfloat16", "float8_e4m3fn", "float8_e4m3fnuz", "float8_e5m2", "float8_e5m2fnuz",
    "uint4",     "int4",     "float4_e2m1", "float8_e8m0", "uint2",       "int2",
};

struct Spelling {
  std::string_view text;
  std::int32_t code;
};
// Several spellings map to each code, and every code is a position in kTypeNames. Code 0 has no
// spelling, so a declared dtype can never resolve to "undefined". Lookup is a linear scan of exact
// matches against text that declared_dtype_code has already trimmed and lower-cased.
constexpr Spelling kSpellings[] = {
    {"f32", 1},        {"fp32", 1},         {"float", 1},          {"float32", 1},      {"u8", 2},
    {"uint8", 2},      {"i8", 3},           {"int8", 3},           {"u16", 4},          {"uint16", 4},
    {"i16", 5},        {"int16", 5},        {"i32", 6},            {"int32", 6},        {"i64", 7},
    {"int64", 7},      {"string", 8},       {"bool", 9},           {"boolean", 9},      {"f16", 10},
    {"fp16", 10},      {"float16", 10},     {"f64", 11},           {"fp64", 11},        {"double", 11},
    {"float64", 11},   {"u32", 12},         {"uint32", 12},        {"u64", 13},         {"uint64", 13},
    {"complex64", 14}, {"complex128", 15},  {"bf16", 16},          {"bfloat16", 16},    {"fp8_e4m3fn", 17},
    {"float8_e4m3fn", 17}, {"fp8_e4m3fnuz", 18}, {"float8_e4m3fnuz", 18}, {"fp8_e5m2", 19}, {"float8_e5m2", 19},
    {"fp8_e5m2fnuz", 20}, {"float8_e5m2fnuz", 20}, {"u4", 21},     {"uint4", 21},       {"i4", 22},
    {"int4", 22},      {"fp4_e2m1", 23},    {"float4_e2m1", 23},   {"fp8_e8m0", 24},    {"float8_e8m0", 24},
    {"u2", 25},        {"uint2", 25},       {"i2", 26},            {"int2", 26},
};

// Every inspection failure goes through this wrapper, so its message always names the component,
// the failed detail, the shown path and the regeneration hint.
std::string wrapped(std::string_view component, std::string_view detail, const fs::path& path) {
  return fmt::format(
      "package admission rejected component '{}': {} at model path '{}'. How to fix: regenerate the package with a "
      "valid ONNX graph and native sidecar for component '{}'",
      component, detail, shown(path), component);
}

// Returns protobuf bytes for read_model_file in both cases: a textproto file is read, checked for
// valid UTF-8 and converted by decode_model_proto, while any other path is returned as read, with
// no parsing until inspect_component_model decodes it.
Result<std::string> component_bytes(std::string_view component, const fs::path& path) {
  if (is_textproto_path(path.native())) {
    auto text = vantro::base::read_file_bytes(path);
    if (!text) return invalid(wrapped(component, fmt::format("the ONNX textproto could not be read: {}", text.error().message()), path));
    // Invalid UTF-8 is rejected before parsing, so it gets its own message rather than a parser
    // error.
    if (!utf8::is_valid(*text))
      return invalid(wrapped(component, "the ONNX textproto could not be read: stream did not contain valid UTF-8", path));
    auto binary = orvik::loader::decode_model_proto(*text);
    if (!binary)
      return invalid(wrapped(component, fmt::format("the ONNX textproto could not be parsed: {}", binary.error().message()), path));
    return std::move(*binary);
  }
  auto bytes = vantro::base::read_file_bytes(path);
  if (!bytes) return invalid(wrapped(component, fmt::format("the ONNX model could not be read: {}", bytes.error().message()), path));
  return std::move(*bytes);
}

// The graph outputs that depend on `source`, through the top-level nodes only.
std::set<std::string> reach_of(const onnx::GraphProto& graph, const std::string& source,
                               const std::set<std::string>& graph_outputs) {
  // Fixed-point walk over the top-level nodes: any node with an input already in `values` adds its
  // outputs, and passes repeat until one adds nothing. Example: nodes B(t)->y then A(x)->t with
  // source x; pass one skips B and adds t, pass two adds y, pass three adds nothing and stops.
  // Nodes inside subgraph attributes are never visited, so a link made only there is not found.
  std::set<std::string> values{source};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& node : graph.node()) {
      const bool fed = std::any_of(node.input().begin(), node.input().end(),
                                   [&](const std::string& in) { return values.contains(in); });
      if (!fed) continue;
      // Empty output names are skipped so they never become reachable values.
      for (const auto& out : node.output())
        if (!out.empty() && values.insert(out).second) grew = true;
    }
  }
  std::set<std::string> reached;
  // set_intersection needs both ranges sorted, which both std::set values already are under the
  // same ordering.
  std::set_intersection(values.begin(), values.end(), graph_outputs.begin(), graph_outputs.end(),
                        std::inserter(reached, reached.end()));
  return reached;
}

}  // namespace

std::string_view onnx_type_name(std::int32_t code) {
  return code >= 0 && code <= 26 ? kTypeNames[code] : kTypeNames[0];
}

// Surrounding Unicode whitespace is trimmed and ASCII letters are lower-cased before matching; for
// example "  FP16 " becomes "fp16" and resolves to 10. An unknown spelling yields nullopt, which
// check_declared_ports reports as unsupported.
std::optional<std::int32_t> declared_dtype_code(std::string_view text) {
  const std::string folded = strings::ascii_lower(strings::trim_unicode(text));
  for (const auto& s : kSpellings)
    if (s.text == folded) return s.code;
  return std::nullopt;
}

Result<PortType> port_type_from_value_info(const onnx::ValueInfoProto& value, std::string_view direction,
                                           std::string_view component, const fs::path& path) {
  if (!value.has_type() || !value.type().has_tensor_type())
    return invalid(wrapped(
        component, fmt::format("ONNX graph {} '{}' does not declare a tensor type", direction, value.name()), path));
  const auto& tensor = value.type().tensor_type();
  // Only codes 1 through 26 are accepted, so 0 and anything outside the tables fail here instead
  // of reaching onnx_type_name.
  if (tensor.elem_type() < 1 || tensor.elem_type() > 26)
    return invalid(wrapped(component,
                           fmt::format("ONNX graph {} '{}' declares unsupported tensor dtype {}", direction,
                                       value.name(), tensor.elem_type()),
                           path));
  PortType type;
  type.dtype = tensor.elem_type();
  // A value without a shape gets empty dims, which later compares as rank 0. Each axis without a
  // dim_value, or with a negative one, becomes nullopt and counts as unknown in every later
  // comparison.
  if (tensor.has_shape())
    for (const auto& dim : tensor.shape().dim())
      type.dims.push_back(dim.has_dim_value() && dim.dim_value() >= 0 ? std::optional(dim.dim_value()) : std::nullopt);
  return type;
}

// Builds the per-component record the checks use: decoded graph, name checks, initializer set,
// reach for every input and initializer, and typed inputs and outputs.
Result<InspectedModel> inspect_component_model(std::string_view component, const fs::path& path) {
  VANTRO_TRY_ASSIGN(std::string bytes, component_bytes(component, path));
  auto model = orvik::loader::read_model_file(std::string_view(bytes));
  if (!model)
    return invalid(
        wrapped(component, fmt::format("the ONNX protobuf could not be decoded: {}", model.error().message()), path));
  // A file can decode yet carry no graph; without one there are no ports to check, so it is
  // refused here.
  if (!model->has_graph()) return invalid(wrapped(component, "the retained ONNX protobuf has no graph", path));
  const onnx::GraphProto& graph = model->graph();
  // Unnamed ports are refused before the maps are built, because every record below is keyed by
  // port name and bindings refer to ports by name.
  for (const auto& in : graph.input())
    if (in.name().empty())
      return invalid(fmt::format(
          "package admission rejected component '{}': an ONNX graph input is unnamed at model path '{}', so the "
          "pipeline cannot bind it. How to fix: regenerate the graph with explicit input names and a matching native "
          "sidecar",
          component, shown(path)));
  for (const auto& out : graph.output())
    if (out.name().empty())
      return invalid(fmt::format(
          "package admission rejected component '{}': an ONNX graph output is unnamed at model path '{}', so "
          "dataflow cannot reference it. How to fix: regenerate the graph with explicit output names and a matching "
          "native sidecar",
          component, shown(path)));

  // Initializers are collected before reach is computed, so the initializer loop below covers them
  // and the input loop can tell which inputs they back.
  InspectedModel inspected;
  for (const auto& init : graph.initializer()) inspected.initializers.insert(init.name());
  std::set<std::string> graph_outputs;
  for (const auto& out : graph.output()) graph_outputs.insert(out.name());
  // Reach is computed once per name: a repeated input name, or an initializer that is also an
  // input, reuses the earlier entry.
  for (const auto& in : graph.input())
    if (!inspected.reach.contains(in.name())) inspected.reach[in.name()] = reach_of(graph, in.name(), graph_outputs);
  for (const auto& name : inspected.initializers)
    if (!inspected.reach.contains(name)) inspected.reach[name] = reach_of(graph, name, graph_outputs);
  // Inputs that are also initializers are recorded as initializer-backed; invocation checks pass
  // this set as the exempt list, so such inputs need no binding. If a port name repeats,
  // insert_or_assign keeps the type of its last occurrence.
  for (const auto& in : graph.input()) {
    if (inspected.initializers.contains(in.name())) inspected.initializer_backed_inputs.insert(in.name());
    VANTRO_TRY_ASSIGN(PortType type, port_type_from_value_info(in, "input", component, path));
    inspected.inputs.insert_or_assign(in.name(), std::move(type));
  }
  for (const auto& out : graph.output()) {
    VANTRO_TRY_ASSIGN(PortType type, port_type_from_value_info(out, "output", component, path));
    inspected.outputs.insert_or_assign(out.name(), std::move(type));
  }
  return inspected;
}

// Every bound port must exist in the graph; unknown bindings are reported before missing ones.
// With require_all, every graph port must also be bound unless it is in `exempt`, and a null
// `exempt` exempts nothing. Callers pass true for inputs and false for outputs, so outputs may be
// left unbound.
Status check_invocation_ports(std::string_view component, std::string_view direction, const StringMap& bindings,
                              const std::map<std::string, PortType>& graph_ports, const std::set<std::string>* exempt,
                              bool require_all) {
  for (const auto& [port, value] : bindings)
    if (!graph_ports.contains(port))
      return invalid(fmt::format("workflow invocation of '{}' binds unknown {} port '{}'", component, direction, port));
  if (require_all)
    for (const auto& [port, type] : graph_ports)
      if (!bindings.contains(port) && !(exempt && exempt->contains(port)))
        return invalid(fmt::format("workflow invocation of '{}' is missing {} port '{}'", component, direction, port));
  return {};
}

// Translates an invocation of the overridable component into the replacement's port names through
// the shared semantic names. Example: the contract binds {"logits": "out0"}, the replacement binds
// {"logits": "scores"}, so binding out0 -> v becomes scores -> v. Values are never changed; only
// the port keys are.
Result<StringMap> map_replacement_invocation_ports(std::string_view overridable, const WorkflowComponent& component,
                                                   std::string_view replacement,
                                                   const WorkflowComponent& replacement_component,
                                                   const StringMap& bindings) {
  if (!component.contract) return invalid(fmt::format("overridable component '{}' has no versioned contract", overridable));
  StringMap mapped;
  for (const auto& [port, value] : bindings) {
    const auto& semantic = component.contract->bindings;
    // Reverse lookup from bound port to semantic name; when several semantic names bind the same
    // port, the first in map order is used.
    auto entry = std::find_if(semantic.begin(), semantic.end(), [&](const auto& e) { return e.second == port; });
    if (entry == semantic.end())
      return invalid(fmt::format("overridable component '{}' invocation port '{}' is not covered by its semantic contract ABI",
                                 overridable, port));
    const std::string* theirs = nullptr;
    if (replacement_component.contract)
      if (auto it = replacement_component.contract->bindings.find(entry->first);
          it != replacement_component.contract->bindings.end())
        theirs = &it->second;
    // A replacement with no contract, or one without this semantic name, fails here.
    if (!theirs)
      return invalid(fmt::format("replacement component '{}' lacks semantic port '{}' required by '{}'", replacement,
                                 entry->first, overridable));
    // Two source ports that map to the same replacement port leave only the later binding's value.
    mapped.insert_or_assign(*theirs, value);
  }
  return mapped;
}

}  // namespace loader

namespace {

using loader::InspectedModel;
using loader::PortType;
using Inspected = std::map<std::string, InspectedModel>;

std::string dimension_text(const metadata::TensorDimension& d) {
  if (auto* n = std::get_if<std::uint64_t>(&d)) return fmt::format("Fixed({})", *n);
  if (auto* s = std::get_if<std::string>(&d)) return fmt::format("Symbol(\"{}\")", *s);
  return "Any";
}
// For example a shape of fixed 1, symbol "seq" and an open axis prints as [Fixed(1),
// Symbol("seq"), Any].
std::string shape_text(const std::vector<metadata::TensorDimension>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + dimension_text(shape[i]);
  return out + "]";
}

const InspectedModel* inspected_of(const Inspected& inspected, const std::string& name) {
  auto it = inspected.find(name);
  return it == inspected.end() ? nullptr : &it->second;
}

bool is_onnx(const WorkflowComponent& c) { return std::holds_alternative<metadata::OnnxImplementation>(c.implementation); }

// Checks each declared port against the graph: it must exist, its dtype spelling must resolve to
// the graph's code, the ranks must match, and fixed declared axes must equal known graph axes.
// Graph ports the workflow does not declare are not checked.
Status check_declared_ports(const std::string& component, std::string_view direction,
                            const std::map<std::string, metadata::TensorContract>& declared,
                            const std::map<std::string, PortType>& graph) {
  for (const auto& [port, contract] : declared) {
    auto it = graph.find(port);
    if (it == graph.end())
      return invalid(fmt::format("workflow component '{}' declares {} port '{}', but the ONNX graph does not expose it",
                                 component, direction, port));
    const PortType& type = it->second;
    auto code = loader::declared_dtype_code(contract.dtype);
    if (!code)
      return invalid(fmt::format("workflow component '{}' {} '{}' has unsupported dtype '{}'", component, direction,
                                 port, contract.dtype));
    if (*code != type.dtype)
      return invalid(fmt::format("workflow component '{}' {} '{}' declares dtype {}, but the ONNX graph exposes {}",
                                 component, direction, port, loader::onnx_type_name(*code),
                                 loader::onnx_type_name(type.dtype)));
    if (contract.shape.size() != type.dims.size())
      return invalid(fmt::format(
          "workflow component '{}' {} port '{}' declares required shape {} (rank {}), but the ONNX graph exposes rank {}",
          component, direction, port, shape_text(contract.shape), contract.shape.size(), type.dims.size()));
    for (std::size_t axis = 0; axis < contract.shape.size(); ++axis) {
      const auto* fixed = std::get_if<std::uint64_t>(&contract.shape[axis]);
      // Symbolic or open declared axes and unknown graph axes match anything.
      if (!fixed || !type.dims[axis]) continue;
      // A declared extent above INT64_MAX cannot equal any graph extent, so it is rejected before
      // the cast instead of being cast and compared.
      if (*fixed > static_cast<std::uint64_t>(INT64_MAX) || static_cast<std::int64_t>(*fixed) != *type.dims[axis])
        return invalid(fmt::format(
            "workflow component '{}' {} port '{}' required shape {}, but axis {} declares {} and the ONNX graph exposes {}",
            component, direction, port, shape_text(contract.shape), axis, *fixed, *type.dims[axis]));
    }
  }
  return {};
}

// The direction and type of `port` when it is exactly one of the graph's inputs or outputs.
std::optional<std::pair<bool, PortType>> single_port(const InspectedModel& m, const std::string& port) {
  // `in == out` covers both a name that is an input and an output and a name that is neither; the
  // pair's flag is true for an input.
  const bool in = m.inputs.contains(port);
  const bool out = m.outputs.contains(port);
  if (in == out) return std::nullopt;
  return std::pair{in, in ? m.inputs.at(port) : m.outputs.at(port)};
}

// Ports agree when direction, dtype and rank match and no axis has two known, different extents.
// Example: [1, ?] and [1, 8] agree; [1, 4] and [1, 8] do not.
bool compatible(const std::pair<bool, PortType>& a, const std::pair<bool, PortType>& b) {
  if (a.first != b.first || a.second.dtype != b.second.dtype || a.second.dims.size() != b.second.dims.size()) return false;
  for (std::size_t i = 0; i < a.second.dims.size(); ++i) {
    const auto& x = a.second.dims[i];
    const auto& y = b.second.dims[i];
    if (x && y && *x != *y) return false;
  }
  return true;
}

// Both components need a contract, and both id and version must be equal.
bool replaces(const WorkflowComponent& x, const WorkflowComponent& r) {
  return x.contract && r.contract && x.contract->id == r.contract->id && x.contract->version == r.contract->version;
}

// For each overridable component, every other component with the same contract id and version must
// bind every semantic name the overridable one binds, and each pair of bound ports must be single
// graph ports that are compatible. Candidates without an inspected model are skipped; semantic
// names bound only by the replacement are not checked.
Status check_overridable(const metadata::WorkflowSpecWire& workflow, const Inspected& inspected) {
  for (const auto& [name, x] : workflow.components) {
    if (!x.application_overridable) continue;
    if (!x.contract) return invalid(fmt::format("overridable component '{}' has no versioned contract", name));
    const InspectedModel* xm = inspected_of(inspected, name);
    if (!xm) return invalid(fmt::format("overridable component '{}' has no inspected ONNX model", name));
    for (const auto& [rname, r] : workflow.components) {
      if (rname == name || !replaces(x, r)) continue;
      const InspectedModel* rm = inspected_of(inspected, rname);
      if (!rm) continue;
      for (const auto& [semantic, xport] : x.contract->bindings) {
        auto rit = r.contract->bindings.find(semantic);
        if (rit == r.contract->bindings.end())
          return invalid(fmt::format("replacement component '{}' lacks semantic port '{}' required by '{}'", rname,
                                     semantic, name));
        auto xs = single_port(*xm, xport);
        if (!xs)
          return invalid(fmt::format("component '{}' semantic port '{}' binds '{}', which is not exactly one ONNX input or output",
                                     name, semantic, xport));
        auto rs = single_port(*rm, rit->second);
        if (!rs)
          return invalid(fmt::format("component '{}' semantic port '{}' binds '{}', which is not exactly one ONNX input or output",
                                     rname, semantic, rit->second));
        if (!compatible(*xs, *rs))
          return invalid(fmt::format("replacement component '{}' semantic port '{}' is incompatible with '{}'", rname,
                                     semantic, name));
      }
    }
  }
  return {};
}

// An unknown component fails at once. For an overridable component, every invoked port must be
// bound in its contract, and the invocation is then re-checked through each inspected
// replacement's port names against that replacement's graph. ONNX components are also checked
// against their own graph; components that are neither overridable nor ONNX only need to exist.
Status check_invoke(const metadata::WorkflowSpecWire& workflow, const Inspected& inspected,
                    const metadata::InvokeStep& invoke) {
  const std::string& name = invoke.component;
  auto it = workflow.components.find(name);
  if (it == workflow.components.end()) return invalid(fmt::format("workflow invokes unknown component '{}'", name));
  const WorkflowComponent& c = it->second;
  if (c.application_overridable) {
    if (!c.contract) return invalid(fmt::format("overridable component '{}' has no versioned contract", name));
    // Inputs and outputs are checked alike: any invoked port outside the contract's bound ports
    // fails.
    for (const StringMap* side : {&invoke.inputs, &invoke.outputs})
      for (const auto& [port, value] : *side) {
        const auto& b = c.contract->bindings;
        if (std::none_of(b.begin(), b.end(), [&](const auto& e) { return e.second == port; }))
          return invalid(fmt::format(
              "overridable component '{}' invocation port '{}' is not covered by its semantic contract ABI", name, port));
      }
    for (const auto& [rname, r] : workflow.components) {
      if (rname == name || !replaces(c, r)) continue;
      const InspectedModel* rm = inspected_of(inspected, rname);
      if (!rm) continue;
      // Mapping comes first so that a port the replacement cannot serve is reported before any
      // graph check on the replacement.
      VANTRO_TRY_ASSIGN(StringMap inputs, loader::map_replacement_invocation_ports(name, c, rname, r, invoke.inputs));
      VANTRO_TRY_ASSIGN(StringMap outputs, loader::map_replacement_invocation_ports(name, c, rname, r, invoke.outputs));
      VANTRO_TRY(loader::check_invocation_ports(rname, "input", inputs, rm->inputs, &rm->initializer_backed_inputs, true));
      VANTRO_TRY(loader::check_invocation_ports(rname, "output", outputs, rm->outputs, nullptr, false));
    }
  }
  if (is_onnx(c)) {
    const InspectedModel* m = inspected_of(inspected, name);
    if (!m) return invalid(fmt::format("workflow ONNX component '{}' has no inspected model", name));
    VANTRO_TRY(loader::check_invocation_ports(name, "input", invoke.inputs, m->inputs, &m->initializer_backed_inputs, true));
    VANTRO_TRY(loader::check_invocation_ports(name, "output", invoke.outputs, m->outputs, nullptr, false));
  }
  return {};
}

// Walks the step tree with an explicit stack (document order), checking every invocation.
Status check_invocations(const metadata::WorkflowSpecWire& workflow, const Inspected& inspected) {
  // Pointers into the workflow stay valid because the workflow is const and is not modified during
  // the walk.
  std::vector<const metadata::WorkflowStep*> pending;
  // Steps are pushed in reverse so the back of the stack, popped next, is the first step in
  // document order.
  const auto push_all = [&](const std::vector<metadata::WorkflowStep>& steps) {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) pending.push_back(&*it);
  };
  push_all(workflow.steps);
  while (!pending.empty()) {
    const metadata::WorkflowStep& step = *pending.back();
    pending.pop_back();
    if (const auto* seq = std::get_if<metadata::SequenceStep>(&step)) {
      push_all(seq->steps);
    } else if (const auto* loop = std::get_if<metadata::LoopStep>(&step)) {
      // The body is pushed before setup, so setup steps are visited first and the body follows.
      push_all(loop->steps);
      push_all(loop->setup);
    } else if (const auto* branch = std::get_if<metadata::BranchStep>(&step)) {
      // The default step is pushed first, so every case is visited, in order, before it.
      if (branch->default_step) pending.push_back(&**branch->default_step);
      for (auto it = branch->cases.rbegin(); it != branch->cases.rend(); ++it) pending.push_back(&it->second);
    } else if (const auto* invoke = std::get_if<metadata::InvokeStep>(&step)) {
      VANTRO_TRY(check_invoke(workflow, inspected, *invoke));
    }
  }
  return {};
}

// Lists at most eight names in set order, then the total. Example: ten names print the first eight
// followed by ", ... (10 total)"; an empty set prints "none".
std::string initializer_list_text(const std::set<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  std::size_t i = 0;
  for (const auto& n : names) {
    if (i == 8) break;
    out += (i++ ? ", " : "") + n;
  }
  if (names.size() > 8) out += fmt::format(", ... ({} total)", names.size());
  return out;
}

Status check_speculative_initializers(const metadata::SpeculativeContract& spec, const Inspected& inspected) {
  struct Ref {
    std::string_view label;
    std::string component;
    std::string initializer;
  };
  std::vector<Ref> refs;
  // A chained proposal contributes a reference only when it has a token embedding; a DFlash
  // proposal contributes two, and other proposal kinds contribute none.
  if (const auto* chained = std::get_if<metadata::ChainedProposal>(&spec.proposal_execution)) {
    if (chained->token_embedding)
      refs.push_back({"token_embedding.table", chained->token_embedding->component, chained->token_embedding->table});
  } else if (const auto* dflash = std::get_if<metadata::DflashFlatBlockProposal>(&spec.proposal_execution)) {
    const auto& w = *dflash->shared_weights;
    refs.push_back({"DFlash input_embedding.table", w.input_embedding.component, w.input_embedding.table});
    refs.push_back({"DFlash output_projection.initializer", w.output_projection.component, w.output_projection.initializer});
  }
  // Each referenced component must have an inspected model, and the name must be among its
  // initializers, not merely one of its inputs.
  for (const auto& ref : refs) {
    const InspectedModel* m = inspected_of(inspected, ref.component);
    if (!m)
      return invalid(fmt::format(
          "package admission rejected speculative {}: component '{}' has no inspected ONNX model, so initializer '{}' "
          "cannot be resolved. How to fix: name the speculative target ONNX component that owns the initializer",
          ref.label, ref.component, ref.initializer));
    if (!m->initializers.contains(ref.initializer))
      return invalid(fmt::format(
          "package admission rejected speculative {}: '{}' is not an initializer of target component '{}'. Shared "
          "speculative weights are immutable target relationships, not names the runtime may guess or duplicate. How "
          "to fix: emit the exact target initializer name (declared initializers: {})",
          ref.label, ref.initializer, ref.component, initializer_list_text(m->initializers)));
  }
  return {};
}

// Names that are neither inputs nor initializers have no recorded reach and yield an empty set, so
// checks against them fail instead of throwing.
const std::set<std::string>& reach_of(const InspectedModel& m, const std::string& name) {
  static const std::set<std::string> kNothing;
  auto it = m.reach.find(name);
  return it == m.reach.end() ? kNothing : it->second;
}

// Three dataflow rules for a DFlash proposal: each of six proposer inputs must reach a candidate
// output, the target's input embedding table must reach every conditioning source output, and the
// output projection initializer must reach the verifier output. Reach comes from reach_of, so
// links made only inside subgraphs do not count.
Status check_dflash_dataflow(const metadata::SpeculativeContract& spec, const metadata::DflashFlatBlockProposal& dflash,
                             const Inspected& inspected) {
  const InspectedModel* proposer = inspected_of(inspected, spec.proposer);
  if (!proposer) return invalid(fmt::format("DFlash proposer '{}' has no inspected ONNX graph", spec.proposer));
  const InspectedModel* target = inspected_of(inspected, spec.target);
  if (!target) return invalid(fmt::format("DFlash target '{}' has no inspected ONNX graph", spec.target));
  const auto& outputs = *dflash.outputs;
  // The probability output, when declared, counts as a candidate alongside the token output, so
  // reaching either one satisfies an input.
  std::set<std::string> candidates{outputs.candidate_tokens};
  if (outputs.proposal_probabilities) candidates.insert(*outputs.proposal_probabilities);
  const std::string suffix = outputs.proposal_probabilities
                                 ? fmt::format(" or probability output '{}'", *outputs.proposal_probabilities)
                                 : std::string();
  const auto& block = *dflash.block;
  const std::pair<std::string_view, const std::string*> inputs[] = {
      {"conditioning.proposer_input", &dflash.conditioning->proposer_input},
      {"block.noise_embeddings_input", &block.noise_embeddings_input},
      {"block.masked_positions_input", &block.masked_positions_input},
      {"block.position_ids_input", &block.position_ids_input},
      {"block.attention_mask_input", &block.attention_mask_input},
      {"shared_weights.output_projection.proposer_input", &dflash.shared_weights->output_projection.proposer_input},
  };
  // An input reaching none of the candidates fails at once; the remaining inputs are not checked.
  for (const auto& [label, input] : inputs) {
    const auto& reached = reach_of(*proposer, *input);
    if (std::none_of(candidates.begin(), candidates.end(), [&](const std::string& c) { return reached.contains(c); }))
      return invalid(fmt::format(
          "package admission rejected DFlash {} port '{}' on proposer '{}': the ONNX graph does not connect this "
          "required semantic input to candidate output '{}'{}; decorative or unused DFlash inputs would make the "
          "declared block semantics false. Connect the input into the proposer computation that produces the declared "
          "candidates/probabilities.",
          label, *input, spec.proposer, outputs.candidate_tokens, suffix));
  }
  const auto& embedding = dflash.shared_weights->input_embedding.table;
  const auto& embedding_reach = reach_of(*target, embedding);
  // Missing outputs are gathered in a set, so the message lists them sorted and without
  // duplicates.
  std::set<std::string> missing;
  for (const auto& source : dflash.conditioning->sources)
    if (!embedding_reach.contains(source.output)) missing.insert(source.output);
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    return invalid(fmt::format(
        "package admission rejected DFlash input_embedding.table initializer '{}' on target '{}': it does not reach "
        "declared conditioning output(s) [{}]. A shared token embedding must participate in the target features the "
        "proposer consumes, not exist only as decorative initializer metadata.",
        embedding, spec.target, list));
  }
  const auto& projection = dflash.shared_weights->output_projection.initializer;
  const std::string& verifier = spec.verification.target_output.output;
  // Only the verifier output is checked on the target; the projection's use by the proposer is
  // checked through its proposer_input above.
  if (!reach_of(*target, projection).contains(verifier))
    return invalid(fmt::format(
        "package admission rejected DFlash output_projection.initializer '{}' on target '{}': it does not reach "
        "verifier output '{}'. The declared shared LM head must be consumed by both target verification and proposer "
        "projection dataflow.",
        projection, spec.target, verifier));
  return {};
}

Status admit(const metadata::WorkflowSpecWire& workflow, const std::map<std::string, fs::path>& onnx_components,
             const metadata::SpeculativeContract* speculative) {
  Inspected inspected;
  // Every listed component is inspected before any check, so a broken graph is refused even if no
  // step invokes it.
  for (const auto& [name, path] : onnx_components) {
    VANTRO_TRY_ASSIGN(InspectedModel m, loader::inspect_component_model(name, path));
    inspected.emplace(name, std::move(m));
  }
  // Only components whose implementation is ONNX are checked here, and an ONNX component that is
  // absent from onnx_components fails.
  for (const auto& [name, c] : workflow.components) {
    if (!is_onnx(c)) continue;
    const InspectedModel* m = inspected_of(inspected, name);
    if (!m) return invalid(fmt::format("workflow ONNX component '{}' has no inspected model", name));
    VANTRO_TRY(check_declared_ports(name, "input", c.ports.inputs, m->inputs));
    VANTRO_TRY(check_declared_ports(name, "output", c.ports.outputs, m->outputs));
  }
  VANTRO_TRY(check_overridable(workflow, inspected));
  VANTRO_TRY(check_invocations(workflow, inspected));
  // The speculative initializer check runs before the DFlash dataflow check, so a missing shared
  // initializer is reported by name before its reach is examined.
  if (speculative) {
    VANTRO_TRY(check_speculative_initializers(*speculative, inspected));
    if (const auto* dflash = std::get_if<metadata::DflashFlatBlockProposal>(&speculative->proposal_execution))
      VANTRO_TRY(check_dflash_dataflow(*speculative, *dflash, inspected));
  }
  return {};
}

}  // namespace

Status admit_workflow_components(const metadata::WorkflowSpecWire& workflow,
                                 const std::map<std::string, fs::path>& onnx_components,
                                 const metadata::SpeculativeContract* speculative) {
  // When base::guard reports a Failure, an out-of-memory kind becomes OrtError::out_of_memory and
  // every other kind becomes invalid_argument carrying the failure's text.
  const auto on_failure = [](const base::Failure& f) {
    return fail(f.kind == base::Failure::Kind::OutOfMemory ? OrtError::out_of_memory()
                                                           : OrtError::invalid_argument(std::string(f.what)));
  };
  return base::guard(on_failure, [&] { return admit(workflow, onnx_components, speculative); });
}

}  // namespace vantro::ort
