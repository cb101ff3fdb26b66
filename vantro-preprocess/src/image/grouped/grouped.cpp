// Grouped preprocessing of the media of several requests: gather, decode, layout checks,
// structural companions and assembly in declared order.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <limits>
#include <map>

#include "vantro/base/try.hpp"
#include "vantro/preprocess/grouped.hpp"

namespace vantro::preprocess {
namespace {

using metadata::VisionOutputBinding;
using i64 = std::int64_t;
using u64 = std::uint64_t;
// int64 maximum as an unsigned value, for range checks before counts are narrowed to i64.
constexpr u64 kI64Max = static_cast<u64>(std::numeric_limits<i64>::max());

// Unsupported error tagged with the plan's component, for declarations this runtime will not
// satisfy.
std::unexpected<GroupedMediaError> refused(const GroupedMediaPlan& plan, std::string detail) {
  return std::unexpected(GroupedMediaError::unsupported(plan.component, std::move(detail)));
}
// Preprocessing error for inconsistent or overflowing data.
std::unexpected<GroupedMediaError> failed(std::string detail) {
  return std::unexpected(GroupedMediaError::preprocessing(std::move(detail)));
}
// The error text with its cause, joined by ": ".
std::string alternate(const PreprocessError& e) { return e.cause ? e.message + ": " + *e.cause : e.message; }

// Indexes by the variant's active alternative, so the array order must follow the BatchLayout
// alternatives.
const char* layout_name(const metadata::BatchLayout& layout) {
  static constexpr const char* names[] = {"shared", "request_aligned", "request_expanded", "token_packed",
                                          "runtime_sequence_state"};
  return names[layout.index()];
}

// Renders the levels as a bracketed list of quoted (offsets, owner) pairs for error messages.
std::string levels_text(const std::vector<metadata::OwnershipLevel>& levels) {
  std::vector<std::string> parts;
  for (const auto& l : levels) parts.push_back(fmt::format("(\"{}\", \"{}\")", l.offsets, l.owner));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// Rank-1 int64 tensor whose single extent is the value count.
ImageOutputTensor int64_tensor(const VisionOutputBinding& b, std::vector<i64> values) {
  const auto n = static_cast<i64>(values.size());
  return {ImageTensorData(std::move(values)), b.name, b.content, {n}, ImageOutputDtype::Int64};
}

// Builds a zero-filled tensor for a binding when the group has no media. Fixed dimensions keep
// their value. The layout's axis takes the request count for request_aligned, factor times
// requests for request_expanded, and 0 for other layouts. A symbolic dimension must be named by a
// padding declaration and takes plan.pad_target. For example, shape [axis, 3, H] with
// request_aligned axis 0, two requests and pad target 448 gives [2, 3, 448] and 2688 zeros.
std::expected<ImageOutputTensor, GroupedMediaError> empty_output(const GroupedMediaPlan& plan, const VisionOutputBinding& b,
                                                                 u64 requests) {
  if (!b.contract) return failed(fmt::format("empty grouped output '{}' requires a declared TensorContract", b.name));
  const auto& c = *b.contract;
  std::optional<u64> axis;
  // Only layout alternatives with an axis member set axis; for the others, no dimension counts as
  // the batch axis.
  std::visit([&](const auto& l) {
    if constexpr (requires { l.axis; }) axis = l.axis;
  }, c.batch_layout);
  std::vector<i64> shape;
  for (std::size_t i = 0; i < c.shape.size(); ++i) {
    const auto& d = c.shape[i];
    // A fixed extent wins, even at the batch axis.
    if (const auto* fixed = std::get_if<std::uint64_t>(&d)) {
      shape.push_back(static_cast<i64>(*fixed));
      continue;
    }
    if (axis && *axis == i) {
      if (std::holds_alternative<metadata::RequestAligned>(c.batch_layout)) {
        if (requests > kI64Max) return failed("request count exceeds int64");
        shape.push_back(static_cast<i64>(requests));
      } else if (const auto* e = std::get_if<metadata::RequestExpanded>(&c.batch_layout)) {
        u64 extent = 0;
        // Factor times requests is checked for overflow, then checked against the int64 range.
        if (__builtin_mul_overflow(e->factor, requests, &extent)) {
          return failed(fmt::format("empty output '{}' request-expanded extent overflows usize", b.name));
        }
        if (extent > kI64Max) return failed(fmt::format("empty output '{}' request-expanded extent exceeds int64", b.name));
        shape.push_back(static_cast<i64>(extent));
      } else {
        shape.push_back(0);
      }
      continue;
    }
    const auto* symbol = std::get_if<std::string>(&d);
    // A dimension that is neither fixed nor symbolic is unconstrained and has no value to use.
    if (symbol == nullptr) {
      return refused(plan, fmt::format(
          "empty output '{}' has unconstrained dimension Any with no runtime value; provide a fixed or processor-derived "
          "symbolic extent",
          b.name));
    }
    bool padded = false;
    for (const auto& p : c.padding) padded = padded || p.dimension == *symbol;
    if (!padded) {
      return refused(plan, fmt::format(
          "empty output '{}' symbolic inner dimension '{}' has no exact static or processor-derived extent; refusing to "
          "invent extent zero",
          b.name, *symbol));
    }
    if (!plan.pad_target) {
      return refused(plan, fmt::format(
          "empty output '{}' padded dimension '{}' has no exact processor pad target; refusing to invent extent zero", b.name,
          *symbol));
    }
    if (*plan.pad_target > kI64Max) return failed(fmt::format("empty output '{}' pad target exceeds int64", b.name));
    shape.push_back(static_cast<i64>(*plan.pad_target));
  }
  // The element count is the product of the extents, with each multiplication checked for
  // overflow.
  u64 count = 1;
  for (i64 e : shape) {
    if (e < 0) return failed(fmt::format("empty output '{}' has negative extent {}", b.name, e));
    if (__builtin_mul_overflow(count, static_cast<u64>(e), &count)) {
      return failed(fmt::format("empty output '{}' shape overflows usize", b.name));
    }
  }
  auto dtype = parse_image_output_dtype(b.dtype);
  if (!dtype) return failed(alternate(dtype.error()));
  // Every element count here is zero unless all extents are fixed; the values are zeros either way.
  if (count > kElementLimit) return failed(fmt::format("empty output '{}' shape overflows usize", b.name));
  ImageTensorData data;
  switch (*dtype) {
    case ImageOutputDtype::Fp32: data = std::vector<float>(count); break;
    case ImageOutputDtype::Fp16: data = Fp16Bits{std::vector<std::uint16_t>(count)}; break;
    case ImageOutputDtype::Bf16: data = Bf16Bits{std::vector<std::uint16_t>(count)}; break;
    case ImageOutputDtype::Int64: data = std::vector<i64>(count); break;
    case ImageOutputDtype::Int32: data = std::vector<std::int32_t>(count); break;
    case ImageOutputDtype::Int8: data = std::vector<std::int8_t>(count); break;
    case ImageOutputDtype::Uint8: data = std::vector<std::uint8_t>(count); break;
    case ImageOutputDtype::Bool: data = BoolBytes{std::vector<std::uint8_t>(count)}; break;
  }
  return ImageOutputTensor{std::move(data), b.name, b.content, std::move(shape), *dtype};
}

// Computes the rows of the structural length output name. Every padded binding that names it as
// valid_lengths is looked up in produced. The product of the extents before its padded dimension
// must equal the number of part summaries, each summary's extent must equal the padded extent, and
// each row is that summary's item_count. For produced shape [3, 576, 1024] padded on dimension 1
// with item counts 576, 400 and 144, the result is [576, 400, 144].
std::expected<std::vector<i64>, GroupedMediaError> valid_lengths(const GroupedMediaPlan& plan, const std::string& name,
                                                                 const std::map<std::string, ImageOutputTensor>& produced,
                                                                 const std::vector<ImageExpansionSummary>& summaries) {
  std::optional<std::vector<i64>> lengths;
  for (const auto& p : plan.bindings) {
    if (!p.contract) continue;
    for (const auto& d : p.contract->padding) {
      if (d.valid_lengths != name) continue;
      // The padded tensor must already be produced, which is why companions are synthesized after
      // the media outputs.
      auto it = produced.find(p.name);
      if (it == produced.end()) return failed(fmt::format("padded output '{}' was not produced before valid-length generation", p.name));
      std::optional<std::size_t> position;
      // The first shape entry carrying the declared symbol marks the padded dimension.
      for (std::size_t j = 0; j < p.contract->shape.size() && !position; ++j) {
        const auto* symbol = std::get_if<std::string>(&p.contract->shape[j]);
        if (symbol && *symbol == d.dimension) position = j;
      }
      if (!position) return failed(fmt::format("padded output '{}' does not contain declared dimension '{}'", p.name, d.dimension));
      const auto& shape = it->second.shape;
      if (*position >= shape.size()) {
        return failed(fmt::format("padded output '{}' does not contain declared dimension '{}'", p.name, d.dimension));
      }
      u64 outer = 1;
      for (std::size_t j = 0; j < *position; ++j) {
        if (shape[j] < 0) return failed(fmt::format("padded output '{}' has negative outer extent {}", p.name, shape[j]));
        if (__builtin_mul_overflow(outer, static_cast<u64>(shape[j]), &outer)) {
          return failed(fmt::format("padded output '{}' outer extent overflows usize", p.name));
        }
      }
      // There is one length row per physical part. The outer extents must multiply to exactly the
      // summary count, and rows are never reshaped to make them match.
      if (outer != summaries.size()) {
        return refused(plan, fmt::format(
            "valid_lengths '{}' needs {} entries for output '{}' dimension '{}', but preprocessing has {} physical-part "
            "summaries; this runtime will not guess how to expand or reduce length rows",
            name, outer, p.name, d.dimension, summaries.size()));
      }
      const i64 padded = shape[*position];
      if (padded < 0) return failed(fmt::format("padded output '{}' has negative padded extent {}", p.name, padded));
      std::vector<i64> values;
      for (std::size_t i = 0; i < summaries.size(); ++i) {
        if (summaries[i].extent != static_cast<u64>(padded)) {
          return refused(plan, fmt::format(
              "valid_lengths '{}' names output '{}' dimension '{}', but that dimension is not the processor-owned "
              "right-padded physical-part extent; refusing to derive lengths from unrelated image geometry",
              name, p.name, d.dimension));
        }
        // item_count is the valid length and may not exceed the padded extent.
        const u64 n = summaries[i].item_count;
        if (n > static_cast<u64>(padded)) {
          return failed(fmt::format("output '{}' item {} valid length {} exceeds padded dimension '{}' extent {}", p.name, i,
                                    n, d.dimension, padded));
        }
        if (n > kI64Max) return failed(fmt::format("output '{}' item {} valid length exceeds int64", p.name, i));
        values.push_back(static_cast<i64>(n));
      }
      // When several padded outputs reference the same length output, their rows must agree
      // exactly.
      if (!lengths) {
        lengths = std::move(values);
      } else if (*lengths != values) {
        return failed(fmt::format("valid_lengths output '{}' is referenced by padded outputs with different runtime lengths", name));
      }
    }
  }
  if (!lengths) return failed(fmt::format("structural length output '{}' is not referenced by any padding declaration", name));
  return *lengths;
}

// Synthesizes one structural output as a rank-1 int64 tensor. Offsets names are searched across
// all levels before owner names, so a name used both ways resolves as offsets. Ownership
// companions copy the matching level of the assembled chain. Any other structural name must be a
// registered valid-length output, and valid_lengths computes it.
std::expected<ImageOutputTensor, GroupedMediaError> companion(const GroupedMediaPlan& plan, const VisionOutputBinding& b,
                                                              const std::optional<OwnershipChain>& chain,
                                                              const std::map<std::string, ImageOutputTensor>& produced,
                                                              const std::vector<ImageExpansionSummary>& summaries) {
  if (!b.contract) return failed(fmt::format("structural preprocessing output '{}' must declare a TensorContract", b.name));
  if (b.dtype != "int64" || b.contract->dtype != "int64") {
    return failed(fmt::format("structural preprocessing output '{}' must be int64 in both its binding and TensorContract", b.name));
  }
  if (b.contract->shape.size() != 1) {
    return refused(plan, fmt::format(
        "structural output '{}' has rank {}, but this grouped preprocessing slice emits rank-1 ownership companions and "
        "one valid length per physical part",
        b.name, b.contract->shape.size()));
  }
  const auto& levels = plan.ownership_levels;
  std::optional<std::pair<std::size_t, bool>> match;  // level, is offsets
  for (std::size_t k = 0; k < levels.size() && !match; ++k) {
    if (levels[k].offsets == b.name) match = {k, true};
  }
  for (std::size_t k = 0; k < levels.size() && !match; ++k) {
    if (levels[k].owner == b.name) match = {k, false};
  }
  if (match) {
    if (!chain) {
      return failed(fmt::format(
          "structural output '{}' is an ownership companion, but no token_packed output contract declares an ownership chain",
          b.name));
    }
    const auto& level = chain->levels[match->first];
    return int64_tensor(b, match->second ? level.offsets : level.owner);
  }
  if (!plan.valid_length_names.contains(b.name)) {
    return failed(fmt::format("output '{}' was selected for runtime synthesis without a contract reference", b.name));
  }
  VANTRO_TRY_ASSIGN(auto values, valid_lengths(plan, b.name, produced, summaries));
  return int64_tensor(b, std::move(values));
}

}  // namespace

MediaItem single_media_item(std::span<const std::uint8_t> encoded) { return MediaItem{encoded}; }

// Prepares a plan for preprocess_grouped_media, which reads the fields written here. Every
// token_packed contract must declare the same ownership levels, and every valid_lengths name from
// the padding declarations is collected. Each referenced name must be a declared binding and may
// carry only one meaning; offsets and owner names must also carry the content roles pack_offsets
// and pack_owner. The plan then receives the shared levels, the valid-length names and, as
// structural names, exactly the registered names.
std::expected<void, GroupedMediaError> ownership_outputs(GroupedMediaPlan& plan) {
  std::optional<std::vector<metadata::OwnershipLevel>> chain;
  std::set<std::string> valid;
  for (const auto& b : plan.bindings) {
    if (!b.contract) continue;
    if (const auto* packed = std::get_if<metadata::TokenPacked>(&b.contract->batch_layout)) {
      if (!chain) {
        chain = packed->levels;
      } else {
        // Two chains are equal only with the same level count and the same offsets and owner names
        // at each position.
        bool same = chain->size() == packed->levels.size();
        for (std::size_t k = 0; same && k < chain->size(); ++k) {
          same = (*chain)[k].offsets == packed->levels[k].offsets && (*chain)[k].owner == packed->levels[k].owner;
        }
        if (!same) {
          return refused(plan, fmt::format("packed outputs do not share one ownership chain: output '{}' declares {}, while "
                                           "another output declares {}",
                                           b.name, levels_text(packed->levels), levels_text(*chain)));
        }
      }
    }
    for (const auto& d : b.contract->padding) valid.insert(d.valid_lengths);
  }
  std::map<std::string, const VisionOutputBinding*> by_name;
  // emplace keeps the first binding when two share a name.
  for (const auto& b : plan.bindings) by_name.emplace(b.name, &b);
  std::map<std::string, std::string> registered;
  auto register_name = [&](const std::string& name, const std::string& meaning,
                           const char* role) -> std::expected<void, GroupedMediaError> {
    // Registering the same name again with the same meaning is accepted, so two levels may share a
    // companion.
    if (auto it = registered.find(name); it != registered.end()) {
      if (it->second != meaning) {
        return failed(fmt::format(
            "preprocessing output '{}' is referenced as both {} and {}; one value cannot carry two structural meanings", name,
            it->second, meaning));
      }
      return {};
    }
    auto b = by_name.find(name);
    if (b == by_name.end()) {
      return failed(fmt::format(
          "structural companion '{}' is referenced by a payload contract but is not declared as a preprocessing output", name));
    }
    if (role != nullptr && b->second->content != role) {
      return failed(fmt::format(
          "structural companion '{0}' is referenced as {1} but carries content role '{2}'; referenced {1} must carry "
          "content role '{3}'",
          name, meaning, b->second->content, role));
    }
    registered.emplace(name, meaning);
    return {};
  };
  if (chain) {
    for (const auto& level : *chain) {
      VANTRO_TRY(register_name(level.offsets, "ownership offsets", "pack_offsets"));
      VANTRO_TRY(register_name(level.owner, "ownership owner map", "pack_owner"));
    }
  }
  // Valid-length outputs have no required content role.
  for (const auto& name : valid) VANTRO_TRY(register_name(name, "padding valid lengths", nullptr));
  // With no token_packed contract, the plan gets an empty level list.
  plan.ownership_levels = chain.value_or(std::vector<metadata::OwnershipLevel>{});
  plan.valid_length_names = std::move(valid);
  plan.structural_names.clear();
  for (const auto& [name, meaning] : registered) plan.structural_names.insert(name);
  return {};
}

// Returns the physical rows per request implied by non-structural contracts: 1 for request_aligned
// and the factor for request_expanded; other layouts are ignored. All such contracts must agree,
// so request_aligned beside request_expanded with factor 2 is refused. With none, the result is
// empty.
std::expected<std::optional<std::uint64_t>, GroupedMediaError> request_output_rows(
    std::string_view component, const std::vector<VisionOutputBinding>& bindings, const std::set<std::string>& structural) {
  std::optional<u64> rows;
  for (const auto& b : bindings) {
    if (structural.contains(b.name) || !b.contract) continue;
    u64 r = 0;
    if (std::holds_alternative<metadata::RequestAligned>(b.contract->batch_layout)) {
      r = 1;
    } else if (const auto* e = std::get_if<metadata::RequestExpanded>(&b.contract->batch_layout)) {
      if (e->factor == 0) return failed(fmt::format("output '{}' declares request_expanded factor 0", b.name));
      r = e->factor;
    } else {
      continue;
    }
    if (!rows) {
      rows = r;
    } else if (*rows != r) {
      return std::unexpected(GroupedMediaError::unsupported(std::string(component), fmt::format(
          "request-scoped preprocessing outputs require different physical rows per request: a previous output requires "
          "{}, while '{}' requires {}",
          *rows, b.name, r)));
    }
  }
  return rows;
}

// The rules depend on the ownership depth L. With no levels, every request must bring exactly R
// single-part items. With one level, the item count may vary per request but each item must be
// single-part. With two levels, items may hold several parts. A base::Failure inside the guard
// becomes out_of_memory.
std::expected<GroupedMediaResult, GroupedMediaError> preprocess_grouped_media(const GroupedMediaPlan& plan,
                                                                              std::span<const MediaRequest> requests) {
  auto on_failure = [](const base::Failure&) {
    return std::unexpected(GroupedMediaError::out_of_memory());
  };
  return base::guard(on_failure, [&]() -> std::expected<GroupedMediaResult, GroupedMediaError> {
    const std::size_t L = plan.ownership_levels.size();
    if (L > 2) return refused(plan, fmt::format("expected at most two ownership levels, got {}", L));
    // R is the plan's per-request row count and defaults to 1.
    const u64 R = plan.request_rows.value_or(1);
    std::vector<u64> items_per_request, parts_per_request;
    std::vector<std::vector<u64>> parts_per_item;
    std::vector<std::span<const std::uint8_t>> flat;
    for (std::size_t r = 0; r < requests.size(); ++r) {
      const auto& request = requests[r];
      items_per_request.push_back(request.size());
      // For example, with no levels and R = 1, a request carrying two images is refused.
      if (L == 0 && request.size() != R) {
        return refused(plan, fmt::format(
            "request {} contributes {} media items, but the authored outputs declare no token_packed ownership level and "
            "require exactly {} request row(s)",
            r, request.size(), R));
      }
      u64 total = 0;
      std::vector<u64> per_item;
      for (std::size_t i = 0; i < request.size(); ++i) {
        if (L < 2 && request[i].size() != 1) {
          return refused(plan, fmt::format(
              "request {} item {} contains {} physical parts, but the authored output contract declares {} ownership "
              "level(s); a multi-part item requires two levels",
              r, i, request[i].size(), L));
        }
        // Sums the request's physical parts with an overflow check.
        if (__builtin_add_overflow(total, request[i].size(), &total)) {
          return failed(fmt::format("request {} physical media count overflows usize", r));
        }
        per_item.push_back(request[i].size());
        // Parts from all requests are flattened in request order, then item order, for a single
        // batch decode.
        flat.insert(flat.end(), request[i].begin(), request[i].end());
      }
      parts_per_request.push_back(total);
      // Per-item part counts are needed only to build a two-level chain.
      if (L == 2) parts_per_item.push_back(std::move(per_item));
    }
    std::optional<OwnershipChain> chain;
    if (L == 1) {
      VANTRO_TRY_ASSIGN(chain, one_level_ownership_chain(items_per_request));
    } else if (L == 2) {
      VANTRO_TRY_ASSIGN(chain, two_level_ownership_chain(parts_per_item));
    }
    GroupedMediaResult result;
    result.thumbnail_order = plan.program.thumbnail_order;
    std::vector<ImageOutputTensor> produced;
    // With no parts at all, which includes requests that bring zero items, every non-structural
    // binding is synthesized as a zero-filled tensor instead.
    if (!flat.empty()) {
      auto packed = decode_image_batch(plan.program, flat);
      if (!packed) return failed(alternate(packed.error()));
      produced = std::move(packed->tensors);
      result.summaries = std::move(packed->summaries);
      result.tile_counts = std::move(packed->tile_counts);
      result.tile_grids = std::move(packed->tile_grids);
      result.total_tiles = packed->total_tiles;
      // The decoder's thumbnail order replaces the plan's default.
      result.thumbnail_order = packed->thumbnail_order;
    } else {
      for (const auto& b : plan.bindings) {
        if (plan.structural_names.contains(b.name)) continue;
        VANTRO_TRY_ASSIGN(auto t, empty_output(plan, b, requests.size()));
        produced.push_back(std::move(t));
      }
    }
    u64 group_parts = 0;
    for (u64 p : parts_per_request) {
      if (__builtin_add_overflow(group_parts, p, &group_parts)) return failed("group physical media count overflows usize");
    }
    std::map<std::string, ImageOutputTensor> by_name;
    // A later tensor with a repeated name replaces the earlier one.
    for (auto& t : produced) by_name.insert_or_assign(t.name, std::move(t));

    // Checks each non-structural binding's layout axis against the request contributions. shared
    // allows at most one part and one request, and runtime_sequence_state is refused. token_packed
    // must match the chain's leaf count. request_aligned must equal the request count, with one
    // part per request. request_expanded must equal requests times factor, with factor parts per
    // request; for example, factor 2 over three requests needs parts [2, 2, 2] and an axis extent
    // of 6.
    for (const auto& b : plan.bindings) {
      if (plan.structural_names.contains(b.name) || !b.contract) continue;
      auto it = by_name.find(b.name);
      if (it == by_name.end()) {
        // A missing optional output is skipped here and again at assembly.
        if (b.optional.value_or(false)) continue;
        return failed(fmt::format("output '{}' was not produced before layout validation", b.name));
      }
      const auto& layout = b.contract->batch_layout;
      u64 axis = 0, expected = 0;
      if (std::holds_alternative<metadata::SharedLayout>(layout)) {
        if (group_parts > 1 || requests.size() > 1) {
          return refused(plan, fmt::format(
              "output '{}' declares shared layout, but preprocessing received {} physical media parts across {} requests; "
              "media-derived rows cannot be broadcast as shared",
              b.name, group_parts, requests.size()));
        }
        continue;
      }
      if (std::holds_alternative<metadata::RuntimeSequenceState>(layout)) {
        return refused(plan, fmt::format(
            "output '{}' declares runtime_sequence_state, which a media preprocessing adapter cannot produce", b.name));
      }
      // Token-packed outputs carry one position per chain leaf on their axis.
      if (const auto* packed = std::get_if<metadata::TokenPacked>(&layout)) {
        if (!chain) {
          return refused(plan, fmt::format(
              "output '{}' declares token_packed layout, but no request ownership chain was assembled", b.name));
        }
        axis = packed->axis;
        expected = chain->leaves;
      } else {
        u64 per_request = 1;
        if (const auto* e = std::get_if<metadata::RequestExpanded>(&layout)) {
          per_request = e->factor;
          axis = e->axis;
          if (__builtin_mul_overflow(static_cast<u64>(requests.size()), e->factor, &expected)) {
            return failed(fmt::format("output '{}' request-expanded extent overflows usize", b.name));
          }
        } else {
          axis = std::get<metadata::RequestAligned>(layout).axis;
          expected = requests.size();
        }
        for (u64 p : parts_per_request) {
          if (p != per_request) {
            return refused(plan, fmt::format(
                "output '{}' declares {} layout requiring {} physical row(s) per request, but ordered request "
                "contributions are [{}]; the processor cannot aggregate or fabricate per-request rows",
                b.name, layout_name(layout), per_request, fmt::join(parts_per_request, ", ")));
          }
        }
      }
      const auto& shape = it->second.shape;
      // The layout axis must exist in the produced shape and carry a non-negative extent equal to
      // the expected count.
      if (axis >= shape.size()) {
        return failed(fmt::format("output '{}' layout axis {} is outside produced shape [{}]", b.name, axis, fmt::join(shape, ", ")));
      }
      const i64 extent = shape[axis];
      if (extent < 0) return failed(fmt::format("output '{}' has negative extent {} on layout axis {}", b.name, extent, axis));
      if (static_cast<u64>(extent) != expected) {
        return refused(plan, fmt::format(
            "output '{}' materialized {} positions on layout axis {}, but its authored {} layout requires {} for these "
            "request contributions",
            b.name, extent, axis, layout_name(layout), expected));
      }
    }
    // Companions are built only after the layout checks, from the produced shapes and part
    // summaries, so valid lengths see the final tensors.
    std::vector<ImageOutputTensor> companions;
    for (const auto& b : plan.bindings) {
      if (!plan.structural_names.contains(b.name)) continue;
      VANTRO_TRY_ASSIGN(auto t, companion(plan, b, chain, by_name, result.summaries));
      companions.push_back(std::move(t));
    }
    for (auto& t : companions) by_name.insert_or_assign(t.name, std::move(t));
    // Outputs leave in binding order and are erased from the map, so whatever remains was produced
    // without a declaration. Bindings without a contract, skipped by the layout check, are still
    // required here unless optional.
    for (const auto& b : plan.bindings) {
      auto it = by_name.find(b.name);
      if (it == by_name.end()) {
        if (b.optional.value_or(false)) continue;
        return failed(fmt::format("declared preprocessing output '{}' was not materialized", b.name));
      }
      result.outputs.push_back(std::move(it->second));
      by_name.erase(it);
    }
    if (!by_name.empty()) {
      std::vector<std::string> names;
      // Names are listed in the map's sorted order.
      for (const auto& [name, t] : by_name) names.push_back(name);
      return failed(fmt::format("preprocessing produced undeclared outputs: {}", fmt::join(names, ", ")));
    }
    result.chain = std::move(chain);
    return result;
  });
}

}  // namespace vantro::preprocess
