/*
 * Reads a decoder model file into a DecoderFile: its path, an estimate of its weight bytes, its
 * graph's input and output ports, and the parsed model. A binary file is read whole, and a
 * text-format file is converted by the loader. Graph inputs that are initializers are dropped from
 * the ports, and each port records a dtype word and its dims. Any failure, thrown or returned,
 * leaves only the path and the on-disk size filled in.
 */
#include "decoder_file.hpp"

#include <cstdio>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "orvik/loader/model.hpp"
#include "orvik/loader/proto.hpp"
#include "orvik/loader/weights.hpp"
#include "vantro/base/try.hpp"
#include "vantro/ort/model_files.hpp"

namespace vantro::engine::load {
namespace {

std::string dtype_word(std::int32_t elem_type) {
  switch (elem_type) {
    case onnx::TensorProto::FLOAT: return "float32";
    case onnx::TensorProto::UINT8: return "uint8";
    case onnx::TensorProto::INT8: return "int8";
    case onnx::TensorProto::UINT16: return "uint16";
    case onnx::TensorProto::INT16: return "int16";
    case onnx::TensorProto::INT32: return "int32";
    case onnx::TensorProto::INT64: return "int64";
    case onnx::TensorProto::STRING: return "string";
    case onnx::TensorProto::BOOL: return "bool";
    case onnx::TensorProto::FLOAT16: return "float16";
    case onnx::TensorProto::DOUBLE: return "float64";
    case onnx::TensorProto::UINT32: return "uint32";
    case onnx::TensorProto::UINT64: return "uint64";
    case onnx::TensorProto::BFLOAT16: return "bfloat16";
    case onnx::TensorProto::FLOAT8E4M3FN: return "float8_e4m3fn";
    case onnx::TensorProto::FLOAT8E5M2: return "float8_e5m2";
    // An unlisted element type still gets a word; for example, elem_type 99 becomes
    // "elem_type_99".
    default: return fmt::format("elem_type_{}", elem_type);
  }
}

genai_config::GraphPort port_of(const onnx::ValueInfoProto& v) {
  genai_config::GraphPort p;
  p.name = v.name();
  // A non-tensor value gets the "non_tensor" dtype and no dims.
  if (!v.type().has_tensor_type()) {
    p.dtype = "non_tensor";
    return p;
  }
  const auto& t = v.type().tensor_type();
  p.dtype = dtype_word(t.elem_type());
  if (t.has_shape()) {
    for (const auto& d : t.shape().dim()) {
      // A dimension without a value becomes nullopt, so a shape like [batch, 4096] is recorded as
      // [nullopt, 4096]. A value with no shape keeps an empty dims list.
      p.dims.push_back(d.has_dim_value() ? std::optional<std::int64_t>(d.dim_value()) : std::nullopt);
    }
  }
  return p;
}

// A binary model file in one read; text-format files through the loader's conversion.
std::optional<std::string> model_bytes(const std::filesystem::path& path) {
  if (ort::is_textproto_path(path.string())) {
    auto converted = orvik::loader::read_model_bytes(path);
    if (!converted) return std::nullopt;
    return std::move(*converted);
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[1 << 16];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, file.get())) bytes.append(buffer, n);
  if (std::ferror(file.get())) return std::nullopt;
  return bytes;
}

std::uint64_t bytes_on_disk(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing or unreadable file counts as zero bytes instead of failing.
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

DecoderFile read_decoder_file(const std::filesystem::path& path) {
  DecoderFile file;
  file.path = path;
  file.weight_bytes = bytes_on_disk(path);
  // An exception inside is caught and treated as failure. The result is discarded, because the
  // file already holds the path and size as a fallback.
  auto done = base::guard([](const base::Failure&) { return false; }, [&]() -> bool {
    auto bytes = model_bytes(path);
    if (!bytes) return false;
    auto model = orvik::loader::read_model_file(std::string_view(*bytes));
    if (!model) return false;
    // The weight estimate becomes the second member of the loader's initializer-byte total plus
    // the file's own size on disk.
    const auto referenced = orvik::loader::total_initializer_bytes(*model).second;
    file.weight_bytes = referenced + bytes_on_disk(path);
    const auto& g = model->graph();
    std::unordered_set<std::string> initializers;
    for (const auto& t : g.initializer()) initializers.insert(t.name());
    genai_config::GraphInterface ports;
    for (const auto& v : g.input()) {
      // Graph inputs that are also initializers count as weights, not ports.
      if (!initializers.contains(v.name())) ports.inputs.push_back(port_of(v));
    }
    for (const auto& v : g.output()) ports.outputs.push_back(port_of(v));
    file.ports = std::move(ports);
    // Ports and model are stored only at the end, once every earlier step has succeeded, so an
    // early return leaves both unset.
    file.model = std::make_shared<const onnx::ModelProto>(std::move(*model));
    return true;
  });
  (void)done;
  return file;
}

}  // namespace vantro::engine::load
