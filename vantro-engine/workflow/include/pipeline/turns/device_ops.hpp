// Tensor operations on workflow values of one memory location, chosen by the residency of the
// value worked on. This build implements them for host memory; every shape and index is checked
// before data is touched, and nothing is written outside a tensor.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantro/engine/error.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::turns {

// Host memory, or CUDA device `device`.
struct ValueLocation {
  std::optional<std::uint32_t> cuda_device;

  static ValueLocation host() { return {}; }
  static ValueLocation cuda(std::uint32_t device) { return {device}; }
  bool is_host() const { return !cuda_device; }
  // "host" or "CUDA device N".
  std::string display() const;
  bool operator==(const ValueLocation&) const = default;
};

// Where a tensor's memory lives; a failed query is returned.
std::expected<ValueLocation, EngineError> value_location(const ort::OrtTensor& tensor);

template <class T>
using OpResult = std::expected<T, EngineError>;

class DeviceOps {
 public:
  virtual ~DeviceOps() = default;
  virtual ValueLocation location() const = 0;
  // A host tensor with the value's contents: a view where the storage can be shared.
  virtual OpResult<ort::OrtTensor> host_tensor_of_value(const ort::OrtTensor& value) const = 0;
  virtual OpResult<ort::OrtTensor> zero_host_tensor(std::span<const std::int64_t> shape,
                                                    ort::TensorElementType type) const = 0;
  // [start, start + length) along `axis`; a view when the window is one contiguous run.
  virtual OpResult<ort::OrtTensor> slice_window(const ort::OrtTensor& tensor, std::uint64_t axis, std::uint64_t start,
                                                std::uint64_t length) const = 0;
  virtual OpResult<ort::OrtTensor> gather_rows_axis0(const ort::OrtTensor& table,
                                                     std::span<const std::int64_t> indices) const = 0;
  // Writes each source row into the destination's last axis at `feature_offset`.
  virtual OpResult<void> scatter_feature_window(ort::OrtTensor& destination, std::uint64_t feature_offset,
                                                const ort::OrtTensor& source) const = 0;
  virtual OpResult<std::vector<std::uint32_t>> argmax_rows(const ort::OrtTensor& tensor, std::uint64_t rows) const = 0;
  virtual OpResult<ort::OrtTensor> take_last_position(const ort::OrtTensor& tensor, std::uint64_t axis) const = 0;
  virtual OpResult<ort::OrtTensor> truncate_axis(const ort::OrtTensor& tensor, std::uint64_t axis,
                                                 std::uint64_t length) const = 0;
};

// The host implementation (stateless, shared).
const DeviceOps& host_device_ops();

// The operations for `value`'s location; a CUDA-resident value is refused.
std::expected<const DeviceOps*, EngineError> require_host_resident(const ort::OrtTensor& value);

}  // namespace vantro::engine::turns
