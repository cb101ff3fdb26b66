// Shared KV buffers of a decode session: allocation, bucket growth, rewind, export and import.
#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "dynamic/state.hpp"
#include "vantro/kv/paged_cache.hpp"
#include "kv_growth/growth_message.hpp"
#include "vantro/ort/failure.hpp"
#include "vantro/base/saturating.hpp"
#include "vantro/ort/port_names.hpp"

namespace vantro::ort {
namespace {

// Upper bound for capacities and lengths before they are narrowed into int64 tensor dims.
constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

using base::saturating_add;
using base::saturating_mul;

// Clears a freshly allocated buffer so unwritten positions never hold stale heap contents.
Status zero_fill(OrtTensor& tensor) {
  // host selects the path. Host memory is cleared in place; otherwise zeros are copied in from a
  // host tensor of the same shape and dtype.
  VANTRO_TRY_ASSIGN(const bool host, tensor.memory_device());
  if (host) {
    VANTRO_TRY_ASSIGN(void* data, tensor.data_ptr());
    if (data) std::memset(data, 0, tensor.element_count() * element_size(tensor.element_type()));
    return {};
  }
  VANTRO_TRY_ASSIGN(auto zeros, allocate_zeroed_host_tensor(tensor.shape(), tensor.element_type()));
  return tensor.copy_from(zeros);
}

// A host buffer of `new_capacity` positions along `axis` holding the first `keep` positions of
// `old` and zeros after them.
Result<OrtTensor> grow_kv_buffer(const OrtTensor& old, std::size_t axis, std::uint64_t new_capacity,
                                 std::uint64_t keep, bool device) {
  // Device buffers are refused before any bytes are read.
  if (device) {
    return invalid(
        "device-resident KV buffers cannot be grown: device-to-device KV copies need CUDA support in the ONNX Runtime "
        "binding");
  }
  if (!is_float_kv(old.element_type())) {
    return invalid(fmt::format("cannot grow shared KV buffer with dtype {}", element_type_name(old.element_type())));
  }
  const auto& shape = old.shape();
  const auto old_capacity = static_cast<std::uint64_t>(shape[axis]);
  const std::uint64_t esize = element_size(old.element_type());
  // inner starts at the element size, so it ends as the byte size of one position across the dims
  // after axis; outer counts the slices before axis. For fp16 {1,8,1024,128} on axis 2, outer is 8
  // and inner is 256 bytes.
  std::uint64_t outer = 1, inner = esize;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i < axis) outer *= static_cast<std::uint64_t>(shape[i]);
    if (i > axis) inner *= static_cast<std::uint64_t>(shape[i]);
  }
  auto new_shape = shape;
  new_shape[axis] = static_cast<std::int64_t>(new_capacity);
  VANTRO_TRY_ASSIGN(const auto new_count, checked_element_count(new_shape));
  std::uint64_t new_bytes = 0;
  if (__builtin_mul_overflow(new_count, esize, &new_bytes)) {
    return invalid(fmt::format("tensor shape too large: {}", shape_display(new_shape)));
  }
  VANTRO_TRY_ASSIGN(const auto old_bytes, old.as_bytes());
  std::vector<std::uint8_t> bytes(new_bytes, 0);
  // keep is clamped to the old capacity. With keep 300, each of the 8 slices copies 76800 bytes
  // from offset o*1024*256 to o*new_capacity*256, and the tail stays zero.
  const std::uint64_t block = std::min(keep, old_capacity) * inner;
  for (std::uint64_t o = 0; o < outer && block > 0; ++o) {
    std::memcpy(bytes.data() + o * new_capacity * inner, old_bytes.data() + o * old_capacity * inner, block);
  }
  return OrtTensor::from_raw_bytes(std::move(bytes), std::move(new_shape), old.element_type());
}

