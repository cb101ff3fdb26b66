/*
 * Loads weights that a DFlash drafter shares with other components, a token embedding table and an
 * output projection matrix, from those components' ONNX artifacts into workflow tensors. Both
 * loaders follow the same steps: resolve the artifact path, load the model, require the name to be
 * a graph value and an initializer with a static rank-2 shape, check the element type and byte
 * count, and then build the tensor. DFlashWeightCache keeps each result as a shared pointer, so a
 * repeated source reuses it; model_reads counts every model load.
 */
#include "speculative/dflash_shared_weights.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>
#include <cstring>
#include <limits>

#include "orvik/ir/dtype.hpp"
#include "pipeline/values/messages.hpp"
#include "orvik/loader/model.hpp"
#include "speculative/head_weights.hpp"
#include "speculative/target_weights.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::speculative {

namespace {

using orvik::ir::DataType;

EngineError fail(std::string text) { return EngineError::message(std::move(text)); }

// Fails with no detail when there is no component map, the component is absent, or its
// implementation is not ONNX. Otherwise it joins the artifact onto the package root.
std::expected<std::filesystem::path, std::monostate> artifact_of(const DFlashComponentFiles& files,
                                                                 const std::string& component) {
  if (!files.components) return std::unexpected(std::monostate{});
  const auto it = files.components->find(component);
  if (it == files.components->end()) return std::unexpected(std::monostate{});
  const auto* onnx = std::get_if<metadata::OnnxImplementation>(&it->second.implementation);
  if (!onnx) return std::unexpected(std::monostate{});
  return files.package_root / onnx->artifact;
}

// Scans graph values linearly and skips empty slots and unnamed values.
bool has_value_named(const orvik::ir::Graph& graph, const std::string& name) {
  for (const auto& slot : graph.values.slots())
    if (slot && slot->name && *slot->name == name) return true;
  return false;
}

}  // namespace

