/*
 * Validates a package's declared decoder KV ABI against the ports a graph exposes and builds the
 * host tensors the cache needs. resolve_kv_pairs handles the growing past/present form and pairs
 * the declared input and output lists by position. resolve_static_cache_abi handles the
 * fixed-capacity scatter form and requires one max length, width and dtype across all layers.
 * empty_past_tensor, clone_kv_to_host, allocate_zeroed_host_tensor and
 * allocate_static_cache_buffers create the CPU tensors for these ABIs. Every failure comes back as
 * an invalid result that names the port or field at fault.
 */
#include "vantro/ort/kv_abi.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "vantro/ort/failure.hpp"
#include "vantro/ort/memory.hpp"

namespace vantro::ort {
namespace {

// Exact name lookup; the first match wins on duplicate names, and null means absent.
const PortInfo* find_port(std::span<const PortInfo> ports, const std::string& name) {
  auto it = std::find_if(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.name == name; });
  return it == ports.end() ? nullptr : &*it;
}

// Returned when a graph exposes the scatter control inputs but the package declares no static
// cache.
constexpr const char* kScatterWithoutDeclaration =
    "graph exposes a TensorScatter static-cache scatter ABI but the package declares no fixed-capacity write "
    "discipline; its integer scatter control ports (write_indices / kv_sequence_length) are shape-indistinguishable "
    "and cannot be bound by port name. Declare the cache group at pipeline.workflow.serving.state_service.groups."
    "<group> with `update.kind: indexed_scatter`, `update.write_indices_ports.<component>`, "
    "`update.kv_length_ports.<component>`, and a `role: key` / `role: value` (or `role: combined`) and `layer:` on "
    "each of the group's per-layer port pairs.";

// A static cache must be rank 3 with positive max length and width, while dim 0 (batch) may be
// dynamic. For example, [-1,2048,512] passes and [1,-1,512] fails.
Status check_cache_shape(const PortInfo& port) {
  const auto& d = port.dims;
  if (d.size() != 3 || d[1] <= 0 || d[2] <= 0) {
    return invalid(fmt::format("static-cache tensor '{}' must have shape [B, MAX_LEN, KV_DIM], got {}", port.name,
                               shape_display(d)));
  }
  return {};
}

}  // namespace

bool is_float_kv(TensorElementType type) {
  return type == TensorElementType::Float32 || type == TensorElementType::Float16 ||
         type == TensorElementType::BFloat16;
}

// With no ABI, or with neither list declared, there are no declared pairs and the result is an
// empty vector rather than an error; declaring only one list is an error.
Result<std::vector<DecodeKvPair>> resolve_kv_pairs(GraphPorts ports, const DecoderAbi* abi) {
  return base::guard(failure_to_error, [&]() -> Result<std::vector<DecodeKvPair>> {
    std::vector<DecodeKvPair> pairs;
    if (!abi || (!abi->kv_inputs && !abi->kv_outputs)) return pairs;
    if (!abi->kv_inputs || !abi->kv_outputs) return invalid("io.kv_inputs and io.kv_outputs must be declared together");
    const auto& ins = *abi->kv_inputs;
    const auto& outs = *abi->kv_outputs;
    if (ins.size() != outs.size()) {
      return invalid(fmt::format("io.kv_inputs ({}) and io.kv_outputs ({}) must have equal length", ins.size(),
                                 outs.size()));
    }
    // The lists pair by index, ins[i] with outs[i]. Only the input's dtype and rank are checked;
    // the output only has to exist.
    for (std::size_t i = 0; i < ins.size(); ++i) {
      const PortInfo* input = find_port(ports.inputs, ins[i]);
      if (!input) return invalid(fmt::format("declared KV input '{}' is not exposed", ins[i]));
      if (!find_port(ports.outputs, outs[i])) {
        return invalid(fmt::format("declared KV output '{}' is not exposed", outs[i]));
      }
      if (!is_float_kv(input->element_type)) {
        return invalid(fmt::format("KV input '{}' must be Float32, Float16, or BFloat16, got {}", ins[i],
                                   element_type_name(input->element_type)));
      }
      if (input->dims.size() <= 2) {
        return invalid(fmt::format("KV input '{}' has unsupported shape {}", ins[i], shape_display(input->dims)));
      }
      // The stored seq axis is rank minus 2, so [batch, heads, seq, dim] gives 2.
      pairs.push_back({ins[i], outs[i], *input, input->dims.size() - 2});
    }
    return pairs;
  });
}

