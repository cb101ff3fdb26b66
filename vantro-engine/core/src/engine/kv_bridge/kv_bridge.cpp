/*
 * Connects a decoder graph's past/present KV ports to the paged KV cache and to spill payloads.
 * resolve_kv_port_pairs turns a declaration's flat kv_inputs/kv_outputs name lists into per-layer
 * key/value port specs, geometry and typed past inputs, and the resulting KvPortPairs drives the
 * later steps. After a graph run, mirror_present_kv_into_pages and collect_chunk_payload both pull
 * per-token rows out of present tensors through read_kv_row, which locates the head, sequence and
 * head_dim axes from the shape alone. import_fetched_kv_payload goes the other way, stitching
 * head-major chunks back into Float32 past tensors, and read_f32_weight_file decodes a raw
 * little-endian float file.
 */
#include "engine/kv_bridge/kv_bridge.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/errors/component_errors.hpp"
#include "vantro/base/file.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::kv_bridge {
namespace {

using ort::OrtTensor;
using ort::TensorElementType;

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

// Builds the rejection text for a port whose dtype code is above kDtypeBFloat16, showing the dtype
// as its ONNX code.
std::string unsupported_store(std::string_view what, const KvPortSpec& port) {
  return fmt::format(
      "{} '{}' has dtype {}, which the paged KV cache cannot store (its pages hold Float32, Float16, or BFloat16). "
      "The declaration is well formed; this backend lacks the capability.",
      what, port.name, ort::onnx_code(static_cast<TensorElementType>(port.dtype)));
}

// Linear search by name that returns the first match or nullptr, so with duplicate names the
// earliest port wins.
const ort::IoInfo* find_port(std::span<const ort::IoInfo> ports, std::string_view name) {
  for (const auto& p : ports) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Same first-match-or-nullptr search over named tensors; the returned pointer is borrowed from the
// span's element.
const OrtTensor* find_tensor(std::span<const NamedTensor> tensors, std::string_view name) {
  for (const auto& [n, t] : tensors) {
    if (n == name) return t;
  }
  return nullptr;
}

// Saturating product of non-negative dimensions; nullopt on overflow.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing the maximum by a detects overflow without doing the wrapping multiplication; a zero a
  // always yields 0.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
  return a * b;
}

// The f32 view of a host tensor: borrowed for Float32, widened into `scratch` otherwise.
Expected<std::span<const float>> f32_view(const OrtTensor& tensor, std::vector<float>& scratch) {
  // Float32 data is reinterpreted in place, so the span lives only as long as the tensor; other
  // types are converted into scratch, so the span lives only until scratch is next reassigned.
  if (tensor.element_type() == TensorElementType::Float32) {
    VANTRO_TRY_ASSIGN(auto bytes, tensor.as_bytes());
    return std::span<const float>(reinterpret_cast<const float*>(bytes.data()), bytes.size() / sizeof(float));
  }
  VANTRO_TRY_ASSIGN(scratch, tensor_as_f32(tensor));
  return std::span<const float>(scratch);
}

// Declared past shape with batch forced to 1 and the second-to-last axis set to tokens, e.g. [-1,
// 8, -1, 64] with 20 tokens gives [1, 8, 20, 64]. Needs at least two dims; callers check rank >= 3
// first.
std::vector<std::int64_t> past_shape_with(std::span<const std::int64_t> declared, std::uint64_t tokens) {
  std::vector<std::int64_t> shape(declared.begin(), declared.end());
  shape.front() = 1;
  shape[shape.size() - 2] = static_cast<std::int64_t>(tokens);
  return shape;
}

}  // namespace

// The element type is kept as its raw numeric code, which later checks compare against
// kDtypeBFloat16.
KvPortSpec KvPortSpec::from_io(const ort::IoInfo& info) {
  return {info.name, info.dims, static_cast<std::uint32_t>(info.element_type)};
}

