// The bridge between past/present decoder graphs and the paged KV cache: pairing the declared KV
// ports per layer, finding the head, sequence and head-dimension axes of KV tensors, mirroring a
// step's present KV into pages, and turning exported KV into connector payloads and fetched
// payloads back into past inputs. Stateless; owner-thread callers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantro/engine/error.hpp"
#include "vantro/kv/paged_cache.hpp"
#include "vantro/kv/spill.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::kv_bridge {

// Element type codes the paged cache can hold; any other code is above kDtypeBFloat16.
inline constexpr std::uint32_t kDtypeFloat32 = 0;
inline constexpr std::uint32_t kDtypeFloat16 = 1;
inline constexpr std::uint32_t kDtypeBFloat16 = 2;

// One graph port: a negative dimension is dynamic.
struct KvPortSpec {
  std::string name;
  std::vector<std::int64_t> dims;
  std::uint32_t dtype = kDtypeFloat32;
  static KvPortSpec from_io(const ort::IoInfo& info);
};

struct KvLayerPorts {
  KvPortSpec past_key, past_value;        // inputs
  KvPortSpec present_key, present_value;  // outputs
};

struct KvGeometry {
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;
  friend bool operator==(const KvGeometry&, const KvGeometry&) = default;
};

struct TypedDim {
  enum class Kind : std::uint8_t { Fixed, DynamicBatch, Dynamic };
  Kind kind = Kind::Fixed;
  std::int64_t size = 0;  // Fixed only
  friend bool operator==(const TypedDim&, const TypedDim&) = default;
};

struct TypedPastInput {
  std::string name;
  std::vector<TypedDim> dims;
  ort::TensorElementType element_type = ort::TensorElementType::Float32;
};

struct KvPortPairs {
  std::vector<KvGeometry> geometry;         // per layer
  std::vector<TypedPastInput> past_types;   // layer by layer, key then value
  std::vector<KvLayerPorts> layers;
  std::uint64_t num_layers = 0;
  std::uint64_t num_kv_heads = 0;  // first layer
  std::uint64_t head_dim = 0;      // first layer
  std::uint64_t page_size = 0;
  kv::KvStorageKind kv_dtype = kv::kKindF32;
};

// The KV part of a decoder's declaration: the past/present port lists and the ports of a graph that
// attends over the page pool itself.
struct KvDeclaration {
  std::optional<std::vector<std::string>> kv_inputs;
  std::optional<std::vector<std::string>> kv_outputs;
  std::optional<std::vector<std::string>> paged_kv_inputs;
};

using Result = std::expected<void, EngineError>;
template <class T>
using Expected = std::expected<T, EngineError>;

// Nothing when the model declares no KV ports.
Expected<std::optional<KvPortPairs>> resolve_kv_port_pairs(std::span<const ort::IoInfo> inputs,
                                                           std::span<const ort::IoInfo> outputs,
                                                           const std::optional<KvDeclaration>& declaration,
                                                           std::uint64_t page_size, kv::KvStorageKind kv_dtype);
bool paged_kv_required(const std::optional<KvDeclaration>& declaration);
Expected<KvGeometry> infer_kv_geometry(const KvPortSpec& present);
// The row of `position` (num_kv_heads * head_dim values, head-major). The sequence axis is rank - 2.
Expected<std::vector<float>> infer_kv_tensor_axes(std::span<const float> data, std::span<const std::int64_t> shape,
                                                  KvGeometry geometry, std::uint64_t position);
// Same, into `out` (num_kv_heads * head_dim floats).
Result read_kv_row(std::span<const float> data, std::span<const std::int64_t> shape, KvGeometry geometry,
                   std::uint64_t position, std::span<float> out);
Expected<TypedPastInput> past_kv_element_type(const KvPortSpec& past);

// A tensor by output name.
using NamedTensor = std::pair<std::string, const ort::OrtTensor*>;

// Appends tokens first .. first + count - 1 of the step's present outputs to the sequence's pages.
// Tokens appended before a failure stay appended.
Result mirror_present_kv_into_pages(kv::PagedKvCache& cache, const KvPortPairs& pairs, std::uint64_t sequence,
                                   std::span<const NamedTensor> outputs, std::uint64_t first, std::uint64_t count);

struct ExportedLayer {
  const ort::OrtTensor* key = nullptr;
  const ort::OrtTensor* value = nullptr;
};
Expected<std::vector<ExportedLayer>> collect_exported_kv_layers(std::span<const KvLayerPorts> layers,
                                                                std::span<const NamedTensor> exported);
Expected<kv::KvSpillPayload> collect_chunk_payload(std::span<const ExportedLayer> layers, KvGeometry geometry,
                                                   std::uint64_t start, std::uint64_t length);

struct FetchedChunk {
  const kv::KvSpillPayload* payload = nullptr;
  std::uint64_t offset = 0;
};
// Declared past input shapes by name (the graph's inputs).
Expected<std::vector<std::pair<std::string, ort::OrtTensor>>> import_fetched_kv_payload(
    std::span<const ort::IoInfo> past_inputs, const KvPortPairs& pairs, std::span<const FetchedChunk> chunks,
    std::uint64_t total_tokens);

Expected<std::vector<float>> read_f32_weight_file(const std::filesystem::path& path);

// A tensor's elements as f32 (Float16 and BFloat16 widened exactly).
Expected<std::vector<float>> tensor_as_f32(const ort::OrtTensor& tensor);

}  // namespace vantro::engine::kv_bridge
