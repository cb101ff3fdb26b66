/*
 * Host-side helpers for the engine's tensors: they clone a value, build empty or zero-filled KV
 * and loop-state tensors, slice and concatenate cached KV tensors along one axis, and check host
 * residency and the fixed-state memory budget. Slicing and concatenation copy raw bytes in
 * row-major order, using blocks_of to split the shape into an outer count and an inner size around
 * the chosen axis. Loop-state shapes come from concrete_state, which both zero_init_loop_state and
 * init_fixed_state rely on. fim_sentinel_tokens scans a JSON document for fill-in-the-middle
 * marker strings.
 */
#include "engine/errors/component_errors.hpp"
#include "pipeline/values/engine_failure.hpp"
#include "pipeline/values/tensor_values.hpp"

#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "pipeline/values/list_conversions.hpp"
#include "vantro/base/try_context.hpp"

namespace vantro::engine::values {
namespace {

using ort::OrtTensor;
using ort::TensorElementType;

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

// The KV and loop-state helpers accept only these three float types; zero-initialization also
// admits Int64.
bool is_float_kv(TensorElementType t) {
  return t == TensorElementType::Float32 || t == TensorElementType::Float16 || t == TensorElementType::BFloat16;
}

// failure must be a format string with one placeholder for the tensor error; it is known only at
// run time, hence fmt::runtime.
std::expected<OrtTensor, EngineError> from_bytes(std::vector<std::uint8_t> bytes, std::vector<std::int64_t> shape,
                                                 TensorElementType type, std::string_view failure) {
  auto made = OrtTensor::from_raw_bytes(std::move(bytes), std::move(shape), type);
  if (!made) return std::unexpected(msg(fmt::format(fmt::runtime(failure), made.error().display())));
  return std::move(*made);
}

}  // namespace

// Takes one of three paths. An alias becomes a new view over the same owner at the same element
// offset, with no copy. Runtime-owned memory that kept an allocator is copied within that
// allocator. Anything else is copied on the host through raw bytes.
std::expected<OrtTensor, EngineError> clone_ort_value(const OrtTensor& tensor) {
  return base::guard(engine_failure, [&]() -> std::expected<OrtTensor, EngineError> {
    const auto& storage = tensor.storage();
    auto alias_failure = [](const ort::OrtError& e) { return msg(fmt::format("Failed to alias-clone ORT value: {}", e.display())); };
    if (const auto* alias = std::get_if<OrtTensor::Alias>(&storage)) {
      VANTRO_TRY_ASSIGN_CONTEXT(auto view,
                                OrtTensor::alias_at(alias->owner, alias->element_offset, tensor.shape()),
                                alias_failure);
      return view;
    }
    // Allocator-backed memory is copied within that allocator; memory the runtime allocated for a
    // run's outputs (no allocator kept) is copied on the host below.
    if (const auto* owned = std::get_if<OrtTensor::RuntimeOwned>(&storage); owned && owned->allocator) {
      VANTRO_TRY_ASSIGN_CONTEXT(auto copy,
                                OrtTensor::allocate(tensor.shape(), tensor.element_type(), owned->allocator),
                                alias_failure);
      VANTRO_TRY_CONTEXT(copy.copy_from(tensor), alias_failure);
      return copy;
    }
    // typed_failure adds context only to from_raw_bytes; an error from to_raw_bytes passes through
    // without it.
    const auto type = tensor.element_type();
    auto typed_failure = [&](const ort::OrtError& e) {
      switch (type) {
        case TensorElementType::Float32: return msg(fmt::format("Failed to clone Float32 ORT value: {}", e.display()));
        case TensorElementType::Float16: return msg(fmt::format("Failed to clone Float16 ORT value: {}", e.display()));
        case TensorElementType::BFloat16: return msg(fmt::format("Failed to clone BFloat16 ORT value: {}", e.display()));
        case TensorElementType::Int64: return msg(fmt::format("Failed to clone Int64 ORT value: {}", e.display()));
        default: return msg(fmt::format("Failed to clone {} ORT value: {}", ort::element_type_name(type), e.display()));
      }
    };
    VANTRO_TRY_ASSIGN(auto bytes, tensor.to_raw_bytes());
    VANTRO_TRY_ASSIGN_CONTEXT(auto made,
                              OrtTensor::from_raw_bytes(std::move(bytes), tensor.shape(), type),
                              typed_failure);
    return made;
  });
}

// Builds a zero-length KV tensor: the batch axis is 1, the second-to-last axis is 0, and every
// other axis takes the model's positive size, so dims {-1, 8, -1, 64} give {1, 8, 0, 64}. Because
// one axis is 0, the data is an empty byte buffer.
std::expected<OrtTensor, EngineError> empty_kv_input(const ort::IoInfo& input) {
  if (!is_float_kv(input.element_type)) {
    return std::unexpected(msg(fmt::format("KV input '{}' must be Float32, Float16, or BFloat16, got {}", input.name,
                                           ort::element_type_name(input.element_type))));
  }
  const auto rank = input.dims.size();
  // With rank two or less, the batch axis and the zero-length axis would leave no room for the
  // fixed axes.
  if (rank <= 2) {
    return std::unexpected(
        msg(fmt::format("KV input '{}' has unsupported shape {}", input.name, ort::shape_display(input.dims))));
  }
  std::vector<std::int64_t> shape(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    if (axis == 0) {
      shape[axis] = 1;
    } else if (axis == rank - 2) {
      shape[axis] = 0;
    } else if (input.dims[axis] > 0) {
      shape[axis] = input.dims[axis];
    } else {
      return std::unexpected(msg(fmt::format("cannot infer static dimension {} for empty KV input '{}' shape {}", axis,
                                             input.name, ort::shape_display(input.dims))));
    }
  }
  auto made = OrtTensor::from_raw_bytes({}, std::move(shape), input.element_type);
  if (!made) {
    return std::unexpected(msg(fmt::format("Failed to create empty KV input '{}': {}", input.name, made.error().display())));
  }
  return std::move(*made);
}

namespace {

// outer is the product of the axes before the chosen one; together with inner it splits a
// row-major buffer into outer blocks, each holding the axis extent times inner elements.
struct Blocks {
  std::uint64_t outer = 1;
  std::uint64_t inner = 1;  // elements after the axis
};

// Shape {2, 8, 10, 64} with axis 2 gives outer 16 and inner 64.
Blocks blocks_of(std::span<const std::int64_t> shape, std::size_t axis) {
  Blocks b;
  for (std::size_t i = 0; i < axis; ++i) b.outer *= static_cast<std::uint64_t>(shape[i]);
  for (std::size_t i = axis + 1; i < shape.size(); ++i) b.inner *= static_cast<std::uint64_t>(shape[i]);
  return b;
}

}  // namespace

// Copies one contiguous run from each outer block. For f16 with shape {2, 8, 10, 64}, axis 2,
// start 3 and length 4, each of 16 blocks copies 4*64*2 = 512 bytes starting at byte
// (o*10+3)*64*2.
std::expected<OrtTensor, EngineError> slice_cached_kv(const OrtTensor& tensor, std::size_t axis, std::uint64_t start,
                                                      std::uint64_t length) {
  return base::guard(engine_failure, [&]() -> std::expected<OrtTensor, EngineError> {
    const auto& shape = tensor.shape();
    if (axis >= shape.size()) return std::unexpected(msg("KV slice axis is out of bounds"));
    if (shape[axis] < 0) return std::unexpected(msg("KV slice axis length is negative"));
    const auto extent = static_cast<std::uint64_t>(shape[axis]);
    std::uint64_t end = 0;
    // The checked add keeps start plus length from wrapping past the extent check.
    if (__builtin_add_overflow(start, length, &end) || end > extent) {
      return std::unexpected(msg(fmt::format("KV slice [{}..{}) exceeds axis length {}", start, start + length, extent)));
    }
    if (!is_float_kv(tensor.element_type())) {
      return std::unexpected(msg(fmt::format("cannot slice cached KV tensor with dtype {}",
                                             ort::element_type_name(tensor.element_type()))));
    }
    // The data is read back as host bytes, so the byte offsets below index a plain buffer.
    VANTRO_TRY_ASSIGN(const auto bytes, tensor.to_raw_bytes());
    const auto width = ort::element_size(tensor.element_type());
    const auto b = blocks_of(shape, axis);
    std::vector<std::uint8_t> out;
    out.reserve(b.outer * length * b.inner * width);
    for (std::uint64_t o = 0; o < b.outer; ++o) {
      const auto* block = bytes.data() + (o * extent + start) * b.inner * width;
      out.insert(out.end(), block, block + length * b.inner * width);
    }
    // Only the sliced axis changes length; every other axis keeps its size.
    auto result_shape = shape;
    result_shape[axis] = static_cast<std::int64_t>(length);
    return from_bytes(std::move(out), std::move(result_shape), tensor.element_type(),
                      "Failed to slice cached KV tensor: {}");
  });
}

// Joins two tensors along axis by writing, for each outer block, first's run and then second's
// run. The ranks, every other axis, and the dtypes must match, so lengths 3 and 2 on the axis give
// 5.
std::expected<OrtTensor, EngineError> concat_cached_kv(const OrtTensor& first, const OrtTensor& second,
                                                       std::size_t axis) {
  return base::guard(engine_failure, [&]() -> std::expected<OrtTensor, EngineError> {
    const auto& a = first.shape();
    const auto& b = second.shape();
    if (a.size() != b.size()) return std::unexpected(msg("cannot concatenate KV tensors of differing rank"));
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i != axis && a[i] != b[i]) {
        return std::unexpected(msg(fmt::format("cannot concatenate KV tensors: mismatched shape on axis {}", i)));
      }
    }
    if (first.element_type() != second.element_type()) {
      return std::unexpected(msg("cannot concatenate KV tensors of differing dtype"));
    }
    if (!is_float_kv(first.element_type())) {
      return std::unexpected(msg(fmt::format("cannot concatenate cached KV tensor with dtype {}",
                                             ort::element_type_name(first.element_type()))));
    }
    // The byte offsets below index shape[axis], so the axis must lie inside the rank.
    if (axis >= a.size()) return std::unexpected(msg("KV slice axis is out of bounds"));
    VANTRO_TRY_ASSIGN(const auto x, first.to_raw_bytes());
    VANTRO_TRY_ASSIGN(const auto y, second.to_raw_bytes());
    const auto width = ort::element_size(first.element_type());
    const auto blocks = blocks_of(a, axis);
    // xa and yb are the bytes each tensor contributes per outer block.
    const auto xa = static_cast<std::uint64_t>(a[axis]) * blocks.inner * width;
    const auto yb = static_cast<std::uint64_t>(b[axis]) * blocks.inner * width;
    std::vector<std::uint8_t> out;
    out.reserve(x.size() + y.size());
    for (std::uint64_t o = 0; o < blocks.outer; ++o) {
      out.insert(out.end(), x.begin() + static_cast<std::ptrdiff_t>(o * xa), x.begin() + static_cast<std::ptrdiff_t>((o + 1) * xa));
      out.insert(out.end(), y.begin() + static_cast<std::ptrdiff_t>(o * yb), y.begin() + static_cast<std::ptrdiff_t>((o + 1) * yb));
    }
    auto shape = a;
    shape[axis] = a[axis] + b[axis];
    return from_bytes(std::move(out), std::move(shape), first.element_type(),
                      "Failed to concatenate cached KV tensor: {}");
  });
}

