/*
 * Implements the `DeviceOps` interface for host memory by working on ORT tensors as raw bytes. It
 * slices a window along an axis, gathers rows, scatters a feature window into a wider tensor,
 * takes a one-row argmax, and takes the last position or truncates an axis. Each data operation
 * first checks that its inputs are host-resident and rejects device values. Extents are checked to
 * be non-negative, and element products are checked for overflow before any byte offset is formed.
 * `take_last_position` and `truncate_axis` only validate their arguments and delegate to
 * `slice_window`. A single shared instance comes from `host_device_ops`. `require_host_resident`
 * hands it out only for a host value.
 */
#include "pipeline/turns/device_ops.hpp"

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "engine/errors/component_errors.hpp"
#include "vantro/base/try_context.hpp"

namespace vantro::engine::turns {

namespace {

using ort::OrtTensor;
using Overflow = EngineError::NumericRange::Overflow;

// These helpers turn a message, a numeric-range failure or an ORT error into the `unexpected`
// result every operation returns.
std::unexpected<EngineError> fail(std::string text) { return std::unexpected(EngineError::message(std::move(text))); }
std::unexpected<EngineError> negative(const char* text) {
  return std::unexpected(EngineError::numeric_range(Overflow::Negative, text));
}
std::unexpected<EngineError> too_large(const char* text) {
  return std::unexpected(EngineError::numeric_range(Overflow::Positive, text));
}
std::unexpected<EngineError> wrapped(ort::OrtError error, const char* context) {
  return std::unexpected(EngineError(std::move(error)).with_context(context));
}

std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  // The builtin reports overflow instead of wrapping, so an overflowing product becomes `nullopt`.
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::string shape_text(const OrtTensor& t) { return ort::shape_display(t.shape()); }

OpResult<void> require_host(const OrtTensor& tensor, const char* role) {
  VANTRO_TRY_ASSIGN(auto location, value_location(tensor));
  // A device-resident tensor is rejected, with its role and location in the message.
  if (!location.is_host())
    return fail(fmt::format("the host tensor operations were asked to use a {} resident on {}", role,
                            location.display()));
  return {};
}

OpResult<std::int64_t> axis_extent(const OrtTensor& t, std::uint64_t axis) {
  const auto& shape = t.shape();
  // The axis must be below the rank; a scalar has no axis at all.
  if (axis >= shape.size())
    return fail(fmt::format("axis {} is out of range for a rank-{} tensor with shape {}", axis, shape.size(),
                            shape_text(t)));
  if (shape[axis] < 0) return negative("negative tensor extent");
  return shape[axis];
}

// Product of the extents in [begin, end).
OpResult<std::uint64_t> extent_product(std::span<const std::int64_t> shape, const char* overflow_text) {
  // An empty span yields 1, the element count of a scalar.
  std::uint64_t product = 1;
  for (std::int64_t e : shape) {
    if (e < 0) return negative("negative tensor extent");
    auto next = mul(product, static_cast<std::uint64_t>(e));
    if (!next) return too_large(overflow_text);
    product = *next;
  }
  return product;
}

OpResult<std::span<const std::uint8_t>> host_bytes(const OrtTensor& t) {
  // Converts an ORT byte-access failure into an `EngineError`.
  VANTRO_TRY_ASSIGN_CONTEXT(auto bytes, t.as_bytes(), EngineError);
  return bytes;
}

class HostDeviceOps final : public DeviceOps {
 public:
  ValueLocation location() const override { return ValueLocation::host(); }

  OpResult<OrtTensor> host_tensor_of_value(const OrtTensor& value) const override {
    VANTRO_TRY_ASSIGN(auto location, value_location(value));
    // For a host value, sharing is tried first. `try_share` gives nothing when the value cannot be
    // shared, and only then is it cloned. A sharing error fails outright.
    if (location.is_host()) {
      if (auto shared = OrtTensor::try_share(value)) {
        if (!*shared) return wrapped(std::move(shared->error()), "failed to alias a value");
        return std::move(**shared);
      }
      auto copy = value.clone_to_host();
      if (!copy) return wrapped(std::move(copy.error()), "failed to clone a value");
      return std::move(*copy);
    }
    // A device value is copied to the host. The error names its shape, element type and CUDA
    // device.
    auto copy = value.copy_to_host();
    if (!copy) {
      return std::unexpected(EngineError(std::move(copy.error()))
                                 .with_context(fmt::format("failed to adopt a {} {} tensor from CUDA device {} onto the host",
                                                           shape_text(value), ort::element_type_name(value.element_type()),
                                                           *location.cuda_device)));
    }
    return std::move(*copy);
  }

