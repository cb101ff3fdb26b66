// Labels and ordered lists that workflow findings are built from.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantro/metadata/load_error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::metadata {

// Where a workflow value is bound.
struct LoopCarryBinding {
  std::string binding;
};
struct ComponentPortBinding {
  std::string component, port, binding;
};
using ValueBinding = std::variant<LoopCarryBinding, ComponentPortBinding>;
// "LoopCarry { binding: x }", "ComponentPort { component: c, port: p, binding: x }".
std::string value_binding_text(const ValueBinding& b);

// A claim an output makes about a companion another output must carry.
enum class CompanionKind : std::uint8_t { OwnershipOffsets, OwnershipOwner, PaddedLengths };
struct CompanionClaim {
  CompanionKind kind = CompanionKind::OwnershipOffsets;
  std::optional<std::uint64_t> rank;
  bool emitted = false;
};
std::string_view companion_label(CompanionKind kind);
// The label of the next emitted claim from `next` on ("{kind} at rank {rank}" or the kind alone),
// advancing `next` past it; nothing when no further claim is emitted.
std::optional<std::string> describe_emitted_companion(std::span<const CompanionClaim> claims, std::size_t& next);

std::vector<std::pair<std::string, std::string>> label_group_counts(const std::vector<std::string>& names);
std::vector<std::string> quote_names(std::span<const std::string> names);
std::vector<std::string> ordered_names(const std::set<std::string>& names);

// One entry of an expanded ownership chain: "offsets" or "owner", the packed axis, the value.
struct OwnershipEntry {
  std::string field;
  std::uint64_t axis = 0;
  std::string value;
  friend bool operator==(const OwnershipEntry&, const OwnershipEntry&) = default;
};
// The fixed entries, then per level its offsets entry and its owner entry. A total size beyond
// what a list can hold is an out-of-memory error.
std::expected<std::vector<OwnershipEntry>, MetadataLoadError> expand_ownership_levels(
    std::vector<OwnershipEntry> fixed, std::uint64_t axis, std::span<const OwnershipLevel> levels);

std::vector<std::string> alias_input_names(std::span<const StatePortAlias* const> aliases);

}  // namespace vantro::metadata
