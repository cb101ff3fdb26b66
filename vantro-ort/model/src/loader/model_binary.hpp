// Reading model files as binary protobuf, and graph value declarations as graph I/O records.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "onnx.proto3.pb.h"
#include "orvik/loader/error.hpp"
#include "vantro/ort/graph_io.hpp"

namespace vantro::ort::loader {

// The binary protobuf of a model file, converted when it is in the text format ("textproto"
// extension, any ASCII case). Records the load span "load.read_model_binary".
std::expected<std::string, orvik::loader::LoaderError> read_model_binary(const std::filesystem::path& path);

Result<GraphIoInfo> graph_io_info(const onnx::ValueInfoProto& value);

}  // namespace vantro::ort::loader