Expected<std::optional<KvPortPairs>> resolve_kv_port_pairs(std::span<const ort::IoInfo> inputs,
                                                           std::span<const ort::IoInfo> outputs,
                                                           const std::optional<KvDeclaration>& declaration,
                                                           std::uint64_t page_size, kv::KvStorageKind kv_dtype) {
  // No declaration, or one with neither list set, means the graph has no past/present KV; this is
  // not an error and yields an empty optional.
  if (!declaration || (!declaration->kv_inputs && !declaration->kv_outputs)) return std::optional<KvPortPairs>();
  if (!declaration->kv_inputs || !declaration->kv_outputs)
    return std::unexpected(msg("kv_inputs and kv_outputs must be declared together"));
  const auto& ins = *declaration->kv_inputs;
  const auto& outs = *declaration->kv_outputs;
  if (ins.size() != outs.size())
    return std::unexpected(
        msg(fmt::format("kv_inputs ({}) and kv_outputs ({}) must have equal length", ins.size(), outs.size())));
  // An empty list passes this even-count check and is rejected just below with its own message.
  if (ins.size() % 2 != 0)
    return std::unexpected(msg(fmt::format(
        "kv_inputs/kv_outputs declare {} KV ports; a paged self-attention cache pairs them as per-layer [key, value], "
        "which requires an even count",
        ins.size())));
  if (ins.empty()) return std::unexpected(msg("kv_inputs/kv_outputs declare no KV ports to pair"));

  KvPortPairs pairs;
  // Names are taken two at a time: entries i and i + 1 are layer i / 2's key and value, in both
  // lists.
  for (std::size_t i = 0; i < ins.size(); i += 2) {
    KvLayerPorts layer;
    for (auto [name, slot] : {std::pair{&outs[i], &layer.present_key}, std::pair{&outs[i + 1], &layer.present_value}}) {
      const auto* port = find_port(outputs, *name);
      if (!port)
        return std::unexpected(msg(fmt::format("declared kv_outputs port '{}' is not exposed by the graph", *name)));
      *slot = KvPortSpec::from_io(*port);
      // Present outputs must be storable in pages right away; past inputs are type-checked later
      // by past_kv_element_type.
      if (slot->dtype > kDtypeBFloat16) return std::unexpected(msg(unsupported_store("KV present output", *slot)));
    }
    for (auto [name, slot] : {std::pair{&ins[i], &layer.past_key}, std::pair{&ins[i + 1], &layer.past_value}}) {
      const auto* port = find_port(inputs, *name);
      if (!port)
        return std::unexpected(msg(fmt::format("declared kv_inputs port '{}' is not exposed by the graph", *name)));
      *slot = KvPortSpec::from_io(*port);
    }
    pairs.layers.push_back(std::move(layer));
  }
  // Geometry is inferred per layer from the present key only; the present value's dims are not
  // inspected.
  for (const auto& layer : pairs.layers) {
    VANTRO_TRY_ASSIGN(auto geometry, infer_kv_geometry(layer.present_key));
    pairs.geometry.push_back(geometry);
  }
  // past_types ends up with two entries per layer, key then value, in layer order.
  for (const auto& layer : pairs.layers) {
    VANTRO_TRY_ASSIGN(auto key, past_kv_element_type(layer.past_key));
    VANTRO_TRY_ASSIGN(auto value, past_kv_element_type(layer.past_value));
    pairs.past_types.push_back(std::move(key));
    pairs.past_types.push_back(std::move(value));
  }
  pairs.num_layers = pairs.layers.size();
  // front() cannot fail because the empty case already returned an error; the summary heads and
  // head_dim come from layer 0 alone, even if later layers differ.
  pairs.num_kv_heads = pairs.geometry.front().num_kv_heads;
  pairs.head_dim = pairs.geometry.front().head_dim;
  pairs.page_size = page_size;
  pairs.kv_dtype = kv_dtype;
  return std::optional<KvPortPairs>(std::move(pairs));
}

// True only when paged_kv_inputs is a non-empty list and neither kv_inputs nor kv_outputs is; an
// empty list counts the same as an absent one.
bool paged_kv_required(const std::optional<KvDeclaration>& declaration) {
  if (!declaration || !declaration->paged_kv_inputs || declaration->paged_kv_inputs->empty()) return false;
  const auto non_empty = [](const auto& list) { return list && !list->empty(); };
  return !non_empty(declaration->kv_inputs) && !non_empty(declaration->kv_outputs);
}