namespace {

// A fully concrete state shape and its element count, computed together so callers do not multiply
// twice.
struct ConcreteState {
  std::vector<std::int64_t> shape;
  std::uint64_t count = 0;
};

// Rejects scalars and resolves dims through collect_state_dims, which clamps the batch axis to at
// least 1 and requires the other axes to be positive; dims {-1, 4, 16} give shape {1, 4, 16} and
// count 64, and the multiply is checked for overflow.
std::expected<ConcreteState, EngineError> concrete_state(const ort::IoInfo& input) {
  if (input.dims.empty()) {
    return std::unexpected(msg(fmt::format(
        "state input '{}' has scalar shape; loop-carried state requires at least a batch axis", input.name)));
  }
  VANTRO_TRY_ASSIGN(auto shape, collect_state_dims(input.dims, 0, input.name));
  std::uint64_t count = 1;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    if (shape[axis] < 0) {
      return std::unexpected(msg(fmt::format("state input '{}' has non-concrete dimension {}", input.name, axis)));
    }
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(shape[axis]), &count)) {
      return std::unexpected(msg("state tensor element count overflow"));
    }
  }
  return ConcreteState{std::move(shape), count};
}

}  // namespace

// All-zero bytes read as 0 in each accepted dtype, so a zeroed buffer is a valid zero tensor.
std::expected<OrtTensor, EngineError> zero_init_loop_state(const ort::IoInfo& input) {
  return base::guard(engine_failure, [&]() -> std::expected<OrtTensor, EngineError> {
    VANTRO_TRY_ASSIGN(auto state, concrete_state(input));
    const auto type = input.element_type;
    if (!is_float_kv(type) && type != TensorElementType::Int64) {
      return std::unexpected(msg(fmt::format("state input '{}' has unsupported zero-initialization dtype {}",
                                             input.name, ort::element_type_name(type))));
    }
    std::uint64_t bytes = 0;
    // Besides the multiply overflow, sizes above half the size_t range are rejected before any
    // allocation is attempted.
    if (__builtin_mul_overflow(state.count, static_cast<std::uint64_t>(ort::element_size(type)), &bytes) ||
        bytes > std::numeric_limits<std::size_t>::max() / 2) {
      return std::unexpected(msg("state tensor allocation byte size overflow"));
    }
    std::vector<std::uint8_t> buffer;
    // An allocation failure is turned into an engine error naming the input and the byte count,
    // instead of propagating as an exception.
    try {
      buffer.resize(bytes, 0);
    } catch (const std::bad_alloc& e) {
      return std::unexpected(
          msg(fmt::format("failed to allocate {} bytes for loop-state input '{}': {}", bytes, input.name, e.what())));
    }
    auto made = OrtTensor::from_raw_bytes(std::move(buffer), std::move(state.shape), type);
    if (!made) {
      return std::unexpected(
          msg(fmt::format("failed to zero-initialize loop-state input '{}': {}", input.name, made.error().display())));
    }
    return std::move(*made);
  });
}