  OpResult<OrtTensor> zero_host_tensor(std::span<const std::int64_t> shape,
                                       ort::TensorElementType type) const override {
    auto count = ort::checked_element_count(shape);
    std::optional<std::uint64_t> bytes;
    // Both the element count and the byte size are checked. A failure in either, or a size beyond
    // `SIZE_MAX` on a narrower `size_t`, rejects the shape.
    if (count) bytes = mul(*count, ort::element_size(type));
    if (!bytes || *bytes > SIZE_MAX) return fail(fmt::format("unusable tensor shape {}", ort::shape_display(shape)));
    // The buffer is zero-filled, which gives the zero tensor.
    auto tensor = OrtTensor::from_raw_bytes(std::vector<std::uint8_t>(static_cast<std::size_t>(*bytes), 0),
                                            std::vector<std::int64_t>(shape.begin(), shape.end()), type);
    if (!tensor) return wrapped(std::move(tensor.error()), "failed to allocate a host tensor");
    return std::move(*tensor);
  }

  OpResult<OrtTensor> slice_window(const OrtTensor& t, std::uint64_t axis, std::uint64_t start,
                                   std::uint64_t length) const override {
    VANTRO_TRY(require_host(t, "slice input"));
    VANTRO_TRY_ASSIGN(const std::int64_t extent, axis_extent(t, axis));
    std::uint64_t end = 0;
    // The window end must be computed without overflow and must not pass the axis extent.
    if (__builtin_add_overflow(start, length, &end)) return too_large("slice window start + length overflows usize");
    if (end > static_cast<std::uint64_t>(extent))
      return fail(fmt::format("slice window {}..{} along axis {} leaves a tensor of shape {}, whose axis holds {}",
                              start, end, axis, shape_text(t), extent));
    const std::span<const std::int64_t> shape = t.shape();
    // `outer` is the product of the axes before `axis` and `inner` the product of those after it.
    // For example, shape [2,5,3] with axis 1, start 1 and length 2 gives outer 2, inner 3, end 3 ≤
    // 5, and result shape [2,2,3].
    VANTRO_TRY_ASSIGN(const std::uint64_t outer,
                      extent_product(shape.first(axis), "tensor element count overflows usize"));
    VANTRO_TRY_ASSIGN(const std::uint64_t inner,
                      extent_product(shape.subspan(axis + 1), "tensor element count overflows usize"));
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return too_large("slice length exceeds i64");
    std::vector<std::int64_t> result_shape(shape.begin(), shape.end());
    result_shape[axis] = static_cast<std::int64_t>(length);

    // With outer 1 the window is one contiguous run, so a shareable source is viewed at element
    // index start×inner instead of being copied.
    if (outer == 1) {
      if (auto shared = OrtTensor::try_share(t)) {
        if (!*shared) return wrapped(std::move(shared->error()), "failed to alias a resident value");
        auto view = OrtTensor::alias_at(std::make_shared<OrtTensor>(std::move(**shared)), start * inner,
                                        std::move(result_shape));
        if (!view) return wrapped(std::move(view.error()), "failed to view a resident value");
        return std::move(*view);
      }
    }
    // Bounded by the source's own byte size, so none of these products overflows.
    const std::uint64_t esize = ort::element_size(t.element_type());
    // `run` is the window's bytes within one outer block and `block` is one full outer block. For
    // f32 in the example, run = 2·3·4 = 24 and block = 5·3·4 = 60; block o=1 copies from byte 60 +
    // 1·3·4 = 72.
    const std::uint64_t run = length * inner * esize;
    const std::uint64_t block = static_cast<std::uint64_t>(extent) * inner * esize;
    VANTRO_TRY_ASSIGN(auto src, host_bytes(t));
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(outer * run));
    // One run is copied per outer block, in order.
    for (std::uint64_t o = 0; o < outer; ++o) {
      const auto* from = src.data() + o * block + start * inner * esize;
      out.insert(out.end(), from, from + run);
    }
    auto narrowed = OrtTensor::from_raw_bytes(std::move(out), std::move(result_shape), t.element_type());
    if (!narrowed) return wrapped(std::move(narrowed.error()), "failed to narrow a host value");
    return std::move(*narrowed);
  }

