// Identifiers of the graph arenas and of symbolic dimensions: 32-bit indices whose debug form is
// the type name with the index in parentheses (NodeId(3), ValueId(7)).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace orvik::ir {

// Each id wraps one 32-bit index that defaults to 0. The explicit constructor stops plain integers
// from turning into ids. The defaulted <=> compares by index, so ids order by arena position, and
// type_name() gives the macro argument as text.
#define ORVIK_IR_DEFINE_ID(Name)                                                  \
  struct Name {                                                                   \
    std::uint32_t index = 0;                                                      \
    constexpr Name() = default;                                                   \
    constexpr explicit Name(std::uint32_t i) : index(i) {}                        \
    friend constexpr auto operator<=>(Name, Name) = default;                      \
    static constexpr std::string_view type_name() { return #Name; }               \
    std::string debug() const { return fmt::format(#Name "({})", index); }        \
  };

ORVIK_IR_DEFINE_ID(NodeId)
ORVIK_IR_DEFINE_ID(ValueId)
ORVIK_IR_DEFINE_ID(SymbolId)

#undef ORVIK_IR_DEFINE_ID

}  // namespace orvik::ir

template <>
struct std::hash<orvik::ir::NodeId> {
  // Hashing forwards to the index's hash. Equality is also by index, so equal ids hash equally and
  // can key unordered containers.
  std::size_t operator()(orvik::ir::NodeId id) const noexcept { return std::hash<std::uint32_t>{}(id.index); }
};
template <>
struct std::hash<orvik::ir::ValueId> {
  std::size_t operator()(orvik::ir::ValueId id) const noexcept { return std::hash<std::uint32_t>{}(id.index); }
};
template <>
struct std::hash<orvik::ir::SymbolId> {
  std::size_t operator()(orvik::ir::SymbolId id) const noexcept { return std::hash<std::uint32_t>{}(id.index); }
};

// Ids format in their debug form, also inside messages.
template <class Id>
  requires(std::same_as<Id, orvik::ir::NodeId> || std::same_as<Id, orvik::ir::ValueId> ||
           std::same_as<Id, orvik::ir::SymbolId>)
struct fmt::formatter<Id> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(Id id, Ctx& ctx) const {
    // Writes the same text as debug(), e.g. a NodeId with index 3 prints NodeId(3), but straight
    // into the formatter's output with no temporary string.
    return fmt::format_to(ctx.out(), "{}({})", Id::type_name(), id.index);
  }
};