// Returns the element count of the concrete state shape, not the shape itself.
std::expected<std::uint64_t, EngineError> state_tensor_shape(const ort::IoInfo& input) {
  VANTRO_TRY_ASSIGN(const auto state, concrete_state(input));
  return state.count;
}

// Allocates nothing. It looks up each named state input, sums their byte sizes with overflow
// checks, and fails only when the total exceeds the budget, so a total equal to the budget passes.
// For example, two Float32 states of 1024 elements each need 8192 bytes.
std::expected<void, EngineError> init_fixed_state(std::span<const ort::IoInfo> inputs,
                                                  std::span<const std::string> state_inputs,
                                                  std::uint64_t host_ram_budget) {
  std::uint64_t total = 0;
  for (const auto& name : state_inputs) {
    const ort::IoInfo* input = nullptr;
    // A linear search by name; a name with no matching input is an error.
    for (const auto& candidate : inputs) {
      if (candidate.name == name) {
        input = &candidate;
        break;
      }
    }
    if (!input) return std::unexpected(msg(fmt::format("declared fixed-state input '{}' disappeared", name)));
    VANTRO_TRY_ASSIGN(const auto count, state_tensor_shape(*input));
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(ort::element_size(input->element_type)), &bytes)) {
      return std::unexpected(msg("state tensor byte size overflow"));
    }
    if (__builtin_add_overflow(total, bytes, &total)) {
      return std::unexpected(msg("total fixed-state allocation size overflow"));
    }
  }
  if (total > host_ram_budget) {
    return std::unexpected(msg(fmt::format(
        "decoder fixed-state initialization requires {} bytes, but the configured host RAM admission budget is {} "
        "bytes; reduce declared state dimensions or raise serving.memory.limits.host_ram_limit",
        total, host_ram_budget)));
  }
  return {};
}