Result<std::optional<StaticCacheAbi>> resolve_static_cache_abi(GraphPorts ports, const DecoderAbi* abi) {
  return base::guard(failure_to_error, [&]() -> Result<std::optional<StaticCacheAbi>> {
    // Without a declaration, a graph exposing write_indices or nonpad_kv_seqlen is rejected
    // instead of being treated as having no static cache.
    if (!abi || !abi->static_cache) {
      for (const auto& input : ports.inputs) {
        if (input.name == "write_indices" || input.name == "nonpad_kv_seqlen") {
          return invalid(kScatterWithoutDeclaration);
        }
      }
      return std::nullopt;
    }
    const StaticCacheIoSpec& spec = *abi->static_cache;
    // The key input list fixes the layer count n, and the three other lists must each have exactly
    // n entries.
    const std::size_t n = spec.key_cache_inputs.size();
    if (n == 0) {
      return invalid(
          "the declared static-cache ABI has no key_cache_inputs; the cache group must bind at least one per-layer "
          "port pair");
    }
    const std::pair<const std::vector<std::string>*, const char*> lists[] = {
        {&spec.value_cache_inputs, "value_cache_inputs"},
        {&spec.key_cache_outputs, "key_cache_outputs"},
        {&spec.value_cache_outputs, "value_cache_outputs"}};
    for (const auto& [list, field] : lists) {
      if (list->size() != n) {
        return invalid(fmt::format("the declared static-cache ABI has {} {} but {} key cache inputs; every layer needs "
                                   "one port of each kind",
                                   list->size(), field, n));
      }
    }
    const std::pair<const std::string*, const char*> controls[] = {
        {&spec.write_indices_input, "static_cache.write_indices_input"},
        {&spec.kv_sequence_length_input, "static_cache.kv_sequence_length_input"}};
    // Both control ports named by the declaration must be graph inputs, though their shapes are
    // not checked.
    for (const auto& [name, field] : controls) {
      if (!find_port(ports.inputs, *name)) {
        return invalid(fmt::format("the package's declared decode ABI names {} '{}', which the graph does not expose",
                                   field, *name));
      }
    }
    StaticCacheAbi out;
    for (std::size_t i = 0; i < n; ++i) {
      const PortInfo* key = find_port(ports.inputs, spec.key_cache_inputs[i]);
      if (!key) {
        return invalid(fmt::format("declared static-cache input '{}' is not exposed", spec.key_cache_inputs[i]));
      }
      const PortInfo* value = find_port(ports.inputs, spec.value_cache_inputs[i]);
      if (!value) {
        return invalid(fmt::format("declared static-cache input '{}' is not exposed", spec.value_cache_inputs[i]));
      }
      for (const auto* name : {&spec.key_cache_outputs[i], &spec.value_cache_outputs[i]}) {
        if (!find_port(ports.outputs, *name)) {
          return invalid(fmt::format("declared static-cache output '{}' is not exposed", *name));
        }
      }
      VANTRO_TRY(check_cache_shape(*key));
      VANTRO_TRY(check_cache_shape(*value));
      // Key and value must agree on max length and width; their dim 0 is not compared.
      if (key->dims[1] != value->dims[1] || key->dims[2] != value->dims[2]) {
        return invalid(fmt::format("key/value cache shape mismatch for layer {}: {} vs {}", i, shape_display(key->dims),
                                   shape_display(value->dims)));
      }
      if (key->element_type != value->element_type) {
        return invalid(fmt::format("key/value cache dtype mismatch for layer {}: {} vs {}", i,
                                   element_type_name(key->element_type), element_type_name(value->element_type)));
      }
      const auto max_len = static_cast<std::uint64_t>(key->dims[1]);
      const auto width = static_cast<std::uint64_t>(key->dims[2]);
      // Layer 0 sets the reference values, and every later layer must match its max length, width
      // and dtype.
      if (i == 0) {
        out.max_length = max_len;
        out.kv_width = width;
        out.element_type = key->element_type;
      } else if (max_len != out.max_length) {
        return invalid("static-cache layers have inconsistent max lengths");
      } else if (width != out.kv_width) {
        return invalid("static-cache layers have inconsistent KV dims");
      } else if (key->element_type != out.element_type) {
        return invalid("static-cache layers have inconsistent dtypes");
      }
      out.layers.push_back({*key, *value, spec.key_cache_outputs[i], spec.value_cache_outputs[i]});
    }
    // token_input defaults to input_ids without checking the graph. A declared position_ids input
    // is used as is; otherwise one is used only if the graph exposes a port named position_ids.
    out.token_input = abi->token_input.value_or("input_ids");
    if (abi->position_ids_input) {
      out.position_ids_input = *abi->position_ids_input;
    } else if (find_port(ports.inputs, "position_ids")) {
      out.position_ids_input = "position_ids";
    }
    out.has_position_ids = out.position_ids_input.has_value();
    out.write_indices_input = spec.write_indices_input;
    out.kv_sequence_length_input = spec.kv_sequence_length_input;
    return std::optional<StaticCacheAbi>(std::move(out));
  });
}

