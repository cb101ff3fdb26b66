#include "speculative/dflash_shared_weights.hpp"

#include <fmt/format.h>

#include <bit>
#include <limits>

#include "engine/errors/conversions.hpp"
#include "orvik/loader/model.hpp"
#include "speculative/head_weights.hpp"
#include "speculative/target_weights.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::speculative {
namespace {

EngineError fail(std::string text) { return EngineError::message(std::move(text)); }

template <class Body>
auto guarded(Body&& body) {
  return base::guard([](const base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); },
                     std::forward<Body>(body));
}

const std::filesystem::path* artifact_of(const ComponentArtifacts& components, const std::string& component) {
  const auto it = components.find(component);
  return it == components.end() || it->second.empty() ? nullptr : &it->second;
}

// The named value of the graph: none when the graph has no such value, else whether it is an
// initializer (and the initializer's record).
struct NamedValue {
  bool found = false;
  std::optional<TargetInitializer> initializer;
};
NamedValue named_value(const orvik::loader::LoadedModel& model, const std::string& name) {
  NamedValue out;
  for (const auto& slot : model.graph.values.slots()) {
    if (slot && slot->name == name) {
      out.found = true;
      break;
    }
  }
  if (auto init = find_target_initializer(model, name)) {
    out.found = true;
    out.initializer = std::move(*init);
  }
  return out;
}

std::string dims_text(const std::vector<std::int64_t>& dims) { return ort::shape_display(dims); }

}  // namespace

