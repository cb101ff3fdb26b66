// Payloads that the ONNX model loader fills and the graph stores: constant tensors (in memory or
// as a window of an external data file), sparse tensors, type descriptions of type-valued
// attributes and model-local function definitions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvik/ir/boxed.hpp"
#include "orvik/ir/dim.hpp"
#include "orvik/ir/dtype.hpp"

namespace orvik::ir {

class Graph;

// Tensor data held in memory.
struct TensorData {
  std::vector<std::uint64_t> dims;
  std::vector<std::uint8_t> bytes;   // little-endian, in the type's storage layout; empty for strings
  std::vector<std::string> strings;  // string tensors only (lossy UTF-8)
  std::optional<std::string> name;
  DataType dtype = DataType::Undefined;

  friend bool operator==(const TensorData&, const TensorData&) = default;
};

// A window of an external data file; carries no bytes.
struct ExternalTensorRef {
  std::string path;  // the joined path of the data file
  std::vector<std::uint64_t> dims;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  DataType dtype = DataType::Undefined;

  friend bool operator==(const ExternalTensorRef&, const ExternalTensorRef&) = default;
};

// Constant data of an initializer value or a tensor attribute.
struct InitializerPayload {
  std::variant<TensorData, ExternalTensorRef> data;

  InitializerPayload() = default;
  InitializerPayload(TensorData t) : data(std::move(t)) {}         // NOLINT(implicit)
  InitializerPayload(ExternalTensorRef e) : data(std::move(e)) {}  // NOLINT(implicit)

  bool is_inline() const { return std::holds_alternative<TensorData>(data); }
  const TensorData* inline_data() const { return std::get_if<TensorData>(&data); }
  const ExternalTensorRef* external() const { return std::get_if<ExternalTensorRef>(&data); }
  DataType dtype() const;
  std::span<const std::uint64_t> dims() const;

  friend bool operator==(const InitializerPayload&, const InitializerPayload&) = default;
};

// Storage bytes of a payload (its type and dims); nothing on overflow.
std::optional<std::uint64_t> checked_storage_bytes(const InitializerPayload& tensor);

struct SparseTensor {
  TensorData values;
  TensorData indices;
  std::vector<std::uint64_t> dims;

  friend bool operator==(const SparseTensor&, const SparseTensor&) = default;
};


// Type description of a TYPE_PROTO attribute.
struct AttributeType {
  enum class Kind : std::uint8_t { Tensor, Sequence, Optional, Map, SparseTensor };
  Kind kind = Kind::Tensor;
  std::uint8_t elem_type = 1;  // element type (Tensor, SparseTensor) or key type (Map)
  std::vector<Dim> dims;       // Tensor, SparseTensor
  std::optional<Boxed<AttributeType>> inner;  // Sequence/Optional element, Map value
};

// A model-local function registered by the loader.
struct ModelFunction {
  std::string domain;  // "ai.onnx" stored as ""
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> attributes;  // sorted, unique
  Boxed<Graph> body;
  bool uses_attribute_references = false;
};

}  // namespace orvik::ir
