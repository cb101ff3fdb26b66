// Initializer data: in-file tensor data decoded from TensorProto, and external data files mapped
// read-only once per file, with each external initializer recorded as a window of its file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "onnx.proto3.pb.h"
#include "orvik/ir/graph.hpp"
#include "orvik/loader/error.hpp"
#include "vantro/base/mapping.hpp"

namespace orvik::loader {

using TensorData = ir::TensorData;
// `Inline` (TensorData) or `External` (ExternalTensorRef: path, dims, offset, length, dtype).
using InitializerData = ir::InitializerPayload;

// A read-only shared mapping of one whole data file; its descriptor is closed once it is mapped.
class MappedWeightFile {
 public:
  std::span<const std::uint8_t> bytes() const;
  std::uint64_t length() const;
  std::uint64_t identity() const { return identity_; }

 private:
  friend class WeightFileMapper;
  std::shared_ptr<const vantro::base::MappedRegion> mapping_;
  std::uint64_t identity_ = 0;
};

// The mappings live as long as the store.
struct ExternalWeights {
  std::unordered_map<ir::ValueId, InitializerData> initializers;
  std::map<std::string, MappedWeightFile> files;  // by joined path
};

using NameTable = std::unordered_map<std::string, ir::ValueId>;

// Resolves the data of every named initializer of the main graph; external files are resolved
// against `model_dir` and must stay inside it.
std::expected<ExternalWeights, LoaderError> load_external_weights(const onnx::ModelProto& model,
                                                                  const std::filesystem::path& model_dir,
                                                                  const NameTable& names);

// How a check resolves an external data location against the model directory.
enum class LocationRule : std::uint8_t {
  // As load_external_weights joins it: no absolute path, no `..` component; links are not followed.
  Joined,
  // As ONNX Runtime resolves it: not absolute, and inside the directory once `..` steps and links
  // are resolved (`sub/../w.bin` is fine, a link to a file outside is not).
  Runtime,
};

// Checks every external initializer of the main graph (its location by `rule`, its data file and
// its window in that file, failures naming the file) without reading any bytes, opening one data
// file at a time; in-file initializers are not looked at, so `model` may be a graph's interface
// without their values.
std::expected<void, LoaderError> check_external_data(const onnx::ModelProto& model,
                                                     const std::filesystem::path& model_dir, LocationRule rule);

// In-file data of a tensor of type `dtype` (1..26) and clamped `dims`; the data must match the
// geometry (string tensors: one entry per element).
std::expected<TensorData, LoaderError> tensor_from_proto(const onnx::TensorProto& tensor, ir::DataType dtype,
                                                         std::span<const std::uint64_t> dims);

// The bytes of one initializer, borrowed: its inline bytes, or its window of the mapped file; none
// when the file is not in the store or the window is outside it.
std::optional<std::span<const std::uint8_t>> lookup_external_weight_file(const ExternalWeights& store,
                                                                         const InitializerData& data);

// (inline bytes, external bytes) of a model's main-graph initializers, without loading anything.
std::pair<std::uint64_t, std::uint64_t> total_initializer_bytes(const onnx::ModelProto& model);

// Proto dims with negative entries replaced by 0.
std::vector<std::uint64_t> clamp_dims(const google::protobuf::RepeatedField<std::int64_t>& dims);
// "[2, 3]"
std::string dims_text(std::span<const std::uint64_t> dims);

}  // namespace orvik::loader
