// Image programs: the model input geometry, the default road and the typed transform list.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>

#include "image/transform/value_flow.hpp"
#include "vantro/base/try.hpp"
#include "vantro/preprocess/image.hpp"

namespace vantro::preprocess {
namespace {

using metadata::VisionOutputBinding;
using metadata::VisionTransform;

std::unexpected<PreprocessError> fail(std::string message) {
  return std::unexpected(PreprocessError::invalid(std::move(message)));
}

// Formats a shape for messages: {1, 3, -1, 224} becomes [1, 3, -1, 224].
std::string shape_text(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Records which transforms compile_pass has already seen, so that it can enforce their order.
// flattened starts true so a list without patchify passes the final check.
struct PassState {
  bool decode = false, resize = false, tile = false, patchify = false, flattened = true, flatten = false, pad = false;
  bool rescale_or_normalize = false;
  const VisionTransform* resize_transform = nullptr;
  const VisionTransform* tile_transform = nullptr;
};

// Maps each accepted mode name, including its aliases, to one of five resize modes.
std::expected<ResizeMode, PreprocessError> resize_mode(const std::string& mode) {
  if (mode == "crop" || mode == "shortest_edge" || mode == "shortest_edge_center_crop") return ResizeMode::Crop;
  if (mode == "stretch" || mode == "fixed" || mode == "fixed_size") return ResizeMode::Stretch;
  if (mode == "pad" || mode == "longest_edge_pad") return ResizeMode::Pad;
  if (mode == "pixel_area") return ResizeMode::PixelArea;
  if (mode == "aspect_ratio_patch_budget") return ResizeMode::PatchBudget;
  return fail(fmt::format(
      "unsupported image resize transform mode '{}'; expected stretch, crop, pad, pixel_area, or "
      "aspect_ratio_patch_budget",
      mode));
}

// Reads one resize transform, with the mode defaulting to stretch. Computed modes check their own
// parameters and must not declare size. Stretch, crop and pad take their target from size.
std::expected<void, PreprocessError> compile_resize(const VisionTransform& t, ImageProgram& program) {
  VANTRO_TRY_ASSIGN(program.resize_mode, resize_mode(t.mode.value_or("stretch")));
  const auto mode = program.resize_mode;
  if (mode == ResizeMode::PixelArea) {
    if (!t.min_pixels) return fail("pixel_area resize requires min_pixels metadata");
    if (!t.max_pixels) return fail("pixel_area resize requires max_pixels metadata");
    if (!t.size_multiple) return fail("pixel_area resize requires size_multiple metadata");
    if (!(0 < *t.min_pixels && *t.min_pixels <= *t.max_pixels && *t.size_multiple > 0)) {
      return fail("pixel_area resize requires 0 < min_pixels <= max_pixels and size_multiple > 0");
    }
  } else if (mode == ResizeMode::PatchBudget) {
    if (!t.patch_size) return fail("aspect_ratio_patch_budget resize requires patch_size metadata");
    if (!t.max_patches) return fail("aspect_ratio_patch_budget resize requires max_patches metadata");
    if (!t.pooling_kernel_size) return fail("aspect_ratio_patch_budget resize requires pooling_kernel_size metadata");
    if (*t.patch_size == 0 || *t.max_patches == 0 || *t.pooling_kernel_size == 0) {
      return fail("aspect_ratio_patch_budget resize parameters must be greater than zero");
    }
  }
  if (mode == ResizeMode::PixelArea || mode == ResizeMode::PatchBudget) {
    // t.mode is always set here, because the default, stretch, never selects these modes.
    if (t.size) return fail(fmt::format("{} resize computes its target from the source image and must not declare size", *t.mode));
    // The target sides become the alignment. That is size_multiple when it is given, even for
    // aspect_ratio_patch_budget, and otherwise patch_size * pooling_kernel_size, for example 14 *
    // 2 = 28. The result must fit in 32 bits.
    std::uint64_t alignment = 0;
    if (t.size_multiple) {
      alignment = *t.size_multiple;
    } else if (__builtin_mul_overflow(*t.patch_size, *t.pooling_kernel_size, &alignment)) {
      return fail("dynamic resize alignment is too large");
    }
    if (alignment >= (std::uint64_t{1} << 32)) return fail("dynamic resize alignment is too large");
    program.target_width = program.target_height = static_cast<std::uint32_t>(alignment);
    if (mode == ResizeMode::PixelArea) {
      // When dynamic_resize is set, compile_image_metadata keeps -1 model dimensions.
      program.dynamic_resize = PixelAreaResize{*t.min_pixels, *t.max_pixels, *t.size_multiple};
    } else {
      program.dynamic_resize = PatchBudgetResize{*t.patch_size, *t.max_patches, *t.pooling_kernel_size};
    }
  } else {
    // A single integer size gives a square target. Otherwise the width and height come from the
    // pair.
    if (!t.size) return fail("image resize transform requires size metadata");
    if (const auto* square = std::get_if<std::uint32_t>(&*t.size)) {
      program.target_width = program.target_height = *square;
    } else {
      const auto& dims = std::get<metadata::VisionDimensions>(*t.size);
      program.target_width = dims.width;
      program.target_height = dims.height;
    }
  }
  // Interpolation comes from this transform and defaults to bicubic.
  VANTRO_TRY_ASSIGN(program.interpolation, parse_image_interpolation(t.interpolation));
  return {};
}

// Reads one tile transform. tile_size must be in 1..2^32 - 1, max_tiles defaults to 6 with a cap
// of 4096, and the mode defaults to dynamic_anyres.
std::expected<void, PreprocessError> compile_tile(const VisionTransform& t, ImageProgram& program) {
  if (!t.tile_size) return fail("image tile transform requires tile_size metadata");
  if (*t.tile_size == 0) return fail("image tile transform tile_size must be greater than zero");
  if (*t.tile_size >= (std::uint64_t{1} << 32)) return fail("image tile_size is too large");
  const std::uint64_t max_tiles = t.max_tiles.value_or(6);
  if (max_tiles == 0) return fail("image tile transform max_tiles must be greater than zero");
  if (max_tiles > 4096) {
    return fail(fmt::format("image tile transform max_tiles {} exceeds the supported limit of {}; reduce max_tiles",
                            max_tiles, 4096));
  }
  const std::string mode = t.mode.value_or("dynamic_anyres");
  Tiling tiling;
  if (mode == "fixed_grid") {
    tiling = Tiling::FixedGrid;
  } else if (mode == "dynamic_anyres") {
    tiling = Tiling::DynamicAnyres;
  } else if (mode == "dynamic_hd") {
    tiling = Tiling::DynamicHd;
  } else {
    return fail(fmt::format(
        "unsupported image tile transform mode '{}'; expected dynamic_anyres, fixed_grid, or dynamic_hd", mode));
  }
  const std::string order_text = t.thumbnail_order.value_or("none");
  ThumbnailOrder order;
  if (order_text == "none") {
    order = ThumbnailOrder::None;
  } else if (order_text == "prepend") {
    order = ThumbnailOrder::Prepend;
  } else if (order_text == "append") {
    order = ThumbnailOrder::Append;
  } else {
    return fail(fmt::format("unsupported image thumbnail_order '{}'; expected none, prepend, or append", order_text));
  }
  const bool include = t.include_thumbnail.value_or(false);
  // include_thumbnail must agree with thumbnail_order: true needs prepend or append, and false
  // needs none. Their defaults, false and none, agree.
  if (include != (order != ThumbnailOrder::None)) {
    static constexpr const char* kOrderNames[] = {"None", "Prepend", "Append"};
    return fail(fmt::format("image tile include_thumbnail={} conflicts with thumbnail_order={}", include,
                            kOrderNames[static_cast<int>(order)]));
  }
  // The mask patch size must divide tile_size exactly, so that tile_dynamic_hd gets a whole number
  // of patches per tile.
  if (tiling == Tiling::DynamicHd) {
    if (!t.mask_patch_size) return fail("dynamic_hd tile requires mask_patch_size metadata");
    if (*t.mask_patch_size == 0 || *t.tile_size % *t.mask_patch_size != 0) {
      return fail("dynamic_hd mask_patch_size must be greater than zero and divide tile_size");
    }
    if (!t.canvas_pad_value) return fail("dynamic_hd tile requires canvas_pad_value metadata");
    const double v = *t.canvas_pad_value;
    // The pad value must be a whole number from 0 to 255 so the byte cast is exact. 127.0 passes,
    // while 127.5 and 256 fail.
    if (!std::isfinite(v) || std::trunc(v) != v || v < 0.0 || v > 255.0) {
      return fail(fmt::format("{} must be an integer in the range 0..=255, got {}", "dynamic_hd canvas_pad_value", v));
    }
    VANTRO_TRY_ASSIGN(auto interpolation, parse_image_interpolation(t.thumbnail_interpolation));
    program.mask_patch_size = *t.mask_patch_size;
    program.canvas_pad_value = static_cast<std::uint8_t>(v);
    program.tile_interpolation = interpolation;
  }
  program.tiling = tiling;
  program.tile_size = static_cast<std::uint32_t>(*t.tile_size);
  program.max_tiles = max_tiles;
  program.include_thumbnail = include;
  program.thumbnail_order = order;
  // The candidate grids are fixed here and not read from metadata. choose_anyres_grid scores them,
  // and fixed_grid takes the first.
  program.aspect_ratios = {{1, 1}, {1, 2}, {2, 1}, {1, 3}, {3, 1}, {2, 2}};
  return {};
}

// Reads one patchify transform. temporal_patch_size and merge_size default to 1, and each layout
// string accepts two spellings of the same choice.
std::expected<void, PreprocessError> compile_patchify(const VisionTransform& t, ImageProgram& program) {
  if (!t.patch_size) return fail("image patchify transform requires patch_size metadata");
  if (*t.patch_size == 0) return fail("image patchify patch_size must be greater than zero");
  if (t.temporal_patch_size.value_or(1) == 0 || t.merge_size.value_or(1) == 0) {
    return fail("image patchify temporal_patch_size and merge_size must be greater than zero");
  }
  PatchifySettings s;
  s.patch_size = *t.patch_size;
  s.temporal_patch_size = t.temporal_patch_size.value_or(1);
  s.merge_size = t.merge_size.value_or(1);
  const std::string channel = t.channel_order.value_or("channels_first");
  if (channel == "channels_first" || channel == "chw") {
    s.channels_last = false;
  } else if (channel == "channels_last" || channel == "hwc") {
    s.channels_last = true;
  } else {
    return fail(fmt::format("unsupported image patchify channel_order '{}'; expected channels_first or channels_last", channel));
  }
  const std::string temporal = t.temporal_order.value_or("channel_major");
  if (temporal == "channel_major" || temporal == "cthw") {
    s.temporal_major = false;
  } else if (temporal == "temporal_major" || temporal == "tchw") {
    s.temporal_major = true;
  } else {
    return fail(fmt::format("unsupported image patchify temporal_order '{}'; expected channel_major or temporal_major", temporal));
  }
  const std::string patch = t.patch_order.value_or("merge_groups");
  if (patch == "merge_groups" || patch == "merge_blocks") {
    s.raster = false;
  } else if (patch == "raster" || patch == "row_major") {
    s.raster = true;
  } else {
    return fail(fmt::format("unsupported image patchify patch_order '{}'; expected merge_groups or raster", patch));
  }
  const std::string coordinates = t.coordinate_order.value_or("yx");
  if (coordinates == "yx" || coordinates == "xy") {
    // Both values pass, and only xy sets coordinates_xy.
    s.coordinates_xy = coordinates == "xy";
  } else {
    return fail(fmt::format("unsupported image patchify coordinate_order '{}'; expected yx or xy", coordinates));
  }
  program.patchify = s;
  return {};
}

// Walks the transforms once in order, rejects misplaced or repeated steps through PassState, and
// writes each step's settings into program. Rescale and normalize may repeat and are appended to
// value_steps in the order they are declared, which is the order normalize_tile applies them. Emit
// transforms are accepted without any compiled effect.
std::expected<void, PreprocessError> compile_pass(const std::vector<VisionTransform>& transforms, ImageProgram& program) {
  PassState st;
  for (const auto& t : transforms) {
    const std::string& op = t.op;
    if (op == "decode" || op == "decode_rgb") {
      // decode may appear only once, and only before resize, value steps, patchify and pad.
      if (st.decode || st.resize || st.rescale_or_normalize || st.patchify || st.pad) {
        return fail("decode_rgb must be the first image transform");
      }
      st.decode = true;
    } else if (op == "convert_rgb") {
      if (!st.decode || st.resize || st.rescale_or_normalize || st.patchify || st.pad) {
        return fail("convert_rgb must follow decode and precede image transforms");
      }
    } else if (op == "resize") {
      if (st.resize || st.tile || st.rescale_or_normalize || st.patchify || st.pad) {
        return fail("resize must occur once and before tile, rescale, normalize, patchify, or pad");
      }
      VANTRO_TRY(compile_resize(t, program));
      st.resize = true;
    } else if (op == "rescale") {
      if (st.patchify || st.pad) return fail("rescale must occur before patchify or pad");
      if (!t.scale) return fail("image rescale transform requires scale metadata");
      const auto scale = static_cast<float>(*t.scale);
      // Checked after narrowing, since normalize_tile applies the factor in fp32.
      if (!std::isfinite(scale)) return fail("image rescale scale must be finite and representable as fp32");
      PixelValueStep step;
      step.kind = PixelValueStep::Kind::Multiply;
      step.factor = scale;
      program.value_steps.push_back(step);
      st.rescale_or_normalize = true;
    } else if (op == "normalize") {
      if (st.patchify || st.pad) return fail("normalize must occur before patchify or pad");
      VANTRO_TRY_ASSIGN(auto step, normalize_step(t));
      for (int c = 0; c < 3; ++c) {
        // std must be positive because normalize_tile divides by it. The negated comparison also
        // rejects NaN.
        if (!std::isfinite(step.mean[c]) || !std::isfinite(step.std[c]) || !(step.std[c] > 0.0f)) {
          return fail("image normalization mean/std values must be finite and std must be greater than zero");
        }
      }
      program.value_steps.push_back(step);
      st.rescale_or_normalize = true;
    } else if (op == "tile") {
      if (st.tile || st.patchify || st.pad) return fail("tile must occur once and before patchify or pad");
      VANTRO_TRY(compile_tile(t, program));
      st.tile = true;
    } else if (op == "patchify") {
      if (st.patchify || st.pad) return fail("patchify must occur once and before pad");
      VANTRO_TRY(compile_patchify(t, program));
      st.patchify = true;
      // flatten defaults to true. A false value leaves flattened clear until a flatten transform
      // follows.
      st.flattened = t.flatten.value_or(true);
    } else if (op == "flatten") {
      if (!st.patchify || st.flattened || st.pad) return fail("flatten must follow one unflattened patchify transform and precede pad");
      st.flattened = true;
    } else if (op == "pad") {
      if (!st.patchify) return fail("image pad transform requires a preceding patchify transform");
      if (st.pad) return fail("image pad transform may occur only once");
      const double value = t.pad_value.value_or(0.0);
      if (!std::isfinite(value)) return fail("image pad transform pad_value must be finite");
      if (!t.target_length) return fail("image pad transform requires target_length metadata");
      program.pad_value = value;
      program.pad_target_length = *t.target_length;
      st.pad = true;
    } else if (op == "emit_original_size" || op == "emit_transformed_size" || op == "emit_validity_mask" ||
               op == "emit_patch_coordinates" || op == "emit_grid_coordinates") {
    } else {
      return fail(fmt::format(
          "unsupported required image transform '{}'; supported operations are decode, decode_rgb, convert_rgb, "
          "resize, rescale, normalize, tile, patchify, flatten, emit_original_size, emit_transformed_size, "
          "emit_validity_mask, emit_patch_coordinates, emit_grid_coordinates, and pad",
          op));
    }
  }
  // A patchify that is still unflattened at the end of the list cannot feed packed outputs.
  if (st.patchify && !st.flattened) {
    return fail("image patchify flatten=false requires a following flatten transform before packed output");
  }
  // Without a resize, interpolation falls back to bicubic and the mode to stretch. The target
  // sides then come from the model shape in validate_image_transforms.
  if (!st.resize) {
    program.interpolation = Interpolation::Bicubic;
    program.resize_mode = ResizeMode::Stretch;
  }
  return {};
}

}  // namespace

// Builds a Normalize step from the transform's mean and std. Each must be present with exactly
// three values, one per RGB channel.
std::expected<PixelValueStep, PreprocessError> normalize_step(const VisionTransform& t) {
  PixelValueStep step;
  step.kind = PixelValueStep::Kind::Normalize;
  for (const auto& [key, values, target] :
       {std::tuple{"mean", &t.mean, step.mean}, std::tuple{"std", &t.std, step.std}}) {
    if (!*values) return fail(fmt::format("image normalize transform requires {}", key));
    if ((*values)->size() != 3) {
      return fail(fmt::format("image normalize transform {} must contain 3 RGB values, got {}", key, (*values)->size()));
    }
    for (int c = 0; c < 3; ++c) target[c] = (**values)[static_cast<std::size_t>(c)];
  }
  return step;
}

// Checks the list sizes, runs the named value-flow checks when any name is declared, compiles the
// pass, settles the target size and converts the output bindings. The vectors are taken by value
// so their names, contents and sources can be moved into program.
std::expected<ImageProgram, PreprocessError> validate_image_transforms(std::vector<VisionTransform> transforms,
                                                                       std::vector<VisionOutputBinding> outputs,
                                                                       std::int64_t model_width,
                                                                       std::int64_t model_height) {
  if (transforms.size() > 64) {
    return fail(fmt::format("preprocessing.image.transforms contains {} entries, exceeding the supported limit of {}",
                            transforms.size(), 64));
  }
  if (outputs.size() > 64) {
    return fail(fmt::format("preprocessing.image.outputs contains {} entries, exceeding the supported limit of {}",
                            outputs.size(), 64));
  }
  if (transforms.empty()) return fail("preprocessing.image.transforms must not be empty when typed image outputs are declared");
  if (outputs.empty()) return fail("preprocessing.image.outputs must not be empty when typed image transforms are declared");
  ImageProgram program;
  bool named = false;
  // Named flow applies when any transform declares inputs or outputs, or when any output names a
  // source.
  for (const auto& t : transforms) named = named || t.inputs || t.outputs;
  for (const auto& o : outputs) named = named || !o.source.empty();
  if (named) {
    VANTRO_TRY_ASSIGN(program.branches, check_named_value_flow(transforms, outputs));
    program.explicitly_named = true;
  }
  VANTRO_TRY(compile_pass(transforms, program));
  bool has_resize = false;
  for (const auto& t : transforms) has_resize = has_resize || t.op == "resize";
  // Without a resize, the model's own width and height become the target. A -1 there is rejected
  // with a message that asks for a resize size.
  if (!has_resize) {
    VANTRO_TRY_ASSIGN(program.target_width, check_vision_dimension("width", model_width));
    VANTRO_TRY_ASSIGN(program.target_height, check_vision_dimension("height", model_height));
  }
  VANTRO_TRY(check_image_size(program.target_width, program.target_height, "image resize"));
  // Untiled programs use the target width as their tile size.
  if (program.tiling == Tiling::None) program.tile_size = program.target_width;
  auto on_failure = [](const base::Failure&) {
    return std::unexpected(PreprocessError::out_of_memory("failed to allocate image output specifications"));
  };
  // Bindings are converted under base::guard, so an allocation failure reports out of memory. A
  // bad dtype still returns its own error.
  VANTRO_TRY(base::guard(on_failure, [&]() -> std::expected<void, PreprocessError> {
    program.outputs.reserve(outputs.size());
    for (auto& o : outputs) {
      VANTRO_TRY_ASSIGN(auto dtype, parse_image_output_dtype(o.dtype));
      ImageOutputBinding b;
      b.name = std::move(o.name);
      b.content = std::move(o.content);
      b.dtype = dtype;
      b.pad_value = o.pad_value;
      b.optional = o.optional.value_or(false);
      if (!o.source.empty()) b.source = std::move(o.source);
      program.outputs.push_back(std::move(b));
    }
    return {};
  }));
  return program;
}

// Checks the model's pixel input shape and finds where height and width sit. It then builds either
// a typed program or the fixed legacy program, and records the shape with its spatial sides
// resolved.
std::expected<ImageProgram, PreprocessError> compile_image_metadata(std::span<const std::int64_t> shape,
                                                                    std::vector<VisionTransform> transforms,
                                                                    std::vector<VisionOutputBinding> outputs) {
  if (shape.empty()) return fail("vision pixel input shape must not be empty");
  for (std::int64_t extent : shape) {
    // Each extent must be positive or -1, which marks a dynamic dimension.
    if (extent <= 0 && extent != -1) {
      return fail(fmt::format("vision pixel input shape contains an invalid dimension: {}", shape_text(shape)));
    }
  }
  const bool typed = !transforms.empty() || !outputs.empty();
  bool channels_last = false;
  std::int64_t height = -1, width = -1;
  // For rank 4, channels first wins when both positions hold 3. [1, 3, 224, 224] reads height and
  // width from positions 2 and 3, and [1, 224, 224, 3] reads them from positions 1 and 2.
  if (shape.size() == 4) {
    if (shape[1] == 3) {
      height = shape[2];
      width = shape[3];
    } else if (shape[3] == 3) {
      channels_last = true;
      height = shape[1];
      width = shape[2];
    } else if (typed) {
      height = shape[2];
      width = shape[3];
    } else {
      return fail(fmt::format("vision input must declare an RGB channel dimension, but the model declares {}",
                              shape_text(shape)));
    }
  } else if (!typed) {
    return fail(fmt::format(
        "legacy image preprocessing requires a rank-4 vision input, but the model declares {}; packed inputs require "
        "preprocessing.image.transforms and outputs",
        shape_text(shape)));
  }
  ImageProgram program;
  if (typed) {
    VANTRO_TRY_ASSIGN(program, validate_image_transforms(std::move(transforms), std::move(outputs), width, height));
  } else {
    // The legacy program divides bytes by 255, emits one fp32 output named pixels, and crops to
    // the model's fixed size with bicubic resampling.
    VANTRO_TRY_ASSIGN(const std::uint32_t w, check_vision_dimension("width", width));
    VANTRO_TRY_ASSIGN(const std::uint32_t h, check_vision_dimension("height", height));
    VANTRO_TRY(check_image_size(w, h, "image resize"));
    PixelValueStep divide;
    divide.kind = PixelValueStep::Kind::Divide;
    divide.factor = 255.0f;
    program.value_steps = {divide};
    program.outputs = {ImageOutputBinding{"pixels", "pixels", ImageOutputDtype::Fp32, std::nullopt, false, std::nullopt}};
    program.tile_size = w;
    program.target_width = w;
    program.target_height = h;
    program.interpolation = Interpolation::Bicubic;
    program.resize_mode = ResizeMode::Crop;
  }
  program.input_shape.assign(shape.begin(), shape.end());
  // The recorded spatial sides become the target sides, except that dynamic-resize programs keep
  // -1. [1, 3, -1, -1] stays as it is under pixel_area but becomes [1, 3, 224, 224] under a
  // stretch to 224.
  if (shape.size() == 4) {
    const std::size_t hi = channels_last ? 1 : 2, wi = channels_last ? 2 : 3;
    const bool keep_dynamic = program.dynamic_resize.has_value();
    if (!(keep_dynamic && program.input_shape[hi] == -1)) program.input_shape[hi] = program.target_height;
    if (!(keep_dynamic && program.input_shape[wi] == -1)) program.input_shape[wi] = program.target_width;
  }
  program.channels_last = channels_last;
  return program;
}

// Copies the transforms and every output whose name is not in structural_names, keeping all
// outputs when the set is null. It compiles under base::guard so that an allocation failure
// reports out of memory.
std::expected<ImageProgram, PreprocessError> compile_image_program(std::span<const std::int64_t> shape,
                                                                   const metadata::VisionPreprocessingProgram& program,
                                                                   const std::set<std::string>* structural_names) {
  auto on_failure = [](const base::Failure&) {
    return std::unexpected(PreprocessError::out_of_memory("failed to allocate image program"));
  };
  return base::guard(on_failure, [&]() -> std::expected<ImageProgram, PreprocessError> {
    std::vector<VisionTransform> transforms = program.transforms;
    std::vector<VisionOutputBinding> outputs;
    for (const auto& o : program.outputs) {
      if (structural_names == nullptr || !structural_names->contains(o.name)) outputs.push_back(o);
    }
    return compile_image_metadata(shape, std::move(transforms), std::move(outputs));
  });
}

}  // namespace vantro::preprocess