Expected<KvGeometry> infer_kv_geometry(const KvPortSpec& present) {
  const auto rank = present.dims.size();
  if (present.dtype > kDtypeBFloat16 || rank < 3)
    return std::unexpected(msg(fmt::format("present KV output '{}' must be Float32, Float16, or BFloat16 rank >= 3, "
                                           "got {} {}",
                                           present.name, present.dtype, ort::shape_display(present.dims))));
  if (present.dims.back() <= 0)
    return std::unexpected(msg(fmt::format("cannot infer KV head_dim from '{}'", present.name)));
  // Heads are the first positive dim strictly between axis 0 and the last axis, e.g. [-1, 8, -1,
  // 64] yields 8 heads and head_dim 64, while [-1, -1, -1, 64] finds no heads and fails.
  for (std::size_t i = 1; i + 1 < rank; ++i) {
    if (present.dims[i] > 0)
      return KvGeometry{static_cast<std::uint64_t>(present.dims[i]), static_cast<std::uint64_t>(present.dims.back())};
  }
  return std::unexpected(msg(fmt::format("cannot infer KV heads from '{}'", present.name)));
}

// Copies one token's row out of a present tensor into out as num_kv_heads blocks of head_dim
// floats, so out must hold at least num_kv_heads * head_dim floats. A geometry with zero heads or
// zero head_dim copies nothing and succeeds.
Result read_kv_row(std::span<const float> data, std::span<const std::int64_t> shape, KvGeometry g,
                   std::uint64_t position, std::span<float> out) {
  if (g.num_kv_heads == 0 || g.head_dim == 0) return {};
  const auto rank = shape.size();
  const auto size = [&](std::size_t axis) { return static_cast<std::uint64_t>(std::max<std::int64_t>(shape[axis], 0)); };
  std::optional<std::size_t> dim_axis, head_axis, seq_axis;
  // The head_dim axis is the last axis of matching size, so when heads equal head_dim the
  // innermost axis is still taken as head_dim.
  for (std::size_t i = rank; i-- > 0;) {
    if (size(i) == g.head_dim) {
      dim_axis = i;
      break;
    }
  }
  if (!dim_axis) return std::unexpected(msg("KV tensor head_dim axis not found"));
  // The sequence axis is always rank - 2, as in every past/present graph; guessing it by size would
  // take a head axis for short sequences.
  if (rank >= 2 && rank - 2 != *dim_axis && size(rank - 2) > position) seq_axis = rank - 2;
  // The head axis is the first remaining axis of size num_kv_heads; dynamic (negative) dims count
  // as size 0 and never match.
  for (std::size_t i = 0; i < rank; ++i) {
    if (i != *dim_axis && i != seq_axis && size(i) == g.num_kv_heads) {
      head_axis = i;
      break;
    }
  }
  if (!head_axis) return std::unexpected(msg("KV tensor head axis not found"));
  // Reached when position is not below the size of axis rank - 2, or when that axis is the
  // head_dim axis.
  if (!seq_axis) return std::unexpected(msg("KV tensor sequence axis not found"));

  std::vector<std::uint64_t> dims(rank);
  for (std::size_t i = 0; i < rank; ++i) dims[i] = size(i);
  const auto strides = ort::contiguous_strides(dims);
  // Example: shape [1, 8, 10, 64], 8 heads, head_dim 64, position 3 gives dim axis 3, seq axis 2,
  // head axis 1, row-major strides [5120, 640, 64, 1], base 3 * 64 = 192 and last 192 + 7 * 640 +
  // 63 = 4735, which must be below data.size().
  const auto base = position * strides[*seq_axis];
  const auto last = base + (g.num_kv_heads - 1) * strides[*head_axis] + (g.head_dim - 1) * strides[*dim_axis];
  // Checking only the last index is enough because every index read lies between base and last.
  if (last >= data.size()) return std::unexpected(msg("present KV tensor index out of bounds"));
  float* o = out.data();
  for (std::uint64_t h = 0; h < g.num_kv_heads; ++h) {
    const auto row = base + h * strides[*head_axis];
    const auto step = strides[*dim_axis];
    // A stride of 1 means a head's values are adjacent, so they are copied as one block; otherwise
    // they are gathered one element at a time.
    if (step == 1) {
      std::memcpy(o, data.data() + row, g.head_dim * sizeof(float));
      o += g.head_dim;
    } else {
      for (std::uint64_t e = 0; e < g.head_dim; ++e) *o++ = data[row + e * step];
    }
  }
  return {};
}

