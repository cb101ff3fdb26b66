// Deterministic binary encoding of ONNX records through the project's schema: equal messages
// always give the same bytes, so encodings can be compared byte for byte.
#pragma once

#include <expected>
#include <string>

#include "onnx.proto3.pb.h"
#include "strake/model_file.hpp"

namespace strake {

// The protobuf encoding of `model`, or Encode when the message exceeds the
// 2 GiB limit of one protobuf message, OutOfMemory when the buffer cannot be allocated.
std::expected<std::string, ModelFileError> encode_model(const onnx::ModelProto& model);
std::expected<std::string, ModelFileError> encode_function(const onnx::FunctionProto& function);

// Writes the encoding of `model` to `path` (replacing it); WriteFile with the I/O error.
std::expected<void, ModelFileError> write_model_file(const std::string& path, const onnx::ModelProto& model);

}  // namespace strake