  OpResult<OrtTensor> gather_rows_axis0(const OrtTensor& table, std::span<const std::int64_t> indices) const override {
    VANTRO_TRY(require_host(table, "gather table"));
    const auto& shape = table.shape();
    if (shape.empty())
      return fail(fmt::format("an axis-zero gather requires rank at least one, found scalar shape {}",
                              shape_text(table)));
    if (shape[0] < 0) return negative("negative row extent");
    // `width` is the element count of one row. A rank-1 table gives width 1.
    std::uint64_t width = 1;
    for (std::size_t i = 1; i < shape.size(); ++i) {
      if (shape[i] < 0) return negative("negative trailing extent");
      auto next = mul(width, static_cast<std::uint64_t>(shape[i]));
      if (!next) return too_large("gather row width overflows usize");
      width = *next;
    }
    // Tables with no rows or zero-width rows are rejected.
    if (shape[0] == 0 || width == 0)
      return fail(fmt::format("an axis-zero gather requires non-empty rows, found shape {}", shape_text(table)));
    // All indices are checked before any byte is copied. Repeated indices copy the same row again,
    // and no indices give a result with 0 rows.
    for (std::int64_t i : indices)
      if (i < 0 || i >= shape[0])
        return fail(fmt::format("row index {} has no row in a tensor with shape {}", i, shape_text(table)));
    const std::uint64_t row_bytes = width * ort::element_size(table.element_type());
    VANTRO_TRY_ASSIGN(auto src, host_bytes(table));
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(row_bytes * indices.size()));
    for (std::int64_t i : indices) {
      const auto* from = src.data() + static_cast<std::uint64_t>(i) * row_bytes;
      out.insert(out.end(), from, from + row_bytes);
    }
    std::vector<std::int64_t> result_shape(shape.begin(), shape.end());
    // Only the leading extent changes, to the number of indices.
    result_shape[0] = static_cast<std::int64_t>(indices.size());
    auto gathered = OrtTensor::from_raw_bytes(std::move(out), std::move(result_shape), table.element_type());
    if (!gathered) return wrapped(std::move(gathered.error()), "failed to materialize gathered rows");
    return std::move(*gathered);
  }

  OpResult<void> scatter_feature_window(OrtTensor& d, std::uint64_t offset, const OrtTensor& r) const override {
    VANTRO_TRY(require_host(d, "scatter destination"));
    VANTRO_TRY(require_host(r, "scatter source"));
    if (d.element_type() != r.element_type())
      return fail(fmt::format("a scatter cannot change element type: the destination is {} and the source is {}",
                              ort::element_type_name(d.element_type()), ort::element_type_name(r.element_type())));
    // The last axis is the feature axis. It must exist and have nonzero width, which also keeps
    // the row divisions below from dividing by zero.
    const auto feature_width = [](const OrtTensor& t, const char* role) -> OpResult<std::uint64_t> {
      if (t.shape().empty()) return fail(fmt::format("the {} has rank 0, so it has no feature axis", role));
      const std::int64_t w = t.shape().back();
      if (w < 0) return negative("negative tensor extent");
      if (w == 0) return fail(fmt::format("the {} has a zero-width feature axis (shape {})", role, shape_text(t)));
      return static_cast<std::uint64_t>(w);
    };
    VANTRO_TRY_ASSIGN(const std::uint64_t g, feature_width(d, "destination"));
    VANTRO_TRY_ASSIGN(const std::uint64_t h, feature_width(r, "source"));
    VANTRO_TRY_ASSIGN(const std::uint64_t d_count, extent_product(d.shape(), "tensor element count overflows usize"));
    VANTRO_TRY_ASSIGN(const std::uint64_t r_count, extent_product(r.shape(), "tensor element count overflows usize"));
    // Rows are the element count divided by the feature width, and each side must have the same
    // number of rows.
    const std::uint64_t d_rows = d_count / g;
    const std::uint64_t r_rows = r_count / h;
    if (d_rows != r_rows)
      return fail(fmt::format(
          "a scatter writes one source row per destination row, but the destination has {} (shape {}) and the "
          "source has {} (shape {})",
          d_rows, shape_text(d), r_rows, shape_text(r)));
    std::uint64_t end = 0;
    // The window [offset, offset+h) must fit within the destination's g features. For example, d
    // [4,10] and r [4,3] at offset 5 gives end 8 ≤ 10.
    if (__builtin_add_overflow(offset, h, &end)) return too_large("scatter window overflows usize");
    if (end > g)
      return fail(fmt::format("a scatter of {} features at offset {} runs past the destination's {}-wide feature "
                              "axis (shape {})",
                              h, offset, g, shape_text(d)));
    const std::uint64_t esize = ort::element_size(r.element_type());
    VANTRO_TRY_ASSIGN(auto src, host_bytes(r));
    for (std::uint64_t row = 0; row < r_rows; ++row) {
      // Source row `row` goes to destination flat index row·g + offset. In the example, row 2
      // lands at 25.
      auto written = d.write_raw_bytes_at(row * g + offset, src.subspan(row * h * esize, h * esize));
      if (!written) return wrapped(std::move(written.error()), "failed to write a scattered row");
    }
    return {};
  }

