/*
 * Checks a named image-transform program and derives, per named value, the value-scaling steps on
 * its branch. A first pass follows each transform's inputs by name, checks each input's kind
 * against the operation, and records which structural operations (resize, tile, patchify, flatten,
 * pad) lie on each value's path. It also collects the union of those flags over the whole program.
 * Each output binding must then name a value of the right kind whose path agrees with that union.
 * A second pass replays the same transforms and copies step lists along branches, appending
 * Multiply and normalize steps. The second pass relies on the first pass having succeeded.
 */
#include "image/transform/value_flow.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "vantro/base/try.hpp"

namespace vantro::preprocess {
namespace {

using metadata::VisionOutputBinding;
using metadata::VisionTransform;

// Shape class of a value flowing between transforms; the order must match kKindNames.
enum class ValueKind {
  Raster, Tiles, Patches, FlatPatches, PaddedPatches, Coordinates, PaddedCoordinates, Grid, OriginalSize,
  TransformedSize, ValidityMask
};
constexpr std::array<const char*, 11> kKindNames{"Raster", "Tiles", "Patches", "FlatPatches", "PaddedPatches",
                                                 "Coordinates", "PaddedCoordinates", "Grid", "OriginalSize",
                                                 "TransformedSize", "ValidityMask"};
const char* kind_name(ValueKind k) { return kKindNames[static_cast<std::size_t>(k)]; }

// Structural operations found on a value's ancestry.
struct Path {
  bool resize = false, tile = false, patchify = false, flatten = false, pad = false;
};

// Operations other than the five structural ones leave the path untouched.
void mark(const std::string& op, Path& p) {
  if (op == "resize") p.resize = true;
  if (op == "tile") p.tile = true;
  if (op == "patchify") p.patchify = true;
  if (op == "flatten") p.flatten = true;
  if (op == "pad") p.pad = true;
}

struct Value {
  ValueKind kind;
  Path path;
};

std::unexpected<PreprocessError> fail(std::string message) {
  return std::unexpected(PreprocessError::invalid(std::move(message)));
}

// The accepted input kinds and the produced kind of the single-input operations.
struct Signature {
  std::vector<ValueKind> accepts;
  // Example: normalize applied to Tiles produces Tiles.
  std::optional<ValueKind> produces;  // none: the input's own kind
};

std::optional<Signature> signature(const std::string& op) {
  using K = ValueKind;
  if (op == "convert_rgb" || op == "resize") return Signature{{K::Raster}, K::Raster};
  if (op == "rescale" || op == "normalize") return Signature{{K::Raster, K::Tiles}, std::nullopt};
  if (op == "tile") return Signature{{K::Raster}, K::Tiles};
  if (op == "patchify") return Signature{{K::Raster, K::Tiles}, K::Patches};
  if (op == "flatten") return Signature{{K::Patches}, K::FlatPatches};
  if (op == "emit_original_size") return Signature{{K::Raster}, K::OriginalSize};
  if (op == "emit_transformed_size") return Signature{{K::Raster, K::Tiles}, K::TransformedSize};
  if (op == "emit_validity_mask") return Signature{{K::Tiles}, K::ValidityMask};
  if (op == "emit_patch_coordinates") return Signature{{K::Patches, K::FlatPatches}, K::Coordinates};
  if (op == "emit_grid_coordinates") return Signature{{K::Patches, K::FlatPatches}, K::Grid};
  return std::nullopt;
}

// The input names of transform i: declared, or the single current value.
std::expected<std::vector<std::string>, PreprocessError> input_names(const VisionTransform& t, std::size_t i,
                                                                     const std::vector<std::string>& current) {
  // Explicit inputs win. Otherwise exactly one preceding output is taken implicitly, and decode
  // with nothing to take starts with no inputs.
  if (t.inputs) return *t.inputs;
  if (current.size() == 1) return current;
  if (t.op == "decode" || t.op == "decode_rgb") return std::vector<std::string>{};
  return fail(fmt::format("image transform {} ('{}') must declare inputs because the preceding transform produced {} values",
                          i, t.op, current.size()));
}

}  // namespace

std::expected<std::map<std::string, std::vector<PixelValueStep>>, PreprocessError> check_named_value_flow(
    const std::vector<VisionTransform>& transforms, const std::vector<VisionOutputBinding>& outputs) {
  // values maps each output name to its kind and path; current holds the previous transform's
  // output names for implicit inputs.
  std::map<std::string, Value> values;
  std::vector<std::string> current;
  // Union of structural flags over every transform, whichever branch it is on.
  Path program_flags;
  bool has_pad = false, has_patchify = false;
  for (std::size_t i = 0; i < transforms.size(); ++i) {
    const auto& t = transforms[i];
    VANTRO_TRY_ASSIGN(auto inputs, input_names(t, i, current));
    std::vector<Value> in;
    for (const auto& name : inputs) {
      auto it = values.find(name);
      if (it == values.end()) {
        return fail(fmt::format(
            "image transform {} ('{}') consumes unknown value '{}'; declare a preceding transform output with that name", i,
            t.op, name));
      }
      in.push_back(it->second);
    }
    std::vector<Value> produced;
    // Decode starts a fresh raster path with all flags cleared.
    if (t.op == "decode" || t.op == "decode_rgb") {
      if (!in.empty()) return fail(fmt::format("image transform {} ('{}') must not declare inputs", i, t.op));
      produced.push_back({ValueKind::Raster, {}});
    } else if (t.op == "pad") {
      if (in.empty()) return fail(fmt::format("image transform {} ('pad') expects at least one input", i));
      for (const auto& v : in) {
        Path path = v.path;
        path.pad = true;
        if (v.kind == ValueKind::Patches || v.kind == ValueKind::FlatPatches) {
          produced.push_back({ValueKind::PaddedPatches, path});
        } else if (v.kind == ValueKind::Coordinates) {
          produced.push_back({ValueKind::PaddedCoordinates, path});
        } else {
          return fail(fmt::format("image transform {} ('pad') cannot pad input {}; expected patches or coordinates", i,
                                  kind_name(v.kind)));
        }
      }
      has_pad = true;
    } else if (auto sig = signature(t.op)) {
      if (in.size() != 1) return fail(fmt::format("image transform {} ('{}') expects one input, got {}", i, t.op, in.size()));
      if (std::find(sig->accepts.begin(), sig->accepts.end(), in[0].kind) == sig->accepts.end()) {
        return fail(fmt::format("image transform {} ('{}') received incompatible input {}", i, t.op, kind_name(in[0].kind)));
      }
      Path path = in[0].path;
      mark(t.op, path);
      // The produced value inherits the input's path plus this operation's own flag.
      produced.push_back({sig->produces.value_or(in[0].kind), path});
      if (t.op == "patchify") has_patchify = true;
    } else {
      return fail(fmt::format("unsupported required image transform '{}' at preprocessing.image.transforms[{}]", t.op, i));
    }
    mark(t.op, program_flags);
    // Outputs are required for every transform, so the second pass can dereference t.outputs.
    if (!t.outputs) {
      return fail(fmt::format("image transform {} ('{}') must declare outputs in an explicitly named preprocessing program",
                              i, t.op));
    }
    if (t.outputs->size() != produced.size()) {
      return fail(fmt::format(
          "image transform {} ('{}') declares {} outputs, but this operation produces {}; fix "
          "preprocessing.image.transforms[{}].outputs",
          i, t.op, t.outputs->size(), produced.size(), i));
    }
    for (std::size_t k = 0; k < produced.size(); ++k) {
      const auto& name = (*t.outputs)[k];
      if (name.empty()) return fail(fmt::format("image transform {} declares an empty output name", i));
      // Names are global across the program, so a value can never be shadowed by a later branch.
      if (values.contains(name)) {
        return fail(fmt::format("image transform {} ('{}') redefines value '{}'; transform output names must be unique", i,
                                t.op, name));
      }
      values.emplace(name, produced[k]);
    }
    current = *t.outputs;
  }

  // Each binding must name an existing value whose kind fits its content and whose path agrees
  // with the program-wide flags.
  for (const auto& o : outputs) {
    if (o.source.empty()) {
      return fail(fmt::format("image output '{}' must declare source in an explicitly named preprocessing program", o.name));
    }
    auto it = values.find(o.source);
    if (it == values.end()) {
      return fail(fmt::format("image output '{}' selects unknown source '{}'; choose a declared transform output", o.name,
                              o.source));
    }
    const ValueKind kind = it->second.kind;
    const Path& p = it->second.path;
    using K = ValueKind;
    bool accepted = false;
    int flags = 0;  // 2: resize, tile; 3: + patchify; 5: all
    // The kind required for pixels depends on the whole program: once pad appears anywhere, only
    // padded patches qualify; once patchify appears, only patches. An unknown content leaves
    // accepted false and fails.
    if (o.content == "pixels") {
      accepted = has_pad ? kind == K::PaddedPatches
                         : has_patchify ? (kind == K::Patches || kind == K::FlatPatches)
                                        : (kind == K::Raster || kind == K::Tiles);
      flags = 5;
    } else if (o.content == "original_size") {
      accepted = kind == K::OriginalSize, flags = 2;
    } else if (o.content == "transformed_size") {
      accepted = kind == K::TransformedSize, flags = 2;
    } else if (o.content == "validity_mask") {
      accepted = kind == K::ValidityMask, flags = 2;
    } else if (o.content == "patch_coordinates") {
      accepted = has_pad ? kind == K::PaddedCoordinates : kind == K::Coordinates;
      flags = 3;
    } else if (o.content == "grid_dimensions") {
      accepted = kind == K::Grid, flags = 3;
    }
    if (!accepted) {
      return fail(fmt::format(
          "image output '{}' declares content '{}' but source '{}' carries {}; bind the output to a compatible transform "
          "value",
          o.name, o.content, o.source, kind_name(kind)));
    }
    // Example: if the program contains resize anywhere, a source whose path lacks resize fails
    // this comparison, even for size outputs.
    const Path& q = program_flags;
    bool same = p.resize == q.resize && p.tile == q.tile;
    if (flags >= 3) same = same && p.patchify == q.patchify;
    if (flags >= 5) same = same && p.flatten == q.flatten && p.pad == q.pad;
    if (!same) {
      return fail(fmt::format(
          "image output '{}' selects source '{}' from a structural branch that the current packer cannot execute "
          "independently; resize, tile, patchify, flatten, and pad must follow the output's selected dataflow path",
          o.name, o.source));
    }
  }

  // Second pass: each name maps to the ordered value-scaling steps applied from decode up to that
  // value.
  std::map<std::string, std::vector<PixelValueStep>> branches;
  current.clear();
  for (std::size_t i = 0; i < transforms.size(); ++i) {
    const auto& t = transforms[i];
    VANTRO_TRY_ASSIGN(auto inputs, input_names(t, i, current));
    std::vector<std::vector<PixelValueStep>> produced;
    if (t.op == "decode" || t.op == "decode_rgb") {
      produced.emplace_back();
    } else if (t.op == "pad") {
      // Pad keeps each input's own step list unchanged.
      for (const auto& name : inputs) produced.push_back(branches[name]);
    } else {
      // Structural and emit operations pass the first input's steps through; only rescale and
      // normalize append a step.
      std::vector<PixelValueStep> branch = inputs.empty() ? std::vector<PixelValueStep>{} : branches[inputs[0]];
      if (t.op == "rescale") {
        if (!t.scale) return fail("image rescale transform requires scale metadata");
        PixelValueStep step;
        step.kind = PixelValueStep::Kind::Multiply;
        step.factor = static_cast<float>(*t.scale);
        branch.push_back(step);
      } else if (t.op == "normalize") {
        VANTRO_TRY_ASSIGN(auto step, normalize_step(t));
        branch.push_back(step);
      }
      produced.push_back(std::move(branch));
    }
    // The first pass checked that output counts match; the k bound only guards the indexing.
    for (std::size_t k = 0; k < produced.size() && k < t.outputs->size(); ++k) {
      branches[(*t.outputs)[k]] = std::move(produced[k]);
    }
    current = *t.outputs;
  }
  return branches;
}

}  // namespace vantro::preprocess
