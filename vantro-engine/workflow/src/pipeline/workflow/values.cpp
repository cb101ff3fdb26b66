/*
 * Checks workflow tensors against their declared contracts and builds or reads the small tensors
 * that drive workflow control flow. Contract dtypes are parsed from text names, and shapes are
 * checked axis by axis, binding symbolic dimensions to per-request extents in a symbol table that
 * later lets resolve_contract_shape size adapter outputs. Literals from metadata are encoded
 * element by element into raw bytes and wrapped as ORT tensors, with the shape filled in from the
 * contract. Scalars, integer controls, predicates and branch keys are read from a ValueEnv by
 * name, and each checks presence, dtype and rank before it reads bytes. State updates are checked
 * against their recurrence kind, and environments can be deep-copied by cloning every value.
 */
#include "pipeline/workflow/values.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/errors/component_errors.hpp"
#include "pipeline/values/tensor_values.hpp"

namespace vantro::engine::workflow {
namespace {

using ort::TensorElementType;

// Renders a concrete shape for error text, e.g. {2, 3} becomes "[2, 3]".
std::string shape_text(const std::vector<std::int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Renders a contract shape for error text, e.g. a fixed 3 and a symbol "n" become [Fixed(3),
// Symbol("n")]; any other dimension kind prints as Any.
std::string contract_shape_text(const metadata::TensorContract& contract) {
  std::vector<std::string> parts;
  for (const auto& dim : contract.shape) {
    if (const auto* n = std::get_if<std::uint64_t>(&dim)) {
      parts.push_back(fmt::format("Fixed({})", *n));
    } else if (const auto* s = std::get_if<std::string>(&dim)) {
      parts.push_back(fmt::format("Symbol(\"{}\")", *s));
    } else {
      parts.push_back("Any");
    }
  }
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// Returns the axis that carries the request batch, or nullopt when the layout is neither aligned
// nor expanded. The factor out-parameter is always reset first, so it stays 1 for aligned layouts
// and for layouts without a request axis.
std::optional<std::uint64_t> request_axis(const metadata::TensorContract& contract, std::uint64_t& factor) {
  factor = 1;
  if (const auto* a = std::get_if<metadata::RequestAligned>(&contract.batch_layout)) return a->axis;
  if (const auto* e = std::get_if<metadata::RequestExpanded>(&contract.batch_layout)) {
    factor = e->factor;
    return e->axis;
  }
  return std::nullopt;
}

// Appends the object bytes of value in host byte order by growing the buffer and copying into the
// new tail.
template <class T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  const auto at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// Converts float to bfloat16 by keeping the top 16 bits. NaNs (magnitude above the infinity
// pattern) have bit 6 of the result forced on so they stay NaN after truncation.
std::uint16_t f32_to_bf16(float value) {
  const auto x = std::bit_cast<std::uint32_t>(value);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((x >> 16) | 0x40u);
  // Adding 0x7FFF plus the lowest kept bit rounds to nearest with ties to even. For example, 1.0f
  // is 0x3F800000; adding 0x7FFF leaves the top half at 0x3F80.
  const std::uint32_t rounding = 0x7FFFu + ((x >> 16) & 1u);
  return static_cast<std::uint16_t>((x + rounding) >> 16);
}

// Converts float to IEEE half precision with round-to-nearest-even, handling NaN, overflow,
// subnormal and normal ranges separately on the sign-stripped bits.
std::uint16_t f32_to_f16(float value) {
  const auto x = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t abs = x & 0x7FFFFFFFu;
  if (abs > 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7E00u);
  // Magnitudes at or above this pattern round past the largest finite half, so they map to a
  // signed infinity.
  if (abs >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);
  // Below the smallest normal half, the result is built from the significand with its implicit bit
  // restored, shifted right and rounded on the dropped bits. Inputs below 0x33000000 keep only the
  // sign.
  if (abs < 0x38800000u) {
    if (abs < 0x33000000u) return static_cast<std::uint16_t>(sign);
    const std::uint32_t mant = (abs & 0x7FFFFFu) | 0x800000u;
    const int shift = 126 - static_cast<int>(abs >> 23);
    std::uint32_t half = mant >> (shift + 1);
    const std::uint32_t rem = mant & ((1u << (shift + 1)) - 1u);
    const std::uint32_t mid = 1u << shift;
    if (rem > mid || (rem == mid && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  // Rebiases the exponent and drops 13 significand bits in one subtraction and shift. For example,
  // 1.0f gives (0x3F800000 - 0x38000000) >> 13 = 0x3C00. A rounding carry can run into the
  // exponent, which moves the value up to the next binade or to infinity.
  std::uint32_t half = ((abs - 0x38000000u) >> 13);
  const std::uint32_t rem = abs & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

struct Encoded {
  TensorElementType type;
};

// Encodes one scalar as dtype, appends its bytes to out, and returns the element type. The
// scalar's alternative decides which dtype names are accepted: bool only as "bool", doubles only
// as float types, and int64 only as integer types. Any mismatch fails without appending.
std::expected<TensorElementType, EngineError> encode_scalar_literal(const metadata::ScalarValue& scalar,
                                                                    std::string_view dtype,
                                                                    std::vector<std::uint8_t>& out) {
  if (const auto* b = std::get_if<bool>(&scalar)) {
    if (dtype != "bool") return std::unexpected(workflow_error(fmt::format("workflow literal is incompatible with declared dtype '{}'", dtype)));
    out.push_back(*b ? 1 : 0);
    return TensorElementType::Bool;
  }
  if (const auto* f = std::get_if<double>(&scalar)) {
    if (dtype == "fp32" || dtype == "float32") {
      append_le(out, static_cast<float>(*f));
      return TensorElementType::Float32;
    }
    if (dtype == "fp16" || dtype == "float16") {
      append_le(out, f32_to_f16(static_cast<float>(*f)));
      return TensorElementType::Float16;
    }
    if (dtype == "bf16" || dtype == "bfloat16") {
      append_le(out, f32_to_bf16(static_cast<float>(*f)));
      return TensorElementType::BFloat16;
    }
    return std::unexpected(
        workflow_error(fmt::format("floating-point workflow literal is incompatible with declared dtype '{}'", dtype)));
  }
  if (const auto* i = std::get_if<std::int64_t>(&scalar)) {
    const auto v = *i;
    // Checks that v lies within [lo, hi] after both bounds are converted to int64.
    auto ranged = [&](auto lo, auto hi, const char* text) -> bool {
      if (v < static_cast<std::int64_t>(lo) || v > static_cast<std::int64_t>(hi)) return false;
      (void)text;
      return true;
    };
    if (dtype == "int8") {
      // Out-of-range values are rejected instead of wrapped; for example, 200 as int8 fails here.
      if (!ranged(-128, 127, "")) return std::unexpected(workflow_error("integer literal exceeds int8"));
      append_le(out, static_cast<std::int8_t>(v));
      return TensorElementType::Int8;
    }
    if (dtype == "int16") {
      if (!ranged(-32768, 32767, "")) return std::unexpected(workflow_error("integer literal exceeds int16"));
      append_le(out, static_cast<std::int16_t>(v));
      return TensorElementType::Int16;
    }
    if (dtype == "int32") {
      if (!ranged(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "")) {
        return std::unexpected(workflow_error("integer literal exceeds int32"));
      }
      append_le(out, static_cast<std::int32_t>(v));
      return TensorElementType::Int32;
    }
    // int64 literals need no range check because the scalar is already int64.
    if (dtype == "int64") {
      append_le(out, v);
      return TensorElementType::Int64;
    }
    if (dtype == "uint8") {
      if (!ranged(0, 255, "")) return std::unexpected(workflow_error("integer literal exceeds uint8"));
      append_le(out, static_cast<std::uint8_t>(v));
      return TensorElementType::Uint8;
    }
    if (dtype == "uint16") {
      if (!ranged(0, 65535, "")) return std::unexpected(workflow_error("integer literal exceeds uint16"));
      append_le(out, static_cast<std::uint16_t>(v));
      return TensorElementType::Uint16;
    }
    if (dtype == "uint32") {
      if (!ranged(0, 4294967295LL, "")) return std::unexpected(workflow_error("integer literal exceeds uint32"));
      append_le(out, static_cast<std::uint32_t>(v));
      return TensorElementType::Uint32;
    }
    // uint64 only needs to reject negatives, since every non-negative int64 fits.
    if (dtype == "uint64") {
      if (v < 0) return std::unexpected(workflow_error("integer literal is negative"));
      append_le(out, static_cast<std::uint64_t>(v));
      return TensorElementType::Uint64;
    }
    return std::unexpected(
        workflow_error(fmt::format("integer workflow literal is incompatible with declared dtype '{}'", dtype)));
  }
  // Scalars that are neither bool, double nor int64 end here, so they cannot be literals without
  // an adapter.
  return std::unexpected(workflow_error("string literal workflow inputs require an adapter binding"));
}

bool is_integer(TensorElementType t) {
  switch (t) {
    case TensorElementType::Int8: case TensorElementType::Int16: case TensorElementType::Int32:
    case TensorElementType::Int64: case TensorElementType::Uint8: case TensorElementType::Uint16:
    case TensorElementType::Uint32: case TensorElementType::Uint64: return true;
    default: return false;
  }
}

// Only the four signed integer types count; callers use this to decide whether a widened element
// can be negative.
bool is_signed(TensorElementType t) {
  return t == TensorElementType::Int8 || t == TensorElementType::Int16 || t == TensorElementType::Int32 ||
         t == TensorElementType::Int64;
}

// The elements of a host integer tensor widened to signed 64-bit; unsigned 64-bit values above the
// signed range are reported through `overflow`.
std::expected<std::vector<std::int64_t>, EngineError> integer_elements(const WorkflowValue& value, bool& overflow) {
  // Elements are decoded with memcpy at i * size, so unaligned byte buffers are read correctly.
  // The count is bytes.size() / element_size, and types with size zero yield no elements.
  overflow = false;
  VANTRO_TRY_ASSIGN(auto bytes, value.as_bytes());
  const auto type = value.element_type();
  const auto size = ort::element_size(type);
  const auto count = size ? bytes.size() / size : 0;
  std::vector<std::int64_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto* p = bytes.data() + i * size;
    switch (type) {
      case TensorElementType::Int8: { std::int8_t v; std::memcpy(&v, p, 1); out[i] = v; break; }
      case TensorElementType::Int16: { std::int16_t v; std::memcpy(&v, p, 2); out[i] = v; break; }
      case TensorElementType::Int32: { std::int32_t v; std::memcpy(&v, p, 4); out[i] = v; break; }
      case TensorElementType::Int64: { std::int64_t v; std::memcpy(&v, p, 8); out[i] = v; break; }
      case TensorElementType::Uint8: out[i] = *p; break;
      case TensorElementType::Uint16: { std::uint16_t v; std::memcpy(&v, p, 2); out[i] = v; break; }
      case TensorElementType::Uint32: { std::uint32_t v; std::memcpy(&v, p, 4); out[i] = v; break; }
      case TensorElementType::Uint64: {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        // The bit pattern is still stored, so a cast back to uint64 recovers the original value.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) overflow = true;
        out[i] = static_cast<std::int64_t>(v);
        break;
      }
      default: break;
    }
  }
  return out;
}

}  // namespace

// Every workflow failure in this file goes through here as a plain message error.
EngineError workflow_error(std::string text) { return EngineError::message(std::move(text)); }

// Maps a contract dtype name to an element type with a linear scan, accepting both the long and
// short float spellings; name only labels the error.
std::expected<ort::TensorElementType, EngineError> parse_contract_dtype(std::string_view name, std::string_view dtype) {
  static const std::pair<std::string_view, TensorElementType> kTable[] = {
      {"float32", TensorElementType::Float32}, {"fp32", TensorElementType::Float32},
      {"float16", TensorElementType::Float16}, {"fp16", TensorElementType::Float16},
      {"bfloat16", TensorElementType::BFloat16}, {"bf16", TensorElementType::BFloat16},
      {"int8", TensorElementType::Int8},       {"int16", TensorElementType::Int16},
      {"int32", TensorElementType::Int32},     {"int64", TensorElementType::Int64},
      {"uint8", TensorElementType::Uint8},     {"uint16", TensorElementType::Uint16},
      {"uint32", TensorElementType::Uint32},   {"uint64", TensorElementType::Uint64},
      {"bool", TensorElementType::Bool}};
  for (const auto& [text, type] : kTable) {
    if (text == dtype) return type;
  }
  return std::unexpected(workflow_error(fmt::format("workflow value '{}' uses unsupported dtype '{}'", name, dtype)));
}

namespace {

// These two overload pairs give check_contract one lookup and bind interface over both the shared
// SymbolBindings map and LocalSymbols.
const std::int64_t* symbol_value(const SymbolBindings& symbols, const std::string& name) {
  auto it = symbols.find(name);
  return it == symbols.end() ? nullptr : &it->second;
}
// emplace leaves an existing binding untouched; check_contract only binds after a lookup has found
// no entry.
void bind_symbol(SymbolBindings& symbols, const std::string& name, std::int64_t value) { symbols.emplace(name, value); }
const std::int64_t* symbol_value(const LocalSymbols& symbols, const std::string& name) { return symbols.find(name); }
void bind_symbol(LocalSymbols& symbols, const std::string& name, std::int64_t value) { symbols.bind(name, value); }

// Verifies dtype, rank and each axis of value against contract. Symbols are bound the first time
// they appear and compared on later uses, so checking several values in sequence against one table
// enforces consistent symbolic extents across them.
template <class Symbols>
std::expected<void, EngineError> check_contract(std::string_view name, const WorkflowValue& value,
                                                const metadata::TensorContract& contract, Symbols& symbols,
                                                const ExemptSymbols& exempt, std::optional<std::size_t> own_axis) {
  // dtype is compared after parsing, so "fp32" in the contract matches a Float32 value.
  VANTRO_TRY_ASSIGN(const auto type, parse_contract_dtype(name, contract.dtype));
  if (value.element_type() != type) {
    return std::unexpected(workflow_error(fmt::format("workflow value '{}' has dtype {}, expected {}", name,
                                                      ort::element_type_name(value.element_type()), contract.dtype)));
  }
  const auto& shape = value.shape();
  // A rank-zero value passes this check against any contract rank, and because the loop below runs
  // over the value's rank, none of its axes are then checked.
  if (shape.size() != contract.shape.size() && !shape.empty()) {
    return std::unexpected(workflow_error(fmt::format("workflow value '{}' has rank {}, but required shape {} has rank {}",
                                                      name, shape.size(), contract_shape_text(contract),
                                                      contract.shape.size())));
  }
  std::uint64_t factor = 1;
  const auto axis = request_axis(contract, factor);
  // On the request axis, the per-request extent is the extent divided by the expansion factor. For
  // example, factor 4 and extent 8 bind the symbol to 2. Fixed dimensions are still compared with
  // the full extent.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const std::int64_t extent = shape[i];
    std::int64_t per_request = extent;
    if (axis && *axis == i) {
      if (factor > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(workflow_error(fmt::format("workflow value '{}' request expansion factor exceeds int64", name)));
      }
      // Zero is rejected before the modulo so that the division below is defined.
      if (factor == 0) return std::unexpected(workflow_error(fmt::format("workflow value '{}' has a zero request expansion factor", name)));
      const auto f = static_cast<std::int64_t>(factor);
      if (extent % f != 0) {
        return std::unexpected(workflow_error(fmt::format(
            "workflow value '{}' axis {} is {}, which is not divisible by its request expansion factor {}", name, i, extent, f)));
      }
      per_request = extent / f;
    }
    // own_axis skips contract checks on that axis but only after the factor divisibility test
    // above.
    if (own_axis && *own_axis == i) continue;
    const auto& dim = contract.shape[i];
    if (const auto* n = std::get_if<std::uint64_t>(&dim)) {
      if (extent < 0 || static_cast<std::uint64_t>(extent) != *n) {
        return std::unexpected(workflow_error(fmt::format("workflow value '{}' axis {} is {}, expected {}", name, i, extent, *n)));
      }
    } else if (const auto* s = std::get_if<std::string>(&dim)) {
      // Exempt symbols are neither compared nor bound, so the symbol stays free for other values.
      if (exempt.contains(*s)) continue;
      if (const auto* bound = symbol_value(symbols, *s)) {
        if (*bound != per_request) {
          return std::unexpected(workflow_error(fmt::format(
              "workflow value '{}' axis {} binds symbol '{}' to {}, but it was already {}", name, i, *s, per_request, *bound)));
        }
      } else {
        bind_symbol(symbols, *s, per_request);
      }
    }
  }
  return {};
}

}  // namespace

// Overload over the shared bindings that also lets the caller exclude one axis from contract
// checks.
std::expected<void, EngineError> check_value_contract(std::string_view name, const WorkflowValue& value,
                                                      const metadata::TensorContract& contract,
                                                      SymbolBindings& symbols, const ExemptSymbols& exempt,
                                                      std::optional<std::size_t> own_axis) {
  return check_contract(name, value, contract, symbols, exempt, own_axis);
}

// Overload over local symbols; every axis is checked.
std::expected<void, EngineError> check_value_contract(std::string_view name, const WorkflowValue& value,
                                                      const metadata::TensorContract& contract,
                                                      LocalSymbols& symbols, const ExemptSymbols& exempt) {
  return check_contract(name, value, contract, symbols, exempt, std::nullopt);
}

// Builds a concrete allocation shape from contract dimensions. Fixed dimensions are copied,
// symbols must already be bound (typically by check_value_contract on inputs), and Any always
// fails because it names no extent.
std::expected<std::vector<std::int64_t>, EngineError> resolve_contract_shape(const metadata::TensorContract& contract,
                                                                             const SymbolBindings& symbols) {
  std::vector<std::int64_t> out;
  out.reserve(contract.shape.size());
  for (const auto& dim : contract.shape) {
    if (const auto* n = std::get_if<std::uint64_t>(&dim)) {
      out.push_back(static_cast<std::int64_t>(*n));
    } else if (const auto* s = std::get_if<std::string>(&dim)) {
      auto it = symbols.find(*s);
      if (it == symbols.end()) {
        return std::unexpected(workflow_error(fmt::format("workflow adapter output requires unresolved dimension '{}' for allocation", *s)));
      }
      out.push_back(it->second);
    } else {
      return std::unexpected(workflow_error(
          "workflow adapter output shape contains Any, whose extent is unconstrained; bind a concrete input-derived symbol "
          "or fixed extent before allocation"));
    }
  }
  return out;
}

// Builds a tensor of shape from a literal: a single scalar is repeated to fill every element,
// while a list must supply exactly one encoded element per position, in order.
std::expected<WorkflowValue, EngineError> materialize_literal(const metadata::LiteralValue& literal, std::string_view dtype,
                                                              const std::vector<std::uint64_t>& shape) {
  // The element count is the product of extents with a division-based overflow check. A zero
  // extent makes n zero and skips the check for later extents.
  std::uint64_t n = 1;
  for (const auto extent : shape) {
    if (extent != 0 && n > std::numeric_limits<std::uint64_t>::max() / extent) {
      return std::unexpected(workflow_error("workflow literal shape overflows"));
    }
    n *= extent;
  }
  std::vector<std::uint8_t> bytes;
  std::optional<TensorElementType> type;
  if (const auto* scalar = std::get_if<metadata::ScalarValue>(&literal)) {
    std::vector<std::uint8_t> one;
    VANTRO_TRY_ASSIGN(type, encode_scalar_literal(*scalar, dtype, one));
    // Broadcasting is capped at 2^32 elements and reported as out of memory before any bytes are
    // reserved.
    if (n > (std::uint64_t{1} << 32)) return std::unexpected(EngineError::out_of_memory());
    bytes.reserve(one.size() * n);
    for (std::uint64_t i = 0; i < n; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
  } else {
    const auto& list = std::get<std::vector<metadata::ScalarValue>>(literal);
    // An empty list is always rejected: here when the shape also holds zero elements, otherwise by
    // the count check below. This guarantees that type is set before it is dereferenced at the
    // end.
    if (list.empty() && n == 0) return std::unexpected(workflow_error("workflow literal element list must not be empty"));
    if (list.size() != n) {
      return std::unexpected(workflow_error(fmt::format("workflow literal declares {} elements but its contract holds {}", list.size(), n)));
    }
    for (const auto& element : list) {
      // Each element is encoded against the same dtype, so all elements share one type and the
      // last assignment is representative.
      VANTRO_TRY_ASSIGN(type, encode_scalar_literal(element, dtype, bytes));
    }
  }
  std::vector<std::int64_t> dims(shape.begin(), shape.end());
  VANTRO_TRY_ASSIGN(auto tensor, ort::OrtTensor::from_raw_bytes(std::move(bytes), std::move(dims), *type));
  return tensor;
}

// Chooses a concrete shape for a literal from its contract. Fixed axes keep their sizes. If there
// is exactly one non-fixed axis, the literal is a list and the fixed product is positive, that
// axis absorbs the remaining elements; every other non-fixed axis becomes 1. For example, contract
// [Fixed(3), Symbol("n")] and a 12-element list give shape [3, 4].
std::expected<WorkflowValue, EngineError> materialize_literal_for_contract(const metadata::LiteralValue& literal,
                                                                           const metadata::TensorContract& contract) {
  std::size_t non_fixed = 0;
  std::uint64_t fixed_product = 1;
  for (const auto& dim : contract.shape) {
    if (const auto* n = std::get_if<std::uint64_t>(&dim)) {
      fixed_product *= *n;
    } else {
      ++non_fixed;
    }
  }
  std::vector<std::uint64_t> shape;
  const auto* list = std::get_if<std::vector<metadata::ScalarValue>>(&literal);
  for (const auto& dim : contract.shape) {
    if (const auto* n = std::get_if<std::uint64_t>(&dim)) {
      shape.push_back(*n);
    } else if (non_fixed == 1 && list && fixed_product > 0) {
      if (list->size() % fixed_product != 0) {
        return std::unexpected(workflow_error(fmt::format(
            "workflow literal lists {} elements, which does not divide evenly across the contract's fixed axes ({} "
            "elements per symbolic step)",
            list->size(), fixed_product)));
      }
      shape.push_back(list->size() / fixed_product);
    } else {
      shape.push_back(1);
    }
  }
  return materialize_literal(literal, contract.dtype, shape);
}

// Reads one non-negative integer from the named value. The value must hold exactly one element of
// any integer dtype, so shapes [] and [1, 1] both qualify.
std::expected<std::uint64_t, EngineError> read_workflow_scalar(const ValueEnv& env, std::string_view name) {
  const auto* value = env.get(name);
  if (!value) return std::unexpected(workflow_error(fmt::format("workflow scalar value '{}' is unavailable", name)));
  std::uint64_t count = 1;
  bool bad = false;
  // A negative extent counts as zero and also sets bad, so such shapes fail instead of wrapping
  // the product.
  for (const auto extent : value->shape()) {
    if (extent < 0) bad = true;
    count *= static_cast<std::uint64_t>(extent < 0 ? 0 : extent);
  }
  if (bad || count != 1) return std::unexpected(workflow_error(fmt::format("workflow scalar '{}' must contain exactly one value", name)));
  const auto type = value->element_type();
  if (!is_integer(type)) {
    return std::unexpected(workflow_error(
        fmt::format("workflow scalar '{}' must have an integer dtype, got {}", name, ort::element_type_name(type))));
  }
  bool overflow = false;
  VANTRO_TRY_ASSIGN(auto elements, integer_elements(*value, overflow));
  if (is_signed(type) && elements[0] < 0) {
    return std::unexpected(workflow_error(fmt::format("workflow scalar '{}' must be non-negative", name)));
  }
  // uint64 is read directly from the raw bytes so values above the int64 range come back
  // unchanged, not through the widened signed copy.
  if (type == TensorElementType::Uint64) {
    std::uint64_t v;
    VANTRO_TRY_ASSIGN(auto bytes, value->as_bytes());
    std::memcpy(&v, bytes.data(), 8);
    return v;
  }
  return static_cast<std::uint64_t>(elements[0]);
}

// Reads one or more non-negative integers from a scalar or rank-one integer tensor, for example
// per-row increments or maxima.
std::expected<std::vector<std::uint64_t>, EngineError> read_integer_control(const ValueEnv& env, std::string_view name) {
  const auto* value = env.get(name);
  if (!value) return std::unexpected(workflow_error(fmt::format("workflow integer control '{}' is unavailable", name)));
  if (value->shape().size() > 1) {
    return std::unexpected(workflow_error(fmt::format("workflow integer control '{}' must be scalar or rank one", name)));
  }
  if (value->element_count() == 0) {
    return std::unexpected(workflow_error(fmt::format("workflow integer control '{}' must contain at least one value", name)));
  }
  const auto type = value->element_type();
  if (!is_integer(type)) {
    return std::unexpected(workflow_error(
        fmt::format("workflow scalar '{}' must have an integer dtype, got {}", name, ort::element_type_name(type))));
  }
  bool overflow = false;
  VANTRO_TRY_ASSIGN(auto elements, integer_elements(*value, overflow));
  std::vector<std::uint64_t> out;
  out.reserve(elements.size());
  for (const auto v : elements) {
    if (is_signed(type) && v < 0) return std::unexpected(workflow_error(fmt::format("workflow scalar '{}' must be non-negative", name)));
    // Casting back from the widened int64 restores uint64 values above the int64 range bit for
    // bit.
    out.push_back(static_cast<std::uint64_t>(v));
  }
  return out;
}

namespace {
// The named predicate value: present, bool, a scalar or one row per batch row.
std::expected<const WorkflowValue*, EngineError> predicate_value(const ValueEnv& env, std::string_view name) {
  const auto* value = env.get(name);
  if (!value) return std::unexpected(workflow_error(fmt::format("workflow predicate value '{}' is unavailable", name)));
  if (value->element_type() != TensorElementType::Bool) {
    return std::unexpected(workflow_error(fmt::format("workflow predicate '{}' must have bool dtype", name)));
  }
  if (value->shape().size() >= 2) {
    return std::unexpected(workflow_error(fmt::format("workflow predicate '{}' must be a scalar or rank-one row tensor", name)));
  }
  return value;
}
}  // namespace

// Returns one byte per element, normalized to 0 or 1. A scalar yields a one-entry mask, a row
// tensor yields one entry per row, and an empty tensor fails.
std::expected<std::vector<std::uint8_t>, EngineError> eval_workflow_predicate(const ValueEnv& env, std::string_view name) {
  VANTRO_TRY_ASSIGN(const auto* value, predicate_value(env, name));
  VANTRO_TRY_ASSIGN(auto bytes, value->as_bytes());
  if (bytes.empty()) {
    return std::unexpected(workflow_error(fmt::format("workflow predicate '{}' must be a scalar or rank-one row tensor", name)));
  }
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  for (auto& b : out) b = b ? 1 : 0;
  return out;
}

// Returns an all-ones mask sized like the predicate, without reading its contents: one entry for a
// scalar, otherwise the first extent. Zero rows fail.
std::expected<std::vector<std::uint8_t>, EngineError> all_rows_active_mask(const ValueEnv& env, std::string_view name) {
  VANTRO_TRY_ASSIGN(const auto* value, predicate_value(env, name));
  const std::int64_t rows = value->shape().empty() ? 1 : value->shape()[0];
  if (rows <= 0) return std::unexpected(workflow_error(fmt::format("workflow predicate '{}' must not be empty", name)));
  return std::vector<std::uint8_t>(static_cast<std::size_t>(rows), 1);
}

// Turns a single-element branch value into its case key: bool gives "true" or "false", and any
// other dtype goes through int64 conversion and prints in decimal, so an int tensor holding 2
// gives "2".
std::expected<std::string, EngineError> branch_case_key(const ValueEnv& env, std::string_view name) {
  const auto* value = env.get(name);
  if (!value) return std::unexpected(workflow_error(fmt::format("workflow branch value '{}' is unavailable", name)));
  if (value->element_type() == TensorElementType::Bool) {
    VANTRO_TRY_ASSIGN(auto bytes, value->as_bytes());
    if (bytes.size() != 1) {
      return std::unexpected(workflow_error(fmt::format("workflow bool predicate '{}' must contain exactly one value", name)));
    }
    return std::string(bytes[0] ? "true" : "false");
  }
  VANTRO_TRY_ASSIGN(auto ints, value->to_vec_i64());
  if (ints.size() != 1) {
    return std::unexpected(workflow_error(fmt::format("workflow branch tensor '{}' must contain exactly one value", name)));
  }
  return fmt::format("{}", ints[0]);
}

// Checks that a state update keeps dtype and rank, then applies the rule for the cell's recurrence
// kind: invariant, bounded or growing.
std::expected<void, EngineError> check_state_growth(std::string_view name, const WorkflowValue& previous,
                                                    const WorkflowValue& next, const metadata::WorkflowStateCell& cell,
                                                    const ValueEnv& env) {
  const auto& old_shape = previous.shape();
  const auto& new_shape = next.shape();
  if (previous.element_type() != next.element_type() || old_shape.size() != new_shape.size()) {
    return std::unexpected(workflow_error(fmt::format("workflow state '{}' update must preserve dtype and rank", name)));
  }
  return std::visit(
      [&](const auto& recurrence) -> std::expected<void, EngineError> {
        using R = std::decay_t<decltype(recurrence)>;
        if constexpr (std::is_same_v<R, metadata::InvariantShape>) {
          if (old_shape != new_shape) {
            return std::unexpected(workflow_error(fmt::format("workflow state '{}' is invariant but changed shape from {} to {}",
                                                              name, shape_text(old_shape), shape_text(new_shape))));
          }
          return {};
        } else if constexpr (std::is_same_v<R, metadata::BoundedShape>) {
          // Every axis except the bounded one must keep its extent; the bound itself comes from a
          // scalar in the environment.
          for (std::size_t i = 0; i < old_shape.size(); ++i) {
            if (i != recurrence.axis && old_shape[i] != new_shape[i]) {
              return std::unexpected(workflow_error(fmt::format("workflow state '{}' changed non-bounded axis {} from {} to {}",
                                                                name, i, old_shape[i], new_shape[i])));
            }
          }
          VANTRO_TRY_ASSIGN(const auto limit, read_workflow_scalar(env, recurrence.max));
          if (limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(workflow_error("workflow state bounded-axis limit exceeds i64"));
          }
          if (recurrence.axis >= old_shape.size()) {
            return std::unexpected(workflow_error(fmt::format("workflow state '{}' bounded axis is outside its tensor rank", name)));
          }
          const auto o = old_shape[recurrence.axis];
          const auto w = new_shape[recurrence.axis];
          const auto l = static_cast<std::int64_t>(limit);
          // Both old and new extents must be within the limit, so the bounded axis may shrink or
          // grow but never exceed it.
          if (o > l || w > l) {
            return std::unexpected(workflow_error(fmt::format("workflow state '{}' bounded axis {} changed from {} to {}, above maximum {}",
                                                              name, recurrence.axis, o, w, l)));
          }
          return {};
        } else {
          // The remaining recurrence kind supplies increment and max control values; all axes
          // except the growing one must be unchanged.
          for (std::size_t i = 0; i < old_shape.size(); ++i) {
            if (i != recurrence.axis && old_shape[i] != new_shape[i]) {
              return std::unexpected(workflow_error(fmt::format("workflow state '{}' changed non-growing axis {} from {} to {}",
                                                                name, i, old_shape[i], new_shape[i])));
            }
          }
          VANTRO_TRY_ASSIGN(const auto increments, read_integer_control(env, recurrence.increment));
          VANTRO_TRY_ASSIGN(const auto maxima, read_integer_control(env, recurrence.max));
          if (recurrence.axis >= old_shape.size()) {
            return std::unexpected(workflow_error(fmt::format("workflow state '{}' grows outside its tensor rank", name)));
          }
          const auto o = old_shape[recurrence.axis];
          const auto w = new_shape[recurrence.axis];
          constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
          // With one increment and one maximum, growth must be exact and within the limit. For
          // example, old extent 10 and increment 1 require 11, and 11 passes when the maximum is
          // 16.
          if (increments.size() == 1 && maxima.size() == 1) {
            if (increments[0] > kMax) return std::unexpected(workflow_error("workflow state growth exceeds i64"));
            if (maxima[0] > kMax) return std::unexpected(workflow_error("workflow state limit exceeds i64"));
            const auto inc = static_cast<std::int64_t>(increments[0]);
            if (o > std::numeric_limits<std::int64_t>::max() - inc) {
              return std::unexpected(workflow_error(fmt::format("workflow state '{}' shape growth overflowed", name)));
            }
            const auto expected = o + inc;
            if (w == expected) {
              if (w > static_cast<std::int64_t>(maxima[0])) {
                return std::unexpected(workflow_error(fmt::format("workflow state '{}' growing axis {} reached {}, above maximum {}",
                                                                  name, recurrence.axis, w, maxima[0])));
              }
              return {};
            }
            return std::unexpected(workflow_error(fmt::format("workflow state '{}' growing axis {} changed from {} to {}, expected {}",
                                                              name, recurrence.axis, o, w, expected)));
          }
          // Per-row controls need a service group. Only the dense extent is checked, against the
          // largest per-row maximum, after every row's increment is checked against its own
          // maximum.
          if (!cell.service_group) {
            return std::unexpected(workflow_error(fmt::format("workflow state '{}' uses per-row growth without a KV service group", name)));
          }
          const auto rows = std::max(increments.size(), maxima.size());
          std::uint64_t largest = 0;
          for (std::size_t r = 0; r < rows; ++r) {
            // A control vector of length one applies to every row; longer vectors are indexed per
            // row.
            const auto inc = increments[increments.size() == 1 ? 0 : r];
            const auto max = maxima[maxima.size() == 1 ? 0 : r];
            if (inc > max) {
              return std::unexpected(workflow_error(fmt::format("workflow state '{}' row {} growth {} exceeds maximum {}", name, r, inc, max)));
            }
            largest = std::max(largest, max);
          }
          if (w < 0 || static_cast<std::uint64_t>(w) > largest) {
            return std::unexpected(workflow_error(fmt::format("workflow state '{}' dense storage extent {} exceeds maximum {}", name, w, largest)));
          }
          return {};
        }
      },
      cell.recurrence);
}

// Converts every value to int32, failing on the first one outside the int32 range rather than
// truncating.
std::expected<std::vector<std::int32_t>, EngineError> narrow_to_int32(std::string_view name,
                                                                      std::span<const std::int64_t> values) {
  std::vector<std::int32_t> out;
  out.reserve(values.size());
  for (const auto v : values) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(workflow_error(fmt::format("workflow value '{}' holds {}, which does not fit int32", name, v)));
    }
    out.push_back(static_cast<std::int32_t>(v));
  }
  return out;
}

// Delegates to the ORT value clone so that the copy has its own storage.
std::expected<WorkflowValue, EngineError> clone_value(const WorkflowValue& value) { return values::clone_ort_value(value); }

// Deep-copies an environment by cloning each entry under the same name; the first clone failure
// aborts the whole snapshot.
std::expected<ValueEnv, EngineError> snapshot_value_env(const ValueEnv& env) {
  ValueEnv out;
  out.map().reserve(env.size());
  for (const auto& [name, value] : env.map()) {
    VANTRO_TRY_ASSIGN(auto copy, clone_value(value));
    out.insert(name, std::move(copy));
  }
  return out;
}

}  // namespace vantro::engine::workflow
