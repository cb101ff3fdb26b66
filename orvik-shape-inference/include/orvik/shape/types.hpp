// What shape inference knows about a value: element type, symbolic shape, container types, the
// element values of small integer tensors, and the table that issues new symbols.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "orvik/ir/boxed.hpp"
#include "orvik/ir/dim.hpp"
#include "orvik/ir/dtype.hpp"
#include "orvik/ir/ids.hpp"
#include "orvik/shape/dim_expr.hpp"

namespace orvik::shape {

using ir::DataType;
using ir::SymbolId;

// At most this many elements of a tensor's values are tracked.
inline constexpr std::size_t kMaxTrackedElements = 1024;

std::string debug_dims(const std::vector<DimExpr>& dims);  // [DimExpr { ... }, ...]

struct TensorType {
  DataType dtype = DataType::Undefined;
  std::optional<std::vector<DimExpr>> shape;  // absent: rank unknown

  friend bool operator==(const TensorType&, const TensorType&) = default;
};

struct TypeInfo;

struct SequenceType {
  ir::Boxed<TypeInfo> element;
};
struct OptionalType {
  ir::Boxed<TypeInfo> inner;
};
struct MapType {
  DataType key = DataType::Undefined;
  ir::Boxed<TypeInfo> value;
};

struct TypeInfo {
  std::variant<TensorType, SequenceType, OptionalType, MapType> kind;

  static TypeInfo tensor(TensorType t) { return TypeInfo{std::move(t)}; }
  static TypeInfo sequence(TypeInfo element) { return TypeInfo{SequenceType{std::move(element)}}; }
  static TypeInfo optional(TypeInfo inner) { return TypeInfo{OptionalType{std::move(inner)}}; }
  static TypeInfo map(DataType key, TypeInfo value) { return TypeInfo{MapType{key, std::move(value)}}; }

  const TensorType* as_tensor() const { return std::get_if<TensorType>(&kind); }
  const SequenceType* as_sequence() const { return std::get_if<SequenceType>(&kind); }
  const OptionalType* as_optional() const { return std::get_if<OptionalType>(&kind); }
  const MapType* as_map() const { return std::get_if<MapType>(&kind); }

  // Tensor(TensorType { dtype: Float32, shape: Some([...]) }), Sequence(...), Map(Int64, ...)
  std::string debug() const;
  friend bool operator==(const TypeInfo& a, const TypeInfo& b);
};

struct RankedTensor {
  std::vector<DimExpr> dims;
  DataType dtype = DataType::Undefined;

  friend bool operator==(const RankedTensor&, const RankedTensor&) = default;
};

// Known element values of a tensor of rank 0 or 1.
struct ShapeData {
  std::vector<std::int64_t> shape;  // [] scalar, [n] vector
  std::vector<DimExpr> values;      // integer elements
  std::optional<std::vector<double>> floats;
  DataType dtype = DataType::Undefined;

  static ShapeData scalar(DataType dtype, DimExpr value);
  static ShapeData vector(DataType dtype, std::vector<DimExpr> values);
  // The values as constants; absent when any is symbolic (or floats are held).
  std::optional<std::vector<std::int64_t>> constants() const;

  friend bool operator==(const ShapeData&, const ShapeData&) = default;
};

struct InferredValue {
  std::optional<RankedTensor> tensor;
  std::optional<ShapeData> data;
  std::optional<TypeInfo> type_info;
};

class SymbolTable {
 public:
  explicit SymbolTable(std::uint32_t first = kFirstInferenceSymbol) : next_(first), first_(first) {}

  DimExpr fresh_dim();
  SymbolId fresh_id();
  // The graph's form of an inferred dimension: constants >= 0 stay known, a plain symbol stays,
  // composites get one interned symbol, negative and overflowed extents get an opaque symbol.
  ir::Dim lower_dim(const DimExpr& e);
  void record_derivation(SymbolIdValue derived, const DimExpr& e);
  void record_equality(SymbolIdValue a, SymbolIdValue b) { equalities_.emplace_back(a, b); }
  void add_derivation(SymbolIdValue derived, SymbolIdValue source) { derivations_.emplace_back(derived, source); }

  const std::vector<SymbolIdValue>& symbols() const { return symbols_; }
  const std::vector<std::pair<SymbolIdValue, SymbolIdValue>>& equalities() const { return equalities_; }
  const std::vector<std::pair<SymbolIdValue, SymbolIdValue>>& derivations() const { return derivations_; }
  const std::vector<SymbolIdValue>& opaque() const { return opaque_; }
  const std::unordered_map<DimExpr, SymbolIdValue, DimExprHash>& interned() const { return interned_; }
  std::uint32_t next() const { return next_; }
  std::uint32_t first() const { return first_; }

 private:
  std::vector<SymbolIdValue> symbols_;
  std::vector<std::pair<SymbolIdValue, SymbolIdValue>> equalities_;
  std::vector<std::pair<SymbolIdValue, SymbolIdValue>> derivations_;
  std::vector<SymbolIdValue> opaque_;
  std::unordered_map<DimExpr, SymbolIdValue, DimExprHash> interned_;
  std::uint32_t next_;
  std::uint32_t first_;
};

}  // namespace orvik::shape
