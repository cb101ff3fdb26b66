/*
 * Validates ONNX models both on the raw protobuf and after conversion to the IR.
 * validate_graph_proto checks a GraphProto for unique producers, no ref attributes, sourced
 * outputs and subgraph inputs that do not shadow initializers. validate_model runs a fixed
 * sequence of IR checks: opset imports for node domains, Einsum equations and dtypes, graph
 * attributes only on standard control-flow ops, sourced node inputs, and initializers without
 * producers. The recursive checks visit subgraphs in a deterministic order and stop with too_deep
 * past kMaxSubgraphDepth. check_einsum_operands and lower_einsum_with_shapes parse an equation,
 * match operand ranks and dtypes, and lower it to a plan under fixed search limits.
 */
#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "orvik/loader/graph_builder.hpp"
#include "orvik/loader/model.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/base/try.hpp"

namespace orvik::loader {
namespace {

// Reverses normalize_domain for messages, so the empty default domain is shown as "ai.onnx".
std::string domain_text(std::string_view d) { return d.empty() ? std::string("ai.onnx") : std::string(d); }

// Names a value for error messages, falling back to its index when the value is missing or
// unnamed.
std::string value_display(const ir::Graph& g, ir::ValueId id) {
  const ir::Value* v = g.value_opt(id);
  if (v && v->name) return *v->name;
  return fmt::format("<anonymous value #{}>", id.index);
}

// Subgraphs in a fixed order (node id, then key), so reports do not depend on hashing.
std::vector<const ir::Graph*> ordered_subgraphs(const ir::Graph& g) {
  // Pairs compare lexicographically, so the sort orders by node index and then by attribute key;
  // for example, (2, "else") comes before (2, "then"), which comes before (5, "body").
  std::vector<std::pair<std::pair<std::uint32_t, std::string>, const ir::Graph*>> items;
  for (const auto& [key, sub] : g.subgraphs) items.push_back({{key.node.index, key.attribute}, &sub});
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const ir::Graph*> out;
  for (auto& [k, sub] : items) out.push_back(sub);
  return out;
}

LoaderError too_deep() {
  return LoaderError::graph_build(
      fmt::format("graphs nested in attributes exceed {} levels; flatten the control flow of the model", kMaxSubgraphDepth));
}

// Requires an opset import for the domain of every node, at this level and in every nested
// subgraph, always against the top-level table. With no imports at all, the first live node fails.
// Empty slots are skipped.
std::expected<void, LoaderError> node_opsets(const ir::Graph& g, const OpsetTable& imports, std::size_t depth) {
  if (depth > kMaxSubgraphDepth) return std::unexpected(too_deep());
  for (const auto& slot : g.nodes.slots()) {
    if (!slot) continue;
    if (imports.empty() || !imports.contains(slot->domain))
      return std::unexpected(
          LoaderError::missing_opset_import(slot->op_type, node_display_name(*slot), domain_text(slot->domain)));
  }
  for (const auto* sub : ordered_subgraphs(g)) {
    auto r = node_opsets(*sub, imports, depth + 1);
    if (!r) return r;
  }
  return {};
}

// Rejects graph-valued attributes on any node other than If, Loop or Scan in the default domain.
// The names are sorted so the error always cites the alphabetically first graph attribute,
// whatever the map order.
std::expected<void, LoaderError> control_flow(const ir::Graph& g, std::size_t depth) {
  if (depth > kMaxSubgraphDepth) return std::unexpected(too_deep());
  for (const auto& slot : g.nodes.slots()) {
    if (!slot) continue;
    std::vector<std::string> names;
    for (const auto& [name, attr] : slot->attributes)
      if (attr.kind() == ir::AttributeKind::Graph || attr.kind() == ir::AttributeKind::Graphs) names.push_back(name);
    if (names.empty()) continue;
    std::sort(names.begin(), names.end());
    const bool standard = slot->domain.empty() && (slot->op_type == "If" || slot->op_type == "Loop" || slot->op_type == "Scan");
    if (!standard)
      return std::unexpected(LoaderError::unsupported_control_flow(slot->op_type, node_display_name(*slot),
                                                                   domain_text(slot->domain), names.front()));
  }
  for (const auto* sub : ordered_subgraphs(g)) {
    auto r = control_flow(*sub, depth + 1);
    if (!r) return r;
  }
  return {};
}

// Only known, non-negative extents reach the planner as known; symbolic or negative extents become
// unknown.
ir::EinsumDim einsum_dim(const ir::Dim& d) {
  return d.is_known() && d.extent() >= 0 ? ir::EinsumDim::known(static_cast<std::uint64_t>(d.extent()))
                                         : ir::EinsumDim::unknown();
}

constexpr ir::ContractionSearchLimits kLimits{5, 64, 4096, 64, 4096};
constexpr ir::DataType kUnknownDtype = static_cast<ir::DataType>(255);

// A node's own opset version is used when it lies in 1..1000. Otherwise the default-domain import
// applies, or 1 when that import is absent too, which check_einsum_operands rejects as below 12.
std::int64_t effective_opset(const ir::Node& n, const OpsetTable& imports) {
  if (n.opset_version && *n.opset_version >= 1 && *n.opset_version <= 1000) return *n.opset_version;
  auto it = imports.find("");
  return it == imports.end() ? 1 : it->second;
}

// Validates each default-domain Einsum node in order: a valid UTF-8 equation attribute, exactly
// one named output, present inputs, and then ranks and dtypes through check_einsum_operands. An
// operand gets a shape or dtype only where the graph marks it known. When the only failure is a
// missing dtype or shape, the node is still accepted, but if every operand has a shape, the
// equation must still lower with those shapes.
std::expected<void, LoaderError> einsum_nodes(const ir::Graph& g, const OpsetTable& imports, std::size_t depth) {
  if (depth > kMaxSubgraphDepth) return std::unexpected(too_deep());
  for (const auto& slot : g.nodes.slots()) {
    if (!slot || !slot->domain.empty() || slot->op_type != "Einsum") continue;
    const ir::Node& n = *slot;
    auto fail = [&](std::string detail) {
      return std::unexpected(LoaderError::invalid_einsum(node_display_name(n), std::move(detail)));
    };
    const std::int64_t opset = effective_opset(n, imports);
    const ir::Attribute* attr = n.attribute("equation");
    if (!attr || !attr->as_bytes()) return fail("missing required STRING attribute `equation`");
    const std::string& eq = *attr->as_bytes();
    // Walks the equation one UTF-8 character at a time. scan.valid is the number of bytes
    // consumed, and an incomplete sequence is reported at the byte offset where it starts.
    for (std::size_t i = 0; i < eq.size();) {
      auto scan = vantro::utf8::scan_char(std::string_view(eq).substr(i));
      if (!scan.complete) return fail(fmt::format("attribute `equation` is not valid UTF-8 at byte offset {}", i));
      i += scan.valid;
    }
    if (n.outputs.size() != 1)
      return fail(fmt::format("equation `{}` requires exactly 1 output, but the node declares {} outputs", eq, n.outputs.size()));
    const ir::Value* out = g.value_opt(n.outputs[0]);
    if (!out)
      return fail(fmt::format("equation `{}` declares 1 output, but output #0 references missing value {}", eq, n.outputs[0]));
    if (!out->name || out->name->empty())
      return fail(fmt::format("equation `{}` declares 1 output, but required output #0 has an empty or omitted name", eq));
    std::vector<EinsumOperand> operands;
    for (std::size_t i = 0; i < n.inputs.size(); ++i) {
      if (!n.inputs[i]) return fail(fmt::format("input #{} is omitted from a variadic required operand", i));
      const ir::Value* v = g.value_opt(*n.inputs[i]);
      if (!v) return fail(fmt::format("input #{} references missing value {}", i, *n.inputs[i]));
      EinsumOperand op;
      if (g.has_known_shape(v->id)) op.shape = v->shape;
      if (g.has_known_dtype(v->id)) op.dtype = v->dtype;
      operands.push_back(std::move(op));
    }
    std::optional<ir::DataType> homogeneous;
    auto checked = check_einsum_operands(eq, operands, opset);
    if (checked) {
      homogeneous = checked->second;
    } else {
      using Tag = ir::EinsumErrorKind::Tag;
      const auto& e = checked.error();
      const bool missing = e.variant == ir::EinsumError::Variant::Invalid &&
                           (e.kind.tag == Tag::MissingDtype || e.kind.tag == Tag::MissingShape);
      if (!missing) return fail(e.message());
      if (std::all_of(operands.begin(), operands.end(), [](const EinsumOperand& o) { return o.shape.has_value(); })) {
        std::vector<std::vector<ir::Dim>> shapes;
        for (const auto& o : operands) shapes.push_back(*o.shape);
        auto lowered = lower_einsum_with_shapes(eq, shapes, opset);
        if (!lowered) return fail(lowered.error().message());
      }
    }
    // The output dtype is checked only when it is known. It must be admitted for the effective
    // opset, with the bf16 flag set from opset 28 on, and it must equal the homogeneous input
    // dtype.
    if (g.has_known_dtype(out->id)) {
      const bool bf16 = opset >= 28;
      const std::string schema = bf16 ? "Einsum-28" : "Einsum-12";
      if (!ir::einsum_dtype_admitted(out->dtype, bf16))
        return fail(fmt::format(
            "output dtype {} is not admitted by {}; cast the output and every operand to one homogeneous "
            "schema-supported dtype",
            out->dtype, schema));
      // When check_einsum_operands stopped on missing information, the first operand with a known
      // dtype stands in as the homogeneous one. An output of dtype A therefore still fails against
      // a known input of dtype B, even if other inputs are unknown.
      if (!homogeneous) {
        for (const auto& o : operands)
          if (o.dtype != kUnknownDtype) {
            homogeneous = o.dtype;
            break;
          }
      }
      if (homogeneous && *homogeneous != out->dtype)
        return fail(fmt::format("output dtype {} does not match known homogeneous input dtype {}", out->dtype, *homogeneous));
    }
  }
  for (const auto* sub : ordered_subgraphs(g)) {
    auto r = einsum_nodes(*sub, imports, depth + 1);
    if (!r) return r;
  }
  return {};
}

}  // namespace

// Unnamed nodes are labelled by their id index.
std::string node_display_name(const ir::Node& n) {
  return n.name.empty() ? fmt::format("<unnamed node #{}>", n.id.index) : n.name;
}

// Checks a raw GraphProto before conversion. Each tensor name may have at most one producer among
// graph inputs and node outputs, and no attribute may use ref_attr_name. Every named graph output
// needs a graph input, node output or initializer as its source, and no subgraph input may reuse
// one of this graph's initializer names. Each graph-valued attribute is then checked recursively
// at depth + 1.
std::expected<void, LoaderError> validate_graph_proto(const onnx::GraphProto& g, std::size_t depth) {
  if (depth > kMaxSubgraphDepth) return std::unexpected(too_deep());
  // Producer of each name: -1 for a graph input, else the node position (labels built on error).
  std::unordered_map<std::string_view, int> producers;
  // The maps and sets hold string_views into the proto's own strings, so they must not outlive g.
  producers.reserve(static_cast<std::size_t>(g.input_size() + g.node_size() * 2));
  for (const auto& in : g.input())
    if (!in.name().empty()) producers.insert_or_assign(in.name(), -1);
  auto name_of = [&](int i) {
    const auto& n = g.node(i);
    return n.name().empty() ? fmt::format("<unnamed node #{}>", i) : n.name();
  };
  auto label = [&](int producer) { return producer < 0 ? std::string("graph input") : "output of " + name_of(producer); };
  for (int i = 0; i < g.node_size(); ++i) {
    const auto& n = g.node(i);
    for (const auto& out : n.output()) {
      if (out.empty()) continue;
      // emplace keeps the first producer, so a clash is reported as first versus second. For
      // example, a node output that reuses a graph input's name is reported as "graph input" and
      // "output of" that node.
      auto [it, inserted] = producers.emplace(out, i);
      if (!inserted) return std::unexpected(LoaderError::duplicate_value_producer(out, label(it->second), label(i)));
    }
    // ref_attr_name only has meaning inside function bodies, so any use in a graph is rejected.
    for (const auto& a : n.attribute())
      if (!a.ref_attr_name().empty())
        return std::unexpected(LoaderError::ref_attribute_outside_function(n.op_type(), name_of(i),
                                                                           domain_text(n.domain()), a.name(),
                                                                           a.ref_attr_name()));
  }
  // Sources: graph inputs and node outputs (already in `producers`) and initializers.
  std::unordered_set<std::string_view> initializer_names;
  for (const auto& t : g.initializer())
    if (!t.name().empty()) initializer_names.insert(t.name());
  for (const auto& out : g.output())
    if (!out.name().empty() && !producers.contains(out.name()) && !initializer_names.contains(out.name()))
      return std::unexpected(LoaderError::graph_output_missing_producer(out.name()));
  // Built before the node loop so each subgraph's inputs can be compared with this graph's
  // initializer names; the comparison is skipped when there are none.
  std::unordered_set<std::string_view> initializers;
  for (const auto& t : g.initializer()) initializers.insert(t.name());
  for (const auto& n : g.node()) {
    for (const auto& a : n.attribute()) {
      auto check = [&](const onnx::GraphProto& sub) -> std::expected<void, LoaderError> {
        if (!initializers.empty())
          for (const auto& in : sub.input())
            if (initializers.contains(in.name()))
              return std::unexpected(LoaderError::subgraph_input_shadows_initializer(in.name()));
        return validate_graph_proto(sub, depth + 1);
      };
      if (a.has_g()) {
        auto r = check(a.g());
        if (!r) return r;
      }
      for (const auto& sub : a.graphs()) {
        auto r = check(sub);
        if (!r) return r;
      }
    }
  }
  return {};
}

// These entry points start the recursive walks at depth 0.
std::expected<void, LoaderError> validate_node_opsets(const ir::Graph& g, const OpsetTable& imports) {
  return node_opsets(g, imports, 0);
}

std::expected<void, LoaderError> validate_einsum_nodes(const ir::Graph& g, const OpsetTable& imports) {
  return einsum_nodes(g, imports, 0);
}

std::expected<void, LoaderError> validate_control_flow(const ir::Graph& g) { return control_flow(g, 0); }

// Every input of a live node must resolve to a value that has a producer, is a graph input or has
// an initializer. Omitted inputs and ids without a value are skipped. Only this graph level is
// checked, not subgraphs.
std::expected<void, LoaderError> validate_tensor_sources(const ir::Graph& g) {
  for (const auto& slot : g.nodes.slots()) {
    if (!slot) continue;
    for (const auto& in : slot->inputs) {
      if (!in) continue;
      const ir::Value* v = g.value_opt(*in);
      if (!v || v->producer) continue;
      if (v->is_graph_input || g.initializers.contains(*in)) continue;
      return std::unexpected(LoaderError::dangling_tensor_ref(slot->op_type, node_display_name(*slot),
                                                              domain_text(slot->domain), value_display(g, *in)));
    }
  }
  return {};
}

// The ids are sorted, so when several initializers have producers, the error always names the
// smallest value id.
std::expected<void, LoaderError> validate_initializer_producers(const ir::Graph& g) {
  std::vector<ir::ValueId> ids;
  for (const auto& [id, payload] : g.initializers) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (auto id : ids) {
    const ir::Value* v = g.value_opt(id);
    if (!v || !v->producer) continue;
    const ir::Node* p = g.node_opt(*v->producer);
    std::string producer = p ? node_display_name(*p) : fmt::format("<node #{}>", v->producer->index);
    return std::unexpected(LoaderError::initializer_has_producer(value_display(g, id), std::move(producer)));
  }
  return {};
}

// Runs the IR checks in a fixed order and returns the first failure, so a model with several
// problems always reports the same one.
std::expected<void, LoaderError> validate_model(const ir::Graph& g) {
  if (auto r = validate_node_opsets(g, g.opset_imports); !r) return r;
  if (auto r = validate_einsum_nodes(g, g.opset_imports); !r) return r;
  if (auto r = validate_control_flow(g); !r) return r;
  if (auto r = validate_tensor_sources(g); !r) return r;
  return validate_initializer_producers(g);
}

// Below opset 12 the equation is rejected outright. If any operand has a shape, ranks are checked
// first. A term without an ellipsis needs a rank equal to its named labels; with an ellipsis, the
// surplus rank must match across shaped operands. For example, "...ij" at rank 4 expands by 2, so
// a rank-3 "...k" operand passes but a rank-2 one fails. The equation is then test-lowered before
// any dtypes are examined.
std::expected<std::pair<ir::EinsumPlan, ir::DataType>, ir::EinsumError> check_einsum_operands(
    std::string_view equation, std::span<const EinsumOperand> operands, std::int64_t opset) {
  const std::string norm = ir::parse_einsum_equation(equation);
  if (opset < 12) return std::unexpected(ir::EinsumError::opset_error(norm, opset));
  VANTRO_TRY_ASSIGN(auto parsed, ir::plan_einsum(norm, operands.size()));
  const bool bf16 = opset >= 28;
  auto err = [&](ir::EinsumErrorKind k) { return std::unexpected(ir::einsum_new_operand(norm, std::move(k))); };
  if (std::any_of(operands.begin(), operands.end(), [](const EinsumOperand& o) { return o.shape.has_value(); })) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> first;  // (operand, expansion)
    for (std::size_t i = 0; i < operands.size(); ++i) {
      if (!operands[i].shape) continue;
      const auto& term = parsed.input_terms[i];
      const std::uint64_t rank = operands[i].shape->size();
      const std::uint64_t labels = term.named_labels();
      if (!term.has_ellipsis) {
        if (rank != labels) return err(ir::EinsumErrorKind::rank_mismatch(i, rank, labels, false));
        continue;
      }
      if (rank < labels) return err(ir::EinsumErrorKind::rank_mismatch(i, rank, labels, true));
      const std::uint64_t expansion = rank - labels;
      if (!first) first = {i, expansion};
      else if (first->second != expansion)
        return err(ir::EinsumErrorKind::ellipsis_rank_mismatch(i, expansion, first->first, first->second));
    }
    // Operands without a shape get placeholder unknown axes: their named label count, plus the
    // common expansion when their term has an ellipsis (zero if no shaped operand had one).
    const std::uint64_t common = first ? first->second : 0;
    std::vector<std::vector<ir::EinsumDim>> axes;
    for (std::size_t i = 0; i < operands.size(); ++i) {
      std::vector<ir::EinsumDim> dims;
      if (operands[i].shape) {
        for (const auto& d : *operands[i].shape) dims.push_back(einsum_dim(d));
      } else {
        const auto& term = parsed.input_terms[i];
        dims.assign(term.named_labels() + (term.has_ellipsis ? common : 0), ir::EinsumDim::unknown());
      }
      axes.push_back(std::move(dims));
    }
    VANTRO_TRY(ir::lower_einsum_plan(norm, parsed, axes, bf16, kLimits));
  }
  // Each known dtype must be admitted and must equal the first known one. Mismatches are reported
  // before missing dtypes, and missing dtypes before missing shapes; einsum_nodes relies on this
  // order to tell incomplete information from real errors.
  if (operands.empty()) return err(ir::EinsumErrorKind::no_inputs());
  std::optional<ir::DataType> established;
  std::optional<std::uint64_t> first_unknown;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const ir::DataType t = operands[i].dtype;
    if (t == kUnknownDtype) {
      if (!first_unknown) first_unknown = i;
      continue;
    }
    if (!ir::einsum_dtype_admitted(t, bf16)) return err(ir::EinsumErrorKind::dtype_not_admitted(i, t, bf16));
    if (!established) established = t;
    else if (*established != t) return err(ir::EinsumErrorKind::dtype_mismatch(i, t, *established));
  }
  if (first_unknown) return err(ir::EinsumErrorKind::missing_dtype(*first_unknown));
  for (std::size_t i = 0; i < operands.size(); ++i)
    if (!operands[i].shape) return err(ir::EinsumErrorKind::missing_shape(i));
  std::vector<std::vector<ir::EinsumDim>> axes;
  for (const auto& o : operands) {
    std::vector<ir::EinsumDim> dims;
    for (const auto& d : *o.shape) dims.push_back(einsum_dim(d));
    axes.push_back(std::move(dims));
  }
  // All operands are non-empty, shaped and have known dtypes by this point, so established is set.
  VANTRO_TRY_ASSIGN(auto plan, ir::lower_einsum_plan(norm, parsed, axes, bf16, kLimits));
  return std::pair<ir::EinsumPlan, ir::DataType>(std::move(plan), *established);
}

// Same parse, opset and lowering steps as check_einsum_operands, but without dtype checks.
// einsum_nodes uses it when that check stopped on missing information while every operand has a
// shape.
std::expected<ir::EinsumPlan, ir::EinsumError> lower_einsum_with_shapes(std::string_view equation,
                                                                        std::span<const std::vector<ir::Dim>> shapes,
                                                                        std::int64_t opset) {
  const std::string norm = ir::parse_einsum_equation(equation);
  if (opset < 12) return std::unexpected(ir::EinsumError::opset_error(norm, opset));
  VANTRO_TRY_ASSIGN(auto parsed, ir::plan_einsum(norm, shapes.size()));
  std::vector<std::vector<ir::EinsumDim>> axes;
  for (const auto& s : shapes) {
    std::vector<ir::EinsumDim> dims;
    for (const auto& d : s) dims.push_back(einsum_dim(d));
    axes.push_back(std::move(dims));
  }
  return ir::lower_einsum_plan(norm, parsed, axes, opset >= 28, kLimits);
}

}  // namespace orvik::loader