// Bytes per KV position over every pair's current buffer (plus the captured mask), or none.
std::optional<std::uint64_t> bytes_per_token(const DecodeSession::State& s) {
  // The 8 accounts for one int64 mask entry per position when a capture is kept. Each pair adds
  // its element size times every dim except seq_axis, so fp16 {1,8,?,128} adds 2048. A missing
  // buffer, a negative dim or an overflow gives none.
  std::uint64_t total = s.capture ? 8 : 0;
  for (const auto& pair : s.kv_pairs) {
    auto it = s.past_kv.find(pair.input_name);
    if (it == s.past_kv.end()) return std::nullopt;
    std::uint64_t per = element_size(it->second->element_type());
    const auto& shape = it->second->shape();
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (i == pair.seq_axis) continue;
      if (shape[i] < 0 || __builtin_mul_overflow(per, static_cast<std::uint64_t>(shape[i]), &per)) return std::nullopt;
    }
    if (__builtin_add_overflow(total, per, &total)) return std::nullopt;
  }
  return total;
}

OrtError growth_error(const DecodeSession::State& s, std::uint64_t old_capacity, std::uint64_t new_capacity,
                      const OrtError& cause) {
  // Keeps the original cause text and adds both capacities and the memory estimate.
  return OrtError::invalid_argument(
      decode::growth_failure_text(old_capacity, new_capacity, cause.display(), bytes_per_token(s)));
}

using BufferMap = std::map<std::string, std::shared_ptr<OrtTensor>>;

Result<BufferMap> grow_shared_kv_buffers(const DecodeSession::State& s, std::uint64_t new_capacity,
                                         std::uint64_t length) {
  // A KV allocator on the state marks the buffers as device-resident. Growth is then refused
  // unless some provider is an NVIDIA GPU.
  const bool device = s.kv_allocator != nullptr;
  if (device) {
    const auto& providers = s.session.providers();
    const bool cuda = std::any_of(providers.begin(), providers.end(), [](const ProviderSpec& p) {
      return is_nvidia_vendor(p.descriptor) && p.descriptor.hardware_class == HardwareClass::Gpu;
    });
    if (!cuda) {
      return invalid(
          "shared-buffer KV growth is only implemented for CPU and CUDA devices; this session's device EP has no "
          "device-to-device KV copy path");
    }
  }
  // Builds every grown buffer into a fresh map. s is only read, so a failure part way through
  // leaves the session as it was.
  auto build = [&]() -> Result<BufferMap> {
    BufferMap grown;
    for (const auto& pair : s.kv_pairs) {
      auto it = s.past_kv.find(pair.input_name);
      if (it == s.past_kv.end()) {
        return invalid(fmt::format("cannot grow KV: missing shared buffer for '{}'", pair.input_name));
      }
      if (new_capacity > kMaxI64) return invalid("KV capacity exceeds i64");
      // Each pair grows along its own seq_axis and keeps its first length positions.
      VANTRO_TRY_ASSIGN(auto tensor, grow_kv_buffer(*it->second, pair.seq_axis, new_capacity, length, device));
      grown[pair.input_name] = std::make_shared<OrtTensor>(std::move(tensor));
    }
    return grown;
  };
  // guard turns thrown failures into errors, and any error is rewritten into the growth message
  // with both capacities.
  auto grown = base::guard(failure_to_error, build);
  if (!grown) return fail(growth_error(s, s.capacity, new_capacity, grown.error()));
  return grown;
}

Result<std::optional<OrtTensor>> rebuild_attention_mask_buffer(const DecodeSession::State& s,
                                                               std::uint64_t new_capacity) {
  // Without a capture there is no mask to rebuild, and an empty optional is returned.
  if (!s.capture) return std::optional<OrtTensor>();
  if (new_capacity > kMaxI64) return invalid("KV capacity exceeds i64");
  std::vector<std::int64_t> mask(new_capacity, 0);
  // The first valid_mask_length entries are 1. With new capacity 512 and 300 valid, the mask is
  // 300 ones followed by 212 zeros, shaped {1, 512}.
  std::fill_n(mask.begin(), std::min(new_capacity, s.capture->valid_mask_length), 1);
  auto tensor = OrtTensor::from_vec_i64(std::move(mask), {1, static_cast<std::int64_t>(new_capacity)});
  if (!tensor) return fail(growth_error(s, s.capacity, new_capacity, tensor.error()));
  return std::optional<OrtTensor>(std::move(*tensor));
}