// Allocating wrapper around read_kv_row that returns a fresh row of num_kv_heads * head_dim
// floats. The precheck rejects a row whose size overflows or exceeds the whole tensor; with zero
// heads or zero head_dim it returns an empty vector.
Expected<std::vector<float>> infer_kv_tensor_axes(std::span<const float> data, std::span<const std::int64_t> shape,
                                                  KvGeometry g, std::uint64_t position) {
  const auto n = checked_mul(g.num_kv_heads, g.head_dim);
  if (!n || *n > data.size()) {
    if (g.num_kv_heads != 0 && g.head_dim != 0) return std::unexpected(msg("present KV tensor index out of bounds"));
  }
  std::vector<float> row(g.num_kv_heads == 0 || g.head_dim == 0 ? 0 : *n);
  VANTRO_TRY(read_kv_row(data, shape, g, position, row));
  return row;
}

// Maps each declared dim: non-negative dims stay Fixed, a negative dim on axis 0 becomes
// DynamicBatch and any other negative dim becomes Dynamic with value 0. E.g. [-1, 8, -1, 64] gives
// DynamicBatch, Fixed 8, Dynamic, Fixed 64.
Expected<TypedPastInput> past_kv_element_type(const KvPortSpec& past) {
  if (past.dtype > kDtypeBFloat16) return std::unexpected(msg(unsupported_store("past KV input", past)));
  TypedPastInput typed{past.name, {}, static_cast<TensorElementType>(past.dtype)};
  for (std::size_t i = 0; i < past.dims.size(); ++i) {
    const auto d = past.dims[i];
    if (d >= 0) typed.dims.push_back({TypedDim::Kind::Fixed, d});
    else typed.dims.push_back({i == 0 ? TypedDim::Kind::DynamicBatch : TypedDim::Kind::Dynamic, 0});
  }
  return typed;
}

Expected<std::vector<float>> tensor_as_f32(const OrtTensor& tensor) {
  // The binding's widening: Float32, Float16 and BFloat16; any other type is its "cannot widen" error.
  VANTRO_TRY_ASSIGN(auto values, tensor.to_vec_f32_lossy());
  return values;
}

// Appends positions first to first + count - 1 of every layer's present key and value to the cache
// sequence, with one append_token_kv call per token. Failures raised inside are turned into errors
// by base::guard. With count 0 only the port lookup and conversion run.
Result mirror_present_kv_into_pages(kv::PagedKvCache& cache, const KvPortPairs& pairs, std::uint64_t sequence,
                                   std::span<const NamedTensor> outputs, std::uint64_t first, std::uint64_t count) {
  return base::guard([](const base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); },
                     [&]() -> Result {
    // The scratch vectors keep converted non-Float32 data alive while the spans point into them
    // during the token loop.
    struct LayerView {
      std::span<const float> key, value;
      std::span<const std::int64_t> key_shape, value_shape;
      std::vector<float> key_scratch, value_scratch;
    };
    std::vector<LayerView> views(pairs.layers.size());
    for (std::size_t l = 0; l < pairs.layers.size(); ++l) {
      const auto& ports = pairs.layers[l];
      const auto* key = find_tensor(outputs, ports.present_key.name);
      if (!key) return std::unexpected(msg(fmt::format("missing output '{}'", ports.present_key.name)));
      const auto* value = find_tensor(outputs, ports.present_value.name);
      if (!value) return std::unexpected(msg(fmt::format("missing output '{}'", ports.present_value.name)));
      auto& v = views[l];
      VANTRO_TRY_ASSIGN(v.key, f32_view(*key, v.key_scratch));
      VANTRO_TRY_ASSIGN(v.value, f32_view(*value, v.value_scratch));
      v.key_shape = key->shape();
      v.value_shape = value->shape();
    }
    // One buffer for every layer's key and value row of a token.
    std::vector<std::size_t> offsets;
    std::size_t total = 0;
    for (const auto& g : pairs.geometry) {
      offsets.push_back(total);
      total += 2 * g.num_kv_heads * g.head_dim;
    }
    std::vector<float> rows(total);
    // token holds spans into rows, which is overwritten for every token, so each token is appended
    // before the next one is read.
    std::vector<kv::TokenLayerKv> token(pairs.layers.size());
    for (std::uint64_t t = 0; t < count; ++t) {
      for (std::size_t l = 0; l < views.size(); ++l) {
        const auto g = pairs.geometry[l];
        const auto n = g.num_kv_heads * g.head_dim;
        std::span<float> key(rows.data() + offsets[l], n), value(rows.data() + offsets[l] + n, n);
        VANTRO_TRY(read_kv_row(views[l].key, views[l].key_shape, g, first + t, key));
        VANTRO_TRY(read_kv_row(views[l].value, views[l].value_shape, g, first + t, value));
        token[l] = {key, value};
      }
      // A failed append stops the loop, and tokens already appended stay in the cache.
      if (auto appended = cache.append_token_kv(sequence, token); !appended) {
        return std::unexpected(EngineError(std::move(appended).error()).with_context("Failed to mirror present KV into pages"));
      }
    }
    return {};
  });
}

