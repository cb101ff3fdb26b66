/*
 * Reads the two weight tensors a DFlash proposer takes from other components: the token-embedding
 * table and the output projection. Each loader resolves the component's ONNX artifact and loads
 * the model. It then checks that the named value exists, is an initializer of static rank-2 shape
 * with a carried element type, and holds exactly rows × columns × element-size bytes, and copies
 * those bytes into an OrtTensor. An embedding with a declared scale is rescaled element by element
 * in its stored precision first. Results go into DFlashWeightCache maps, so a repeated request
 * returns the shared tensor without reading the model again.
 */
#include "speculative/dflash_shared_weights.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>
#include <cstring>
#include <limits>

#include "orvik/ir/dtype.hpp"
#include "orvik/loader/model.hpp"
#include "speculative/target_weights.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::speculative {

namespace {

using orvik::ir::DataType;

EngineError fail(std::string text) { return EngineError::message(std::move(text)); }

// Three different misses (no component map, no such component, or a non-ONNX implementation) all
// collapse to the same empty error; each caller writes its own message.
std::expected<std::filesystem::path, std::monostate> artifact_of(const DFlashComponentFiles& files,
                                                                 const std::string& component) {
  if (!files.components) return std::unexpected(std::monostate{});
  const auto it = files.components->find(component);
  if (it == files.components->end()) return std::unexpected(std::monostate{});
  const auto* onnx = std::get_if<metadata::OnnxImplementation>(&it->second.implementation);
  if (!onnx) return std::unexpected(std::monostate{});
  return files.package_root / onnx->artifact;
}

// Scans every slot, skipping empty slots and unnamed values, so a name counts only when some graph
// value carries it exactly.
bool has_value_named(const orvik::ir::Graph& graph, const std::string& name) {
  for (const auto& slot : graph.values.slots())
    if (slot && slot->name && *slot->name == name) return true;
  return false;
}

// Float32 <-> Float16 / BFloat16 for the embedding scale, rounding to nearest even.
float half_to_float(std::uint16_t h) {
  // Moves the half's sign from bit 15 to the float's bit 31.
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal half: the mantissa is shifted left until its implicit-one bit 0x400 appears,
      // with e counting the extra shifts, and then rebiased. For example, 0x0001 needs ten shifts,
      // giving e = 9 and exponent 127-15-9 = 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while (!(mant & 0x400u));
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3ffu) << 13);
    }
  } else if (exp == 0x1f) {
    // All-ones exponent: infinity when the mantissa is zero, NaN otherwise, with the mantissa bits
    // carried into the float.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    // Normal half: the exponent is rebiased by 127-15 = 112. For example, 0x3C00 has exp 15, which
    // becomes 127, i.e. 1.0f.
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

std::uint16_t float_to_half(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t abs = x & 0x7fffffffu;
  // Infinity keeps an empty mantissa. Any NaN becomes a NaN with mantissa bit 0x200 set, so its
  // payload is not carried over.
  if (abs >= 0x7f800000u) return sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u : 0u);
  if (abs >= 0x477ff000u) return sign | 0x7c00u;  // rounds to infinity
  if (abs < 0x38800000u) {                        // subnormal or zero in half
    const float magnitude = std::bit_cast<float>(abs);
    const float scaled = magnitude * 16777216.0f;  // 2^24: units of the smallest subnormal
    // nearbyint rounds in the current rounding mode, which is to nearest even by default. A value
    // that rounds up to 1024 units becomes 0x0400, the smallest normal half.
    const auto units = static_cast<std::uint32_t>(std::nearbyint(scaled));
    return static_cast<std::uint16_t>(sign | units);
  }
  // Rounds to nearest even at bit 13. Adding 0xfff plus the kept low bit carries into bit 13
  // exactly when the dropped 13 bits exceed half, or equal half with an odd kept bit; a carry out
  // of the mantissa bumps the exponent.
  const std::uint32_t rounded = abs + 0xfffu + ((abs >> 13) & 1u);
  // Subtracting 112<<23 rebiases the exponent before the shift. For example, 1.0f = 0x3f800000
  // rounds to 0x3f800fff; subtracting 0x38000000 gives 0x07800fff, and shifting right by 13 gives
  // 0x3C00.
  return static_cast<std::uint16_t>(sign | ((rounded - (112u << 23)) >> 13));
}