// Commit step: replaces the buffers and the capacity together, and the capture's mask only when
// one was rebuilt.
void rebind_grown_kv(DecodeSession::State& s, std::uint64_t new_capacity, BufferMap buffers,
                     std::optional<OrtTensor> mask) {
  s.past_kv = std::move(buffers);
  s.capacity = new_capacity;
  if (s.capture && mask) {
    s.capture->mask = std::move(*mask);
    s.capture->mask_capacity = new_capacity;
  }
}

// The first `target` positions of `old` along `axis`: a view when every dimension before the axis
// is 1, else a gathered copy.
Result<OrtTensor> rewind_tensor(const std::shared_ptr<OrtTensor>& old, std::size_t axis, std::uint64_t target) {
  // When every dim before axis is 1, the first target positions form one contiguous prefix, so an
  // alias at offset 0 with the shorter shape is enough. {1,1024,8,128} on axis 1 is aliased;
  // {1,8,1024,128} on axis 2 is copied.
  auto new_shape = old->shape();
  new_shape[axis] = static_cast<std::int64_t>(target);
  bool leading_ones = true;
  for (std::size_t i = 0; i < axis; ++i) leading_ones = leading_ones && old->shape()[i] == 1;
  if (leading_ones) return OrtTensor::alias_at(old, 0, std::move(new_shape));
  if (!is_float_kv(old->element_type())) {
    return invalid(fmt::format("cannot rewind KV tensor with dtype {}", element_type_name(old->element_type())));
  }
  VANTRO_TRY_ASSIGN(const auto old_bytes, old->as_bytes());
  const std::uint64_t esize = element_size(old->element_type());
  std::uint64_t outer = 1, inner = esize;
  for (std::size_t i = 0; i < new_shape.size(); ++i) {
    if (i < axis) outer *= static_cast<std::uint64_t>(new_shape[i]);
    if (i > axis) inner *= static_cast<std::uint64_t>(new_shape[i]);
  }
  const auto old_len = static_cast<std::uint64_t>(old->shape()[axis]);
  // Each outer slice keeps target * inner bytes, read at stride old_len * inner and written at
  // stride target * inner.
  std::vector<std::uint8_t> bytes(outer * target * inner);
  for (std::uint64_t o = 0; o < outer && target > 0; ++o) {
    std::memcpy(bytes.data() + o * target * inner, old_bytes.data() + o * old_len * inner, target * inner);
  }
  return OrtTensor::from_raw_bytes(std::move(bytes), std::move(new_shape), old->element_type());
}

}  // namespace

