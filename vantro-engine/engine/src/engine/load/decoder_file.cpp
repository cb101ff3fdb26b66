#include "decoder_file.hpp"

#include <cerrno>
#include <cstdio>
#include <expected>
#include <system_error>

#include <fmt/format.h>

#include "orvik/loader/model.hpp"
#include "orvik/loader/proto.hpp"
#include "orvik/loader/weights.hpp"
#include "vantro/base/try.hpp"
#include "vantro/genai_config/graph_ports.hpp"
#include "vantro/ort/model_files.hpp"

namespace vantro::engine::load {
namespace {

// A binary model file in one read; text-format files through the loader's conversion. Failures
// name the file.
std::expected<std::string, std::string> model_bytes(const std::filesystem::path& path) {
  if (ort::is_textproto_path(path.string())) {
    auto converted = orvik::loader::read_model_bytes(path);
    if (!converted && converted.error().kind == orvik::loader::LoaderError::Kind::Io)
      return std::unexpected(converted.error().message());
    if (!converted) return std::unexpected(fmt::format("{}: {}", path.string(), converted.error().message()));
    return std::move(*converted);
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::generic_category().message(errno)));
  }
  std::string bytes;
  char buffer[1 << 16];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, file.get())) bytes.append(buffer, n);
  if (std::ferror(file.get())) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return bytes;
}

std::uint64_t bytes_on_disk(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

DecoderFile read_decoder_file(const std::filesystem::path& path) {
  DecoderFile file;
  file.path = path;
  file.weight_bytes = bytes_on_disk(path);
  auto done = base::guard([&](const base::Failure& f) {
    file.read_error = fmt::format("{}: {}", path.string(),
                                  f.kind == base::Failure::Kind::OutOfMemory ? std::string_view("out of memory") : f.what);
    return false;
  }, [&]() -> bool {
    auto bytes = model_bytes(path);
    if (!bytes) {
      file.read_error = std::move(bytes.error());
      return false;
    }
    auto model = orvik::loader::read_model_file(std::string_view(*bytes));
    if (!model) {
      file.read_error = fmt::format("{}: {}", path.string(), model.error().message());
      return false;
    }
    if (!model->has_graph()) {
      file.read_error = fmt::format("ONNX model {} has no graph{}", path.string(),
                                    bytes->empty() ? " (the file is empty)" : "");
      return false;
    }
    const auto referenced = orvik::loader::total_initializer_bytes(*model).second;
    file.weight_bytes = referenced + bytes_on_disk(path);
    file.ports = genai_config::graph_interface_of(*model);
    file.model = std::make_shared<const onnx::ModelProto>(std::move(*model));
    return true;
  });
  (void)done;
  return file;
}

}  // namespace vantro::engine::load
