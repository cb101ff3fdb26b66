
/*
 * Loads an ONNX model in stages: decode the bytes, check the model record, build the graph, attach
 * initializer data, validate structure and model rules, then run shape inference. run_stage wraps
 * each stage in a tracing span. A failing stage returns its LoaderError at once and skips the
 * rest. The public entry points run this under a guard that converts escaping failures into
 * LoaderError. The file-reading path also accepts text-format models, checks them as UTF-8 before
 * decoding, and uses the file's directory as the base for external weight files.
 */
#include <fmt/format.h>

#include "orvik/loader/model.hpp"
#include "orvik/loader/proto.hpp"
#include "orvik/shape/infer.hpp"
#include "orvik/tracer/tracer.hpp"
#include "vantro/base/file.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/base/utf8.hpp"

namespace orvik::loader {
namespace {

namespace tr = orvik::tracer;

// Opens a stage span, runs the stage, and on success attaches the attributes it computes (only
// when the span exists); on failure the span is finished without attributes.
template <class Stage, class Attributes>
auto run_stage(std::string_view name, Stage&& stage, Attributes&& attributes) -> decltype(stage()) {
  auto span = tr::load_span(name, "load");
  auto result = stage();
  if (span && result) {
    auto attrs = tr::new_span_attributes();
    attributes(attrs, *result);
    tr::end_span_with_attributes(span, std::move(attrs));
  }
  tr::finish_trace_span(span);
  return result;
}

std::uint64_t count_initialized(const ir::Graph& g) { return g.initializers.size(); }

std::expected<LoadedModel, LoaderError> load(std::span<const std::uint8_t> bytes, const std::filesystem::path& model_dir,
                                             const InlineFilter* filter) {
  // 1. Decode.
  auto model = run_stage(
      "load.parse_model", [&] { return read_model_file(bytes); },
      [&](tr::SpanAttributes& a, const onnx::ModelProto&) { tr::set_span_attribute(a, "bytes", bytes.size()); });
  if (!model) return std::unexpected(model.error());

  // 2. Model record checks.
  VANTRO_TRY(run_stage(
      "load.validate_model_proto",
      [&]() -> std::expected<bool, LoaderError> {
        // IR versions below 1 are rejected, and from IR 3 onward at least one opset_import is
        // required. For example, ir_version 7 with no imports fails with MissingModelOpsetImport.
        if (model->ir_version() < 1) return std::unexpected(LoaderError::invalid_ir_version(model->ir_version()));
        if (model->ir_version() >= 3 && model->opset_import_size() == 0)
          return std::unexpected(LoaderError::missing_model_opset_import(model->ir_version()));
        if (model->has_graph()) {
          VANTRO_TRY(validate_graph_proto(model->graph()));
        }
        return true;
      },
      [&](tr::SpanAttributes& a, bool) {
        tr::set_span_attribute(a, "graph_count", model->has_graph() ? 1 : 0);
        tr::set_span_attribute(a, "metadata_props", static_cast<std::uint64_t>(model->metadata_props_size()));
      }));

  // 3. Graph conversion.
  auto built = run_stage(
      "load.build_graph", [&] { return build_model_graph(*model, filter); },
      [&](tr::SpanAttributes& a, const std::pair<ir::Graph, NameTable>& r) {
        const auto& g = r.first;
        tr::set_span_attribute(a, "nodes", g.nodes.live());
        tr::set_span_attribute(a, "values", g.values.live());
        tr::set_span_attribute(a, "inputs", g.inputs.size());
        tr::set_span_attribute(a, "outputs", g.outputs.size());
        tr::set_span_attribute(a, "initializers", count_initialized(g));
      });
  if (!built) return std::unexpected(built.error());
  ir::Graph& graph = built->first;
  // Node-level opset versions are checked against the imports gathered while building, before any
  // weight is loaded.
  VANTRO_TRY(validate_node_opsets(graph, graph.opset_imports));

  // 4. Initializer data.
  auto weights = run_stage(
      "load.external_weights", [&] { return load_external_weights(*model, model_dir, built->second); },
      [&](tr::SpanAttributes& a, const ExternalWeights& w) {
        std::uint64_t inline_count = 0, inline_bytes = 0, external_count = 0, external_bytes = 0;
        // Each initializer is either inline, counted by its byte size, or external, counted by its
        // declared length.
        for (const auto& [id, data] : w.initializers) {
          if (const auto* t = data.inline_data()) {
            ++inline_count;
            inline_bytes += t->bytes.size();
          } else {
            ++external_count;
            external_bytes += data.external()->length;
          }
        }
        tr::set_span_attribute(a, "initializers", w.initializers.size());
        tr::set_span_attribute(a, "inline_initializers", inline_count);
        tr::set_span_attribute(a, "inline_bytes", inline_bytes);
        tr::set_span_attribute(a, "external_initializers", external_count);
        tr::set_span_attribute(a, "external_bytes", external_bytes);
        tr::set_span_text_attribute(a, "model_dir", model_dir.string());
      });
  if (!weights) return std::unexpected(weights.error());
  // Loaded initializer data is installed into the graph by id before the validation and inference
  // stages run over it.
  for (const auto& [id, data] : weights->initializers) graph.set_initializer(id, data);

  // 5. Structural validation.
  VANTRO_TRY(run_stage(
      "load.validate_graph",
      [&]() -> std::expected<bool, LoaderError> {
        // All structural problems are collected and reported together as one GraphBuild error that
        // lists them.
        auto errors = graph.validate();
        if (!errors.empty()) return std::unexpected(LoaderError::graph_build(ir::debug_list(errors)));
        return true;
      },
      [&](tr::SpanAttributes& a, bool) {
        tr::set_span_attribute(a, "nodes", graph.nodes.live());
        tr::set_span_attribute(a, "values", graph.values.live());
        tr::set_span_attribute(a, "initializers", graph.initializers.size());
      }));

  // 6. Model checks.
  VANTRO_TRY(run_stage(
      "load.validate_model",
      [&]() -> std::expected<bool, LoaderError> {
        VANTRO_TRY(validate_model(graph));
        return true;
      },
      [&](tr::SpanAttributes& a, bool) { tr::set_span_attribute(a, "nodes", graph.nodes.live()); }));

  // 7. Shape inference.
  const auto registry = shape::ShapeInferenceRegistry::with_builtin_handlers();
  const shape::OpsetImports imports = graph.opset_imports;
  shape::SubgraphResult inference;
  VANTRO_TRY(run_stage(
      "load.shape_inference",
      [&]() -> std::expected<bool, LoaderError> {
        // An inference failure is wrapped through LoaderError::shape_inference; the result is
        // moved out only on success.
        VANTRO_TRY_ASSIGN_CONTEXT(auto r, shape::infer_shapes(registry, graph, imports, false), LoaderError::shape_inference);
        inference = std::move(r);
        return true;
      },
      [&](tr::SpanAttributes& a, bool) {
        tr::set_span_attribute(a, "nodes", graph.nodes.live());
        tr::set_span_attribute(a, "values", graph.values.live());
        tr::set_span_attribute(a, "opset_domains", graph.opset_imports.size());
      }));

  LoadedModel out;
  out.graph = std::move(graph);
  // The weights are moved into a shared, read-only holder.
  out.weights = std::make_shared<const ExternalWeights>(std::move(*weights));
  out.inference = std::move(inference);
  return out;
}

// OutOfMemory failures keep their own kind. Any other failure becomes GraphBuild with its text, or
// with a generic message when the text is empty.
LoaderError boundary_error(vantro::base::Failure f) {
  if (f.kind == vantro::base::Failure::Kind::OutOfMemory) return LoaderError::out_of_memory();
  return LoaderError::graph_build(f.what.empty() ? std::string("internal error while loading the model")
                                                 : std::string(f.what));
}

// extension() includes the leading dot, which is dropped here. The length test rejects other
// extensions before lowercasing, so "model.TextProto" matches and ".txt" does not.
bool is_textproto(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return false;
  ext.erase(0, 1);
  if (ext.size() != 9) return false;
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "textproto";
}

}  // namespace

std::expected<LoadedModel, LoaderError> load_model(std::span<const std::uint8_t> model_bytes,
                                                   const std::filesystem::path& model_dir,
                                                   const InlineFilter* inline_filter) {
  // guard routes any failure escaping load through boundary_error into a LoaderError instead of
  // letting it leave this function.
  return vantro::base::guard([](vantro::base::Failure f) { return std::unexpected(boundary_error(f)); },
                             [&] { return load(model_bytes, model_dir, inline_filter); });
}

std::expected<std::string, LoaderError> read_model_bytes(const std::filesystem::path& path) {
  return vantro::base::guard(
      [](vantro::base::Failure f) { return std::unexpected(boundary_error(f)); },
      [&]() -> std::expected<std::string, LoaderError> {
        auto read = vantro::base::read_file_bytes(path);
        if (!read) return std::unexpected(LoaderError::io_error(path.string(), read.error()));
        std::string bytes = std::move(*read);
        // Binary models are returned unchanged; only text-format files get the UTF-8 check and the
        // decoding below.
        if (!is_textproto(path)) return bytes;
        // Walks one encoded character at a time, advancing by scan.valid bytes. The first
        // incomplete sequence stops the load, and its byte offset is reported.
        for (std::size_t i = 0; i < bytes.size();) {
          auto scan = vantro::utf8::scan_char(std::string_view(bytes).substr(i));
          if (!scan.complete)
            return std::unexpected(LoaderError::text_proto_parse(
                fmt::format("model is not valid UTF-8: invalid byte sequence at offset {}", i)));
          i += scan.valid;
        }
        // The decoded result replaces the text, and read_and_load_model hands it to load_model as
        // the model bytes.
        return decode_model_proto(bytes);
      });
}

std::expected<LoadedModel, LoaderError> read_and_load_model(const std::filesystem::path& path) {
  VANTRO_TRY_ASSIGN(auto bytes, read_model_bytes(path));
  // External data is looked up relative to the model file's directory. A bare file name such as
  // model.onnx has an empty parent, so "." is used instead.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return load_model(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                    dir);
}

}  // namespace orvik::loader
