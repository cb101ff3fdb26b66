/*
 * Locates a named initializer in a loaded target model and exposes its bytes in place, from inline
 * graph data or from the model's external weight files. target_shared_weight checks the dtype
 * first, then fetches the bytes and requires them to fit a rows x columns shape exactly. It keeps
 * the model alive through a shared pointer. read_target_weight_element then decodes one element at
 * a time to float, and checked_embedder_weights separately checks that a float vector holds vocab
 * x hidden values.
 */
#include "speculative/target_weights.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvik/ir/dtype.hpp"
#include "vantro/base/try.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::speculative {

namespace {

using orvik::ir::DataType;

EngineError weight_error(std::string text) { return EngineError::message(std::move(text)); }

// Little-endian: the byte at `at` is the low half and the next byte is the high half, so bytes
// 0x00, 0x3C give 0x3C00. The caller must keep at + 1 inside the span.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

std::expected<TargetInitializer, EngineError> find_target_initializer(const orvik::loader::LoadedModel& model,
                                                                      const std::string& name) {
  // Linear scan in which values that are absent or differently named are skipped. The first name
  // match wins, so a duplicate name is never reached.
  for (const auto& [id, payload] : model.graph.initializers) {
    const auto* value = model.graph.value_opt(id);
    if (!value || value->name != name) continue;
    TargetInitializer out;
    out.name = name;
    out.value = id;
    for (const auto d : payload.dims()) out.dims.push_back(static_cast<std::int64_t>(d));
    out.element_type = orvik::ir::code(payload.dtype());
    out.external = !payload.is_inline();
    return out;
  }
  return std::unexpected(weight_error(fmt::format("target model initializer '{}' was not found", name)));
}

std::expected<std::span<const std::uint8_t>, EngineError> target_initializer_bytes(
    const orvik::loader::LoadedModel& model, const TargetInitializer& initializer) {
  const auto* payload = model.graph.initializer(initializer.value);
  std::optional<std::span<const std::uint8_t>> bytes;
  // Lookup order: the payload's inline bytes, then the weight-file record keyed by the value id,
  // then the payload itself used as the key. If none yields bytes, the result is an error.
  if (payload && payload->inline_data()) {
    bytes = std::span<const std::uint8_t>(payload->inline_data()->bytes);
  } else if (model.weights) {
    if (const auto it = model.weights->initializers.find(initializer.value); it != model.weights->initializers.end())
      bytes = orvik::loader::lookup_external_weight_file(*model.weights, it->second);
    else if (payload)
      bytes = orvik::loader::lookup_external_weight_file(*model.weights, *payload);
  }
  if (!bytes) return std::unexpected(weight_error("target initializer bytes are not available"));
  return *bytes;
}

std::expected<TargetSharedWeight, EngineError> target_shared_weight(
    std::shared_ptr<const orvik::loader::LoadedModel> model, TargetInitializer initializer, std::uint64_t rows,
    std::uint64_t columns) {
  const auto type = static_cast<DataType>(initializer.element_type);
  // The dtype is refused before any bytes are fetched, so an unsupported type fails even when it
  // has no data at all.
  if (type != DataType::Float32 && type != DataType::Float16 && type != DataType::BFloat16)
    return std::unexpected(weight_error(fmt::format(
        "MTP target initializer dtype {} is not supported; Phase 1 supports Float32, Float16, and BFloat16 shared "
        "weights",
        orvik::ir::data_type_name(type))));
  if (!model) return std::unexpected(weight_error("target initializer bytes are not available"));
  VANTRO_TRY_ASSIGN(auto bytes, target_initializer_bytes(*model, initializer));
  // Each product is checked by dividing first, rows x columns and then count x width. For example,
  // rows = UINT64_MAX with columns = 2 fails here.
  if (columns != 0 && rows > std::numeric_limits<std::uint64_t>::max() / columns)
    return std::unexpected(weight_error("target initializer element count overflow"));
  const std::uint64_t count = rows * columns;
  const std::uint64_t width = type == DataType::Float32 ? 4 : 2;
  if (count > std::numeric_limits<std::uint64_t>::max() / width)
    return std::unexpected(weight_error("target initializer element count overflow"));
  const std::uint64_t expected = count * width;
  // The length must match exactly. A 3 x 4 BFloat16 weight needs 24 bytes, and 22 bytes are
  // refused. Only the product is compared, so [4, 3] over the same 24 bytes passes as well.
  if (bytes.size() != expected)
    return std::unexpected(weight_error(fmt::format("target initializer byte length {} != expected {} for [{}, {}] {}",
                                                    bytes.size(), expected, rows, columns,
                                                    orvik::ir::data_type_name(type))));
  // The byte span is held together with the model pointer, so the model the bytes came from lives
  // as long as the weight does.
  return TargetSharedWeight{std::move(initializer), std::move(model), rows, columns, bytes};
}

std::expected<float, EngineError> read_target_weight_element(const TargetSharedWeight& weight, std::uint64_t row,
                                                             std::uint64_t column) {
  const auto overflow = [] { return std::unexpected(weight_error("target initializer index overflow")); };
  // The flat index row x columns + column is overflow-checked before the bounds test. A row of
  // UINT64_MAX therefore reports an index overflow rather than an out-of-range element.
  if (weight.columns != 0 && row > std::numeric_limits<std::uint64_t>::max() / weight.columns) return overflow();
  const std::uint64_t base = row * weight.columns;
  if (column > std::numeric_limits<std::uint64_t>::max() - base) return overflow();
  const std::uint64_t index = base + column;
  if (row >= weight.rows || column >= weight.columns)
    return std::unexpected(weight_error(fmt::format("target initializer element [{}, {}] is outside [{}, {}]", row,
                                                    column, weight.rows, weight.columns)));
  if (!weight.model) return std::unexpected(weight_error("target initializer bytes are not available"));
  const auto* bytes = &weight.bytes;
  const auto type = static_cast<DataType>(weight.initializer.element_type);
  const std::uint64_t width = type == DataType::Float32 ? 4 : 2;
  // The bytes were checked against rows x columns when the weight was made; the element is
  // checked against them again so a changed record can never read past them.
  if (index >= bytes->size() / width)
    return std::unexpected(weight_error(fmt::format("target initializer element {} is outside its {} bytes", index,
                                                    bytes->size())));
  switch (type) {
    case DataType::Float32: {
      std::uint32_t bits = 0;
      // Bytes are combined from the highest address down, so the value is read little-endian
      // whatever the host byte order is.
      for (int i = 3; i >= 0; --i) bits = (bits << 8) | (*bytes)[index * 4 + static_cast<std::uint64_t>(i)];
      return std::bit_cast<float>(bits);
    }
    case DataType::Float16:
      return ort::f16_bits_to_f32(read_u16(*bytes, index * 2));
    case DataType::BFloat16: {
      // A BFloat16 is the upper half of a float32, so shifting its 16 bits left by 16 gives the
      // float exactly.
      const float v = std::bit_cast<float>(static_cast<std::uint32_t>(read_u16(*bytes, index * 2)) << 16);
      // Any NaN is replaced by the standard quiet NaN, so a signalling payload from the file is
      // never returned.
      return std::isnan(v) ? std::numeric_limits<float>::quiet_NaN() : v;
    }
    default:
      break;
  }
  return std::unexpected(weight_error(fmt::format("unsupported target initializer dtype {}",
                                                  orvik::ir::data_type_name(type))));
}

std::expected<EmbedderWeights, EngineError> checked_embedder_weights(std::vector<float> weights, std::uint64_t vocab,
                                                                     std::uint64_t hidden) {
  // When hidden is 0, any vocab fits and only an empty vector is valid. Otherwise the division
  // check keeps vocab x hidden from wrapping. For example, vocab 2 with hidden 3 needs exactly 6
  // floats.
  const bool fits = hidden == 0 || vocab <= std::numeric_limits<std::uint64_t>::max() / hidden;
  if (!fits || weights.size() != vocab * hidden)
    return std::unexpected(weight_error(fmt::format("embedder weight length {} != vocab {} * hidden {}", weights.size(),
                                                    vocab, hidden)));
  return EmbedderWeights{std::move(weights), vocab, hidden};
}

}  // namespace vantro::engine::speculative
