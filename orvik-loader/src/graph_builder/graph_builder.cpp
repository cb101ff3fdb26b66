/*
 * Converts an ONNX GraphProto into an ir::Graph. Initializers, graph inputs, value-info and
 * outputs are declared as values first, and then each node is added with its inputs and outputs
 * resolved through a NameTable that maps tensor names to value ids. Names that appear only on
 * nodes get placeholder values. Value types become dtype/shape pairs with flags for unknown parts,
 * and ONNX dimensions become known extents or graph-owned symbols. Graph-valued attributes recurse
 * through convert_subgraph, which calls build_graph one level deeper, and the results are also
 * registered in g.subgraphs by node id and attribute name; kMaxSubgraphDepth bounds the nesting.
 */
#include "orvik/loader/graph_builder.hpp"

#include <fmt/format.h>

#include "vantro/base/try.hpp"

namespace orvik::loader {
namespace {

using ir::DataType;
using ir::Dim;

// Casts without a range check; every caller in this file first checks the raw value with
// ir::is_model_data_type.
DataType as_dtype(std::int32_t raw) { return static_cast<DataType>(raw); }

// Maps each ONNX dimension to an ir::Dim. A non-negative dim_value becomes a known extent, and a
// named dim_param is interned so that equal names share one symbol across the graph. A negative
// value, an empty param or an unset dimension gets a fresh symbol. For example, [3, "N", -1,
// unset] becomes known 3, the symbol for N, and two distinct new symbols.
std::vector<Dim> convert_dims(ir::Graph& g, const onnx::TensorShapeProto& shape) {
  std::vector<Dim> out;
  out.reserve(static_cast<std::size_t>(shape.dim_size()));
  for (const auto& d : shape.dim()) {
    if (d.value_case() == onnx::TensorShapeProto::Dimension::kDimValue) {
      out.push_back(d.dim_value() >= 0 ? Dim::known(d.dim_value()) : Dim::symbolic(g.new_symbol()));
    } else if (d.value_case() == onnx::TensorShapeProto::Dimension::kDimParam && !d.dim_param().empty()) {
      out.push_back(Dim::symbolic(g.intern_symbol(d.dim_param())));
    } else {
      out.push_back(Dim::symbolic(g.new_symbol()));
    }
  }
  return out;
}

// Intermediate result of reading a ValueInfoProto. The flags record which parts were absent so
// declare can mark them on the graph, because dtype then holds only the Float32 default and shape
// is empty.
struct ValueInfo {
  DataType dtype = DataType::Float32;
  std::vector<Dim> shape;
  bool dtype_unknown = true;
  bool shape_unknown = true;
};

// Fills a ValueInfo from a tensor or sparse-tensor type. A missing type or any other type kind
// returns the all-unknown default rather than failing, and an unsupported element type is an error
// that names the value. A tensor type without a shape yields a known dtype with an unknown shape.
std::expected<ValueInfo, LoaderError> convert_value_info(ir::Graph& g, const onnx::ValueInfoProto& vi) {
  ValueInfo out;
  if (!vi.has_type()) return out;
  const auto& t = vi.type();
  const onnx::TensorShapeProto* shape = nullptr;
  std::int32_t elem;
  if (t.value_case() == onnx::TypeProto::kTensorType) {
    elem = t.tensor_type().elem_type();
    if (t.tensor_type().has_shape()) shape = &t.tensor_type().shape();
  } else if (t.value_case() == onnx::TypeProto::kSparseTensorType) {
    elem = t.sparse_tensor_type().elem_type();
    if (t.sparse_tensor_type().has_shape()) shape = &t.sparse_tensor_type().shape();
  } else {
    return out;
  }
  if (!ir::is_model_data_type(elem))
    return std::unexpected(LoaderError::unsupported_data_type(elem, fmt::format("value-info '{}'", vi.name())));
  out.dtype = as_dtype(elem);
  out.dtype_unknown = false;
  if (shape) {
    out.shape = convert_dims(g, *shape);
    out.shape_unknown = false;
  }
  return out;
}

// Adds a value, names it, flags an unknown dtype or shape, and binds the name. Because of
// insert_or_assign, declaring the same name again rebinds it to the new value; build_graph avoids
// that for inputs and value-info by checking contains first.
ir::ValueId declare(ir::Graph& g, NameTable& names, const std::string& name, ValueInfo info) {
  ir::ValueId id = g.add_value(info.dtype, std::move(info.shape));
  g.value(id).name = name;
  if (info.dtype_unknown) g.mark_dtype_unknown(id);
  if (info.shape_unknown) g.mark_shape_unknown(id);
  names.insert_or_assign(name, id);
  return id;
}

// Shared error for exceeding the nesting limit, used by build_graph and convert_type_proto.
LoaderError too_deep() {
  return LoaderError::graph_build(fmt::format(
      "graphs nested in attributes exceed {} levels; flatten the control flow of the model", kMaxSubgraphDepth));
}

}  // namespace

// The default ONNX domain is stored as the empty string, so "ai.onnx" and "" become the same
// domain in the IR.
std::string normalize_domain(std::string_view domain) {
  return domain == "ai.onnx" ? std::string() : std::string(domain);
}

// Returns the value bound to name, or declares a placeholder whose dtype and shape are both marked
// unknown. Node inputs and outputs that were not declared earlier get their values this way.
ir::ValueId value_for_name(ir::Graph& g, NameTable& names, std::string_view name) {
  auto it = names.find(std::string(name));
  if (it != names.end()) return it->second;
  return declare(g, names, std::string(name), ValueInfo{});
}

// Rejects unsupported element types before reading data; the dims go through clamp_dims before
// tensor_from_proto uses them.
std::expected<TensorData, LoaderError> convert_attribute_tensor(const onnx::TensorProto& t) {
  if (!ir::is_model_data_type(t.data_type()))
    return std::unexpected(LoaderError::unsupported_data_type(t.data_type(), fmt::format("attribute tensor '{}'", t.name())));
  auto dims = clamp_dims(t.dims());
  return tensor_from_proto(t, as_dtype(t.data_type()), dims);
}

// Both values and indices are required and are converted as ordinary attribute tensors; the first
// missing part or conversion error is returned.
std::expected<ir::SparseTensor, LoaderError> convert_sparse_tensor(const onnx::SparseTensorProto& s) {
  ir::SparseTensor out;
  if (!s.has_values()) return std::unexpected(LoaderError::graph_build("sparse tensor is missing values"));
  VANTRO_TRY_ASSIGN(auto values, convert_attribute_tensor(s.values()));
  out.values = std::move(values);
  if (!s.has_indices()) return std::unexpected(LoaderError::graph_build("sparse tensor is missing indices"));
  VANTRO_TRY_ASSIGN(auto indices, convert_attribute_tensor(s.indices()));
  out.indices = std::move(indices);
  out.dims = clamp_dims(s.dims());
  return out;
}

// Converts a TypeProto attribute into an ir::AttributeType, recursing through sequence, optional
// and map element types with depth + 1. The bound is twice kMaxSubgraphDepth and is counted
// separately from graph nesting. Unrecognised type kinds return a default-constructed
// AttributeType.
std::expected<ir::AttributeType, LoaderError> convert_type_proto(ir::Graph& g, const onnx::TypeProto& t,
                                                                 std::size_t depth) {
  using Kind = ir::AttributeType::Kind;
  if (depth > 2 * kMaxSubgraphDepth) return std::unexpected(too_deep());
  ir::AttributeType out;
  // Sets out.inner. An absent element type becomes a default AttributeType; otherwise the nested
  // type is converted and any error propagates.
  auto inner = [&](bool present, const onnx::TypeProto& elem) -> std::expected<void, LoaderError> {
    if (!present) {
      out.inner = ir::Boxed<ir::AttributeType>(ir::AttributeType{});
      return {};
    }
    VANTRO_TRY_ASSIGN(auto r, convert_type_proto(g, elem, depth + 1));
    out.inner = ir::Boxed<ir::AttributeType>(std::move(r));
    return {};
  };
  switch (t.value_case()) {
    case onnx::TypeProto::kTensorType:
    case onnx::TypeProto::kSparseTensorType: {
      const bool sparse = t.value_case() == onnx::TypeProto::kSparseTensorType;
      const auto elem = sparse ? t.sparse_tensor_type().elem_type() : t.tensor_type().elem_type();
      if (!ir::is_model_data_type(elem))
        return std::unexpected(LoaderError::unsupported_data_type(
            elem, sparse ? "type-proto attribute (sparse tensor)" : "type-proto attribute (tensor)"));
      out.kind = sparse ? Kind::SparseTensor : Kind::Tensor;
      out.elem_type = static_cast<std::uint8_t>(elem);
      const bool has_shape = sparse ? t.sparse_tensor_type().has_shape() : t.tensor_type().has_shape();
      // Without a shape, out.dims keeps its default.
      if (has_shape) out.dims = convert_dims(g, sparse ? t.sparse_tensor_type().shape() : t.tensor_type().shape());
      return out;
    }
    case onnx::TypeProto::kSequenceType: {
      out.kind = Kind::Sequence;
      VANTRO_TRY(inner(t.sequence_type().has_elem_type(), t.sequence_type().elem_type()));
      return out;
    }
    case onnx::TypeProto::kOptionalType: {
      out.kind = Kind::Optional;
      VANTRO_TRY(inner(t.optional_type().has_elem_type(), t.optional_type().elem_type()));
      return out;
    }
    case onnx::TypeProto::kMapType: {
      // For maps, the key type goes into elem_type and the value type into inner.
      const auto key = t.map_type().key_type();
      if (!ir::is_model_data_type(key))
        return std::unexpected(LoaderError::unsupported_data_type(key, "type-proto attribute (map key)"));
      out.kind = Kind::Map;
      out.elem_type = static_cast<std::uint8_t>(key);
      VANTRO_TRY(inner(t.map_type().has_value_type(), t.map_type().value_type()));
      return out;
    }
    default:
      return out;
  }
}

// Converts one AttributeProto into an IR attribute, or into std::nullopt when a tensor, graph,
// sparse-tensor or type-proto attribute has its payload field unset. Graph attributes are built as
// separate ir::Graph objects at depth + 1, so build_graph's depth check bounds the nesting.
std::expected<std::optional<ir::Attribute>, LoaderError> convert_attribute(ir::Graph& g, const onnx::AttributeProto& a,
                                                                           std::size_t depth) {
  using R = std::optional<ir::Attribute>;
  auto wrap = [](auto v) -> R { return ir::Attribute{ir::AttributeValue(std::move(v))}; };
  auto graph_of = [&](const onnx::GraphProto& gp) { return convert_subgraph(gp, depth + 1); };
  switch (a.type()) {
    case onnx::AttributeProto::FLOAT: return wrap(a.f());
    case onnx::AttributeProto::INT: return wrap(static_cast<std::int64_t>(a.i()));
    case onnx::AttributeProto::STRING: return wrap(ir::Bytes(a.s()));
    case onnx::AttributeProto::TENSOR: {
      if (!a.has_t()) return R{};
      VANTRO_TRY_ASSIGN(auto t, convert_attribute_tensor(a.t()));
      return wrap(ir::InitializerPayload(std::move(t)));
    }
    case onnx::AttributeProto::GRAPH: {
      if (!a.has_g()) return R{};
      VANTRO_TRY_ASSIGN(auto sub, graph_of(a.g()));
      return wrap(ir::Boxed<ir::Graph>(std::move(sub)));
    }
    case onnx::AttributeProto::FLOATS: return wrap(std::vector<float>(a.floats().begin(), a.floats().end()));
    case onnx::AttributeProto::INTS: return wrap(std::vector<std::int64_t>(a.ints().begin(), a.ints().end()));
    case onnx::AttributeProto::STRINGS: return wrap(std::vector<ir::Bytes>(a.strings().begin(), a.strings().end()));
    case onnx::AttributeProto::TENSORS: {
      std::vector<ir::InitializerPayload> out;
      for (const auto& t : a.tensors()) {
        VANTRO_TRY_ASSIGN(auto c, convert_attribute_tensor(t));
        out.emplace_back(std::move(c));
      }
      return wrap(std::move(out));
    }
    case onnx::AttributeProto::GRAPHS: {
      std::vector<ir::Boxed<ir::Graph>> out;
      for (const auto& gp : a.graphs()) {
        VANTRO_TRY_ASSIGN(auto sub, graph_of(gp));
        out.emplace_back(std::move(sub));
      }
      return wrap(std::move(out));
    }
    case onnx::AttributeProto::SPARSE_TENSOR: {
      if (!a.has_sparse_tensor()) return R{};
      VANTRO_TRY_ASSIGN(auto s, convert_sparse_tensor(a.sparse_tensor()));
      return wrap(std::move(s));
    }
    case onnx::AttributeProto::SPARSE_TENSORS: {
      std::vector<ir::SparseTensor> out;
      for (const auto& sp : a.sparse_tensors()) {
        VANTRO_TRY_ASSIGN(auto s, convert_sparse_tensor(sp));
        out.push_back(std::move(s));
      }
      return wrap(std::move(out));
    }
    case onnx::AttributeProto::TYPE_PROTO: {
      if (!a.has_tp()) return R{};
      VANTRO_TRY_ASSIGN(auto t, convert_type_proto(g, a.tp()));
      return wrap(std::move(t));
    }
    case onnx::AttributeProto::TYPE_PROTOS: {
      std::vector<ir::AttributeType> out;
      for (const auto& tp : a.type_protos()) {
        VANTRO_TRY_ASSIGN(auto t, convert_type_proto(g, tp));
        out.push_back(std::move(t));
      }
      return wrap(std::move(out));
    }
    // For an unrecognised type, the type is inferred from the first populated field in the order
    // shown, and the copy is converted again. Every inferred type is handled above, so the
    // recursion ends after one step. Zero scalars and empty strings look the same as unset fields,
    // so an untyped attribute with i == 0, f == 0 and nothing else is dropped.
    default: {
      onnx::AttributeProto typed = a;
      if (a.has_g()) typed.set_type(onnx::AttributeProto::GRAPH);
      else if (a.graphs_size() > 0) typed.set_type(onnx::AttributeProto::GRAPHS);
      else if (a.has_t()) typed.set_type(onnx::AttributeProto::TENSOR);
      else if (a.floats_size() > 0) typed.set_type(onnx::AttributeProto::FLOATS);
      else if (a.ints_size() > 0) typed.set_type(onnx::AttributeProto::INTS);
      else if (a.strings_size() > 0) typed.set_type(onnx::AttributeProto::STRINGS);
      else if (!a.s().empty()) typed.set_type(onnx::AttributeProto::STRING);
      else if (a.i() != 0) typed.set_type(onnx::AttributeProto::INT);
      else if (a.f() != 0.0f) typed.set_type(onnx::AttributeProto::FLOAT);
      else return R{};
      return convert_attribute(g, typed, depth);
    }
  }
}

// Populates g from proto and returns the name table it used. Initializers are bound first, so a
// graph input with the same name does not become a separate input value. Inputs are pushed as
// graph inputs. Value-info and outputs are declared next so that nodes resolve to typed values,
// and only then are nodes added. Outputs are attached last.
std::expected<NameTable, LoaderError> build_graph(ir::Graph& g, const onnx::GraphProto& proto,
                                                  bool defer_initializer_data, std::size_t depth) {
  if (depth > kMaxSubgraphDepth) return std::unexpected(too_deep());
  NameTable names;
  // Capacity hint only: one entry per declared name plus room for each node's inputs and outputs.
  names.reserve(static_cast<std::size_t>(proto.initializer_size() + proto.input_size() + proto.value_info_size() +
                                         proto.output_size() + 2 * proto.node_size()));
  for (const auto& init : proto.initializer()) {
    // Unnamed initializers cannot be referenced by name and are skipped.
    if (init.name().empty()) continue;
    if (!ir::is_model_data_type(init.data_type()))
      return std::unexpected(LoaderError::unsupported_data_type(init.data_type(), fmt::format("initializer '{}'", init.name())));
    auto dims = clamp_dims(init.dims());
    std::vector<Dim> shape;
    shape.reserve(dims.size());
    // Initializer shapes are always fully known and come from the clamped dims.
    for (auto d : dims) shape.push_back(Dim::known(static_cast<std::int64_t>(d)));
    ir::ValueId id = g.add_value(as_dtype(init.data_type()), std::move(shape));
    g.value(id).name = init.name();
    names.insert_or_assign(init.name(), id);
    // When deferral is requested or the data is stored externally, the value keeps its shape but
    // gets no payload here.
    if (!defer_initializer_data && init.data_location() != onnx::TensorProto::EXTERNAL) {
      VANTRO_TRY_ASSIGN(auto data, tensor_from_proto(init, as_dtype(init.data_type()), dims));
      g.set_initializer(id, ir::InitializerPayload(std::move(data)));
    }
  }
  for (const auto& in : proto.input()) {
    if (in.name().empty() || names.contains(in.name())) continue;
    VANTRO_TRY_ASSIGN(auto info, convert_value_info(g, in));
    g.push_input(declare(g, names, in.name(), std::move(info)));
  }
  // Value-info entries come before outputs, so when a name appears in both lists, the value-info
  // type is the one kept.
  for (const auto* list : {&proto.value_info(), &proto.output()}) {
    for (const auto& vi : *list) {
      if (vi.name().empty() || names.contains(vi.name())) continue;
      VANTRO_TRY_ASSIGN(auto info, convert_value_info(g, vi));
      declare(g, names, vi.name(), std::move(info));
    }
  }
  for (const auto& np : proto.node()) {
    std::vector<std::optional<ir::ValueId>> inputs;
    inputs.reserve(static_cast<std::size_t>(np.input_size()));
    for (const auto& name : np.input()) {
      // An empty input name marks an omitted input. It is kept as nullopt so that later inputs
      // keep their positions.
      if (name.empty()) inputs.emplace_back(std::nullopt);
      else inputs.emplace_back(value_for_name(g, names, name));
    }
    std::vector<ir::ValueId> outputs;
    outputs.reserve(static_cast<std::size_t>(np.output_size()));
    for (const auto& name : np.output()) {
      // An unnamed output still needs a slot, so it gets an anonymous Float32 value with an empty
      // shape that is never entered in the name table.
      if (name.empty()) outputs.push_back(g.add_value(DataType::Float32, {}));
      else outputs.push_back(value_for_name(g, names, name));
    }
    ir::Node node = ir::Node::make(np.op_type(), std::move(inputs), std::move(outputs));
    node.name = np.name();
    node.domain = normalize_domain(np.domain());
    if (!np.doc_string().empty()) node.doc_string = np.doc_string();
    for (const auto& a : np.attribute()) {
      // Attributes are converted at this graph's depth, and graph-valued ones go one level deeper
      // inside convert_attribute. The first failing attribute aborts the whole build.
      auto converted = convert_attribute(g, a, depth);
      if (!converted) return std::unexpected(converted.error());
      if (*converted) node.attributes.insert_or_assign(a.name(), std::move(**converted));
    }
    ir::NodeId id = g.add_node(std::move(node));
    // Once the node has an id, each graph attribute is also entered in g.subgraphs under (node id,
    // attribute name). List entries use indexed keys; for example, an attribute "body" holding two
    // graphs gives "body[0]" and "body[1]".
    for (const auto& [name, attr] : g.node(id).attributes) {
      if (const auto* sub = attr.as_graph()) {
        g.subgraphs.insert_or_assign(ir::SubgraphKey{id, name}, *sub);
      } else if (const auto* subs = attr.as_graphs()) {
        for (std::size_t i = 0; i < subs->size(); ++i)
          g.subgraphs.insert_or_assign(ir::SubgraphKey{id, fmt::format("{}[{}]", name, i)}, (*subs)[i].get());
      }
    }
  }
  // Every named output was bound during the value-info/output pass, so this lookup finds it;
  // unnamed outputs are skipped.
  for (const auto& out : proto.output()) {
    if (out.name().empty()) continue;
    auto it = names.find(out.name());
    if (it != names.end()) g.push_output(it->second);
  }
  return names;
}

// Builds a standalone graph for an attribute. Its name table is discarded, and its initializer
// data is always loaded rather than deferred.
std::expected<ir::Graph, LoaderError> convert_subgraph(const onnx::GraphProto& proto, std::size_t depth) {
  ir::Graph g;
  VANTRO_TRY(build_graph(g, proto, false, depth));
  return g;
}

}  // namespace orvik::loader
