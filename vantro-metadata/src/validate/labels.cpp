/*
 * Text helpers for validation findings: they render bindings and companion kinds as phrases, quote
 * and order names, and expand ownership levels into flat entries. describe_emitted_companion walks
 * a claim list with a cursor that the caller keeps between calls.
 */
#include "vantro/metadata/labels.hpp"

#include <fmt/format.h>

#include <limits>

namespace vantro::metadata {

std::string value_binding_text(const ValueBinding& b) {
  // Any binding that is not a loop carry is read as a component port; std::get throws if the
  // variant holds some other alternative.
  if (const auto* l = std::get_if<LoopCarryBinding>(&b)) return fmt::format("LoopCarry {{ binding: {} }}", l->binding);
  const auto& c = std::get<ComponentPortBinding>(b);
  return fmt::format("ComponentPort {{ component: {}, port: {}, binding: {} }}", c.component, c.port, c.binding);
}

std::string_view companion_label(CompanionKind kind) {
  switch (kind) {
    case CompanionKind::OwnershipOffsets: return "an ownership level's offsets";
    case CompanionKind::OwnershipOwner: return "an ownership level's owner map";
    case CompanionKind::PaddedLengths: return "a padded dimension's valid_lengths";
  }
  // Reached only for a kind value outside the listed enumerators; the caller then gets an empty
  // view.
  return {};
}

// next is a cursor shared across calls. Each call moves it past skipped claims and past the one it
// returns, so repeated calls yield successive emitted claims and then nullopt. Example: with
// claims [emitted, not emitted, emitted] and next 0, the first call returns claim 0 and leaves
// next at 1. The second call returns claim 2 and leaves next at 3.
std::optional<std::string> describe_emitted_companion(std::span<const CompanionClaim> claims, std::size_t& next) {
  while (next < claims.size()) {
    const auto& c = claims[next++];
    if (!c.emitted) continue;
    if (c.rank) return fmt::format("{} at rank {}", companion_label(c.kind), *c.rank);
    return std::string(companion_label(c.kind));
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> label_group_counts(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& n : names) out.emplace_back(n, "a group count");
  return out;
}

std::vector<std::string> quote_names(std::span<const std::string> names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(fmt::format("'{}'", n));
  return out;
}

std::vector<std::string> ordered_names(const std::set<std::string>& names) { return {names.begin(), names.end()}; }

std::expected<std::vector<OwnershipEntry>, MetadataLoadError> expand_ownership_levels(
    std::vector<OwnershipEntry> fixed, std::uint64_t axis, std::span<const OwnershipLevel> levels) {
  const std::uint64_t limit = std::min<std::uint64_t>(fixed.max_size(), std::numeric_limits<std::size_t>::max());
  // Each level adds two entries, so the remaining headroom halved bounds the level count. Dividing
  // avoids overflowing 2 * levels.size(). Example: a headroom of 7 admits 3 levels.
  if (levels.size() > (limit - fixed.size()) / 2) return std::unexpected(MetadataLoadError::out_of_memory());
  try {
    fixed.reserve(fixed.size() + 2 * levels.size());
    for (const auto& l : levels) {
      // Every level becomes an offsets entry and then an owner entry on the same axis, appended
      // after the fixed entries in level order.
      fixed.push_back({"offsets", axis, l.offsets});
      fixed.push_back({"owner", axis, l.owner});
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(MetadataLoadError::out_of_memory());
  }
  return fixed;
}

std::vector<std::string> alias_input_names(std::span<const StatePortAlias* const> aliases) {
  std::vector<std::string> out;
  for (const auto* a : aliases) out.push_back(a->input);
  return out;
}

}  // namespace vantro::metadata
