// Initializer data: in-file tensor data decoded from TensorProto, and external data files opened
// once per file, with each external initializer recorded as a window of its file. External bytes
// are read with pread when asked for, never mapped: a data file truncated meanwhile gives an error,
// not a fault.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "onnx.proto3.pb.h"
#include "orvik/ir/graph.hpp"
#include "orvik/loader/error.hpp"
#include "vantro/base/file.hpp"

namespace orvik::loader {

using TensorData = ir::TensorData;
// `Inline` (TensorData) or `External` (ExternalTensorRef: path, dims, offset, length, dtype).
using InitializerData = ir::InitializerPayload;

// One external data file, open for reading, with its length when it was opened.
class ExternalDataFile {
 public:
  std::uint64_t length() const { return file_ ? file_->size() : 0; }
  std::uint64_t identity() const { return identity_; }
  // The bytes [offset, offset + count) as the file holds them now; the system's error, or
  // vantro::base::file_shrank_while_read() when the file ends before them.
  std::expected<std::vector<std::uint8_t>, std::error_code> read(std::uint64_t offset, std::uint64_t count) const;

 private:
  friend class ExternalDataOpener;
  std::shared_ptr<const vantro::base::ReadOnlyFile> file_;
  std::uint64_t identity_ = 0;
};

struct ExternalWeights {
  std::unordered_map<ir::ValueId, InitializerData> initializers;
  std::map<std::string, ExternalDataFile> files;  // by joined path
};

using NameTable = std::unordered_map<std::string, ir::ValueId>;

// Resolves the data of every named initializer of the main graph; external files are resolved
// against `model_dir` and must stay inside it.
std::expected<ExternalWeights, LoaderError> load_external_weights(const onnx::ModelProto& model,
                                                                  const std::filesystem::path& model_dir,
                                                                  const NameTable& names);

// Checks every external initializer of the main graph as load_external_weights resolves it (its
// location, its data file and its window in that file, failures naming the file) without reading
// any bytes or confining links; in-file initializers are not looked at, so `model` may be a
// graph's interface without their values.
std::expected<void, LoaderError> check_external_data(const onnx::ModelProto& model,
                                                     const std::filesystem::path& model_dir);

// In-file data of a tensor of type `dtype` (1..26) and clamped `dims`; the data must match the
// geometry (string tensors: one entry per element).
std::expected<TensorData, LoaderError> tensor_from_proto(const onnx::TensorProto& tensor, ir::DataType dtype,
                                                         std::span<const std::uint64_t> dims);

// The bytes of one initializer: a copy of its inline bytes, or its window of its file read now. A
// file not in the store or a window outside it is `Mmap`; a file that became shorter is `Io`
// naming it.
std::expected<std::vector<std::uint8_t>, LoaderError> read_initializer_bytes(const ExternalWeights& store,
                                                                             const InitializerData& data);

// (inline bytes, external bytes) of a model's main-graph initializers, without loading anything.
std::pair<std::uint64_t, std::uint64_t> total_initializer_bytes(const onnx::ModelProto& model);

// Proto dims with negative entries replaced by 0.
std::vector<std::uint64_t> clamp_dims(const google::protobuf::RepeatedField<std::int64_t>& dims);
// "[2, 3]"
std::string dims_text(std::span<const std::uint64_t> dims);

}  // namespace orvik::loader