std::uint16_t float_to_bf16(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  // NaN: keeps the top half and sets 0x40, so truncation cannot leave an all-zero mantissa, which
  // would read as infinity.
  if ((x & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((x >> 16) | 0x40u);
  // Same nearest-even rounding as float_to_half, but at bit 16. A carry out of the mantissa bumps
  // the exponent, so the largest finite floats can round to infinity.
  return static_cast<std::uint16_t>((x + 0x7fffu + ((x >> 16) & 1u)) >> 16);
}

std::expected<void, EngineError> apply_scale(std::vector<std::uint8_t>& bytes, DataType type, float scale) {
  switch (type) {
    case DataType::Float32:
      // Steps over whole elements only; the caller's byte-count check already makes the size a
      // multiple of the width.
      for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        float v;
        std::memcpy(&v, bytes.data() + i, 4);
        v *= scale;
        std::memcpy(bytes.data() + i, &v, 4);
      }
      return {};
    case DataType::Float16:
    case DataType::BFloat16:
      for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        std::uint16_t h;
        std::memcpy(&h, bytes.data() + i, 2);
        // BFloat16 is the top 16 bits of a float, so widening is a shift left by 16. Each element
        // is scaled in float and then rounded back to its stored type.
        const float v = type == DataType::Float16 ? half_to_float(h)
                                                  : std::bit_cast<float>(static_cast<std::uint32_t>(h) << 16);
        h = type == DataType::Float16 ? float_to_half(v * scale) : float_to_bf16(v * scale);
        std::memcpy(bytes.data() + i, &h, 2);
      }
      return {};
    // Integer and other non-float tables are refused instead of scaled.
    default:
      return std::unexpected(fail(fmt::format(
          "token_embedding.scale is declared for a {} table; a normalizer is only meaningful on a float table, so "
          "either drop the scale or export the table scaled",
          orvik::ir::data_type_name(type))));
  }
}

}  // namespace