// Batch becomes 1 and the seq axis (rank minus 2) becomes 0, while every other axis must be
// statically positive. For example, [-1,8,-1,64] gives [1,8,0,64]. Below rank 2 the seq axis lies
// past the end, so no axis is zeroed.
Result<OrtTensor> empty_past_tensor(const PortInfo& input) {
  const auto& declared = input.dims;
  std::vector<std::int64_t> shape(declared.size(), 0);
  const std::size_t seq_axis = declared.size() >= 2 ? declared.size() - 2 : declared.size();
  for (std::size_t i = 0; i < declared.size(); ++i) {
    if (i == 0) {
      shape[i] = 1;
    } else if (i == seq_axis) {
      shape[i] = 0;
    } else if (declared[i] > 0) {
      shape[i] = declared[i];
    } else {
      return invalid(fmt::format("cannot infer static dimension {} for empty KV input '{}'", i, input.name));
    }
  }
  VANTRO_TRY_ASSIGN(auto allocator, Allocator::default_cpu());
  return OrtTensor::allocate(std::move(shape), input.element_type, std::move(allocator));
}

// Reads the data into a host vector of the tensor's own type and rebuilds a tensor of the same
// shape, so f16 and bf16 are copied as raw 16-bit patterns without conversion. Any other dtype
// fails.
Result<OrtTensor> clone_kv_to_host(const OrtTensor& tensor) {
  switch (tensor.element_type()) {
    case TensorElementType::Float32: {
      VANTRO_TRY_ASSIGN(auto data, tensor.to_vec_f32());
      return OrtTensor::from_vec_f32(std::move(data), tensor.shape());
    }
    case TensorElementType::Float16: {
      VANTRO_TRY_ASSIGN(auto data, tensor.to_vec_f16_bits());
      return OrtTensor::from_vec_f16_bits(std::move(data), tensor.shape());
    }
    case TensorElementType::BFloat16: {
      VANTRO_TRY_ASSIGN(auto data, tensor.to_vec_bf16_bits());
      return OrtTensor::from_vec_bf16_bits(std::move(data), tensor.shape());
    }
    default:
      return invalid(
          fmt::format("cannot export/clone KV tensor with dtype {}", element_type_name(tensor.element_type())));
  }
}

// The element count is the product of the dims with an overflow check; any negative dim fails, and
// an empty shape gives count 1. Float types get zero-valued vectors, and other types get count
// times element_size zero bytes.
Result<OrtTensor> allocate_zeroed_host_tensor(std::span<const std::int64_t> shape, TensorElementType type) {
  return base::guard(failure_to_error, [&]() -> Result<OrtTensor> {
    std::uint64_t count = 1;
    for (const auto d : shape) {
      if (d < 0) return invalid(fmt::format("cannot allocate tensor with dynamic shape {}", shape_display(shape)));
      if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(d), &count)) {
        return invalid(fmt::format("tensor shape too large: {}", shape_display(shape)));
      }
    }
    std::vector<std::int64_t> dims(shape.begin(), shape.end());
    switch (type) {
      case TensorElementType::Float32: return OrtTensor::from_vec_f32(std::vector<float>(count, 0.0f), std::move(dims));
      case TensorElementType::Float16:
        return OrtTensor::from_vec_f16_bits(std::vector<std::uint16_t>(count, 0), std::move(dims));
      case TensorElementType::BFloat16:
        return OrtTensor::from_vec_bf16_bits(std::vector<std::uint16_t>(count, 0), std::move(dims));
      default: {
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(element_size(type)), &bytes)) {
          return invalid(fmt::format("tensor shape too large: {}", shape_display(shape)));
        }
        return OrtTensor::from_raw_bytes(std::vector<std::uint8_t>(bytes, 0), std::move(dims), type);
      }
    }
  });
}

// Creates two entries per layer, key then value, so two layers yield k0, v0, k1, v1. Each entry is
// a zero-filled buffer whose dim 0 is replaced by batch.
Result<std::vector<StaticCacheEntry>> allocate_static_cache_buffers(std::int64_t batch,
                                                                    std::span<const StaticCacheLayer> layers) {
  return base::guard(failure_to_error, [&]() -> Result<std::vector<StaticCacheEntry>> {
    if (batch <= 0) return invalid(fmt::format("batch_size must be positive, got {}", batch));
    std::vector<StaticCacheEntry> entries;
    for (const auto& layer : layers) {
      for (const auto& [port, output] : {std::pair{&layer.key_input, &layer.key_output},
                                         std::pair{&layer.value_input, &layer.value_output}}) {
        auto shape = port->dims;
        if (!shape.empty()) shape[0] = batch;
        VANTRO_TRY_ASSIGN(auto buffer, allocate_zeroed_host_tensor(shape, port->element_type));
        entries.push_back({port->name, *output, std::make_shared<OrtTensor>(std::move(buffer)), nullptr});
      }
    }
    return entries;
  });
}

}  // namespace vantro::ort
