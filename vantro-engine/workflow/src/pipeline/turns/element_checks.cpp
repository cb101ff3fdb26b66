/*
 * Helpers shared by the speculative turn checks. Rows of candidate-tree scores are split and
 * validated, proposed token ids are decoded into texts, and metadata contracts are rendered as
 * nested debug text. The debug_form overloads call each other through layout_form and list_form,
 * so one TensorContract string shows its shape, batch layout, ownership levels and padding.
 * Validation failures come back as EngineError messages built by fail.
 */
#include "pipeline/turns/element_checks.hpp"

#include <fmt/format.h>

#include <cmath>

#include "engine/errors/component_errors.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/try_context.hpp"

namespace vantro::engine::turns {

namespace {

std::unexpected<EngineError> fail(std::string text) { return std::unexpected(EngineError::message(std::move(text))); }

// Fixed sizes print as bare numbers and symbolic names print quoted. Any other alternative of the
// dimension variant prints as Any.
std::string dimension_form(const metadata::TensorDimension& dim) {
  if (const auto* fixed = std::get_if<std::uint64_t>(&dim)) return std::to_string(*fixed);
  if (const auto* symbol = std::get_if<std::string>(&dim)) return display::quoted(*symbol);
  return "Any";
}

template <class T, class F>
std::string list_form(const std::vector<T>& items, F&& form) {
  // Joins form(item) with ", " inside brackets. An empty vector gives "[]", and items a and b give
  // "[a, b]".
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + form(items[i]);
  return out + "]";
}

// Tests the four named layout alternatives in turn; a layout matching none of them prints as
// Shared.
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

// Splits values into consecutive rows of row_width, and the last row is shorter when the count
// does not divide evenly: 10 values at width 4 give rows of 4, 4 and 2. A width of zero returns no
// rows without reading the values. Every value must be finite. With probabilities set, each value
// must also be non-negative, and every row, the short last one included, must sum to 1 within
// 1e-4.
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
    // For example, a row of 0.5 and 0.49995 is 5e-5 from 1 and passes, while 0.5 and 0.4998 is
    // 2e-4 away and fails.
    if (probabilities && !(std::fabs(sum - 1.0f) <= 1e-4f))
      return fail(fmt::format("candidate-tree {} row {} sums to {}, expected 1", label, r, display::float_display(sum)));
    rows.emplace_back(row.begin(), row.end());
  }
  return rows;
}

// Inverts each pair so the second string becomes the key and the first the value. When two pairs
// share a second string, the later pair wins.
std::map<std::string, std::string> decoder_state_pair_map(std::span<const std::pair<std::string, std::string>> pairs) {
  std::map<std::string, std::string> map;
  for (const auto& [first, second] : pairs) map.insert_or_assign(second, first);
  return map;
}

std::string kv_capacity_text(std::optional<std::uint64_t> capacity) {
  return capacity ? std::to_string(*capacity) : std::string("unknown");
}

std::expected<std::vector<std::string>, EngineError> decode_proposed_tokens(const values::TokenTextDecoder& tokenizer,
                                                                            std::span<const TokenId> ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const TokenId& id : ids) {
    // Each id is decoded alone as a one-element span, so texts holds one entry per id, in input
    // order.
    VANTRO_TRY_ASSIGN_CONTEXT(auto text, tokenizer.decode_token_ids(std::span(&id, 1)), EngineError);
    texts.push_back(std::move(text));
  }
  return texts;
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
  // An absent extent prints as None, and a present one as Some around its own debug form, e.g.
  // Some(Produced).
  return fmt::format("OwnershipLevel {{ offsets: {}, owner: {}, extent: {} }}", display::quoted(l.offsets),
                     display::quoted(l.owner), l.extent ? "Some(" + debug_form(*l.extent) + ")" : std::string("None"));
}

std::string debug_form(metadata::OwnershipExtent extent) {
  // Any extent other than Produced prints as Preserved.
  return extent == metadata::OwnershipExtent::Produced ? "Produced" : "Preserved";
}

std::string debug_form(metadata::DFlashProjectionLayout layout) {
  // Any layout other than VocabularyHidden prints as HiddenVocabulary.
  return layout == metadata::DFlashProjectionLayout::VocabularyHidden ? "VocabularyHidden" : "HiddenVocabulary";
}

}  // namespace vantro::engine::turns