std::expected<TokenEmbeddingTable, EngineError> load_token_embedding_table(const DFlashComponentFiles& files,
                                                                           const metadata::TokenEmbeddingSource& source,
                                                                           std::uint64_t& model_reads) {
  const auto path = artifact_of(files, source.component);
  if (!path)
    return std::unexpected(
        fail(fmt::format("token_embedding names component '{}', which has no ONNX artifact", source.component)));
  // Counted before the read, so a model that fails to load still adds to model_reads.
  model_reads += 1;
  auto model = orvik::loader::read_and_load_model(*path);
  if (!model)
    return std::unexpected(fail(model.error().message())
                               .with_context(fmt::format("failed to read '{}' to gather '{}'", source.component,
                                                         source.table)));
  // Checked before the initializer lookup, so a missing name and a value that exists but is not an
  // initializer get separate messages.
  if (!has_value_named(model->graph, source.table))
    return std::unexpected(fail(fmt::format("token_embedding.table '{}' is not a value in component '{}' ({})",
                                            source.table, source.component, path->string())));
  auto initializer = find_target_initializer(*model, source.table);
  if (!initializer)
    return std::unexpected(
        fail(fmt::format("token_embedding.table '{}' in '{}' is not an initializer", source.table, source.component)));
  // Negative (dynamic) dims are refused before the rank check, so they are reported as such even
  // on a value of the wrong rank.
  for (const auto d : initializer->dims)
    if (d < 0)
      return std::unexpected(fail(fmt::format("token_embedding.table '{}' has no static [vocab, hidden] shape", source.table)));
  if (initializer->dims.size() != 2)
    return std::unexpected(fail(fmt::format("token_embedding.table '{}' must be a [vocab, hidden] matrix, found rank {}",
                                            source.table, initializer->dims.size())));
  const auto type = static_cast<DataType>(initializer->element_type);
  const auto element = ort::element_type_from_onnx(initializer->element_type);
  if (!element)
    return std::unexpected(fail(fmt::format(
        "token_embedding.table '{}' of component '{}' has element type {} ({}), which the workflow value currency does "
        "not carry",
        source.table, source.component, orvik::ir::data_type_name(type), initializer->element_type)));
  auto bytes = target_initializer_bytes(*model, *initializer);
  if (!bytes) return std::unexpected(fail(fmt::format("token_embedding.table '{}' has no weight bytes", source.table)));
  const auto vocab = static_cast<std::uint64_t>(initializer->dims[0]);
  const auto hidden = static_cast<std::uint64_t>(initializer->dims[1]);
  const std::uint64_t width = ort::element_size(*element);
  // Tests vocab * hidden * width against the uint64 maximum by division, so the product is never
  // formed when it would wrap. A hidden of 0 skips the test and needs 0 bytes.
  const bool overflow = hidden != 0 && vocab > std::numeric_limits<std::uint64_t>::max() / hidden / std::max<std::uint64_t>(width, 1);
  const std::uint64_t needed = overflow ? 0 : vocab * hidden * width;
  // For example, vocab 32000 and hidden 4096 in Float16 need 32000*4096*2 = 262,144,000 bytes; any
  // other size, or an overflow (reported as needing 0), is refused.
  if (overflow || bytes->size() != needed)
    return std::unexpected(fail(fmt::format("token_embedding.table '{}' holds {} bytes for a [{}, {}] {} matrix, which needs {}",
                                            source.table, bytes->size(), vocab, hidden,
                                            orvik::ir::data_type_name(type), needed)));
  // Scaling works on this copy, which the tensor then takes as its own storage.
  std::vector<std::uint8_t> copy(bytes->begin(), bytes->end());
  if (source.scale) {
    auto scaled = apply_scale(copy, type, *source.scale);
    if (!scaled)
      return std::unexpected(std::move(scaled.error())
                                 .with_context(fmt::format("failed to apply the declared token_embedding.scale {} to '{}' "
                                                           "of component '{}'",
                                                           *source.scale, source.table, source.component)));
  }
  // from_raw_bytes takes signed dims, so the unsigned counts are checked back into int64 range
  // before the cast.
  if (vocab > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(fail("embedding vocabulary exceeds i64"));
  if (hidden > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(fail("embedding width exceeds i64"));
  auto tensor = ort::OrtTensor::from_raw_bytes(
      std::move(copy), {static_cast<std::int64_t>(vocab), static_cast<std::int64_t>(hidden)}, *element);
  if (!tensor) return std::unexpected(EngineError(std::move(tensor.error())));
  return TokenEmbeddingTable{std::move(*tensor), vocab, hidden};
}

std::expected<std::shared_ptr<const TokenEmbeddingTable>, EngineError> resident_token_embedding_table(
    DFlashWeightCache& cache, const DFlashComponentFiles& files, const metadata::TokenEmbeddingSource& source) {
  // The scale is keyed by a presence flag plus its exact bit pattern. No scale and a scale of 0.0f
  // are therefore different entries, as are 0.0f and -0.0f.
  DFlashWeightCache::EmbeddingKey key{source.component, source.table, source.scale.has_value(),
                                      source.scale ? std::bit_cast<std::uint32_t>(*source.scale) : 0u};
  // A hit returns the shared table without touching model_reads.
  if (const auto hit = cache.embeddings.find(key); hit != cache.embeddings.end()) return hit->second;
  VANTRO_TRY_ASSIGN(auto table, load_token_embedding_table(files, source, cache.model_reads));
  auto shared = std::make_shared<const TokenEmbeddingTable>(std::move(table));
  // Inserted only after a successful load, so a failed load leaves no entry and a later call reads
  // the model again.
  cache.embeddings.emplace(std::move(key), shared);
  return shared;
}

std::expected<std::shared_ptr<const ort::OrtTensor>, EngineError> load_dflash_output_projection(
    DFlashWeightCache& cache, const DFlashComponentFiles& files, const metadata::DFlashOutputProjection& projection) {
  std::pair<std::string, std::string> key{projection.component, projection.initializer};
  // Keyed by component and initializer name only; projections carry no scale.
  if (const auto hit = cache.projections.find(key); hit != cache.projections.end()) return hit->second;
  const auto path = artifact_of(files, projection.component);
  if (!path)
    return std::unexpected(fail(
        fmt::format("DFlash output projection names component '{}', which has no ONNX artifact", projection.component)));
  cache.model_reads += 1;
  auto model = orvik::loader::read_and_load_model(*path);
  if (!model)
    return std::unexpected(fail(model.error().message())
                               .with_context(fmt::format("failed to read DFlash shared output projection '{}' from "
                                                         "component '{}'",
                                                         projection.initializer, projection.component)));
  if (!has_value_named(model->graph, projection.initializer))
    return std::unexpected(fail(fmt::format("DFlash output projection initializer '{}' is not a value in component '{}' ({})",
                                            projection.initializer, projection.component, path->string())));
  auto initializer = find_target_initializer(*model, projection.initializer);
  if (!initializer)
    return std::unexpected(fail(fmt::format("DFlash output projection '{}' in component '{}' is not an immutable initializer",
                                            projection.initializer, projection.component)));
  for (const auto d : initializer->dims)
    if (d < 0)
      return std::unexpected(fail(fmt::format("DFlash output projection '{}' has no static matrix shape", projection.initializer)));
  if (initializer->dims.size() != 2)
    return std::unexpected(fail(fmt::format("DFlash output projection '{}' must be a rank-2 matrix, found shape [{}]",
                                            projection.initializer, fmt::join(initializer->dims, ", "))));
  const auto type = static_cast<DataType>(initializer->element_type);
  const auto element = ort::element_type_from_onnx(initializer->element_type);
  if (!element)
    return std::unexpected(fail(fmt::format("DFlash output projection '{}' has unsupported element type {}",
                                            projection.initializer, initializer->element_type)));
  // Beyond the element-type check, only the three float types pass; the width below is 4 for
  // Float32 and 2 for the other two.
  if (type != DataType::Float32 && type != DataType::Float16 && type != DataType::BFloat16)
    return std::unexpected(fail(fmt::format("DFlash output projection '{}' must be floating, got {}",
                                            projection.initializer, orvik::ir::data_type_name(type))));
  auto bytes = target_initializer_bytes(*model, *initializer);
  if (!bytes)
    return std::unexpected(fail(fmt::format("DFlash output projection '{}' has no initializer bytes", projection.initializer)));
  const auto rows = static_cast<std::uint64_t>(initializer->dims[0]);
  const auto columns = static_cast<std::uint64_t>(initializer->dims[1]);
  const std::uint64_t width = type == DataType::Float32 ? 4 : 2;
  // Same overflow-guarded byte count as the embedding. For example, [4096, 32000] in BFloat16
  // needs 262,144,000 bytes.
  const bool overflow = columns != 0 && rows > std::numeric_limits<std::uint64_t>::max() / columns / width;
  const std::uint64_t needed = overflow ? 0 : rows * columns * width;
  if (overflow || bytes->size() != needed)
    return std::unexpected(fail(fmt::format("DFlash output projection '{}' holds {} bytes for shape [{}] {}, which needs {}",
                                            projection.initializer, bytes->size(), fmt::join(initializer->dims, ", "),
                                            orvik::ir::data_type_name(type), needed)));
  // The stored dims become the tensor shape unchanged; relating it to the embedding is left to the
  // caller.
  auto tensor = ort::OrtTensor::from_raw_bytes(std::vector<std::uint8_t>(bytes->begin(), bytes->end()),
                                               initializer->dims, *element);
  if (!tensor) return std::unexpected(EngineError(std::move(tensor.error())));
  auto shared = std::make_shared<const ort::OrtTensor>(std::move(*tensor));
  cache.projections.emplace(std::move(key), shared);
  return shared;
}

}  // namespace vantro::engine::speculative