std::expected<TokenEmbeddingTable, EngineError> load_token_embedding_table(const DFlashComponentFiles& files,
                                                                           const metadata::TokenEmbeddingSource& source,
                                                                           std::uint64_t& model_reads) {
  const auto path = artifact_of(files, source.component);
  if (!path)
    return std::unexpected(
        fail(fmt::format("token_embedding names component '{}', which has no ONNX artifact", source.component)));
  // Counted before the read, so a failed read is also counted.
  model_reads += 1;
  auto model = orvik::loader::read_and_load_model(*path);
  if (!model)
    return std::unexpected(fail(model.error().message())
                               .with_context(fmt::format("failed to read '{}' to gather '{}'", source.component,
                                                         source.table)));
  // Checked before the initializer lookup so that an unknown name and a non-initializer value give
  // different errors.
  if (!has_value_named(model->graph, source.table))
    return std::unexpected(fail(fmt::format("token_embedding.table '{}' is not a value in component '{}' ({})",
                                            source.table, source.component, path->string())));
  auto initializer = find_target_initializer(*model, source.table);
  if (!initializer)
    return std::unexpected(
        fail(fmt::format("token_embedding.table '{}' in '{}' is not an initializer", source.table, source.component)));
  // Any negative dimension is rejected before the rank check.
  for (const auto d : initializer->dims)
    if (d < 0)
      return std::unexpected(fail(fmt::format("token_embedding.table '{}' has no static [vocab, hidden] shape", source.table)));
  if (initializer->dims.size() != 2)
    return std::unexpected(fail(fmt::format("token_embedding.table '{}' must be a [vocab, hidden] matrix, found rank {}",
                                            source.table, initializer->dims.size())));
  const auto type = static_cast<DataType>(initializer->element_type);
  // The ONNX element type must map to a tensor element type, or no tensor can be built.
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
  // Guards vocab * hidden * width against uint64 overflow; std::max keeps the divisor nonzero, and
  // a zero hidden needs 0 bytes. For example, 32000 by 4096 at width 2 needs 262,144,000 bytes.
  const bool overflow = hidden != 0 && vocab > std::numeric_limits<std::uint64_t>::max() / hidden / std::max<std::uint64_t>(width, 1);
  const std::uint64_t needed = overflow ? 0 : vocab * hidden * width;
  if (overflow || bytes->size() != needed)
    return std::unexpected(fail(fmt::format("token_embedding.table '{}' holds {} bytes for a [{}, {}] {} matrix, which needs {}",
                                            source.table, bytes->size(), vocab, hidden,
                                            orvik::ir::data_type_name(type), needed)));
  std::vector<std::uint8_t> copy;
  // With a declared scale, the tensor gets the bytes that apply_token_embedding_scale returns.
  if (source.scale) {
    auto scaled = apply_token_embedding_scale(*bytes, *element, *source.scale);
    if (!scaled)
      return std::unexpected(std::move(scaled.error())
                                 .with_context(fmt::format("failed to apply the declared token_embedding.scale {} to '{}' "
                                                           "of component '{}'",
                                                           *source.scale, source.table, source.component)));
    copy = std::move(*scaled);
  } else {
    // Without a scale, the bytes are copied unchanged.
    copy.assign(bytes->begin(), bytes->end());
  }
  if (vocab > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(fail("embedding vocabulary exceeds i64"));
  if (hidden > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(fail("embedding width exceeds i64"));
  auto tensor = ort::OrtTensor::from_raw_bytes(
      std::move(copy), {static_cast<std::int64_t>(vocab), static_cast<std::int64_t>(hidden)}, *element);
  if (!tensor) return std::unexpected(values::messages::materialize_embedding_table(source.table, tensor.error().display()));
  return TokenEmbeddingTable{std::move(*tensor), vocab, hidden};
}

// The key holds the scale's bit pattern as well as a has-scale flag, so an unscaled table and a
// scaled one never share an entry, and scales with different bits, such as 0.0 and -0.0, get
// separate entries.
std::expected<std::shared_ptr<const TokenEmbeddingTable>, EngineError> resident_token_embedding_table(
    DFlashWeightCache& cache, const DFlashComponentFiles& files, const metadata::TokenEmbeddingSource& source) {
  DFlashWeightCache::EmbeddingKey key{source.component, source.table, source.scale.has_value(),
                                      source.scale ? std::bit_cast<std::uint32_t>(*source.scale) : 0u};
  // A cache hit returns the shared table without reading the model.
  if (const auto hit = cache.embeddings.find(key); hit != cache.embeddings.end()) return hit->second;
  // Passes the cache's counter so that a miss adds one read.
  VANTRO_TRY_ASSIGN(auto table, load_token_embedding_table(files, source, cache.model_reads));
  auto shared = std::make_shared<const TokenEmbeddingTable>(std::move(table));
  // Only successful loads are cached, so a failed source is read again on the next call.
  cache.embeddings.emplace(std::move(key), shared);
  return shared;
}

// Loads the shared projection, or returns the cached one for the same component and initializer
// name.
std::expected<std::shared_ptr<const ort::OrtTensor>, EngineError> load_dflash_output_projection(
    DFlashWeightCache& cache, const DFlashComponentFiles& files, const metadata::DFlashOutputProjection& projection) {
  std::pair<std::string, std::string> key{projection.component, projection.initializer};
  if (const auto hit = cache.projections.find(key); hit != cache.projections.end()) return hit->second;
  const auto path = artifact_of(files, projection.component);
  if (!path)
    return std::unexpected(fail(
        fmt::format("DFlash output projection names component '{}', which has no ONNX artifact", projection.component)));
  // Counted before the read, so a failed read is also counted.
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
  // Only float32, float16 and bfloat16 are accepted.
  if (type != DataType::Float32 && type != DataType::Float16 && type != DataType::BFloat16)
    return std::unexpected(fail(fmt::format("DFlash output projection '{}' must be floating, got {}",
                                            projection.initializer, orvik::ir::data_type_name(type))));
  auto bytes = target_initializer_bytes(*model, *initializer);
  if (!bytes)
    return std::unexpected(fail(fmt::format("DFlash output projection '{}' has no initializer bytes", projection.initializer)));
  const auto rows = static_cast<std::uint64_t>(initializer->dims[0]);
  const auto columns = static_cast<std::uint64_t>(initializer->dims[1]);
  // float32 takes 4 bytes per element; both half-precision types take 2.
  const std::uint64_t width = type == DataType::Float32 ? 4 : 2;
  // Same overflow guard as the embedding table; zero columns need 0 bytes. For example, 4096 by
  // 32000 in bfloat16 needs 262,144,000 bytes.
  const bool overflow = columns != 0 && rows > std::numeric_limits<std::uint64_t>::max() / columns / width;
  const std::uint64_t needed = overflow ? 0 : rows * columns * width;
  if (overflow || bytes->size() != needed)
    return std::unexpected(fail(fmt::format("DFlash output projection '{}' holds {} bytes for shape [{}] {}, which needs {}",
                                            projection.initializer, bytes->size(), fmt::join(initializer->dims, ", "),
                                            orvik::ir::data_type_name(type), needed)));
  // The bytes are copied into a new buffer, and the initializer's dims serve as the tensor shape.
  auto tensor = ort::OrtTensor::from_raw_bytes(std::vector<std::uint8_t>(bytes->begin(), bytes->end()),
                                               initializer->dims, *element);
  if (!tensor)
    return std::unexpected(values::messages::materialize_dflash_projection(projection.initializer, tensor.error().display()));
  auto shared = std::make_shared<const ort::OrtTensor>(std::move(*tensor));
  // Only a successfully built projection is cached.
  cache.projections.emplace(std::move(key), shared);
  return shared;
}

}  // namespace vantro::engine::speculative