// Returns tensor pointers borrowed from exported, one key/value pair per layer in layer order, so
// exported must outlive the result.
Expected<std::vector<ExportedLayer>> collect_exported_kv_layers(std::span<const KvLayerPorts> layers,
                                                                std::span<const NamedTensor> exported) {
  std::vector<ExportedLayer> out;
  for (const auto& layer : layers) {
    const auto* key = find_tensor(exported, layer.present_key.name);
    if (!key) return std::unexpected(msg(fmt::format("exported KV missing '{}'", layer.present_key.name)));
    const auto* value = find_tensor(exported, layer.present_value.name);
    if (!value) return std::unexpected(msg(fmt::format("exported KV missing '{}'", layer.present_value.name)));
    out.push_back({key, value});
  }
  return out;
}

// Builds a spill payload for positions start to start + length - 1 using one geometry g for every
// layer. Each layer's key and value buffers are head-major, [head][token][head_dim], while
// read_kv_row yields [head][head_dim] per token, so each head's slice goes to h * length *
// head_dim + i * head_dim. E.g. 2 heads, head_dim 4, length 3: token 1 of head 1 lands at 1 * 12 +
// 1 * 4 = 16.
Expected<kv::KvSpillPayload> collect_chunk_payload(std::span<const ExportedLayer> layers, KvGeometry g,
                                                   std::uint64_t start, std::uint64_t length) {
  return base::guard([](const base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); },
                     [&]() -> Expected<kv::KvSpillPayload> {
    const auto row_len = checked_mul(g.num_kv_heads, g.head_dim);
    // The size heads * head_dim * length is checked for overflow before any buffer is allocated.
    const auto total = row_len ? checked_mul(*row_len, length) : std::nullopt;
    if (!total) return std::unexpected(msg("KV chunk payload size overflows"));
    kv::KvSpillPayload payload;
    payload.num_tokens = length;
    payload.num_layers = layers.size();
    payload.num_kv_heads = g.num_kv_heads;
    payload.head_dim = g.head_dim;
    // row and both scratch buffers are reused across layers; f32_view reassigns the scratch for
    // each new layer.
    std::vector<float> row(*row_len), key_scratch, value_scratch;
    for (const auto& layer : layers) {
      kv::KvLayerPayload out{std::vector<float>(*total), std::vector<float>(*total)};
      VANTRO_TRY_ASSIGN(auto key, f32_view(*layer.key, key_scratch));
      VANTRO_TRY_ASSIGN(auto value, f32_view(*layer.value, value_scratch));
      for (auto [src, shape, dst] : {std::tuple{key, layer.key->shape(), &out.key},
                                     std::tuple{value, layer.value->shape(), &out.value}}) {
        for (std::uint64_t i = 0; i < length; ++i) {
          VANTRO_TRY(read_kv_row(src, shape, g, start + i, row));
          for (std::uint64_t h = 0; h < g.num_kv_heads; ++h) {
            std::memcpy(dst->data() + h * (length * g.head_dim) + i * g.head_dim, row.data() + h * g.head_dim,
                        g.head_dim * sizeof(float));
          }
        }
      }
      payload.layers.push_back(std::move(out));
    }
    return payload;
  });
}

