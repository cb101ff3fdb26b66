// The decoder graph file, read and decoded once per load: the placement hints, the port
// description for the genai_config.json import, the weight bytes and the capture warning all read
// this one decoded model before ONNX Runtime parses the file itself. Only the graph's interface is
// decoded: its initializers keep their names, types, shapes and external references, not their
// values, which ONNX Runtime alone loads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vantro/genai_config/import.hpp"

namespace onnx {
class ModelProto;
}

namespace vantro::engine::load {

struct DecoderFile {
  std::filesystem::path path;
  std::shared_ptr<const onnx::ModelProto> model;  // initializer values left out; none: unreadable
  std::uint64_t weight_bytes = 0;                 // the file plus the external data it references
  std::optional<genai_config::GraphInterface> ports;
  std::string read_error;  // why `model` is empty, naming the file
};

// Never fails: an unreadable file leaves `model` and `ports` empty and counts the bytes on disk.
DecoderFile read_decoder_file(const std::filesystem::path& path);

}  // namespace vantro::engine::load