namespace decode {

// With old capacity 1024, new capacity 2048 and 2048 bytes/token, the text estimates 4194304 bytes
// for the new allocation and 6291456 for the peak. Saturating math keeps huge values from
// wrapping.
std::string growth_failure_text(std::uint64_t old_capacity, std::uint64_t new_capacity, const std::string& cause,
                                std::optional<std::uint64_t> bytes_per_token) {
  std::string estimate = "KV bytes/token could not be derived from the current shared buffers.";
  if (const auto b = bytes_per_token) {
    estimate = fmt::format(
        "The attempted new KV allocation is approximately {} bytes and the transient peak is approximately {} bytes "
        "because growth keeps the old bucket live until the new bucket and valid-prefix copy are complete. KV "
        "bytes/token: {}.",
        saturating_mul(new_capacity, *b), saturating_mul(saturating_add(old_capacity, new_capacity), *b), *b);
  }
  return fmt::format(
      "shared-buffer KV capacity growth failed while growing from {} to {} tokens: {}. {} {}. The session state was "
      "left unchanged; reset or retry with a shorter prompt/max_new_tokens, set an explicit KV max length cap, or free "
      "VRAM used by other processes.",
      old_capacity, new_capacity, cause, estimate, "device free-memory query unavailable");
}

// Sizes each pair's buffer from its input port dims. Dim 0 becomes batch, seq_axis becomes the
// bucketed capacity, and every other dim must already be static.
Status allocate_shared_kv_buffers(DecodeSession::State& s, std::uint64_t batch, std::uint64_t max_length) {
  // The initial capacity is the bucket that kv_capacity_bucket gives for zero needed positions
  // under max_length.
  const std::uint64_t capacity = kv::kv_capacity_bucket(0, max_length);
  if (capacity > kMaxI64) return invalid("max_length exceeds i64");
  // Uses the session's device KV allocator when there is one, else the default CPU allocator. Only
  // the device allocator is stored, so s.kv_allocator stays null for CPU buffers.
  auto device = s.session.device_kv_allocator();
  std::shared_ptr<Allocator> allocator = device;
  if (!allocator) {
    VANTRO_TRY_ASSIGN(allocator, Allocator::default_cpu());
  }
  BufferMap buffers;
  for (const auto& pair : s.kv_pairs) {
    auto shape = pair.input_port.dims;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (i == 0) {
        shape[i] = static_cast<std::int64_t>(batch);
      } else if (i == pair.seq_axis) {
        shape[i] = static_cast<std::int64_t>(capacity);
      } else if (shape[i] < 0) {
        return invalid(fmt::format("cannot infer shared-buffer static dimension {} for '{}'", i, pair.input_name));
      }
    }
    VANTRO_TRY_ASSIGN(auto buffer, OrtTensor::allocate(std::move(shape), pair.input_port.element_type, allocator));
    VANTRO_TRY(zero_fill(buffer));
    buffers[pair.input_name] = std::make_shared<OrtTensor>(std::move(buffer));
  }
  // The state is assigned only after every buffer is allocated and zeroed, so a failure leaves s
  // untouched.
  s.past_kv = std::move(buffers);
  s.kv_allocator = std::move(device);
  s.capacity = capacity;
  return {};
}

}  // namespace decode

// Ensures room for needed positions. Returns empty when the current capacity is enough or
// bucketing does not raise it. Otherwise grows to the bucket and reports the old capacity, the new
// capacity and the preserved length.
Result<std::optional<KvCapacityGrowth>> DecodeSession::reserve_kv_capacity(std::uint64_t needed) {
  return base::guard(failure_to_error, [&]() -> Result<std::optional<KvCapacityGrowth>> {
    State& s = *state_;
    // An unset max_length counts as 0, so any positive request is then refused.
    const std::uint64_t max_length = s.max_length.value_or(0);
    if (needed > max_length) {
      return invalid(fmt::format("requested KV capacity {} exceeds model max_length {}", needed, max_length));
    }
    if (needed <= s.capacity) return std::optional<KvCapacityGrowth>();
    const std::uint64_t target = kv::kv_capacity_bucket(needed, max_length);
    if (target <= s.capacity) return std::optional<KvCapacityGrowth>();
    const std::uint64_t old_capacity = s.capacity;
    // Both fallible builds finish before the state changes. Graph capture is invalidated and the
    // new buffers bound only after that.
    VANTRO_TRY_ASSIGN(auto buffers, grow_shared_kv_buffers(s, target, s.length));
    VANTRO_TRY_ASSIGN(auto mask, rebuild_attention_mask_buffer(s, target));
    decode::invalidate_graph_capture(s);
    rebind_grown_kv(s, target, std::move(buffers), std::move(mask));
    return std::optional(KvCapacityGrowth{old_capacity, target, s.length});
  });
}