  OpResult<std::vector<std::uint32_t>> argmax_rows(const OrtTensor& t, std::uint64_t rows) const override {
    VANTRO_TRY(require_host(t, "argmax input"));
    // Only a single-row request is served.
    if (rows != 1) return fail(fmt::format("the host argmax path selects one row at a time; {} were requested", rows));
    VANTRO_TRY_ASSIGN_CONTEXT(auto best, ort::argmax_last_row(t), EngineError);
    // The one index is returned as a one-element vector.
    return std::vector<std::uint32_t>{best};
  }

  OpResult<OrtTensor> take_last_position(const OrtTensor& t, std::uint64_t axis) const override {
    VANTRO_TRY_ASSIGN(const std::int64_t extent, axis_extent(t, axis));
    // An empty axis is rejected because extent − 1 would wrap around.
    if (extent == 0) return fail("cannot take the last position of an empty axis");
    return slice_window(t, axis, static_cast<std::uint64_t>(extent) - 1, 1);
  }

  OpResult<OrtTensor> truncate_axis(const OrtTensor& t, std::uint64_t axis, std::uint64_t length) const override {
    VANTRO_TRY_ASSIGN(const std::int64_t extent, axis_extent(t, axis));
    // A length above the extent fails. A length equal to the extent keeps the whole axis.
    if (static_cast<std::uint64_t>(extent) < length)
      return fail(fmt::format("cannot truncate to {} positions along axis {}: the tensor holds {}", length, axis,
                              extent));
    return slice_window(t, axis, 0, length);
  }
};

}  // namespace

std::string ValueLocation::display() const {
  return cuda_device ? fmt::format("CUDA device {}", *cuda_device) : std::string("host");
}

std::expected<ValueLocation, EngineError> value_location(const ort::OrtTensor& tensor) {
  // A truthy `memory_device` result means host memory; otherwise the device id names the CUDA
  // device.
  VANTRO_TRY_ASSIGN_CONTEXT(auto host, tensor.memory_device(), EngineError);
  if (host) return ValueLocation::host();
  VANTRO_TRY_ASSIGN_CONTEXT(auto device, tensor.device_id(), EngineError);
  return ValueLocation::cuda(static_cast<std::uint32_t>(device));
}

const DeviceOps& host_device_ops() {
  // A function-local static gives one shared instance, created on the first call.
  static const HostDeviceOps ops;
  return ops;
}

// Returns the host operations only for a host-resident value; a CUDA value is an error naming its
// device.
std::expected<const DeviceOps*, EngineError> require_host_resident(const ort::OrtTensor& value) {
  VANTRO_TRY_ASSIGN(auto location, value_location(value));
  if (!location.is_host())
    return std::unexpected(EngineError::message(fmt::format("this value is resident on CUDA device {}",
                                                            *location.cuda_device)));
  return &host_device_ops();
}

}  // namespace vantro::engine::turns
