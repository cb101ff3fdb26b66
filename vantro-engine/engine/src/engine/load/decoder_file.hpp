// The decoder graph file, read and decoded once per load: the placement hints, the port
// description for the genai_config.json import, the weight bytes and the capture warning all read
// this one decoded model before ONNX Runtime parses the file itself. Only the graph's interface is
// decoded: its initializers keep their names, types, shapes and external references, not their
// values, which ONNX Runtime alone loads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "orvik/loader/error.hpp"
#include "vantro/genai_config/import.hpp"

namespace onnx {
class ModelProto;
}

namespace vantro::ort {
struct ModelFiles;
}

namespace vantro::engine::load {

struct DecoderFile {
  std::filesystem::path path;
  std::shared_ptr<const onnx::ModelProto> model;  // initializer values left out; none: unreadable
  std::uint64_t weight_bytes = 0;                 // the file plus the external data it references
  std::optional<genai_config::GraphInterface> ports;
  std::string read_error;  // why `model` is empty, naming the file
};

// Why a graph file's interface could not be read: the file did not open (`open_failure`, the
// reason), its text format did not convert, its bytes could not be read (the loader's `Io` error,
// naming the file) or did not decode (`loader`).
struct GraphReadError {
  enum class Step : std::uint8_t { Open, Convert, Read, Decode };
  Step step = Step::Open;
  std::string open_failure;
  std::optional<orvik::loader::LoaderError> loader;
};

// The graph of a model file without its initializers' values: a binary file is read with pread,
// skipping the weights it holds unread, so a file rewritten meanwhile gives an error, not a fault;
// text-format files go through the loader's conversion.
std::expected<onnx::ModelProto, GraphReadError> read_graph_interface(const std::filesystem::path& path);

// Never fails: an unreadable file leaves `model` and `ports` empty and counts the bytes on disk.
DecoderFile read_decoder_file(const std::filesystem::path& path);

// The decoder's external data as the runtime will read it: every data file there and every window
// inside its file, the failure naming the graph file and the data file (the runtime names only the
// initializer). A package's locations follow the package loader's rule; the exporter's road (no
// inference metadata) refuses only the locations the runtime refuses. A file that did not read
// passes.
std::expected<void, std::string> check_external_data(const DecoderFile& file, const ort::ModelFiles& files);

}  // namespace vantro::engine::load
