// Decoding of ONNX models: binary protobuf into the generated records, protobuf text format into
// binary bytes through the embedded schema, and the lexical guard for relative paths in models.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "onnx.proto3.pb.h"
#include "orvik/loader/error.hpp"
#include "vantro/base/file.hpp"

namespace google::protobuf {
class Descriptor;
}

namespace orvik::loader {

// Message nesting limit of both decoders.
inline constexpr int kProtobufRecursionLimit = 100;

// Binary protobuf of onnx.ModelProto; ProtobufParse with the decoder's text on malformed data.
std::expected<onnx::ModelProto, LoaderError> read_model_file(std::span<const std::uint8_t> model_bytes);
std::expected<onnx::ModelProto, LoaderError> read_model_file(std::string_view model_bytes);

// The model without its graph initializers' tensor values (raw_data and the typed value fields;
// names, types, dims, data locations and external data references stay): what reading the graph's
// ports, nodes and metadata needs, at a fraction of the weights' memory. Bytes the walk cannot
// follow, or a model over the 2 GiB protobuf limit, go to read_model_file whole, so a malformed
// model gets its error.
std::expected<onnx::ModelProto, LoaderError> read_model_interface(std::span<const std::uint8_t> model_bytes);
// The same from a model file, read with pread: the values left out are skipped unread, and a file
// truncated or rewritten while it is read gives `Io` naming `path`, never a fault.
std::expected<onnx::ModelProto, LoaderError> read_model_interface(const vantro::base::ReadOnlyFile& file,
                                                                  const std::filesystem::path& path);

// Protobuf text format of onnx.ModelProto to binary bytes; TextProtoParse with the parser's
// message ("line:column: problem") on failure.
std::expected<std::string, LoaderError> decode_model_proto(std::string_view text);

// The shared text conversion over any descriptor of onnx.ModelProto; the error is the parser's
// message.
std::expected<std::string, std::string> text_to_binary(const google::protobuf::Descriptor& model, std::string_view text);

// The serialized FileDescriptorSet of the schema, as embedded in this library.
std::span<const std::uint8_t> onnx_descriptor_set();

// `base` joined with `relative`, or the refusal text: "absolute paths are not allowed", "absolute /
// rooted paths are not allowed" or "parent-directory (`..`) traversal is not allowed". Lexical only.
std::expected<std::filesystem::path, std::string> join_relative_path(const std::filesystem::path& base,
                                                                     std::string_view relative);

}  // namespace orvik::loader