std::expected<TokenEmbeddingTable, EngineError> load_token_embedding_table(const ComponentArtifacts& components,
                                                                           const metadata::TokenEmbeddingSource& source) {
  return guarded([&]() -> std::expected<TokenEmbeddingTable, EngineError> {
    const auto* artifact = artifact_of(components, source.component);
    if (!artifact) {
      return std::unexpected(fail(fmt::format("token_embedding names component '{}', which has no ONNX artifact",
                                              source.component)));
    }
    auto model = orvik::loader::read_and_load_model(*artifact);
    if (!model) {
      return std::unexpected(EngineError(std::move(model.error()))
                                 .with_context(fmt::format("failed to read '{}' to gather '{}'", source.component,
                                                           source.table)));
    }
    const auto value = named_value(*model, source.table);
    if (!value.found) {
      return std::unexpected(fail(fmt::format("token_embedding.table '{}' is not a value in component '{}' ({})",
                                              source.table, source.component, artifact->string())));
    }
    if (!value.initializer) {
      return std::unexpected(
          fail(fmt::format("token_embedding.table '{}' in '{}' is not an initializer", source.table, source.component)));
    }
    const auto& init = *value.initializer;
    if (init.dims.size() != 2) {
      return std::unexpected(fail(fmt::format("token_embedding.table '{}' must be a [vocab, hidden] matrix, found rank {}",
                                              source.table, init.dims.size())));
    }
    const auto dtype = static_cast<orvik::ir::DataType>(init.element_type);
    auto type = ort::element_type_from_onnx(init.element_type);
    if (!type) {
      return std::unexpected(fail(fmt::format(
          "token_embedding.table '{}' of component '{}' has element type {} ({}), which the workflow value currency "
          "does not carry",
          source.table, source.component, orvik::ir::data_type_name(dtype), init.element_type)));
    }
    auto bytes = target_initializer_bytes(*model, init);
    if (!bytes) return std::unexpected(fail(fmt::format("token_embedding.table '{}' has no weight bytes", source.table)));
    const auto vocab = static_cast<std::uint64_t>(init.dims[0]);
    const auto hidden = static_cast<std::uint64_t>(init.dims[1]);
    const std::uint64_t width = ort::element_size(*type);
    std::uint64_t needed = 0;
    if (__builtin_mul_overflow(vocab, hidden, &needed) || __builtin_mul_overflow(needed, width, &needed) ||
        bytes->size() != needed) {
      return std::unexpected(fail(fmt::format("token_embedding.table '{}' holds {} bytes for a [{}, {}] {} matrix, which "
                                              "needs {}",
                                              source.table, bytes->size(), vocab, hidden, ort::element_type_name(*type),
                                              needed)));
    }
    std::vector<std::uint8_t> data;
    if (source.scale) {
      auto scaled = apply_token_embedding_scale(*bytes, *type, *source.scale);
      if (!scaled) {
        return std::unexpected(std::move(scaled.error())
                                   .with_context(fmt::format(
                                       "failed to apply the declared token_embedding.scale {} to '{}' of component '{}'",
                                       *source.scale, source.table, source.component)));
      }
      data = std::move(*scaled);
    } else {
      data.assign(bytes->begin(), bytes->end());
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (vocab > kMax) return std::unexpected(fail("embedding vocabulary exceeds i64"));
    if (hidden > kMax) return std::unexpected(fail("embedding width exceeds i64"));
    VANTRO_TRY_ASSIGN(auto tensor, ort::OrtTensor::from_raw_bytes(
                                       std::move(data),
                                       {static_cast<std::int64_t>(vocab), static_cast<std::int64_t>(hidden)}, *type));
    return TokenEmbeddingTable{std::move(tensor), vocab, hidden};
  });
}

std::expected<ort::OrtTensor, EngineError> load_dflash_output_projection(
    const ComponentArtifacts& components, const metadata::DFlashOutputProjection& projection) {
  return guarded([&]() -> std::expected<ort::OrtTensor, EngineError> {
    const auto& name = projection.initializer;
    const auto* artifact = artifact_of(components, projection.component);
    if (!artifact) {
      return std::unexpected(fail(fmt::format("DFlash output projection names component '{}', which has no ONNX artifact",
                                              projection.component)));
    }
    auto model = orvik::loader::read_and_load_model(*artifact);
    if (!model) {
      return std::unexpected(EngineError(std::move(model.error()))
                                 .with_context(fmt::format("failed to read DFlash shared output projection '{}' from "
                                                           "component '{}'",
                                                           name, projection.component)));
    }
    const auto value = named_value(*model, name);
    if (!value.found) {
      return std::unexpected(fail(fmt::format("DFlash output projection initializer '{}' is not a value in component "
                                              "'{}' ({})",
                                              name, projection.component, artifact->string())));
    }
    if (!value.initializer) {
      return std::unexpected(fail(fmt::format(
          "DFlash output projection '{}' in component '{}' is not an immutable initializer", name, projection.component)));
    }
    const auto& init = *value.initializer;
    if (init.dims.size() != 2) {
      return std::unexpected(
          fail(fmt::format("DFlash output projection '{}' must be a rank-2 matrix, found shape {}", name, dims_text(init.dims))));
    }
    const auto dtype = static_cast<orvik::ir::DataType>(init.element_type);
    auto type = ort::element_type_from_onnx(init.element_type);
    if (!type) {
      return std::unexpected(fail(fmt::format("DFlash output projection '{}' has unsupported element type {}", name,
                                              orvik::ir::data_type_name(dtype))));
    }
    using ort::TensorElementType;
    if (*type != TensorElementType::Float32 && *type != TensorElementType::Float16 &&
        *type != TensorElementType::BFloat16) {
      return std::unexpected(fail(fmt::format("DFlash output projection '{}' must be floating, got {}", name,
                                              ort::element_type_name(*type))));
    }
    auto bytes = target_initializer_bytes(*model, init);
    if (!bytes) return std::unexpected(fail(fmt::format("DFlash output projection '{}' has no initializer bytes", name)));
    const auto rows = static_cast<std::uint64_t>(init.dims[0]);
    const auto columns = static_cast<std::uint64_t>(init.dims[1]);
    const std::uint64_t width = *type == TensorElementType::Float32 ? 4 : 2;
    std::uint64_t needed = 0;
    if (__builtin_mul_overflow(rows, columns, &needed) || __builtin_mul_overflow(needed, width, &needed) ||
        bytes->size() != needed) {
      return std::unexpected(fail(fmt::format("DFlash output projection '{}' holds {} bytes for shape {} {}, which needs {}",
                                              name, bytes->size(), dims_text(init.dims), ort::element_type_name(*type),
                                              needed)));
    }
    VANTRO_TRY_ASSIGN(auto tensor, ort::OrtTensor::from_raw_bytes(
                                       std::vector<std::uint8_t>(bytes->begin(), bytes->end()), init.dims, *type));
    return tensor;
  });
}

std::expected<std::shared_ptr<const TokenEmbeddingTable>, EngineError> DFlashWeightCache::resident_token_embedding_table(
    const ComponentArtifacts& components, const metadata::TokenEmbeddingSource& source) {
  const TableKey key{source.component, source.table, source.scale.has_value(),
                     source.scale ? std::bit_cast<std::uint32_t>(*source.scale) : 0u};
  {
    std::lock_guard lock(mutex_);
    if (auto it = tables_.find(key); it != tables_.end()) return it->second;
  }
  VANTRO_TRY_ASSIGN(auto table, load_token_embedding_table(components, source));
  auto resident = require_host_embedding_table(std::move(table.tensor));
  if (!resident) {
    return std::unexpected(std::move(resident.error())
                               .with_context(fmt::format("failed to make embedding table '{}' of component '{}' "
                                                         "resident on host",
                                                         source.table, source.component)));
  }
  table.tensor = std::move(*resident);
  auto shared = std::make_shared<const TokenEmbeddingTable>(std::move(table));
  std::lock_guard lock(mutex_);
  return tables_.try_emplace(key, std::move(shared)).first->second;
}

std::expected<std::shared_ptr<const ort::OrtTensor>, EngineError> DFlashWeightCache::output_projection(
    const ComponentArtifacts& components, const metadata::DFlashOutputProjection& projection) {
  const std::pair key{projection.component, projection.initializer};
  {
    std::lock_guard lock(mutex_);
    if (auto it = projections_.find(key); it != projections_.end()) return it->second;
  }
  VANTRO_TRY_ASSIGN(auto tensor, load_dflash_output_projection(components, projection));
  auto shared = std::make_shared<const ort::OrtTensor>(std::move(tensor));
  std::lock_guard lock(mutex_);
  return projections_.try_emplace(key, std::move(shared)).first->second;
}

}  // namespace vantro::engine::speculative