std::expected<void, EngineError> ensure_host_resident(const OrtTensor& tensor, std::string_view description) {
  // memory_device yields true for host memory; the device id is fetched only to word the error.
  VANTRO_TRY_ASSIGN(const bool on_host, tensor.memory_device());
  if (on_host) return {};
  VANTRO_TRY_ASSIGN(const auto device, tensor.device_id());
  return std::unexpected(msg(fmt::format(
      "the host tensor operations were asked to use a {} resident on CUDA device {}; an operation never moves a value "
      "between residencies. Run this component on the host backend, or keep the whole operation on the device that "
      "produced this value.",
      description, device)));
}

// Walks every string value in the JSON tree and records which sentinels appear, in any strings,
// since one string need not hold all three. Object keys are not scanned, only their values. The
// named form wins when both sets are complete, and the result lists prefix, middle and suffix in
// that order.
std::optional<FimSentinels> fim_sentinel_tokens(const document::JsonValue& value) {
  constexpr std::string_view kNamed[] = {"<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>"};
  constexpr std::string_view kShort[] = {"<PRE>", "<SUF>", "<MID>"};
  bool named[3] = {false, false, false};
  bool short_form[3] = {false, false, false};
  // Iterative walk: documents from outside are not trusted to be shallow.
  std::vector<const document::JsonValue*> pending{&value};
  while (!pending.empty()) {
    const auto* v = pending.back();
    pending.pop_back();
    switch (v->kind()) {
      case document::JsonValue::Kind::String:
        // Flags only ever turn on, so one string can mark several sentinels at once.
        for (int i = 0; i < 3; ++i) {
          named[i] = named[i] || v->as_string().find(kNamed[i]) != std::string::npos;
          short_form[i] = short_form[i] || v->as_string().find(kShort[i]) != std::string::npos;
        }
        break;
      case document::JsonValue::Kind::Array:
        for (const auto& item : v->as_array()) pending.push_back(&item);
        break;
      case document::JsonValue::Kind::Object:
        for (const auto& [key, item] : v->as_object()) pending.push_back(&item);
        break;
      default: break;
    }
  }
  if (named[0] && named[1] && named[2]) return FimSentinels{"<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", 0};
  // The short form is used only when the named set is incomplete and all three short markers were
  // found.
  if (short_form[0] && short_form[1] && short_form[2]) return FimSentinels{"<PRE>", "<MID>", "<SUF>", 0};
  return std::nullopt;
}

}  // namespace vantro::engine::values
