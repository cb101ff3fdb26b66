// Readers and writers of the untagged values: the written form alone picks the alternative.
#include <limits>

#include "vantro/metadata/types.hpp"

namespace vantro::document {

using metadata::AnyDim;
using metadata::LiteralValue;
using metadata::ScalarValue;
using metadata::TensorDimension;
using metadata::VisionDimensions;
using metadata::VisionSizeSpec;

namespace {

// The largest signed 64-bit value as unsigned, the bound for U64 values that may become signed
// integers.
constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A scalar as ScalarValue: boolean, then a signed 64-bit integer, then a float, then text. An
// unsigned integer above the signed range fits nothing (it is never turned into a float).
std::optional<ScalarValue> scalar_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return ScalarValue(v.as_bool());
    // Example: 5 read as U64 becomes the int64 5, the same result as an I64 5.
    case Value::Kind::U64:
      if (v.as_u64() > kI64Max) return std::nullopt;
      return ScalarValue(static_cast<std::int64_t>(v.as_u64()));
    case Value::Kind::I64: return ScalarValue(v.as_i64());
    case Value::Kind::F64: return ScalarValue(v.as_f64());
    // Both text kinds read as a string.
    case Value::Kind::Str:
    case Value::Kind::String: return ScalarValue(std::string(v.text()));
    // Every other kind, such as sequences and maps, gives no match.
    default: return std::nullopt;
  }
}

// Writes the held alternative with the matching writer call; the last branch takes the string
// alternative.
void write_scalar(JsonWriter& w, const ScalarValue& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) w.boolean(x);
        else if constexpr (std::is_same_v<X, std::int64_t>) w.i64(x);
        else if constexpr (std::is_same_v<X, double>) w.f64(x);
        else w.string(x);
      },
      v);
}

// Result of a candidate reader: a value, an empty optional when the written form is not this
// type's, or a ReadError for a form that belongs to this type but is rejected.
template <class T>
using Tried = std::expected<std::optional<T>, ReadError>;

}  // namespace

std::expected<TensorDimension, ReadError> Reader<TensorDimension>::read(Ctx& c, const FieldOptions&) {
  return read_untagged<TensorDimension>(c, "Representation", [](const Value& v, Syntax) -> Tried<TensorDimension> {
    // Numbers above the signed range give no match, and any I64 value is rejected with the
    // non-negative error. The string Any is the wildcard, empty text is an error, and other text
    // is a symbol.
    switch (v.kind()) {
      case Value::Kind::U64:
        if (v.as_u64() > kI64Max) return std::nullopt;
        return TensorDimension(v.as_u64());
      case Value::Kind::I64: return std::unexpected(ReadError::plain("tensor dimensions must be non-negative"));
      case Value::Kind::Str:
      case Value::Kind::String:
        if (v.text() == "Any") return TensorDimension(AnyDim{});
        if (v.text().empty()) return std::unexpected(ReadError::plain("tensor symbols must not be empty"));
        return TensorDimension(std::string(v.text()));
      default: return std::nullopt;
    }
  });
}

// Neither a number nor a string means AnyDim, written as the string Any.
void Writer<TensorDimension>::write(JsonWriter& w, const TensorDimension& v) {
  if (auto* n = std::get_if<std::uint64_t>(&v)) return w.u64(*n);
  if (auto* s = std::get_if<std::string>(&v)) return w.string(*s);
  w.string("Any");
}

std::expected<ScalarValue, ReadError> Reader<ScalarValue>::read(Ctx& c, const FieldOptions&) {
  return read_untagged<ScalarValue>(c, "ScalarValue",
                                    [](const Value& v, Syntax) -> Tried<ScalarValue> { return scalar_of(v); });
}

void Writer<ScalarValue>::write(JsonWriter& w, const ScalarValue& v) { write_scalar(w, v); }

std::expected<LiteralValue, ReadError> Reader<LiteralValue>::read(Ctx& c, const FieldOptions&) {
  // A scalar is tried first; a sequence becomes a list only when every element is a scalar, so [1,
  // "a"] is a list and [1, [2]] no match. An empty sequence gives an empty list.
  return read_untagged<LiteralValue>(c, "LiteralValue", [](const Value& v, Syntax) -> Tried<LiteralValue> {
    if (auto s = scalar_of(v)) return LiteralValue(std::move(*s));
    if (v.kind() != Value::Kind::Seq) return std::nullopt;
    std::vector<ScalarValue> list;
    list.reserve(v.items().size());
    for (const auto& e : v.items()) {
      auto s = scalar_of(e);
      if (!s) return std::nullopt;
      list.push_back(std::move(*s));
    }
    return LiteralValue(std::move(list));
  });
}

void Writer<LiteralValue>::write(JsonWriter& w, const LiteralValue& v) {
  if (auto* s = std::get_if<ScalarValue>(&v)) return write_scalar(w, *s);
  w.begin_array();
  for (const auto& s : std::get<std::vector<ScalarValue>>(v)) write_scalar(w, s);
  w.end_array();
}

std::expected<VisionSizeSpec, ReadError> Reader<VisionSizeSpec>::read(Ctx& c, const FieldOptions&) {
  // A U64 up to the 32-bit maximum is a plain size. A map is read as VisionDimensions with the
  // same syntax, and a map that fails to read gives no match, dropping that reader's error.
  return read_untagged<VisionSizeSpec>(c, "VisionSizeSpec", [](const Value& v, Syntax syntax) -> Tried<VisionSizeSpec> {
    if (v.kind() == Value::Kind::U64) {
      if (v.as_u64() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      return VisionSizeSpec(static_cast<std::uint32_t>(v.as_u64()));
    }
    if (v.kind() != Value::Kind::Map) return std::nullopt;
    auto d = read_from_value<VisionDimensions>(v, syntax);
    if (!d) return std::nullopt;
    return VisionSizeSpec(*d);
  });
}

// Writes the number alone or the dimensions through their own writer, the two forms the reader
// tells apart.
void Writer<VisionSizeSpec>::write(JsonWriter& w, const VisionSizeSpec& v) {
  if (auto* n = std::get_if<std::uint32_t>(&v)) return w.u64(*n);
  write_value(w, std::get<VisionDimensions>(v));
}

}  // namespace vantro::document
