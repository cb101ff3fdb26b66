// Packing of prepared images into output tensors: planning, patchify, pixels and side outputs.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>
#include <set>

#include "vantro/base/try.hpp"
#include "vantro/preprocess/packed.hpp"

namespace vantro::preprocess {
namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;
using u128 = unsigned __int128;
// kPairLimit and kTripleLimit are the largest counts whose double or triple still fits within
// kElementLimit, so a count can be checked against them before it is multiplied by 2 or 3.
constexpr u64 kPairLimit = kElementLimit / 2;
constexpr u64 kTripleLimit = kElementLimit / 3;
// Used to check that unsigned sizes fit the signed 64-bit extents that tensor shapes use.
constexpr u64 kI64Max = static_cast<u64>(std::numeric_limits<i64>::max());

// Wraps an invalid-input error in std::unexpected, so any helper returning a std::expected can
// simply `return fail(...)`.
std::unexpected<PreprocessError> fail(std::string message) {
  return std::unexpected(PreprocessError::invalid(std::move(message)));
}
// Takes the count as u128 so the message can report products that no longer fit in 64 bits.
std::unexpected<PreprocessError> over_limit(std::string_view name, u128 count) {
  return fail(fmt::format(
      "{} requires {} elements, exceeding the safety limit of {}; reduce image dimensions, tile count, patch count, or "
      "batch size",
      name, count, kElementLimit));
}
std::unexpected<PreprocessError> overflowed(std::string_view name) {
  return fail(fmt::format("{} element count overflowed", name));
}

// Multiplies in 128 bits and checks against the u64 maximum after each factor. The running product
// is at most 2^64-1 before each multiply, so the 128-bit product cannot wrap. Example: {2, 3, 4}
// gives 24. An empty list gives 1, and any zero extent gives 0, which passes every check.
std::expected<u64, PreprocessError> checked_element_count(std::string_view name, std::initializer_list<u64> extents) {
  u128 product = 1;
  for (u64 e : extents) {
    product *= e;
    if (product > std::numeric_limits<u64>::max()) return overflowed(name);
  }
  if (product > kElementLimit) return over_limit(name, product);
  return static_cast<u64>(product);
}

// Checked unsigned addition; the message is used verbatim as the error text when the sum wraps.
std::expected<u64, PreprocessError> add(u64 a, u64 b, std::string_view message) {
  u64 r = 0;
  if (__builtin_add_overflow(a, b, &r)) return fail(std::string(message));
  return r;
}

// Checks the count against the element limit before allocating. A base::Failure raised while the
// vector is built goes through base::guard to on_failure and becomes an out_of_memory error naming
// the buffer.
template <class T>
std::expected<std::vector<T>, PreprocessError> filled(u64 count, T value, std::string_view name) {
  if (count > kElementLimit) return over_limit(name, count);
  auto on_failure = [&](const base::Failure&) {
    return std::unexpected(PreprocessError::out_of_memory(fmt::format("failed to allocate {} with {} elements", name, count)));
  };
  return base::guard(on_failure, [&]() -> std::expected<std::vector<T>, PreprocessError> {
    return std::vector<T>(count, value);
  });
}

// Narrows an unsigned size to the i64 used in tensor shapes, failing rather than wrapping to a
// negative value.
std::expected<i64, PreprocessError> extent(u64 v, std::string_view name) {
  if (v > kI64Max) return fail(fmt::format("{} is too large", name));
  return static_cast<i64>(v);
}

// Formats a shape for error messages, e.g. {5, 3, 224, 224} becomes "[5, 3, 224, 224]".
std::string shape_text(std::span<const i64> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Batch-wide sizes computed once in pack_image_outputs and shared by planning and every builder:
// image count, summed patches and tiles, the per-image padded row count, and the per-patch feature
// size. padded is set only when patchify is on and a target length is given.
struct Plan {
  u64 images = 0, total_patches = 0, total_tiles = 0, padded_length = 0, feature = 0;
  bool patchify = false, padded = false;
};

// Returns true as soon as one image carries masks; the builders then require masks on every image.
bool any_masks(const std::vector<PreparedImage>& images) {
  for (const auto& i : images) {
    if (i.masks) return true;
  }
  return images.empty();  // a batch of no images counts as one where every image carries masks
}

// Dry run of the builders below. For each binding it computes the element count the built tensor
// will have, and it rejects the bundle if one tensor or the running total exceeds the limit.
// Nothing large is allocated before these checks. The count formulas must stay in step with
// build_pixel_output, build_patch_coordinate_output and build_validity_mask_output.
std::expected<void, PreprocessError> plan_image_outputs(const std::vector<PreparedImage>& images, const Plan& plan,
                                                        const std::vector<ImageOutputBinding>& bindings) {
  u64 total = 0;
  const u64 N = plan.images, L = plan.padded_length, P = plan.total_patches, F = plan.feature, T = plan.total_tiles;
  for (const auto& b : bindings) {
    const std::string& c = b.content;
    u128 count = 0;
    if (c == "pixels") {
      if (plan.padded) {
        VANTRO_TRY_ASSIGN(count, (checked_element_count(fmt::format("padded pixel output '{}'", b.name), {N, L, F})));
      } else if (plan.patchify) {
        VANTRO_TRY_ASSIGN(count, (checked_element_count(fmt::format("concatenated pixel output '{}'", b.name), {F, P})));
      } else {
        // Uses the first image's tile size; build_pixel_output later rejects batches whose tile
        // sizes differ.
        const u64 w = images.empty() ? 0 : images[0].tile_size.first, h = images.empty() ? 0 : images[0].tile_size.second;
        VANTRO_TRY_ASSIGN(count, (checked_element_count(fmt::format("rank-4 pixel output '{}'", b.name), {T, 3, w, h})));
      }
    } else if (c == "patch_coordinates" || c == "grid_dimensions") {
      // Without patchify, an optional binding is skipped here and again when tensors are built; a
      // required one fails the whole bundle.
      if (!plan.patchify) {
        if (b.optional) continue;
        return fail(fmt::format("required image output '{}' with content {} requires a patchify transform", b.name, c));
      }
      if (c == "grid_dimensions") {
        // Comparing N with kTripleLimit before multiplying keeps the reported count exact and the
        // check free of wraparound.
        if (N > kTripleLimit) return over_limit(fmt::format("grid output '{}'", b.name), u128{3} * N);
        count = u128{3} * N;
      } else if (plan.padded) {
        const std::string name = fmt::format("padded coordinate output '{}'", b.name);
        // Padded coordinates hold one (row, column) pair per padded row, N*L rows in all; the row
        // count must also fit i64 for the shape.
        const u128 rows = u128{N} * L;
        if (rows > kI64Max) return overflowed(name);
        if (rows > kPairLimit) return over_limit(name, rows * 2);
        count = rows * 2;
      } else {
        if (P > kPairLimit) return over_limit(fmt::format("coordinate output '{}'", b.name), u128{2} * P);
        count = u128{2} * P;
      }
    } else if (c == "original_size" || c == "transformed_size") {
      if (N > kPairLimit) {
        return over_limit(fmt::format("{} output '{}'", c == "original_size" ? "original-size" : "transformed-size", b.name),
                          u128{2} * N);
      }
      count = u128{2} * N;
    } else if (c == "validity_mask") {
      // When masks exist, the count is the sum of every mask's cell count, and an image without
      // masks fails here. For an empty batch this yields 0.
      if (any_masks(images)) {
        u64 cells = 0;
        for (const auto& image : images) {
          if (!image.masks) return fail(fmt::format("image output '{}' requires validity masks for every image", b.name));
          for (const auto& m : *image.masks) {
      VANTRO_TRY_ASSIGN(cells, add(cells, m.size(), "validity mask element count overflowed"));
    }
        }
        count = cells;
      } else if (plan.padded) {
        VANTRO_TRY_ASSIGN(count, (checked_element_count(fmt::format("padded validity mask '{}'", b.name), {N, L})));
      } else {
        // Without masks, the unpadded mask has one entry per patch when patchifying, otherwise one
        // per tile.
        count = plan.patchify ? P : T;
      }
    } else {
      if (b.optional) continue;
      return fail(fmt::format("required image output '{}' uses unsupported content role '{}'", b.name, c));
    }
    // The total accumulates over all bindings, so two pixel bindings each count their full size
    // toward the bundle limit.
    VANTRO_TRY_ASSIGN(total, add(total, static_cast<u64>(count), "total image output element count overflowed"));
    if (total > kElementLimit) {
      return fail(fmt::format(
          "image output bundle requires {} elements across declared tensors, exceeding the safety limit of {}; reduce "
          "image dimensions, tile count, patch count, batch size, or duplicate pixel outputs",
          total, kElementLimit));
    }
  }
  return {};
}

// Assembles an output tensor from a binding's name, content role and dtype plus the produced data
// and shape.
ImageOutputTensor tensor(const ImageOutputBinding& b, ImageTensorData data, std::vector<i64> shape) {
  return {std::move(data), b.name, b.content, std::move(shape), b.dtype};
}

// Converts the i64 values to the binding's declared dtype; conversion errors propagate unchanged.
std::expected<ImageOutputTensor, PreprocessError> integer_output(const ImageOutputBinding& b, std::vector<i64> values,
                                                                 std::vector<i64> shape) {
  VANTRO_TRY_ASSIGN(auto data, convert_integer_values(std::move(values), b.dtype, b.name));
  return tensor(b, std::move(data), std::move(shape));
}

// Builds one of three layouts. With no packed patches, the result is a rank-4 tensor of whole
// tiles. With packed patches and no padding, patch rows from all images are concatenated into
// [total_patches, feature]. With padding, the result is [images, padded_length, feature], with
// each image's rows starting a new block and the rest filled with the pad value.
std::expected<ImageOutputTensor, PreprocessError> build_pixel_output(const std::vector<PreparedImage>& images,
                                                                     const std::vector<PackedImage>* packed,
                                                                     const Plan& plan, const ImageProgram& program,
                                                                     const ImageOutputBinding& b) {
  std::vector<float> values;
  std::vector<i64> shape;
  if (packed == nullptr) {
    if (images.empty()) return fail("rank-4 pixel output requires at least one prepared image");
    const auto size = images[0].tile_size;
    u64 tiles = 0;
    for (const auto& image : images) {
      // Every tile in the batch must share one size, because the rank-4 tensor has a single height
      // and width.
      if (image.tile_size != size) {
        return fail(fmt::format("rank-4 pixel output '{}' requires a common tile size across the image batch", b.name));
      }
      VANTRO_TRY_ASSIGN(tiles, add(tiles, image.tiles.size(), "image tile count overflowed"));
    }
    const std::string name = fmt::format("rank-4 pixel output '{}'", b.name);
    VANTRO_TRY_ASSIGN(const u64 count, (checked_element_count(name, {tiles, 3, size.first, size.second})));
    VANTRO_TRY_ASSIGN(const u64 plane, (checked_element_count("image tile spatial size", {size.first, size.second})));
    VANTRO_TRY_ASSIGN(values, filled<float>(count, 0.0f, name));
    std::size_t at = 0;
    for (const auto& image : images) {
      for (const auto& tile : image.tiles) {
        // Tiles are stored channel-planar: all red values, then green, then blue, plane values
        // each.
        if (tile.size() != 3 * plane) {
          return fail(fmt::format("normalized image tile has {} values, expected {} for RGB {}x{}", tile.size(), 3 * plane,
                                  size.first, size.second));
        }
        // Channels-first copies the planar tile as is. Channels-last interleaves it: tile[c*plane
        // + i] goes to at + i*3 + c. Example: with plane 4, the green value of pixel 1 (tile[5])
        // lands at at+4.
        if (!program.channels_last) {
          std::copy(tile.begin(), tile.end(), values.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
          for (u64 i = 0; i < plane; ++i) {
            for (u64 c = 0; c < 3; ++c) values[at + i * 3 + c] = tile[c * plane + i];
          }
        }
        at += tile.size();
      }
    }
    VANTRO_TRY_ASSIGN(const i64 m, extent(tiles, "image tile count"));
    VANTRO_TRY_ASSIGN(const i64 h, extent(size.second, "image height"));
    VANTRO_TRY_ASSIGN(const i64 w, extent(size.first, "image width"));
    // tile_size holds (width, height), while shapes order height before width.
    shape = program.channels_last ? std::vector<i64>{m, h, w, 3} : std::vector<i64>{m, 3, h, w};
  } else if (!plan.padded) {
    const std::string name = fmt::format("concatenated pixel output '{}'", b.name);
    VANTRO_TRY_ASSIGN(const u64 count, (checked_element_count(name, {plan.feature, plan.total_patches})));
    VANTRO_TRY_ASSIGN(values, filled<float>(count, 0.0f, name));
    std::size_t at = 0;
    for (const auto& p : *packed) {
      // Each packed block holds patch_count*feature values, so the rows follow image order with no
      // gaps.
      std::copy(p.pixels.begin(), p.pixels.end(), values.begin() + static_cast<std::ptrdiff_t>(at));
      at += p.pixels.size();
    }
    VANTRO_TRY_ASSIGN(const i64 rows, extent(plan.total_patches, "total patch count"));
    VANTRO_TRY_ASSIGN(const i64 f, extent(plan.feature, "patch feature size"));
    shape = {rows, f};
  } else {
    const std::string name = fmt::format("padded pixel output '{}'", b.name);
    VANTRO_TRY_ASSIGN(const u64 count, (checked_element_count(name, {plan.images, plan.padded_length, plan.feature})));
    // The pad value is taken from the binding first, then the program, and is 0 when neither sets
    // one.
    const double pad = b.pad_value.value_or(program.pad_value.value_or(0.0));
    VANTRO_TRY_ASSIGN(values, filled<float>(count, static_cast<float>(pad), name));
    for (std::size_t i = 0; i < packed->size(); ++i) {
      // Image i starts at i*L*F. Example: with L=10 and F=1176, image 2 starts at 23520. Rows
      // after its patch_count rows keep the pad value.
      VANTRO_TRY_ASSIGN(const u64 offset, (checked_element_count("padded image pixel offset", {i, plan.padded_length, plan.feature})));
      std::copy((*packed)[i].pixels.begin(), (*packed)[i].pixels.end(), values.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    VANTRO_TRY_ASSIGN(const i64 n, extent(plan.images, "image batch"));
    VANTRO_TRY_ASSIGN(const i64 l, extent(plan.padded_length, "padded patch count"));
    VANTRO_TRY_ASSIGN(const i64 f, extent(plan.feature, "patch feature size"));
    shape = {n, l, f};
  }
  // The shape is checked against the model's declared input shape before dtype conversion, so a
  // mismatch fails without converting data.
  VANTRO_TRY(check_pixel_output_shape(b.name, shape, program.input_shape));
  VANTRO_TRY_ASSIGN(auto data, convert_pixel_values(std::move(values), b.dtype, b.name));
  return tensor(b, std::move(data), std::move(shape));
}

std::expected<ImageOutputTensor, PreprocessError> build_patch_coordinate_output(const std::vector<PackedImage>& packed,
                                                                                const Plan& plan,
                                                                                const ImageOutputBinding& b) {
  // Coordinates default to padding with -1. The pad must be finite, integral and no larger than
  // 2^63 in magnitude to convert to i64.
  const double pad = b.pad_value.value_or(-1.0);
  if (!std::isfinite(pad) || std::trunc(pad) != pad || std::abs(pad) > 0x1p63) {
    return fail(fmt::format("image output '{}' pad value {} cannot be represented as an integer", b.name, pad));
  }
  // 2^63 itself is not representable as i64, so it maps to the i64 maximum; -2^63 converts
  // exactly.
  const i64 pad_int = pad >= 0x1p63 ? std::numeric_limits<i64>::max() : static_cast<i64>(pad);
  if (plan.padded) {
    const std::string name = fmt::format("padded coordinate output '{}'", b.name);
    // One padded row per patch slot per image, each holding two coordinates.
    const u128 rows = u128{plan.images} * plan.padded_length;
    if (rows > kI64Max) return overflowed(name);
    if (rows > kPairLimit) return over_limit(name, rows * 2);
    VANTRO_TRY_ASSIGN(auto values, filled<i64>(static_cast<u64>(rows) * 2, pad_int, name));
    for (std::size_t i = 0; i < packed.size(); ++i) {
      // Image i's coordinates start at row L*i, i.e. value index 2*L*i; unused rows keep the pad
      // value.
      const u128 offset_rows = u128{plan.padded_length} * i;
      if (offset_rows > kPairLimit) return over_limit("padded image coordinate offset", offset_rows * 2);
      std::copy(packed[i].coordinates.begin(), packed[i].coordinates.end(),
                values.begin() + static_cast<std::ptrdiff_t>(offset_rows * 2));
    }
    VANTRO_TRY_ASSIGN(const i64 n, extent(plan.images, "image batch"));
    VANTRO_TRY_ASSIGN(const i64 l, extent(plan.padded_length, "padded patch count"));
    return integer_output(b, std::move(values), {n, l, 2});
  }
  // Unpadded coordinates are concatenated in image order into a [total_patches, 2] tensor.
  const std::string name = fmt::format("coordinate output '{}'", b.name);
  if (plan.total_patches > kPairLimit) return over_limit(name, u128{2} * plan.total_patches);
  std::vector<i64> values;
  values.reserve(plan.total_patches * 2);
  for (const auto& p : packed) values.insert(values.end(), p.coordinates.begin(), p.coordinates.end());
  return integer_output(b, std::move(values), {static_cast<i64>(plan.total_patches), 2});
}

// Chooses among three mask forms. Per-tile square masks come from tiling when any image has them.
// A [images, padded_length] row mask is built when padded. Otherwise a 1-D tensor of ones is
// built, with one entry per patch or per tile.
std::expected<ImageOutputTensor, PreprocessError> build_validity_mask_output(const std::vector<PreparedImage>& images,
                                                                             const std::vector<PackedImage>* packed,
                                                                             const Plan& plan,
                                                                             const ImageOutputBinding& b) {
  if (any_masks(images)) {
    if (images.empty() || images[0].masks->empty()) return fail("dynamic validity mask output requires at least one mask");
    const u64 cells = (*images[0].masks)[0].size();
    // The cell count of the first mask sets the shape and must be a perfect square. Example: 196
    // cells give 14x14, while 200 cells give side 14, 196 != 200, and fail.
    const auto side = static_cast<u64>(std::sqrt(static_cast<double>(cells)));
    if (side * side != cells) return fail("dynamic validity mask cells must form a square");
    u64 count = 0;
    for (const auto& image : images) {
      VANTRO_TRY_ASSIGN(count, add(count, image.masks->size(), "dynamic validity mask count overflowed"));
    }
    std::vector<i64> values;
    values.reserve(count * cells);
    for (const auto& image : images) {
      for (const auto& m : *image.masks) {
        // Every mask must have the first mask's cell count, because they share one [count, side,
        // side] tensor.
        if (m.size() != cells) return fail(fmt::format("dynamic validity masks for output '{}' have inconsistent shapes", b.name));
        values.insert(values.end(), m.begin(), m.end());
      }
    }
    VANTRO_TRY_ASSIGN(const i64 n, extent(count, "dynamic validity mask count"));
    VANTRO_TRY_ASSIGN(const i64 h, extent(side, "dynamic validity mask height"));
    VANTRO_TRY_ASSIGN(const i64 w, extent(side, "dynamic validity mask width"));
    return integer_output(b, std::move(values), {n, h, w});
  }
  // Each row gets 1 for its image's real patches and 0 for padding. Example: with L=6 and
  // patch_count 4, the row is 1,1,1,1,0,0.
  if (packed != nullptr && plan.padded) {
    const std::string name = fmt::format("padded validity mask '{}'", b.name);
    VANTRO_TRY_ASSIGN(const u64 count, (checked_element_count(name, {plan.images, plan.padded_length})));
    VANTRO_TRY_ASSIGN(auto values, filled<i64>(count, 0, name));
    for (std::size_t i = 0; i < packed->size(); ++i) {
      const u64 start = plan.padded_length * i;
      std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(start), (*packed)[i].patch_count, 1);
    }
    VANTRO_TRY_ASSIGN(const i64 n, extent(plan.images, "image batch"));
    VANTRO_TRY_ASSIGN(const i64 l, extent(plan.padded_length, "padded patch count"));
    return integer_output(b, std::move(values), {n, l});
  }
  // Outside the masked and padded cases, every item is valid, so the mask is all ones over patches
  // when packed and over tiles otherwise.
  const u64 count = packed != nullptr ? plan.total_patches : plan.total_tiles;
  if (count > kElementLimit) return over_limit("validity mask element count", count);
  VANTRO_TRY_ASSIGN(auto values, (filled<i64>(count, 1, fmt::format("validity mask '{}'", b.name))));
  return integer_output(b, std::move(values), {static_cast<i64>(count)});
}

}  // namespace

// Ranks must match. A declared -1 accepts any produced size on that axis, a positive value must
// match exactly, and 0 or values below -1 are rejected as invalid. Example: declared [-1, 3, 224,
// 224] accepts produced [5, 3, 224, 224].
std::expected<void, PreprocessError> check_pixel_output_shape(std::string_view name, std::span<const i64> produced,
                                                              std::span<const i64> declared) {
  if (produced.size() != declared.size()) {
    return fail(fmt::format("image pixel output '{}' produced rank {} shape {}, but the model declares rank {} shape {}",
                            name, produced.size(), shape_text(produced), declared.size(), shape_text(declared)));
  }
  for (std::size_t axis = 0; axis < declared.size(); ++axis) {
    const i64 d = declared[axis];
    if (d == 0 || d < -1) {
      return fail(fmt::format("image pixel output '{}' has invalid declared dimension {} at axis {}", name, d, axis));
    }
    if (d > 0 && d != produced[axis]) {
      return fail(fmt::format("image pixel output '{}' produced shape {}, but the model declares {}; axis {} expected {}, got {}",
                              name, shape_text(produced), shape_text(declared), axis, d, produced[axis]));
    }
  }
  return {};
}

// Cuts each tile of one image into p x p patches and flattens each patch into one feature row. For
// every patch it also emits a (row, column) pair, with rows counted across tiles stacked
// vertically. Width and height must divide by p, and the patch grid must divide by merge_size.
std::expected<PackedImage, PreprocessError> patchify_image(const PreparedImage& image, const PatchifySettings& s,
                                                           u64 feature_size) {
  const u64 W = image.tile_size.first, H = image.tile_size.second, p = s.patch_size, Tt = s.temporal_patch_size;
  if (W % p != 0 || H % p != 0) {
    return fail(fmt::format("image dimensions {}x{} are not divisible by declared patch_size {}", W, H, p));
  }
  const u64 gw = W / p, gh = H / p;
  if (gw % s.merge_size != 0 || gh % s.merge_size != 0) {
    return fail(fmt::format("image patch grid {}x{} is not divisible by merge_size {}", gw, gh, s.merge_size));
  }
  u64 count = 0;
  // count = grid width * grid height * tile count, with each multiply checked. Example: 448x448
  // tiles, p=14, 2 tiles give 32*32*2 = 2048 patches.
  if (__builtin_mul_overflow(gw, gh, &count) || __builtin_mul_overflow(count, image.tiles.size(), &count)) {
    return fail("image patch count is too large");
  }
  if (count > kElementLimit) return over_limit("image patch count", count);
  // The feature size is 3*p*Tt*p, e.g. p=14 and Tt=2 give 1176. It is recomputed here; the passed
  // feature_size is not read.
  VANTRO_TRY_ASSIGN(const u64 feature, (checked_element_count("image patch feature dimension", {3, p, Tt, p})));
  (void)feature_size;
  VANTRO_TRY_ASSIGN(const u64 pixel_count, (checked_element_count("packed image pixel output", {count, feature})));
  VANTRO_TRY_ASSIGN(const u64 coordinate_count, (checked_element_count("packed image coordinates", {2, count})));
  VANTRO_TRY_ASSIGN(const u64 tile_length, (checked_element_count("normalized image tile", {3, W, H})));
  if (gh > kI64Max) return fail("image grid height is too large");
  if (gw > kI64Max) return fail("image grid width is too large");
  PackedImage out;
  VANTRO_TRY_ASSIGN(out.pixels, filled<float>(pixel_count, 0.0f, "packed image pixels"));
  VANTRO_TRY_ASSIGN(out.coordinates, filled<i64>(coordinate_count, 0, "packed image coordinates"));
  // In raster mode patches are emitted row by row. Otherwise they are emitted in m x m blocks, so
  // merged neighbours are adjacent. Example with merge 2: (0,0), (0,1), (1,0), (1,1), then (0,2).
  const u64 m = s.raster ? 1 : s.merge_size;
  // Channel c of a tile starts at c*plane in the planar layout.
  const u64 plane = W * H;
  float* px_out = out.pixels.data();
  i64* xy_out = out.coordinates.data();
  for (u64 k = 0; k < image.tiles.size(); ++k) {
    const auto& tile = image.tiles[k];
    if (tile.size() != tile_length) {
      return fail(fmt::format("normalized image tile has {} values, expected {} for RGB {}x{}", tile.size(), tile_length, W, H));
    }
    for (u64 gr = 0; gr < gh / m; ++gr) {
      for (u64 gc = 0; gc < gw / m; ++gc) {
        for (u64 r = 0; r < m; ++r) {
          for (u64 c = 0; c < m; ++c) {
            const u64 py = gr * m + r, pxi = gc * m + c;
            const u64 x0 = pxi * p, y0 = py * p;
            // The channels-last layout writes, for each pixel of the patch, its three channel
            // values in turn. The temporal index does not change the source, so the single frame
            // is written Tt times.
            if (s.channels_last) {
              for (u64 t = 0; t < Tt; ++t) {
                for (u64 y = 0; y < p; ++y) {
                  for (u64 x = 0; x < p; ++x) {
                    for (u64 ch = 0; ch < 3; ++ch) *px_out++ = tile[ch * plane + (y0 + y) * W + x0 + x];
                  }
                }
              }
            } else {
              // Copies one row of p contiguous values of channel ch, starting at the patch's left
              // edge, and advances the output pointer.
              auto row = [&](u64 ch, u64 y) {
                const float* src = tile.data() + ch * plane + (y0 + y) * W + x0;
                px_out = std::copy(src, src + p, px_out);
              };
              // The non-temporal-major order nests frames inside channels (ch, t, y), while
              // temporal-major nests channels inside frames (t, ch, y). Both write the same total
              // count.
              if (!s.temporal_major) {
                for (u64 ch = 0; ch < 3; ++ch) {
                  for (u64 t = 0; t < Tt; ++t) {
                    for (u64 y = 0; y < p; ++y) row(ch, y);
                  }
                }
              } else {
                for (u64 t = 0; t < Tt; ++t) {
                  for (u64 ch = 0; ch < 3; ++ch) {
                    for (u64 y = 0; y < p; ++y) row(ch, y);
                  }
                }
              }
            }
            // The row coordinate is k*gh + py, so tiles stack vertically. Example: with gh=32,
            // patch row 3 of tile 1 gets row 35.
            u64 row_coordinate = 0;
            if (__builtin_mul_overflow(k, gh, &row_coordinate) || __builtin_add_overflow(row_coordinate, py, &row_coordinate)) {
              return fail("image patch row coordinate overflowed");
            }
            if (row_coordinate > kI64Max) return fail("image patch row coordinate is too large");
            const auto rc = static_cast<i64>(row_coordinate), cc = static_cast<i64>(pxi);
            *xy_out++ = s.coordinates_xy ? cc : rc;
            *xy_out++ = s.coordinates_xy ? rc : cc;
          }
        }
      }
    }
  }
  // These fields feed the grid_dimensions output, the padded builders and the expansion summaries.
  out.patch_count = count;
  out.tile_count = image.tiles.size();
  out.grid_height = gh;
  out.grid_width = gw;
  return out;
}

// Validates the bindings, totals tiles, and patchifies each image when the program asks for it. It
// then fixes the padded length and runs plan_image_outputs before building any tensor. Tensors are
// built in binding order, followed by per-image summaries giving each image's offset and extent in
// the item axis. Allocation failures anywhere become out_of_memory errors.
std::expected<PackedImageOutputs, PreprocessError> pack_image_outputs(PreparedImageBatch batch, const ImageProgram& program,
                                                                      ThumbnailOrder thumbnail_order) {
  auto on_failure = [](const base::Failure& f) {
    return std::unexpected(PreprocessError::out_of_memory(fmt::format("failed to pack image outputs: {}", f.what)));
  };
  return base::guard(on_failure, [&]() -> std::expected<PackedImageOutputs, PreprocessError> {
    const auto& bindings = batch.bindings;
    const auto& images = batch.images;
    if (bindings.empty()) return fail("preprocessing.image.outputs must contain at least one output binding");
    // Binding names must be non-empty and unique, pixel outputs must use a float dtype, and any
    // given pad value must be finite.
    std::set<std::string> seen;
    for (const auto& b : bindings) {
      if (b.name.empty()) return fail("image output binding name must not be empty");
      if (!seen.insert(b.name).second) return fail(fmt::format("image output binding name '{}' is duplicated", b.name));
      if (b.content == "pixels" && b.dtype != ImageOutputDtype::Fp32 && b.dtype != ImageOutputDtype::Fp16 &&
          b.dtype != ImageOutputDtype::Bf16) {
        return fail(fmt::format("pixel output '{}' must declare fp32, fp16, or bf16, not {}", b.name, dtype_name(b.dtype)));
      }
      if (b.pad_value && !std::isfinite(*b.pad_value)) {
        return fail(fmt::format("image output '{}' declares a non-finite pad value", b.name));
      }
    }
    if (images.size() > kMaxImagesPerBatch) {
      return fail(fmt::format(
          "image batch contains {} images, exceeding the supported limit of {}; split the request into smaller batches",
          images.size(), kMaxImagesPerBatch));
    }
    PackedImageOutputs out;
    Plan plan;
    plan.images = images.size();
    for (const auto& image : images) {
      VANTRO_TRY_ASSIGN(plan.total_tiles, add(plan.total_tiles, image.tiles.size(), "image tile count is too large"));
    }
    // This check runs before per-image tile counts and grids are recorded into the output.
    if (plan.total_tiles > kElementLimit) return over_limit("image tile count", plan.total_tiles);
    for (const auto& image : images) {
      out.tile_counts.push_back(image.tiles.size());
      out.tile_grids.push_back(image.grid);
    }
    std::vector<PackedImage> packed;
    u64 max_patches = 0;
    if (program.patchify) {
      const auto& s = *program.patchify;
      // A zero patch size is rejected here, before patchify_image divides by it.
      if (s.patch_size == 0) return fail("image patchify patch_size must be greater than zero");
      VANTRO_TRY_ASSIGN(plan.feature, (checked_element_count("image patch feature dimension",
                                                            {3, s.patch_size, s.temporal_patch_size, s.patch_size})));
      packed.reserve(images.size());
      for (const auto& image : images) {
        VANTRO_TRY_ASSIGN(auto p, patchify_image(image, s, plan.feature));
        VANTRO_TRY_ASSIGN(plan.total_patches, add(plan.total_patches, p.patch_count, "total image patch count overflowed"));
        max_patches = std::max(max_patches, p.patch_count);
        packed.push_back(std::move(p));
      }
      // Checks that the summed patch rows and coordinate pairs stay within the element limit.
      VANTRO_TRY((checked_element_count("packed image pixel storage", {plan.total_patches, plan.feature})));
      VANTRO_TRY((checked_element_count("packed image coordinate storage", {plan.total_patches, 2})));
      plan.patchify = true;
    }
    if (program.pad_target_length) {
      // A target length shorter than the largest image's patch count would truncate rows, so it is
      // rejected.
      if (*program.pad_target_length < max_patches) {
        return fail(fmt::format("image pad target_length {} is smaller than the produced patch count {}",
                                *program.pad_target_length, max_patches));
      }
      plan.padded_length = *program.pad_target_length;
    } else {
      plan.padded_length = max_patches;
    }
    // Without patchify, a pad target only sets padded_length; no output is padded.
    plan.padded = plan.patchify && program.pad_target_length.has_value();
    if (plan.patchify && plan.total_patches > kElementLimit) return over_limit("total image patch count", plan.total_patches);
    VANTRO_TRY(plan_image_outputs(images, plan, bindings));
    // A null packed pointer is how the builders learn they are working on whole tiles, not
    // patches.
    const std::vector<PackedImage>* packed_ptr = plan.patchify ? &packed : nullptr;
    out.tensors.reserve(bindings.size());
    for (const auto& b : bindings) {
      const std::string& c = b.content;
      if (c == "pixels") {
        VANTRO_TRY_ASSIGN(auto t, build_pixel_output(images, packed_ptr, plan, program, b));
        out.tensors.push_back(std::move(t));
      } else if (c == "patch_coordinates") {
        // The grid_dimensions case below emits one (tile_count, grid_height, grid_width) row per
        // image.
        if (!plan.patchify) continue;  // optional; planning refused the required form
        VANTRO_TRY_ASSIGN(auto t, build_patch_coordinate_output(packed, plan, b));
        out.tensors.push_back(std::move(t));
      } else if (c == "grid_dimensions") {
        if (!plan.patchify) continue;
        std::vector<i64> values;
        for (const auto& p : packed) {
          values.insert(values.end(), {static_cast<i64>(p.tile_count), static_cast<i64>(p.grid_height), static_cast<i64>(p.grid_width)});
        }
        VANTRO_TRY_ASSIGN(auto t, (integer_output(b, std::move(values), {static_cast<i64>(images.size()), 3})));
        out.tensors.push_back(std::move(t));
      } else if (c == "validity_mask") {
        VANTRO_TRY_ASSIGN(auto t, build_validity_mask_output(images, packed_ptr, plan, b));
        out.tensors.push_back(std::move(t));
      } else if (c == "original_size" || c == "transformed_size") {
        std::vector<i64> values;
        for (const auto& image : images) {
          const auto size = c == "original_size" ? image.original_size : image.transformed_size;
          // Sizes are held as (width, height) and emitted as (height, width).
          values.insert(values.end(), {static_cast<i64>(size.second), static_cast<i64>(size.first)});
        }
        VANTRO_TRY_ASSIGN(auto t, (integer_output(b, std::move(values), {static_cast<i64>(images.size()), 2})));
        out.tensors.push_back(std::move(t));
      }
    }
    // Padded images occupy fixed blocks of L items at offset i*L. Otherwise offsets accumulate,
    // e.g. item counts 4 and 6 give offsets 0 and 4.
    u64 offset = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
      ImageExpansionSummary s;
      if (plan.patchify) s.patch_grid = std::array<u64, 3>{packed[i].tile_count, packed[i].grid_height, packed[i].grid_width};
      s.image_index = i;
      s.original_size = images[i].original_size;
      s.tile_grid = images[i].grid;
      s.tile_count = images[i].tiles.size();
      s.item_count = plan.patchify ? packed[i].patch_count : s.tile_count;
      s.merge_size = plan.patchify ? program.patchify->merge_size : 1;
      if (plan.padded) {
        s.extent = plan.padded_length;
        s.offset = i * plan.padded_length;
      } else {
        s.extent = s.item_count;
        s.offset = offset;
        VANTRO_TRY_ASSIGN(offset, add(offset, s.item_count, "image expansion tensor offset overflowed"));
      }
      out.summaries.push_back(s);
    }
    out.total_tiles = plan.total_tiles;
    out.thumbnail_order = thumbnail_order;
    return out;
  });
}

// For each source image, rejects zero or oversized dimensions, tiles it, bounds tile count and
// element totals, and normalizes each tile with the given steps. It then hands the prepared batch
// to pack_image_outputs.
std::expected<PackedImageOutputs, PreprocessError> prepare_image_batch(const ImageProgram& program,
                                                                       std::span<const Rgb8Image> images,
                                                                       std::span<const PixelValueStep> steps,
                                                                       std::vector<ImageOutputBinding> bindings) {
  auto on_failure = [](const base::Failure&) {
    return std::unexpected(PreprocessError::out_of_memory("failed to allocate prepared image batch"));
  };
  return base::guard(on_failure, [&]() -> std::expected<PackedImageOutputs, PreprocessError> {
    PreparedImageBatch batch;
    batch.bindings = std::move(bindings);
    batch.images.reserve(images.size());
    u64 total = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
      const auto& image = images[i];
      const u64 w = image.width, h = image.height;
      if (w == 0 || h == 0) {
        return fail(fmt::format(
            "source image {} has degenerate dimensions {}x{}; provide an image with nonzero width and height", i, w, h));
      }
      // The pixel limit applies per source image, before tiling.
      if (w * h > kPixelLimit) {
        return fail(fmt::format(
            "source image {} dimensions {}x{} contain {} pixels, exceeding the safety limit of {}; resize the image "
            "before preprocessing",
            i, w, h, w * h, kPixelLimit));
      }
      VANTRO_TRY_ASSIGN(auto tiling, tile_image(image, program));
      const u64 n = tiling.tiles.size();
      if (n > kMaxTilesPerImage) {
        return fail(fmt::format("image {} produced {} tiles, exceeding the supported limit of {}; reduce max_tiles", i, n,
                                kMaxTilesPerImage));
      }
      // Element counts of this image's tiles are summed and added to the batch total before any
      // tile is normalized, so an oversized batch fails before normalization.
      u64 sum = 0;
      for (const auto& tile : tiling.tiles) {
        VANTRO_TRY_ASSIGN(const u64 e, checked_rgb_element_count(tile.width, tile.height, "normalized image tile"));
        VANTRO_TRY_ASSIGN(sum, add(sum, e, "prepared image element count overflowed"));
      }
      VANTRO_TRY_ASSIGN(total, add(total, sum, "prepared image batch element count overflowed"));
      if (total > kElementLimit) {
        return fail(fmt::format(
            "prepared image batch requires {} fp32 elements, exceeding the safety limit of {}; reduce image dimensions, "
            "tile count, or batch size",
            total, kElementLimit));
      }
      // An image must produce at least one tile, because its tile size is read from tiles[0]
      // below.
      if (n == 0) return fail("image preprocessing produced no tiles");
      PreparedImage prepared;
      prepared.tiles.reserve(n);
      for (const auto& tile : tiling.tiles) {
        VANTRO_TRY_ASSIGN(auto normalized, normalize_tile(tile, steps));
        prepared.tiles.push_back(std::move(normalized));
      }
      prepared.masks = std::move(tiling.masks);
      prepared.original_size = {image.width, image.height};
      prepared.transformed_size = tiling.canvas_size;
      prepared.grid = tiling.grid;
      prepared.tile_size = {tiling.tiles[0].width, tiling.tiles[0].height};
      batch.images.push_back(std::move(prepared));
    }
    return pack_image_outputs(std::move(batch), program, program.thumbnail_order);
  });
}

std::expected<PackedImageOutputs, PreprocessError> select_image_outputs(const ImageProgram& program,
                                                                        std::span<const Rgb8Image> images) {
  // An empty batch is rejected here, so the downstream builders never see zero images through this
  // path.
  if (images.empty()) return fail("at least one image is required");
  if (images.size() > kMaxImagesPerBatch) {
    return fail(fmt::format(
        "image batch contains {} images, exceeding the supported limit of {}; split the request into smaller batches",
        images.size(), kMaxImagesPerBatch));
  }
  // Without explicit naming, one run produces every binding with the program's value steps.
  if (!program.explicitly_named) return prepare_image_batch(program, images, program.value_steps, program.outputs);
  if (program.outputs.empty()) return fail("preprocessing.image.outputs must contain at least one output");
  std::optional<PackedImageOutputs> merged;
  u64 total = 0;
  // With explicit naming, each binding runs separately through its own compiled branch of value
  // steps, and the resulting tensors are merged into one bundle.
  for (const auto& binding : program.outputs) {
    if (!binding.source) return fail("explicitly named image output lost its source during program compilation");
    auto branch = program.branches.find(*binding.source);
    if (branch == program.branches.end()) {
      return fail(fmt::format("image output '{}' selects unknown compiled source '{}'", binding.name, *binding.source));
    }
    VANTRO_TRY_ASSIGN(auto run, (prepare_image_batch(program, images, branch->second, {binding})));
    for (const auto& t : run.tensors) {
      // Counts elements whether the tensor data alternative exposes a values member or is itself a
      // sized container.
      const u64 count = std::visit([](const auto& v) -> u64 {
        if constexpr (requires { v.values; }) {
          return v.values.size();
        } else {
          return v.size();
        }
      }, t.data);
      VANTRO_TRY_ASSIGN(total, add(total, count, "total image output element count overflowed"));
    }
    // The limit applies to the merged bundle across all branch runs, not only per run.
    if (total > kElementLimit) {
      return fail(fmt::format(
          "image output bundle requires {} elements across declared tensors, exceeding the safety limit of {}; reduce "
          "image dimensions, tile count, patch count, batch size, or duplicate pixel outputs",
          total, kElementLimit));
    }
    // The first run supplies the summaries, tile counts and grids that later runs must match.
    if (!merged) {
      merged = std::move(run);
      continue;
    }
    // Merged tensors share one set of summaries, so every branch must agree on geometry and
    // thumbnail order.
    if (run.summaries != merged->summaries || run.total_tiles != merged->total_tiles ||
        run.tile_counts != merged->tile_counts || run.tile_grids != merged->tile_grids ||
        run.thumbnail_order != merged->thumbnail_order) {
      return fail(fmt::format("image output '{}' selects a branch with incompatible image ordering or geometry", binding.name));
    }
    for (auto& t : run.tensors) merged->tensors.push_back(std::move(t));
  }
  return std::move(*merged);
}

// Decodes the encoded images, then selects and packs outputs from them; decode errors propagate
// unchanged.
std::expected<PackedImageOutputs, PreprocessError> decode_image_batch(const ImageProgram& program,
                                                                      std::span<const std::span<const std::uint8_t>> encoded) {
  VANTRO_TRY_ASSIGN(auto images, decode_images(encoded));
  return select_image_outputs(program, images);
}

}  // namespace vantro::preprocess
