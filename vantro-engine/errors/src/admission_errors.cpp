/*
 * Renders the engine's batch and scheduler admission errors as text. Each error type holds a
 * std::variant of failure kinds. display() visits it to build a sentence naming the refused values
 * and a remedy, and debug() builds the same values as a DebugForm of named fields.
 * dimension_extents_text and companion_kind_word are shared renderings used by several cases.
 * BatchAdmissionError can wrap another error in its Admission alternative: it embeds that error's
 * display text in its own sentence and returns it again through causes(). Each visit has a case
 * for every alternative, so adding a kind to a variant means adding a case to both display() and
 * debug().
 */
#include "engine/errors/admission_errors.hpp"

#include <fmt/format.h>

#include "engine/errors/debug_form.hpp"

#include "vantro/base/overloaded.hpp"

namespace vantro::engine {
namespace {

using base::Overloaded;

using errors::DebugForm;

// Debug output reuses the display rendering of extents, so both forms print dimension lists
// identically.
std::string dims_debug(const DimensionExtents& d) { return dimension_extents_text(d); }

}  // namespace

// Renders each (symbol, extent) pair as the symbol passed through display::quoted, then a colon
// and the extent, all inside braces. Two pairs with extents 12 and 3 give a form like {s1: 12, s2:
// 3}, with each symbol quoted; an empty list gives {}.
std::string dimension_extents_text(const DimensionExtents& dimensions) {
  std::string out = "{";
  for (std::size_t i = 0; i < dimensions.size(); ++i) {
    // The separator goes before every entry but the first, so there is no leading or trailing
    // comma.
    if (i) out += ", ";
    out += fmt::format("{}: {}", display::quoted(dimensions[i].first), dimensions[i].second);
  }
  return out + "}";
}

// Gives the lower-case word for a companion kind, which is slotted into display sentences.
std::string_view companion_kind_word(CompanionKind kind) {
  switch (kind) {
    case CompanionKind::Offsets: return "offsets";
    case CompanionKind::Owners: return "owner";
    case CompanionKind::Payload: return "payload";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer; it
  // then reads as offsets.
  return "offsets";
}

// Handles two shapes: a full running batch, or a KV byte budget that cannot reserve even one
// generated token. Any value that is not BatchFull is read as ByteBudget.
std::string SchedulerAdmissionError::display() const {
  if (const auto* f = std::get_if<BatchFull>(&value))
    return fmt::format(
        "scheduler admission failed: running batch is full (running {} sequences, max_batch_size {}); wait for a "
        "running request to finish or raise SchedulerConfig::max_batch_size",
        f->running, f->max_batch_size);
  const auto& b = std::get<ByteBudget>(value);
  // Arguments fill the placeholders strictly in order, and prompt_tokens is used twice: once in
  // the full-ceiling breakdown and once beside the one-token minimum. Adding or moving a
  // placeholder therefore means moving its argument too. With prompt_tokens 100 and max_tokens 50,
  // the text reads 100 prompt + 50 max_new_tokens, then 100 prompt + 1 generated token.
  return fmt::format(
      "scheduler admission failed: KV byte budget cannot reserve even one generated token for request {} on sequence "
      "{}: requested {} B for the full ceiling ({} prompt + {} max_new_tokens at {} B/token), minimum required {} B "
      "({} prompt + 1 generated token), but only {} B free (used {} B of {} B limit, shortfall {} B; running {}/{} "
      "sequences); raise --vram-limit, reduce concurrent requests, shorten the prompt, or lower --max-new-tokens",
      b.request_id, b.seq_id, b.requested, b.prompt_tokens, b.max_tokens, b.bytes_per_token, b.minimum_required,
      b.prompt_tokens, b.available, b.used, b.limit, b.shortfall, b.running, b.max_batch_size);
}

// Lists each ByteBudget field once, as a number, in its own fixed order rather than in the order
// the display sentence uses.
std::string SchedulerAdmissionError::debug() const {
  if (const auto* f = std::get_if<BatchFull>(&value))
    return DebugForm("BatchFull").number("running", f->running).number("max_batch_size", f->max_batch_size).finish();
  const auto& b = std::get<ByteBudget>(value);
  return DebugForm("ByteBudget")
      .number("request_id", b.request_id)
      .number("seq_id", b.seq_id)
      .number("prompt_tokens", b.prompt_tokens)
      .number("max_tokens", b.max_tokens)
      .number("bytes_per_token", b.bytes_per_token)
      .number("requested", b.requested)
      .number("minimum_required", b.minimum_required)
      .number("used", b.used)
      .number("limit", b.limit)
      .number("available", b.available)
      .number("shortfall", b.shortfall)
      .number("running", b.running)
      .number("max_batch_size", b.max_batch_size)
      .finish();
}

// Has one lambda per alternative. std::visit with Overloaded fails to compile if any alternative
// lacks a case, and every case must return std::string.
std::string BatchFootprintError::display() const {
  return std::visit(
      Overloaded{
          [](const MissingAggregation& e) {
            return fmt::format("batch admission policy references shape symbol '{}' but declares no aggregation; "
                               "classify it as a summed packed/request count or a maximum padded/invariant extent",
                               e.symbol);
          },
          [](const MissingDimension& e) {
            return fmt::format("batch contribution for sequence {} does not resolve required shape symbol '{}'; bind "
                               "every capacity symbol from the component's typed input contracts",
                               e.sequence_id, e.symbol);
          },
          [](const MissingMaterializedDimension& e) {
            return fmt::format("materialized batch does not resolve required shape symbol '{}'; validate the "
                               "assembled invocation against its typed component inputs before backend enqueue",
                               e.symbol);
          },
          [](const DimensionOverflow& e) {
            return fmt::format("batch materialization overflowed while adding shape symbol '{}'; reject the group "
                               "rather than wrapping its packed/request extent",
                               e.symbol);
          },
          [](const FootprintOverflow& e) {
            // Lists every dimension and extent involved through dimension_extents_text, rather
            // than only the symbol that overflowed.
            return fmt::format("batch materialized footprint for dimensions {} overflows usize; reduce the group "
                               "before allocation",
                               dimension_extents_text(e.dimensions));
          },
          [](const BudgetExceeded& e) {
            // This is the per-sequence limit case: sequence_id identifies the one contribution.
            // MaterializedBudgetExceeded, by contrast, judges the assembled batch as a whole.
            return fmt::format("batch contribution for sequence {} materializes {} units for dimensions {}, exceeding "
                               "the component limit {}; reduce this request's item/padding extent or use an artifact "
                               "with a larger declared capacity",
                               e.sequence_id, e.materialized, dimension_extents_text(e.dimensions), e.max_total);
          },
          [](const MaterializedBudgetExceeded& e) {
            return fmt::format("assembled batch materializes {} units for dimensions {}, exceeding the component limit "
                               "{}; split or reject the group before backend enqueue",
                               e.materialized, dimension_extents_text(e.dimensions), e.max_total);
          },
          [](const ZeroContributionLimit&) {
            // Built as std::string because a bare literal would make this case return const char*,
            // which would break the common return type the visit needs.
            return std::string("batch policy max_contributions must be at least one when present; omit it for no "
                               "scheduler row limit");
          },
      },
      value);
}

// Covers the same alternative set as display(). Text fields go through text(), counts through
// number(), and the extent list through raw() as already formatted text.
std::string BatchFootprintError::debug() const {
  return std::visit(
      Overloaded{
          [](const MissingAggregation& e) { return DebugForm("MissingAggregation").text("symbol", e.symbol).finish(); },
          [](const MissingDimension& e) {
            return DebugForm("MissingDimension").number("sequence_id", e.sequence_id).text("symbol", e.symbol).finish();
          },
          [](const MissingMaterializedDimension& e) {
            return DebugForm("MissingMaterializedDimension").text("symbol", e.symbol).finish();
          },
          [](const DimensionOverflow& e) { return DebugForm("DimensionOverflow").text("symbol", e.symbol).finish(); },
          [](const FootprintOverflow& e) { return DebugForm("FootprintOverflow").raw("dimensions", dims_debug(e.dimensions)).finish(); },
          [](const BudgetExceeded& e) {
            return DebugForm("BudgetExceeded")
                .number("sequence_id", e.sequence_id)
                .raw("dimensions", dims_debug(e.dimensions))
                .number("materialized", e.materialized)
                .number("max_total", e.max_total)
                .finish();
          },
          [](const MaterializedBudgetExceeded& e) {
            return DebugForm("MaterializedBudgetExceeded")
                .raw("dimensions", dims_debug(e.dimensions))
                .number("materialized", e.materialized)
                .number("max_total", e.max_total)
                .finish();
          },
          [](const ZeroContributionLimit&) { return std::string("ZeroContributionLimit"); },
      },
      value);
}

// The alternatives fall into three groups. The first group is per-value ownership checks, which
// name a component, a value and a level. The second is component-wide request and capacity checks.
// The third is slicing and composition checks on ownership chains, which name no component.
std::string BatchAdmissionError::display() const {
  return std::visit(
      Overloaded{
          [](const PackedAxis& e) {
            // The sentence states that only axis zero is accepted, and axis prints the declared
            // axis.
            return fmt::format("{} value '{}' declares packed axis {}; this runtime only accepts axis zero so every "
                               "request span is one contiguous no-copy window",
                               e.component, e.value, e.axis);
          },
          [](const OwnershipDepth& e) {
            // Reads as an inclusive range: depth 3 with max_depth 2 gives the text supported depth
            // is 1..=2.
            return fmt::format("{} value '{}' has ownership depth {}; supported depth is 1..={}", e.component, e.value,
                               e.depth, e.max_depth);
          },
          [](const MissingCompanion& e) {
            // kind is rendered through companion_kind_word, so it reads as a lower-case word
            // within the sentence.
            return fmt::format("{} value '{}' ownership level {} references missing {} companion '{}'", e.component,
                               e.value, e.level, companion_kind_word(e.kind), e.companion);
          },
          [](const InvalidCompanion& e) {
            return fmt::format("{} value '{}' ownership level {} {} companion '{}' must be a host-resident rank-1 "
                               "Int64 tensor: {}",
                               e.component, e.value, e.level, companion_kind_word(e.kind), e.companion, e.reason);
          },
          [](const InvalidOffset& e) {
            // index is the offset's position within the level, and offset is the value found
            // there. The sentence states the rules it breaks.
            return fmt::format("{} value '{}' ownership level {} offset {} is {}; offsets must be non-negative, start "
                               "at zero, and be monotonically non-decreasing",
                               e.component, e.value, e.level, e.index, e.offset);
          },
          [](const TerminalExtent& e) {
            return fmt::format("{} value '{}' ownership level {} terminal offset is {}, expected {} from the level's "
                               "unit extent",
                               e.component, e.value, e.level, e.actual, e.expected);
          },
          [](const OwnerExtent& e) {
            return fmt::format("{} value '{}' ownership level {} owner extent is {}, expected {}", e.component, e.value,
                               e.level, e.actual, e.expected);
          },
          [](const OwnerOutsideLevel& e) {
            // owner is the value the unit named, and parent_count is how many parents the level
            // has for it to name.
            return fmt::format("{} value '{}' ownership level {} unit {} names owner {}, but this level has {} parents",
                               e.component, e.value, e.level, e.unit, e.owner, e.parent_count);
          },
          [](const OwnerOrder& e) {
            return fmt::format("{} value '{}' ownership level {} unit {} names owner {}, but the offset spans require "
                               "owner {}; owners must preserve contiguous item order",
                               e.component, e.value, e.level, e.unit, e.actual, e.expected);
          },
          [](const RequestExtent& e) {
            return fmt::format("{} value '{}' ownership chain ends in {} request spans, expected {}", e.component,
                               e.value, e.actual, e.expected);
          },
          [](const RequestCountMismatch& e) {
            // Names two of the component's inputs together with the differing request counts they
            // carry.
            return fmt::format("component '{}' inputs disagree on logical request count: '{}' carries {}, while '{}' "
                               "carries {}; refusing a batch that could leak one request's values into another",
                               e.component, e.first_value, e.first_count, e.value, e.count);
          },
          [](const MissingBatchInput& e) {
            return fmt::format("component '{}' cannot validate batching before dispatch because required batched "
                               "input port '{}' is unavailable; expose the port to the generic runtime or execute "
                               "this component without a batching contract",
                               e.component, e.port);
          },
          [](const UndeclaredCapacity& e) {
            return fmt::format("component '{}' carries {} requests but declares no batch_capacity; absence permits "
                               "exactly one request per invocation",
                               e.component, e.request_count);
          },
          [](const ContributionNotRequestLocal& e) {
            return fmt::format("component '{}' batch contribution for sequence {} carries {} logical requests; the "
                               "grouping API requires one request per contribution",
                               e.component, e.sequence_id, e.request_count);
          },
          [](const MissingCapacityDimension& e) {
            return fmt::format("component '{}' capacity references shape symbol '{}', but no typed input dimension "
                               "resolves it for runtime admission",
                               e.component, e.symbol);
          },
          [](const AmbiguousDimension& e) {
            return fmt::format("component '{}' shape symbol '{}' has incompatible materialization modes across typed "
                               "inputs; do not use one symbol for both a packed/request count and a padded or "
                               "invariant extent",
                               e.component, e.symbol);
          },
          [](const Admission& e) {
            // Embeds the wrapped error's display text; causes() returns that same text again as a
            // separate entry.
            return fmt::format("component '{}' batch admission failed before backend enqueue: {}", e.component,
                               e.source.display());
          },
          [](const RequestIndex& e) {
            return fmt::format("packed request index {} is outside the ownership chain's {} requests", e.request,
                               e.request_count);
          },
          [](const LengthExtent& e) {
            return fmt::format("ownership level {} length extent is {}, expected {} units before slicing", e.level,
                               e.actual, e.expected);
          },
          [](const ArithmeticOverflow& e) { return fmt::format("ownership arithmetic overflowed while {}", e.operation); },
          [](const EmptyComposition&) {
            // Wrapped in std::string to keep the visit's common return type, as the other
            // payload-free case does.
            return std::string("cannot compose zero ownership chains without a declared ownership depth");
          },
          [](const CompositionDepth& e) {
            return fmt::format("cannot compose ownership chains with different depths: first depth {}, found depth {}",
                               e.expected, e.actual);
          },
          [](const CompositionNotLocal& e) {
            // index is the position of the offending chain among the chains being composed.
            return fmt::format("cannot compose ownership chain {}: it describes {} requests, expected one "
                               "request-local chain",
                               e.index, e.request_count);
          },
          [](const PayloadExtent& e) {
            return fmt::format("packed payload axis-zero extent is {}, but its ownership chain describes {} physical "
                               "items",
                               e.actual, e.expected);
          },
      },
      value);
}

// cv starts a DebugForm with the component and value fields and returns it unfinished, so each
// case chains its own fields before calling finish().
std::string BatchAdmissionError::debug() const {
  auto cv = [](std::string_view name, const std::string& component, const std::string& value) {
    return DebugForm(name).text("component", component).text("value", value);
  };
  // Gives the enumerator-style spelling for structural forms, unlike the lower-case
  // companion_kind_word used in display; anything that is neither Owners nor Payload reads as
  // Offsets.
  auto kind = [](CompanionKind k) {
    return k == CompanionKind::Owners ? "Owners" : k == CompanionKind::Payload ? "Payload" : "Offsets";
  };
  return std::visit(
      Overloaded{
          [&](const PackedAxis& e) { return cv("PackedAxis", e.component, e.value).number("axis", e.axis).finish(); },
          [&](const OwnershipDepth& e) {
            return cv("OwnershipDepth", e.component, e.value).number("depth", e.depth).number("max_depth", e.max_depth).finish();
          },
          [&](const MissingCompanion& e) {
            return cv("MissingCompanion", e.component, e.value)
                .number("level", e.level)
                .raw("kind", kind(e.kind))
                .text("companion", e.companion)
                .finish();
          },
          [&](const InvalidCompanion& e) {
            return cv("InvalidCompanion", e.component, e.value)
                .number("level", e.level)
                .raw("kind", kind(e.kind))
                .text("companion", e.companion)
                .text("reason", e.reason)
                .finish();
          },
          [&](const InvalidOffset& e) {
            // offset goes through signed_number, as owner does in OwnerOutsideLevel; the other
            // counters use number.
            return cv("InvalidOffset", e.component, e.value)
                .number("level", e.level)
                .number("index", e.index)
                .signed_number("offset", e.offset)
                .finish();
          },
          [&](const TerminalExtent& e) {
            return cv("TerminalExtent", e.component, e.value).number("level", e.level).number("actual", e.actual).number("expected", e.expected).finish();
          },
          [&](const OwnerExtent& e) {
            return cv("OwnerExtent", e.component, e.value).number("level", e.level).number("actual", e.actual).number("expected", e.expected).finish();
          },
          [&](const OwnerOutsideLevel& e) {
            return cv("OwnerOutsideLevel", e.component, e.value)
                .number("level", e.level)
                .number("unit", e.unit)
                .signed_number("owner", e.owner)
                .number("parent_count", e.parent_count)
                .finish();
          },
          [&](const OwnerOrder& e) {
            return cv("OwnerOrder", e.component, e.value)
                .number("level", e.level)
                .number("unit", e.unit)
                .number("actual", e.actual)
                .number("expected", e.expected)
                .finish();
          },
          [&](const RequestExtent& e) {
            return cv("RequestExtent", e.component, e.value).number("actual", e.actual).number("expected", e.expected).finish();
          },
          [&](const RequestCountMismatch& e) {
            // This case, like the later ones that have no value field, builds its DebugForm
            // directly instead of going through cv.
            return DebugForm("RequestCountMismatch")
                .text("component", e.component)
                .text("first_value", e.first_value)
                .number("first_count", e.first_count)
                .text("value", e.value)
                .number("count", e.count)
                .finish();
          },
          [&](const MissingBatchInput& e) {
            return DebugForm("MissingBatchInput").text("component", e.component).text("port", e.port).finish();
          },
          [&](const UndeclaredCapacity& e) {
            return DebugForm("UndeclaredCapacity").text("component", e.component).number("request_count", e.request_count).finish();
          },
          [&](const ContributionNotRequestLocal& e) {
            return DebugForm("ContributionNotRequestLocal")
                .text("component", e.component)
                .number("sequence_id", e.sequence_id)
                .number("request_count", e.request_count)
                .finish();
          },
          [&](const MissingCapacityDimension& e) {
            return DebugForm("MissingCapacityDimension").text("component", e.component).text("symbol", e.symbol).finish();
          },
          [&](const AmbiguousDimension& e) {
            return DebugForm("AmbiguousDimension").text("component", e.component).text("symbol", e.symbol).finish();
          },
          [&](const Admission& e) {
            // The wrapped error's own structural form is nested under source through raw().
            return DebugForm("Admission").text("component", e.component).raw("source", e.source.debug()).finish();
          },
          [&](const RequestIndex& e) {
            return DebugForm("RequestIndex").number("request", e.request).number("request_count", e.request_count).finish();
          },
          [&](const LengthExtent& e) {
            return DebugForm("LengthExtent").number("level", e.level).number("actual", e.actual).number("expected", e.expected).finish();
          },
          [&](const ArithmeticOverflow& e) { return DebugForm("ArithmeticOverflow").text("operation", e.operation).finish(); },
          [&](const EmptyComposition&) { return std::string("EmptyComposition"); },
          [&](const CompositionDepth& e) {
            return DebugForm("CompositionDepth").number("expected", e.expected).number("actual", e.actual).finish();
          },
          [&](const CompositionNotLocal& e) {
            return DebugForm("CompositionNotLocal").number("index", e.index).number("request_count", e.request_count).finish();
          },
          [&](const PayloadExtent& e) {
            return DebugForm("PayloadExtent").number("actual", e.actual).number("expected", e.expected).finish();
          },
      },
      value);
}

// Only Admission has an underlying error, and its display text is the single cause; every other
// alternative has none.
std::vector<std::string> BatchAdmissionError::causes() const {
  if (const auto* a = std::get_if<Admission>(&value)) return {a->source.display()};
  return {};
}

}  // namespace vantro::engine