// Shrinks the valid KV length. A target above the current length is refused, and an equal target
// does nothing.
Status DecodeSession::rewind(std::uint64_t target) {
  return base::guard(failure_to_error, [&]() -> Status {
    State& s = *state_;
    if (target > s.length) return invalid(fmt::format("cannot rewind from {} to larger length {}", s.length, target));
    if (target == s.length) return {};
    // Rewinding to zero drops ZeroCopyRebind tensors entirely. Other modes keep their buffers and
    // only reset the length.
    if (target == 0) {
      if (s.mode == KvBindingMode::ZeroCopyRebind) s.past_kv.clear();
      s.length = 0;
      decode::invalidate_graph_capture(s);
      return {};
    }
    // ZeroCopyRebind tensors are sized to the length, so each is cut to target positions. Other
    // modes keep full-capacity buffers, and only the length changes.
    if (s.mode == KvBindingMode::ZeroCopyRebind) {
      BufferMap rewound;
      for (const auto& pair : s.kv_pairs) {
        auto it = s.past_kv.find(pair.input_name);
        if (it == s.past_kv.end()) return invalid(fmt::format("missing KV tensor '{}'", pair.input_name));
        if (target > kMaxI64) return invalid("target rewind length exceeds i64");
        VANTRO_TRY_ASSIGN(auto tensor, rewind_tensor(it->second, pair.seq_axis, target));
        rewound[pair.input_name] = std::make_shared<OrtTensor>(std::move(tensor));
      }
      s.past_kv = std::move(rewound);
    }
    s.length = target;
    decode::invalidate_graph_capture(s);
    // A captured mask with valid entries is cleared over that valid range and marked empty.
    if (s.capture && s.capture->valid_mask_length != 0) {
      const auto m = s.capture->valid_mask_length;
      VANTRO_TRY(s.capture->mask.fill_i64_range(0, m, 0));
      s.capture->valid_mask_length = 0;
    }
    return {};
  });
}

// Copies each pair's current tensor out through clone_kv_to_host, in kv_pairs order. SharedBuffer
// mode is refused. Any pair without a tensor, as before the first step, fails the whole export.
Result<std::vector<std::pair<std::string, OrtTensor>>> DecodeSession::export_kv() const {
  return base::guard(failure_to_error, [&]() -> Result<std::vector<std::pair<std::string, OrtTensor>>> {
    const State& s = *state_;
    if (s.mode == KvBindingMode::SharedBuffer) return invalid("export_kv is only supported in ZeroCopyRebind mode");
    std::vector<std::pair<std::string, OrtTensor>> out;
    for (const auto& pair : s.kv_pairs) {
      auto it = s.past_kv.find(pair.input_name);
      if (it == s.past_kv.end()) {
        return invalid(fmt::format("cannot export KV: missing tensor '{}' (run a prefill/decode step first)",
                                   pair.input_name));
      }
      VANTRO_TRY_ASSIGN(auto copy, clone_kv_to_host(*it->second));
      out.emplace_back(pair.input_name, std::move(copy));
    }
    return out;
  });
}

// Installs caller tensors as the past KV at the given length. Tensors are matched by pair input
// name; a duplicate name keeps the last one, and names that match no pair are ignored.
Status DecodeSession::import_kv(std::uint64_t length, std::vector<std::pair<std::string, OrtTensor>> tensors) {
  return base::guard(failure_to_error, [&]() -> Status {
    State& s = *state_;
    if (s.mode == KvBindingMode::SharedBuffer) return invalid("import_kv is only supported in ZeroCopyRebind mode");
    std::map<std::string, OrtTensor*> by_name;
    for (auto& [name, tensor] : tensors) by_name[name] = &tensor;
    BufferMap imported;
    for (const auto& pair : s.kv_pairs) {
      auto it = by_name.find(pair.input_name);
      if (it == by_name.end()) return invalid(fmt::format("import_kv missing KV tensor '{}'", pair.input_name));
      OrtTensor& tensor = *it->second;
      if (tensor.element_type() != pair.input_port.element_type) {
        return invalid(fmt::format("import_kv dtype mismatch for '{}': got {}, expected {}", pair.input_name,
                                   element_type_name(tensor.element_type()),
                                   element_type_name(pair.input_port.element_type)));
      }
      // A seq_axis beyond the tensor's rank reads as -1 and is refused like any other length
      // mismatch.
      const std::int64_t dim = pair.seq_axis < tensor.shape().size() ? tensor.shape()[pair.seq_axis] : -1;
      if (dim < 0 || static_cast<std::uint64_t>(dim) != length) {
        return invalid(fmt::format("import_kv length mismatch for '{}': seq axis {} = {}, expected {}", pair.input_name,
                                   pair.seq_axis, dim, length));
      }
      // The tensor is moved out of the caller's vector into shared ownership.
      imported[pair.input_name] = std::make_shared<OrtTensor>(std::move(tensor));
    }
    // The state changes only after every pair has passed its checks.
    s.past_kv = std::move(imported);
    s.length = length;
    return {};
  });
}

}  // namespace vantro::ort
