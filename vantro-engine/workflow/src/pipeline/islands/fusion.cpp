/*
 * Fuses the component models of one execution island into a single ONNX model. fuse sets up a
 * FusionState and runs fuse_member for each invocation in order. Each member is loaded and has its
 * local functions, IR version and operator sets merged. Its names and symbolic dimensions are
 * prefixed, its external-data files linked, and its inputs wired to earlier members' outputs or to
 * shared island inputs before it is appended. Afterwards fuse declares the island inputs, tiles
 * eligible arg-reductions, writes the opsets, sums initializer bytes and encodes the model;
 * fuse_island_components runs all of this under base::guard.
 */
#include "pipeline/islands/fusion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "orvik/loader/proto.hpp"
#include "orvik/loader/weights.hpp"
#include "pipeline/arg_reduce/lower_arg_reductions.hpp"
#include "strake/model_writer.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/ort/model_files.hpp"
#include "vantro/base/file.hpp"

namespace vantro::engine::islands {
namespace {

namespace fs = std::filesystem;
using Kind = IslandFusionError::Kind;
using Unexpected = std::unexpected<IslandFusionError>;

// Diagnostics target of the arg-reduction debug record.
constexpr std::string_view kTarget = "vantro_engine::pipeline::islands";

// Packs the fields into an error; text fields left out stay empty.
Unexpected fail(Kind kind, std::string component = {}, std::string name = {}, std::string detail = {}) {
  IslandFusionError e;
  e.kind = kind;
  e.component = std::move(component);
  e.name = std::move(name);
  e.detail = std::move(detail);
  return Unexpected(std::move(e));
}

Unexpected load_failure(orvik::loader::LoaderError error) {
  IslandFusionError e;
  e.kind = Kind::ModelLoad;
  e.loader = std::move(error);
  return Unexpected(std::move(e));
}

// The component's ModelProto from a binary or text-format file.
std::expected<onnx::ModelProto, IslandFusionError> read_component_model(const fs::path& path) {
  auto bytes = vantro::base::read_file_bytes(path);
  if (!bytes) return load_failure(orvik::loader::LoaderError::io_error(path.string(), bytes.error()));
  // Text-format files must be strict UTF-8 and are decoded into binary bytes first, so one
  // read_model_file call below parses both kinds.
  if (ort::is_textproto_path(path.native())) {
    if (auto valid = utf8::to_valid(*bytes, utf8::Policy::Strict); !valid)
      return load_failure(orvik::loader::LoaderError::text_proto_parse(
          fmt::format("model is not valid UTF-8: invalid UTF-8 sequence at byte offset {}", valid.error())));
    auto binary = orvik::loader::decode_model_proto(*bytes);
    if (!binary) return load_failure(std::move(binary.error()));
    *bytes = std::move(*binary);
  }
  auto model = orvik::loader::read_model_file(*bytes);
  if (!model) return load_failure(std::move(model.error()));
  return std::move(*model);
}

// The default operator set has two spellings.
std::string opset_key(const std::string& domain) { return domain == "ai.onnx" ? std::string() : domain; }

// Prefixes each symbolic dimension with prefix and dim__, so batch in member island3_c1_ becomes
// island3_c1_dim__batch and no longer ties to batch in another member. Sequence, optional and map
// types are followed to their element types; past the recursion limit the rest is left as is.
void rename_type_dims(onnx::TypeProto& type, const std::string& prefix, int depth = 0) {
  if (depth > orvik::loader::kProtobufRecursionLimit) return;
  auto rename_shape = [&](onnx::TensorShapeProto* shape) {
    for (auto& d : *shape->mutable_dim())
      if (d.has_dim_param()) d.set_dim_param(fmt::format("{}dim__{}", prefix, d.dim_param()));
  };
  if (type.has_tensor_type()) {
    if (type.tensor_type().has_shape()) rename_shape(type.mutable_tensor_type()->mutable_shape());
  } else if (type.has_sparse_tensor_type()) {
    if (type.sparse_tensor_type().has_shape()) rename_shape(type.mutable_sparse_tensor_type()->mutable_shape());
  } else if (type.has_sequence_type()) {
    if (type.sequence_type().has_elem_type())
      rename_type_dims(*type.mutable_sequence_type()->mutable_elem_type(), prefix, depth + 1);
  } else if (type.has_optional_type()) {
    if (type.optional_type().has_elem_type())
      rename_type_dims(*type.mutable_optional_type()->mutable_elem_type(), prefix, depth + 1);
  } else if (type.has_map_type()) {
    if (type.map_type().has_value_type())
      rename_type_dims(*type.mutable_map_type()->mutable_value_type(), prefix, depth + 1);
  }
}

void rename_value_dims(google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& values, const std::string& prefix) {
  for (auto& v : values)
    if (v.has_type()) rename_type_dims(*v.mutable_type(), prefix);
}

// Points each call whose domain, op_type and overload match a rename at the new name, including
// calls inside graph and graphs attributes.
void rename_calls(google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes, const FunctionRenameMap& renames, int depth) {
  // Decoded models nest at most kProtobufRecursionLimit messages deep.
  if (depth > orvik::loader::kProtobufRecursionLimit) return;
  for (auto& node : nodes) {
    auto it = renames.find(FunctionKey{node.domain(), node.op_type(), node.overload()});
    if (it != renames.end()) node.set_op_type(it->second);
    for (auto& a : *node.mutable_attribute()) {
      if (a.has_g()) rename_calls(*a.mutable_g()->mutable_node(), renames, depth + 1);
      for (auto& g : *a.mutable_graphs()) rename_calls(*g.mutable_node(), renames, depth + 1);
    }
  }
}

// These ops and the RNG ops below do not stop fusion; they are listed in capture_blockers.
constexpr std::string_view kControlOps[] = {"If",     "Loop",    "Scan", "Unique", "NonZero", "Compress", "SequenceConstruct",
                                            "SequenceInsert", "SequenceErase"};
constexpr std::string_view kRngOps[] = {"RandomUniform", "RandomUniformLike", "RandomNormal", "RandomNormalLike",
                                        "Multinomial"};

bool one_of(std::string_view op, std::span<const std::string_view> ops) {
  for (auto o : ops)
    if (o == op) return true;
  return false;
}

// Shared across the fuse_member calls of one island; each member reads what earlier ones recorded.
struct FusionState {
  // Island number, used in member prefixes and renamed function names.
  std::uint64_t island = 0;
  onnx::ModelProto fused;
  std::map<std::string, std::int64_t> opsets;                  // key domain -> version
  // One island input per workflow value, however many members read it.
  std::map<std::string, std::string> island_inputs;            // workflow value -> island input name
  std::map<std::string, onnx::ValueInfoProto> island_input_values;  // island input name -> declaration
  // Holds only outputs of members already fused, so a value produced by a later member becomes an
  // island input instead.
  std::map<std::string, std::string> internal;                 // workflow value -> fused name
  // Initializers of any member that share a file share one link name.
  std::map<fs::path, std::string> links;                       // canonical source -> link name
  FusedIslandModel result;
};

// The canonical external-data file named by `location`, which must stay inside `model_dir`.
std::expected<fs::path, IslandFusionError> resolve_external(const fs::path& model_dir, const std::string& component,
                                                            const onnx::TensorProto& init, const std::string& location) {
  // The path is checked lexically first; that check's own text is kept after a newline in detail,
  // which message() splits off.
  const fs::path joined = model_dir / location;
  auto lexical = orvik::loader::join_relative_path(model_dir, location);
  if (!lexical) return fail(Kind::ExternalOutsideComponent, component, init.name(), location + "\n" + lexical.error());
  std::error_code ec;
  // canonical fails when the file does not exist, so a missing file is reported as unresolved.
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return fail(Kind::ExternalUnresolved, component, init.name(), joined.string());
  fs::path dir = fs::canonical(model_dir, ec);
  if (ec) return fail(Kind::ExternalUnresolved, component, init.name(), joined.string());
  // Symbolic links must not lead out of the component's directory either.
  auto rel = canonical.lexically_relative(dir);
  // An empty relative path (no common root) or one starting with .. lies outside: with dir /m,
  // /m/w.bin gives w.bin but /x/w.bin gives ../x/w.bin.
  if (rel.empty() || *rel.begin() == "..")
    return fail(Kind::ExternalOutsideComponent, component, init.name(),
                location + "\n" + fmt::format("it resolves to {}", canonical.string()));
  return canonical;
}

// Merges one invocation into s in the numbered steps below. Steps 2 to 4 already change s, so a
// later failure leaves their merged functions and opsets in place while the graph itself is not
// appended.
std::expected<void, IslandFusionError> fuse_member(FusionState& s, std::uint64_t k, const IslandInvocation& inv,
                                                   const ComponentModelPaths& models, const ExportedValues& exported,
                                                   const DecodedComponentModels* decoded) {
  // Member 0 of island 2 gets island2_c0_, keeping its names apart from other members' names.
  const std::string prefix = fmt::format("island{}_c{}_", s.island, k);
  const std::string& component = inv.component;

  // 1. Load.
  auto path_it = models.find(component);
  if (path_it == models.end()) return fail(Kind::NoModelPath, component);
  const fs::path& model_path = path_it->second;
  onnx::ModelProto model;
  const onnx::ModelProto* known = nullptr;
  if (decoded) {
    if (auto found = decoded->find(component); found != decoded->end()) known = &found->second;
  }
  // A model from decoded is copied, so the renames below leave the shared map unchanged.
  if (known) {
    model = *known;
  } else {
    VANTRO_TRY_ASSIGN(model, read_component_model(model_path));
  }

  // 2. Model-local functions.
  FunctionRenameMap renames;
  std::vector<onnx::FunctionProto> kept;
  // Only functions from earlier members are compared; the loop below adds none until it ends.
  const int earlier = s.fused.functions_size();
  for (auto& f : *model.mutable_functions()) {
    FunctionKey key{f.domain(), f.name(), f.overload()};
    const onnx::FunctionProto* same_key = nullptr;
    for (int i = 0; i < earlier; ++i) {
      const auto& g = s.fused.functions(i);
      if (g.domain() == f.domain() && g.name() == f.name() && g.overload() == f.overload()) {
        same_key = &g;
        break;
      }
    }
    std::string resulting = f.name();
    // A same-key function from an earlier member is compared by its encoded bytes: an identical
    // one is dropped and calls keep the name, a differing one is renamed, e.g. f from member 1 of
    // island 0 to island0_component1__f, and kept.
    if (same_key) {
      auto ea = strake::encode_function(*same_key);
      auto eb = strake::encode_function(f);
      if (!ea || !eb) {
        IslandFusionError e;
        e.kind = Kind::Encode;
        e.model_file = !ea ? std::move(ea.error()) : std::move(eb.error());
        return Unexpected(std::move(e));
      }
      if (*ea != *eb) {
        resulting = fmt::format("island{}_component{}__{}", s.island, k, f.name());
        f.set_name(resulting);
        kept.push_back(std::move(f));
      }
    } else {
      kept.push_back(std::move(f));
    }
    // Every local function gets an entry, unchanged names included, so the call rewrite below
    // covers all of them.
    renames.insert_or_assign(std::move(key), std::move(resulting));
  }
  if (!renames.empty()) {
    if (model.has_graph()) rename_function_calls(*model.mutable_graph()->mutable_node(), renames);
    for (auto& f : kept) rename_function_calls(*f.mutable_node(), renames);
  }
  for (auto& f : kept) *s.fused.add_functions() = std::move(f);

  // 3. IR version.
  if (model.ir_version() > s.fused.ir_version()) s.fused.set_ir_version(model.ir_version());

  // 4. Operator sets.
  for (const auto& op : model.opset_import()) {
    // opset_key merges the two spellings of the default domain, so ai.onnx at 17 and "" at 18
    // clash.
    auto [it, inserted] = s.opsets.emplace(opset_key(op.domain()), op.version());
    if (!inserted && it->second != op.version()) {
      auto e = fail(Kind::OpsetClash, component, op.domain());
      e.error().version = op.version();
      e.error().existing_version = it->second;
      return e;
    }
  }

  // 5. Graph checks.
  if (!model.has_graph()) return fail(Kind::NoGraph, component);
  onnx::GraphProto& graph = *model.mutable_graph();
  // Sparse initializers or any subgraph-carrying attribute refuse the whole component.
  bool nested = graph.sparse_initializer_size() > 0;
  for (const auto& node : graph.node())
    for (const auto& a : node.attribute()) nested = nested || a.has_g() || a.graphs_size() > 0;
  if (nested) return fail(Kind::SparseOrNestedGraph, component);

  // 6. Symbolic dimensions.
  rename_value_dims(*graph.mutable_input(), prefix);
  // Island input declarations are copied from these renamed inputs in step 8, so their dims carry
  // the prefix of the first member reading them.
  rename_value_dims(*graph.mutable_output(), prefix);
  rename_value_dims(*graph.mutable_value_info(), prefix);

  // 7. External data.
  const fs::path model_dir = model_path.has_parent_path() ? model_path.parent_path() : fs::path(".");
  // A bare model file name makes external locations resolve against the current directory.
  for (int j = 0; j < graph.initializer_size(); ++j) {
    auto& init = *graph.mutable_initializer(j);
    if (init.data_location() != onnx::TensorProto::EXTERNAL) continue;
    onnx::StringStringEntryProto* location = nullptr;
    for (auto& e : *init.mutable_external_data())
      if (e.key() == "location") {
        location = &e;
        break;
      }
    if (!location) return fail(Kind::ExternalWithoutLocation, component, init.name());
    fs::path canonical;
    VANTRO_TRY_ASSIGN(canonical, resolve_external(model_dir, component, init, location->value()));
    // The first initializer reaching a file records it with its size under prefix external_j, j
    // being that initializer's index; later ones reuse the name.
    auto link = s.links.find(canonical);
    if (link == s.links.end()) {
      std::error_code ec;
      const auto size = fs::file_size(canonical, ec);
      if (ec) {
        auto e = fail(Kind::ExternalMetadata, component, init.name(), canonical.string());
        e.error().io = ec;
        return e;
      }
      std::string name = fmt::format("{}external_{}", prefix, j);
      s.result.linked_external_initializers.push_back({name, canonical, size});
      link = s.links.emplace(canonical, std::move(name)).first;
    }
    // Only location is rewritten; other external_data entries such as offset and length stay as
    // they were.
    location->set_value(link->second);
  }

  // 8. Graph inputs.
  std::unordered_set<std::string> initializer_names;
  for (const auto& init : graph.initializer()) initializer_names.insert(init.name());
  std::unordered_map<std::string, std::string> rename;
  // A bound input reads an earlier member's output when one produced that value, otherwise a
  // shared island input; an unbound input is allowed only if an initializer of the same name
  // supplies it.
  for (const auto& input : graph.input()) {
    auto bound = inv.inputs.find(input.name());
    if (bound != inv.inputs.end()) {
      const std::string& value = bound->second;
      if (auto internal = s.internal.find(value); internal != s.internal.end()) {
        rename.emplace(input.name(), internal->second);
        continue;
      }
      auto existing = s.island_inputs.find(value);
      if (existing == s.island_inputs.end()) {
        // Numbered by the count of island inputs so far: the third distinct value, img.raw,
        // becomes in__2_img_raw.
        std::string name = fmt::format("in__{}_{}", s.island_inputs.size(), sanitize_value_name(value));
        onnx::ValueInfoProto declared = input;
        declared.set_name(name);
        s.island_input_values.emplace(name, std::move(declared));
        s.result.fused_inputs.emplace(name, value);
        existing = s.island_inputs.emplace(value, std::move(name)).first;
      }
      rename.emplace(input.name(), existing->second);
    } else if (initializer_names.contains(input.name())) {
      rename.emplace(input.name(), prefix + input.name());
    } else {
      return fail(Kind::UnboundInput, component, input.name());
    }
  }

  // 9. The rest of the component's names.
  for (const auto& init : graph.initializer()) rename.emplace(init.name(), prefix + init.name());
  // emplace keeps earlier entries, so step-8 names win: an initializer sharing a bound input's
  // name takes that input's renamed name.
  for (const auto& node : graph.node())
    for (const auto& out : node.output())
      if (!out.empty()) rename.emplace(out, prefix + out);
  for (const auto& out : graph.output()) rename.emplace(out.name(), prefix + out.name());

  // 10. Initializers and value declarations.
  for (auto& init : *graph.mutable_initializer()) init.set_name(rename.at(init.name()));
  // Every initializer had an entry, so the at above cannot fail; value declarations are renamed
  // only when they have one.
  for (auto& v : *graph.mutable_value_info())
    if (auto it = rename.find(v.name()); it != rename.end()) v.set_name(it->second);

  // 11. Nodes.
  for (int i = 0; i < graph.node_size(); ++i) {
    auto& node = *graph.mutable_node(i);
    if (one_of(node.op_type(), kControlOps))
      s.result.capture_blockers.push_back(
          fmt::format("{} contains host/data-dependent allocation or control op {}", component, node.op_type()));
    if (one_of(node.op_type(), kRngOps))
      s.result.capture_blockers.push_back(
          fmt::format("{} uses implicit ONNX RNG op {}; use explicit counter RNG tensor state", component, node.op_type()));
    // Names include the node index, so empty or repeated original names stay distinct within the
    // member.
    node.set_name(fmt::format("{}n{}_{}", prefix, i, node.name()));
    for (auto& in : *node.mutable_input()) {
      if (in.empty()) continue;
      // Empty inputs mark omitted optional ones; names with no entry still get the prefix.
      auto it = rename.find(in);
      in = it != rename.end() ? it->second : prefix + in;
    }
    for (auto& out : *node.mutable_output())
      if (!out.empty()) out = rename.at(out);
  }

  // 12. Output ports.
  for (const auto& [port, value] : inv.outputs) {
    // Graph output names were not renamed, so ports are compared with the component's own names.
    bool found = false;
    for (const auto& out : graph.output()) found = found || out.name() == port;
    if (!found) return fail(Kind::OutputPortNotGraphOutput, component, port);
  }

  // 13. Outputs: wired to later members, and island outputs when read after the island.
  for (const auto& out : graph.output()) {
    auto bound = inv.outputs.find(out.name());
    if (bound == inv.outputs.end()) continue;
    const std::string& fused_name = rename.at(out.name());
    // A later member producing the same workflow value replaces the entry for members after it.
    s.internal.insert_or_assign(bound->second, fused_name);
    // Only exported values become graph outputs of the fused model; the rest are wired internally
    // and not declared.
    if (exported.contains(bound->second)) {
      auto* declared = s.fused.mutable_graph()->add_output();
      *declared = out;
      declared->set_name(fused_name);
      s.result.fused_outputs.insert_or_assign(fused_name, bound->second);
    }
  }

  // 14. Append.
  auto* fused_graph = s.fused.mutable_graph();
  // The member's own input and output declarations are not appended; steps 8 and 13 have replaced
  // them.
  for (auto& node : *graph.mutable_node()) *fused_graph->add_node() = std::move(node);
  for (auto& init : *graph.mutable_initializer()) *fused_graph->add_initializer() = std::move(init);
  for (auto& v : *graph.mutable_value_info()) *fused_graph->add_value_info() = std::move(v);
  return {};
}

// Starts at IR version 8, raised by any member with a higher one, and fuses members in invocation
// order so each sees the outputs of those before it.
std::expected<FusedIslandModel, IslandFusionError> fuse(std::uint64_t island, std::span<const IslandInvocation> invocations,
                                                        const ComponentModelPaths& models, const ExportedValues& exported,
                                                        const DecodedComponentModels* decoded) {
  FusionState s;
  s.island = island;
  s.fused.set_ir_version(8);
  s.fused.set_producer_name("vantro-execution-island");
  s.fused.mutable_graph()->set_name("workflow_execution_island");
  for (std::size_t k = 0; k < invocations.size(); ++k) VANTRO_TRY(fuse_member(s, k, invocations[k], models, exported, decoded));

  auto* graph = s.fused.mutable_graph();
  // island_input_values is sorted by name, so inputs are declared in string order: in__10_x comes
  // before in__2_y.
  for (auto& [name, value] : s.island_input_values) *graph->add_input() = std::move(value);

  // Runs on the whole fused graph after all members; in Tiled mode counts.direct stays 0.
  const auto counts = arg_reduce::lower_arg_reductions(*graph, arg_reduce::ArgReduceLowering::Tiled);
  if (counts.tiled + counts.direct > 0)
    diag::debug(kTarget, "planned degenerate last-axis arg-reductions inside execution island",
                {{"island", std::to_string(island)},
                 {"lowering", "Tiled"},
                 {"tiled", std::to_string(counts.tiled)},
                 {"direct", std::to_string(counts.direct)}});

  // Opsets are written in key order, the default domain "" first.
  for (const auto& [domain, version] : s.opsets) {
    auto* op = s.fused.add_opset_import();
    op->set_domain(domain);
    op->set_version(version);
  }
  // An island with no exported outputs is refused.
  if (s.result.fused_outputs.empty()) return fail(Kind::NoExternalOutputs);

  const auto [inline_bytes, external_bytes] = orvik::loader::total_initializer_bytes(s.fused);
  // Inline and external initializer bytes are summed with an overflow check.
  if (__builtin_add_overflow(inline_bytes, external_bytes, &s.result.initializer_bytes))
    return fail(Kind::InitializerSizeOverflow);
  // Counted after lowering, so tiled replacement nodes are included.
  s.result.node_count = static_cast<std::uint64_t>(graph->node_size());
  // Links are listed by file_name for a stable order.
  std::sort(s.result.linked_external_initializers.begin(), s.result.linked_external_initializers.end(),
            [](const auto& a, const auto& b) { return a.file_name < b.file_name; });

  auto bytes = strake::encode_model(s.fused);
  if (!bytes) {
    IslandFusionError e;
    // An encoder out-of-memory error maps to OutOfMemory, every other one to Encode.
    e.kind = bytes.error().kind == strake::ModelFileError::Kind::OutOfMemory ? Kind::OutOfMemory : Kind::Encode;
    e.model_file = std::move(bytes.error());
    return Unexpected(std::move(e));
  }
  s.result.model_bytes = std::move(*bytes);
  return std::move(s.result);
}

}  // namespace

// Turns each kind into its message; for ModelLoad and Encode the wrapped error speaks, or the text
// is empty when none is attached.
std::string IslandFusionError::message() const {
  switch (kind) {
    case Kind::NoModelPath: return fmt::format("component '{}' has no model path", component);
    case Kind::ModelLoad: return loader ? loader->message() : std::string();
    case Kind::OpsetClash:
      return fmt::format(
          "component '{}' imports opset domain '{}' at version {}, but the island already uses version {}; convert "
          "artifacts to one opset before fusion",
          component, name, version, existing_version);
    case Kind::NoGraph: return fmt::format("component '{}' has no graph", component);
    case Kind::SparseOrNestedGraph: return fmt::format("component '{}' uses sparse initializers or nested graph attributes", component);
    case Kind::ExternalWithoutLocation: return fmt::format("external initializer '{}' has no location", name);
    case Kind::ExternalUnresolved: return fmt::format("failed to resolve external weights {}", detail);
    case Kind::ExternalOutsideComponent: {
      // detail holds the location, then after the first newline the reason from resolve_external.
      const auto cut = detail.find('\n');
      return fmt::format(
          "external initializer '{}' of component '{}' names location '{}' outside the component's directory ({}); keep "
          "external-data files inside the directory of the component's model",
          name, component, detail.substr(0, cut), cut == std::string::npos ? std::string() : detail.substr(cut + 1));
    }
    case Kind::ExternalMetadata: return fmt::format("failed to read metadata of external weights {}: {}", detail, io.message());
    case Kind::UnboundInput:
      return fmt::format("component '{}' required input '{}' is not bound by the workflow invoke", component, name);
    case Kind::OutputPortNotGraphOutput:
      return fmt::format("component '{}' workflow output port '{}' is not a graph output", component, name);
    case Kind::NoExternalOutputs: return "execution island has no externally used outputs";
    case Kind::InitializerSizeOverflow: return "linked execution-island initializer size overflow";
    case Kind::Encode: return model_file ? model_file->message() : std::string();
    case Kind::OutOfMemory: return "out of memory while fusing an execution island; free memory or leave the island unfused";
  }
  // Reached only for a kind outside the listed enumerators.
  return {};
}

std::expected<FusedIslandModel, IslandFusionError> fuse_island_components(std::uint64_t island,
                                                                          std::span<const IslandInvocation> invocations,
                                                                          const ComponentModelPaths& models,
                                                                          const ExportedValues& exported,
                                                                          const DecodedComponentModels* decoded) {
  // base::guard runs fuse; a failure it reports becomes OutOfMemory when its kind is out of
  // memory, otherwise an Encode error whose message starts with execution island:.
  return base::guard(
      [](base::Failure f) -> std::expected<FusedIslandModel, IslandFusionError> {
        IslandFusionError e;
        e.kind = Kind::OutOfMemory;
        if (f.kind != base::Failure::Kind::OutOfMemory) {
          e.kind = Kind::Encode;
          e.model_file = strake::ModelFileError::encode(std::string("execution island: ") + std::string(f.what), 0);
        }
        return std::unexpected(std::move(e));
      },
      [&] { return fuse(island, invocations, models, exported, decoded); });
}

// Starts the recursion at depth 0.
void rename_function_calls(google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes, const FunctionRenameMap& renames) {
  rename_calls(nodes, renames, 0);
}

// ASCII letters and digits are kept and any other ASCII byte becomes _, while each multi-byte
// UTF-8 sequence becomes one _, so é-x gives __x; a stray continuation byte also yields one _. The
// output is never longer than the input.
std::string sanitize_value_name(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      const bool keep = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
      out.push_back(keep ? static_cast<char>(b) : '_');
      ++i;
      continue;
    }
    // One "_" per UTF-8 sequence: the lead byte and its continuation bytes.
    out.push_back('_');
    ++i;
    if (b >= 0xC0)
      while (i < value.size() && !utf8::is_boundary(value, i)) ++i;
  }
  return out;
}

}  // namespace vantro::engine::islands