// Rebuilds one Float32 past key tensor and one past value tensor per layer, total_tokens long,
// from chunks laid out as collect_chunk_payload writes them. Each chunk fills positions offset to
// offset + num_tokens - 1; positions that no chunk covers stay zero, and a later overlapping chunk
// overwrites an earlier one. The output lists key then value for each layer.
Expected<std::vector<std::pair<std::string, OrtTensor>>> import_fetched_kv_payload(
    std::span<const ort::IoInfo> past_inputs, const KvPortPairs& pairs, std::span<const FetchedChunk> chunks,
    std::uint64_t total_tokens) {
  return base::guard([](const base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); },
                     [&]() -> Expected<std::vector<std::pair<std::string, OrtTensor>>> {
    std::vector<std::pair<std::string, OrtTensor>> out;
    const auto heads = pairs.num_kv_heads, dim = pairs.head_dim;
    const auto row_len = checked_mul(heads, dim);
    const auto total = row_len ? checked_mul(*row_len, total_tokens) : std::nullopt;
    if (!total) return std::unexpected(msg("fetched KV size overflows"));
    for (std::size_t l = 0; l < pairs.layers.size(); ++l) {
      const auto& layer = pairs.layers[l];
      const auto* key_port = find_port(past_inputs, layer.past_key.name);
      if (!key_port) return std::unexpected(msg("missing key past input shape"));
      const auto* value_port = find_port(past_inputs, layer.past_value.name);
      if (!value_port) return std::unexpected(msg("missing value past input shape"));
      for (const auto* port : {key_port, value_port}) {
        if (port->dims.size() < 3)
          return std::unexpected(msg(fmt::format("KV past shape rank must be >= 3, got {}", port->dims.size())));
      }
      std::vector<float> key(*total), value(*total);
      for (const auto& chunk : chunks) {
        const auto& p = *chunk.payload;
        if (l >= p.layers.size()) return std::unexpected(msg("fetched payload missing a layer"));
        const auto& src = p.layers[l];
        const auto n = p.num_tokens;
        // Written as n > total_tokens - offset after offset <= total_tokens is known, so offset +
        // n cannot overflow; buffer lengths must equal heads * n * head_dim exactly.
        if (p.num_kv_heads != heads || p.head_dim != dim || chunk.offset > total_tokens ||
            n > total_tokens - chunk.offset || src.key.size() != heads * n * dim || src.value.size() != heads * n * dim)
          return std::unexpected(msg("fetched KV payload does not match the decoder's KV geometry"));
        for (std::uint64_t h = 0; h < heads; ++h) {
          const auto from = h * n * dim;
          // Destination layout is [head][total_tokens][head_dim]; e.g. total_tokens 10, head_dim
          // 4, chunk offset 6: head 1 starts at 1 * 40 + 24 = 64 and takes n * 4 floats.
          const auto to = h * (total_tokens * dim) + chunk.offset * dim;
          std::memcpy(key.data() + to, src.key.data() + from, n * dim * sizeof(float));
          std::memcpy(value.data() + to, src.value.data() + from, n * dim * sizeof(float));
        }
      }
      VANTRO_TRY_ASSIGN(auto key_tensor, OrtTensor::from_vec_f32(std::move(key), past_shape_with(key_port->dims, total_tokens)));
      VANTRO_TRY_ASSIGN(auto value_tensor,
                        OrtTensor::from_vec_f32(std::move(value), past_shape_with(value_port->dims, total_tokens)));
      out.emplace_back(layer.past_key.name, std::move(key_tensor));
      out.emplace_back(layer.past_value.name, std::move(value_tensor));
    }
    return out;
  });
}

// Reads a file of raw floats, four bytes each, least significant byte first.
Expected<std::vector<float>> read_f32_weight_file(const std::filesystem::path& path) {
  return base::guard([](const base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); },
                     [&]() -> Expected<std::vector<float>> {
    auto read = base::read_file_bytes(path);
    if (!read) {
      return std::unexpected(
          msg(fmt::format("Failed to read f32 weights from '{}': {}", path.string(), read.error().message())));
    }
    const std::string& bytes = *read;
    const std::size_t size = bytes.size();
    if (size % 4 != 0)
      return std::unexpected(msg(
          fmt::format("f32 weight file '{}' has byte length {}, which is not divisible by 4", path.string(), size)));
    std::vector<float> out(size / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Bytes are assembled by shifts, so the result does not depend on host byte order; the top
      // byte is widened to uint32 before its shift by 24 so it never shifts into int's sign bit.
      std::uint32_t bits = static_cast<std::uint8_t>(bytes[4 * i]) | static_cast<std::uint8_t>(bytes[4 * i + 1]) << 8 |
                           static_cast<std::uint8_t>(bytes[4 * i + 2]) << 16 |
                           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[4 * i + 3])) << 24;
      std::memcpy(&out[i], &bits, 4);
    }
    return out;
  });
}

}  // namespace vantro::engine::kv_bridge
