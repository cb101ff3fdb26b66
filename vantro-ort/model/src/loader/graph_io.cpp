/*
 * Reads the names, element types and shapes of an ONNX model's graph inputs and outputs from
 * binary or text-format model files. graph_bytes produces binary protobuf bytes, and
 * read_graph_io_filtered parses them, drops initializer-backed inputs and can keep only named
 * inputs and outputs. The two public wrappers choose the filter. For KV-cache reads, an output
 * with no type takes its shape and element type from its paired input, which is why inputs are
 * collected before outputs.
 */
#include <fmt/format.h>

#include <unordered_set>

#include "loader/model_binary.hpp"
#include "loader/paths.hpp"
#include "orvik/loader/proto.hpp"
#include "strake/model_file.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/ort/graph_io.hpp"
#include "vantro/ort/model_files.hpp"

namespace vantro::ort {

namespace fs = std::filesystem;
using loader::shown;

namespace {

// The text path reads the file whole, checks that it is UTF-8 and converts it to binary protobuf.
// Every other path goes through read_model_binary.
Result<std::string> graph_bytes(const fs::path& path) {
  if (is_textproto_path(path.native())) {
    std::error_code ec;
    std::string text;
    {
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
      if (!file) return fail(loader::system_io(std::error_code(errno, std::generic_category())));
      char buffer[1 << 16];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) text.append(buffer, n);
      if (std::ferror(file.get())) return fail(loader::system_io(std::error_code(EIO, std::generic_category())));
    }
    // A text model is read as text: bytes that are not UTF-8 fail the read itself.
    if (!utf8::is_valid(text))
      return fail(OrtError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                               "stream did not contain valid UTF-8"));
    auto binary = strake::decode_model_proto_message(text);
    if (!binary)
      return invalid(fmt::format("failed to convert textproto model {}: {}", shown(path), binary.error().message()));
    return std::move(*binary);
  }
  auto binary = loader::read_model_binary(path);
  // The loader error of read_model_binary is passed on through invalid, keeping only its message.
  if (!binary) return invalid(binary.error().message());
  return std::move(*binary);
}

}  // namespace

Result<GraphIo> read_graph_io_filtered(const fs::path& path, const std::optional<GraphIoFilter>& filter,
                                       const std::optional<std::map<std::string, std::string>>& kv_pairing) {
  VANTRO_TRY_ASSIGN(std::string bytes, graph_bytes(path));
  auto model = orvik::loader::read_model_file(std::string_view(bytes));
  if (!model)
    return invalid(fmt::format("failed to parse ONNX model {} for graph I/O: {}", shown(path), model.error().message()));
  if (!model->has_graph()) return invalid(fmt::format("ONNX model {} has no graph", shown(path)));
  const onnx::GraphProto& graph = model->graph();
  // Graph inputs that also appear as initializers are left out of the returned inputs.
  std::unordered_set<std::string> initializers;
  for (const auto& init : graph.initializer()) initializers.insert(init.name());

  GraphIo io;
  for (const auto& input : graph.input()) {
    if (initializers.contains(input.name())) continue;
    // With a filter, names not in its set are skipped. Names in the filter that the graph lacks
    // are not reported.
    if (filter && !filter->inputs.contains(input.name())) continue;
    VANTRO_TRY_ASSIGN(GraphIoInfo info, loader::graph_io_info(input));
    io.inputs.push_back(std::move(info));
  }
  for (const auto& output : graph.output()) {
    if (filter && !filter->outputs.contains(output.name())) continue;
    // An output counts as untyped when it has no type or an unset type value.
    const bool untyped = !output.has_type() || output.type().value_case() == onnx::TypeProto::VALUE_NOT_SET;
    // Only untyped outputs named in the pairing borrow a type. Typed outputs, and untyped ones
    // without a pair, go through graph_io_info, which refuses an untyped value.
    if (untyped && kv_pairing) {
      if (auto pair = kv_pairing->find(output.name()); pair != kv_pairing->end()) {
        // The paired input is sought among the inputs already kept, so it must have passed the
        // filter and not be an initializer. For example, output "present.0" paired with "past.0"
        // copies the shape and element type of past.0.
        auto it = std::find_if(io.inputs.begin(), io.inputs.end(), [&](const GraphIoInfo& i) { return i.name == pair->second; });
        if (it == io.inputs.end())
          return invalid(fmt::format(
              "declared KV output '{}' has no type metadata and its paired input '{}' is unavailable", output.name(),
              pair->second));
        io.outputs.push_back(GraphIoInfo{output.name(), it->shape, it->element_type});
        continue;
      }
    }
    VANTRO_TRY_ASSIGN(GraphIoInfo info, loader::graph_io_info(output));
    io.outputs.push_back(std::move(info));
  }
  // The name lists follow the graph's declaration order of the entries that were kept.
  for (const auto& i : io.inputs) io.input_names.push_back(i.name);
  for (const auto& o : io.outputs) io.output_names.push_back(o.name);
  return io;
}

Result<GraphIo> read_graph_io(const fs::path& path) { return read_graph_io_filtered(path, std::nullopt, std::nullopt); }

Result<GraphIo> read_kv_graph_io(const fs::path& path, const std::vector<std::string>& kv_inputs,
                                 const std::vector<std::string>& kv_outputs) {
  // kv_inputs[i] pairs with kv_outputs[i], so the two lists must be the same length.
  if (kv_inputs.size() != kv_outputs.size())
    return invalid(fmt::format("KV input/output mapping length mismatch: {} inputs, {} outputs", kv_inputs.size(),
                               kv_outputs.size()));
  GraphIoFilter filter;
  std::map<std::string, std::string> pairing;
  for (std::size_t i = 0; i < kv_inputs.size(); ++i) {
    filter.inputs.insert(kv_inputs[i]);
    filter.outputs.insert(kv_outputs[i]);
    // If an output name repeats, insert_or_assign keeps its last pairing.
    pairing.insert_or_assign(kv_outputs[i], kv_inputs[i]);
  }
  // Only the listed KV tensors are returned.
  return read_graph_io_filtered(path, filter, pairing);
}

}  // namespace vantro::ort
