// ONNX model files in the protobuf text format, converted to binary through strake's own copy of
// the schema, and the error of strake's model-file operations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "orvik/loader/error.hpp"

namespace strake {

struct ModelFileError {
  enum class Kind : std::uint8_t { ReadFile, WriteFile, Loader, TextParse, Json, TextProto, Encode, OutOfMemory };
  Kind kind = Kind::OutOfMemory;
  std::string path;
  std::error_code io;
  std::optional<orvik::loader::LoaderError> loader;
  std::string message_text;
  std::uint64_t line = 0;
  std::uint64_t size = 0;  // Encode: the message's encoded size

  static ModelFileError text_proto(std::string message);
  static ModelFileError from_loader(orvik::loader::LoaderError error);
  static ModelFileError encode(std::string what, std::uint64_t size);
  static ModelFileError out_of_memory();
  std::string message() const;
};

// Protobuf text of onnx.ModelProto to its binary bytes; TextProto with the parser's message.
std::expected<std::string, ModelFileError> decode_model_proto_message(std::string_view text);

// The serialized FileDescriptorSet of strake's schema copy.
std::span<const std::uint8_t> onnx_descriptor_set();

}  // namespace strake
