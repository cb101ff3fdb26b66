/*
 * Reads a decoder graph file once into a DecoderFile. read_graph_interface decodes only the
 * graph's interface: a text-format file is converted through the loader, and a binary file is
 * opened read-only and handed to the loader. Each failure is tagged with the step that failed.
 * read_interface turns that tagged error into one message naming the file. read_decoder_file runs
 * the read inside base::guard and records every failure in read_error instead of returning it.
 * check_external_data later checks the stored model's external data under the location rule that
 * fits the package.
 */
#include "decoder_file.hpp"

#include <expected>
#include <span>

#include <fmt/format.h>

#include "orvik/loader/model.hpp"
#include "orvik/loader/proto.hpp"
#include "orvik/loader/weights.hpp"
#include "vantro/base/file.hpp"
#include "vantro/base/try.hpp"
#include "vantro/genai_config/graph_ports.hpp"
#include "vantro/ort/model_files.hpp"
#include "vantro/ort/model_loader.hpp"

namespace vantro::engine::load {
namespace {

// The graph's interface, failures naming the file.
std::expected<onnx::ModelProto, std::string> read_interface(const std::filesystem::path& path) {
  auto model = read_graph_interface(path);
  if (model) return std::move(*model);
  auto& e = model.error();
  // An open failure carries only the reason text, so the path is added here.
  if (e.step == GraphReadError::Step::Open)
    return std::unexpected(fmt::format("cannot open {}: {}", path.string(), e.open_failure));
  // A read failure's text names the file.
  if (e.loader->kind == orvik::loader::LoaderError::Kind::Io) return std::unexpected(e.loader->message());
  // Convert and Decode errors get the path as a prefix, as in "model.onnx: <loader message>".
  return std::unexpected(fmt::format("{}: {}", path.string(), e.loader->message()));
}

// Returns zero when the size cannot be read, so a missing file counts no bytes instead of raising
// an error.
std::uint64_t bytes_on_disk(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

std::expected<onnx::ModelProto, GraphReadError> read_graph_interface(const std::filesystem::path& path) {
  // Both branches decode through this lambda, so a decode failure is always tagged Decode, carries
  // the loader's error and has no open text.
  const auto decode = [](std::span<const std::uint8_t> bytes) -> std::expected<onnx::ModelProto, GraphReadError> {
    auto model = orvik::loader::read_model_interface(bytes);
    if (!model) return std::unexpected(GraphReadError{GraphReadError::Step::Decode, {}, std::move(model.error())});
    return std::move(*model);
  };
  // A text-format file is converted to bytes in memory first, then decoded the same way as binary
  // bytes.
  if (ort::is_textproto_path(path.string())) {
    auto converted = orvik::loader::read_model_bytes(path);
    if (!converted) return std::unexpected(GraphReadError{GraphReadError::Step::Convert, {}, std::move(converted.error())});
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(converted->data()), converted->size()));
  }
  auto file = base::ReadOnlyFile::open(path);
  if (!file) return std::unexpected(GraphReadError{GraphReadError::Step::Open, file.error().text(), std::nullopt});
  // The binary branch passes the opened file itself, with its path, to the loader instead of a
  // byte buffer.
  auto model = orvik::loader::read_model_interface(*file, path);
  if (!model) {
    // The loader's Io kind means the bytes could not be read and is tagged Read; any other kind
    // counts as a decode failure.
    const auto step = model.error().kind == orvik::loader::LoaderError::Kind::Io ? GraphReadError::Step::Read
                                                                                 : GraphReadError::Step::Decode;
    return std::unexpected(GraphReadError{step, {}, std::move(model.error())});
  }
  return std::move(*model);
}

DecoderFile read_decoder_file(const std::filesystem::path& path) {
  DecoderFile file;
  file.path = path;
  // Set before decoding, so a file that fails still reports its size on disk.
  file.weight_bytes = bytes_on_disk(path);
  // The first lambda handles a base::Failure raised inside the second. Both paths record
  // read_error, so the bool result is discarded and callers read model and read_error instead.
  auto done = base::guard([&](const base::Failure& f) {
    file.read_error = fmt::format("{}: {}", path.string(),
                                  f.kind == base::Failure::Kind::OutOfMemory ? std::string_view("out of memory") : f.what);
    return false;
  }, [&]() -> bool {
    auto model = read_interface(path);
    if (!model) {
      file.read_error = std::move(model.error());
      return false;
    }
    // A model that decodes but has no graph is refused; the empty-file note tells an empty file
    // apart from other graphless files.
    if (!model->has_graph()) {
      file.read_error = fmt::format("ONNX model {} has no graph{}", path.string(),
                                    bytes_on_disk(path) == 0 ? " (the file is empty)" : "");
      return false;
    }
    // The second member of the initializer totals is the bytes the model references. It is added
    // to the file's own size to give weight_bytes.
    const auto referenced = orvik::loader::total_initializer_bytes(*model).second;
    file.weight_bytes = referenced + bytes_on_disk(path);
    file.ports = genai_config::graph_interface_of(*model);
    // Stored as shared and const, so later readers can hold the decoded model without copying it.
    file.model = std::make_shared<const onnx::ModelProto>(std::move(*model));
    return true;
  });
  (void)done;
  return file;
}

std::expected<void, std::string> check_external_data(const DecoderFile& file, const ort::ModelFiles& files) {
  // A file that did not read has no model and passes this check.
  if (!file.model) return {};
  auto dir = file.path.parent_path();
  // A bare file name has an empty parent, so "." makes locations resolve against the working
  // directory.
  if (dir.empty()) dir = ".";
  // Inference metadata selects the package loader's Joined rule; without it, the Runtime rule
  // applies.
  const auto rule = files.inference_metadata_path ? orvik::loader::LocationRule::Joined
                                                  : orvik::loader::LocationRule::Runtime;
  auto checked = orvik::loader::check_external_data(*file.model, dir, rule);
  if (!checked) return std::unexpected(fmt::format("{}: {}", file.path.string(), checked.error().message()));
  return {};
}

}  // namespace vantro::engine::load
