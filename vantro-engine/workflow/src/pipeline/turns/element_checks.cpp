#include "pipeline/turns/element_checks.hpp"

#include <fmt/format.h>

#include <cmath>

#include "engine/errors/component_errors.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/try_context.hpp"

namespace vantro::engine::turns {

namespace {

std::unexpected<EngineError> fail(std::string text) { return std::unexpected(EngineError::message(std::move(text))); }

std::string dimension_form(const metadata::TensorDimension& dim) {
  if (const auto* fixed = std::get_if<std::uint64_t>(&dim)) return std::to_string(*fixed);
  if (const auto* symbol = std::get_if<std::string>(&dim)) return display::quoted(*symbol);
  return "Any";
}

template <class T, class F>
std::string list_form(const std::vector<T>& items, F&& form) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + form(items[i]);
  return out + "]";
}

std::string layout_form(const metadata::BatchLayout& layout) {
  if (const auto* a = std::get_if<metadata::RequestAligned>(&layout))
    return fmt::format("RequestAligned {{ axis: {} }}", a->axis);
  if (const auto* e = std::get_if<metadata::RequestExpanded>(&layout))
    return fmt::format("RequestExpanded {{ axis: {}, factor: {} }}", e->axis, e->factor);
  if (const auto* p = std::get_if<metadata::TokenPacked>(&layout))
    return fmt::format("TokenPacked {{ ownership: {}, axis: {} }}",
                       list_form(p->levels, [](const auto& l) { return debug_form(l); }), p->axis);
  if (std::holds_alternative<metadata::RuntimeSequenceState>(layout)) return "RuntimeSequenceState";
  return "Shared";
}

}  // namespace

std::expected<std::vector<std::vector<float>>, EngineError> check_candidate_tree_rows(std::string_view label,
                                                                                     std::span<const float> values,
                                                                                     std::size_t row_width,
                                                                                     bool probabilities) {
  std::vector<std::vector<float>> rows;
  if (row_width == 0) return rows;
  for (std::size_t r = 0; r * row_width < values.size(); ++r) {
    const auto row = values.subspan(r * row_width, std::min(row_width, values.size() - r * row_width));
    float sum = 0.0f;
    for (float v : row) {
      if (!std::isfinite(v)) return fail(fmt::format("candidate-tree {} row {} contains a non-finite value", label, r));
      if (probabilities && v < 0.0f)
        return fail(fmt::format("candidate-tree {} row {} contains a negative probability", label, r));
      sum += v;
    }
    if (probabilities && !(std::fabs(sum - 1.0f) <= 1e-4f))
      return fail(fmt::format("candidate-tree {} row {} sums to {}, expected 1", label, r, display::float_display(sum)));
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

std::map<std::string, std::string> decoder_state_pair_map(std::span<const std::pair<std::string, std::string>> pairs) {
  std::map<std::string, std::string> map;
  for (const auto& [first, second] : pairs) map.insert_or_assign(second, first);
  return map;
}

std::string kv_capacity_text(std::optional<std::uint64_t> capacity) {
  return capacity ? std::to_string(*capacity) : std::string("unknown");
}

std::expected<std::vector<std::string>, EngineError> decode_proposed_tokens(const core::TokenTextDecoder& tokenizer,
                                                                            std::span<const TokenId> ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const TokenId& id : ids) {
    VANTRO_TRY_ASSIGN_CONTEXT(auto text, tokenizer.decode_token_ids(std::span(&id, 1)), EngineError);
    texts.push_back(std::move(text));
  }
  return texts;
}

std::expected<metadata::StringMap, EngineError> remap_override_ports(
    const metadata::StringMap& invocation_ports, std::string_view overridable,
    const metadata::ComponentContract& overridable_contract, std::string_view replacement,
    const metadata::ComponentContract& replacement_contract) {
  metadata::StringMap remapped;
  for (const auto& [port, value] : invocation_ports) {
    const std::string* semantic = nullptr;
    for (const auto& [s, bound] : overridable_contract.bindings)
      if (bound == port) semantic = &s;
    if (!semantic)
      return fail(fmt::format("overridable component '{}' invoked port '{}' is not covered by its semantic contract ABI",
                              overridable, port));
    const auto target = replacement_contract.bindings.find(*semantic);
    if (target == replacement_contract.bindings.end())
      return fail(fmt::format("replacement component '{}' has no binding for semantic port '{}'", replacement, *semantic));
    remapped.insert_or_assign(target->second, value);
  }
  return remapped;
}

std::expected<std::vector<std::uint64_t>, EngineError> nonnegative_row_values(std::span<const std::int64_t> values,
                                                                             std::string_view what) {
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (std::size_t row = 0; row < values.size(); ++row) {
    if (values[row] < 0)
      return std::unexpected(EngineError::numeric_range(EngineError::NumericRange::Overflow::Negative,
                                                        fmt::format("{} for row {} must be non-negative", what, row)));
    out.push_back(static_cast<std::uint64_t>(values[row]));
  }
  return out;
}

std::optional<ort::TensorElementType> element_type_from_onnx_data_type(std::uint8_t code) {
  using T = ort::TensorElementType;
  switch (code) {
    case 1: return T::Float32;
    case 2: return T::Uint8;
    case 3: return T::Int8;
    case 4: return T::Uint16;
    case 5: return T::Int16;
    case 6: return T::Int32;
    case 7: return T::Int64;
    case 9: return T::Bool;
    case 10: return T::Float16;
    case 12: return T::Uint32;
    case 13: return T::Uint64;
    case 16: return T::BFloat16;
    case 17: return T::Float8E4M3;
    case 19: return T::Float8E5M2;
    default: return std::nullopt;
  }
}

std::string debug_form(const metadata::TensorContract& c) {
  return fmt::format("TensorContract {{ dtype: {}, shape: {}, optional: {}, batch_layout: {}, padding: {} }}",
                     display::quoted(c.dtype), list_form(c.shape, dimension_form), c.optional,
                     layout_form(c.batch_layout), list_form(c.padding, [](const auto& p) { return debug_form(p); }));
}

std::string debug_form(const metadata::PaddedDimension& p) {
  return fmt::format("PaddedDimension {{ dimension: {}, valid_lengths: {} }}", display::quoted(p.dimension),
                     display::quoted(p.valid_lengths));
}

std::string debug_form(const metadata::OwnershipLevel& l) {
  return fmt::format("OwnershipLevel {{ offsets: {}, owner: {}, extent: {} }}", display::quoted(l.offsets),
                     display::quoted(l.owner), l.extent ? "Some(" + debug_form(*l.extent) + ")" : std::string("None"));
}

std::string debug_form(metadata::OwnershipExtent extent) {
  return extent == metadata::OwnershipExtent::Produced ? "Produced" : "Preserved";
}

std::string debug_form(metadata::DFlashProjectionLayout layout) {
  return layout == metadata::DFlashProjectionLayout::VocabularyHidden ? "VocabularyHidden" : "HiddenVocabulary";
}

}  // namespace vantro::engine::turns
