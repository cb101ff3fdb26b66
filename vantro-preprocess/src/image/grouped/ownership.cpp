/*
 * Builds and checks layered parent-to-child ownership maps, and defines the grouped-media error
 * type that reports failures. Each level stores exclusive-prefix offsets, one per parent plus a
 * leading 0, and an owner array that names the parent of every child. build_ownership_level turns
 * per-parent counts into one level. The one- and two-level chain builders flatten the request
 * structure, build levels innermost first, and hand them to validate_ownership_offsets, which
 * checks them from the outermost level inward before producing an OwnershipChain. Each
 * GroupedMediaError factory sets a Kind plus the fields that display() formats for that kind.
 */
#include <fmt/format.h>

#include <limits>

#include "vantro/base/display.hpp"
#include "vantro/base/try.hpp"
#include "vantro/preprocess/grouped.hpp"

namespace vantro::preprocess {
namespace {

// Wraps an Ownership-kind error in std::unexpected so the builders and validator can return it
// directly as their failure value.
std::unexpected<GroupedMediaError> fail(std::string detail) {
  return std::unexpected(GroupedMediaError::ownership(std::move(detail)));
}

}  // namespace

// Each factory starts from a default-constructed error and fills only the fields its kind's
// display message reads; every other field keeps its default.
GroupedMediaError GroupedMediaError::ownership(std::string detail) {
  GroupedMediaError e;
  e.kind = Kind::Ownership;
  e.detail = std::move(detail);
  return e;
}

GroupedMediaError GroupedMediaError::unsupported(std::string component, std::string detail) {
  GroupedMediaError e;
  e.kind = Kind::UnsupportedExecution;
  e.component = std::move(component);
  e.detail = std::move(detail);
  return e;
}

GroupedMediaError GroupedMediaError::preprocessing(std::string detail) {
  GroupedMediaError e;
  e.kind = Kind::Preprocessing;
  e.detail = std::move(detail);
  return e;
}

GroupedMediaError GroupedMediaError::out_of_memory() {
  GroupedMediaError e;
  e.kind = Kind::OutOfMemory;
  return e;
}

GroupedMediaError GroupedMediaError::missing_dimension(std::string component, std::string port,
                                                       std::uint64_t request_index, std::uint64_t item_index,
                                                       std::string dimension, std::string declared_by) {
  GroupedMediaError e;
  e.kind = Kind::MissingDimension;
  e.component = std::move(component);
  e.port = std::move(port);
  e.request_index = request_index;
  e.item_index = item_index;
  e.dimension = std::move(dimension);
  e.declared_by = std::move(declared_by);
  return e;
}

GroupedMediaError GroupedMediaError::budget_overflow(std::string component, std::string port,
                                                     std::vector<std::string> dimensions) {
  GroupedMediaError e;
  e.kind = Kind::BudgetOverflow;
  e.component = std::move(component);
  e.port = std::move(port);
  e.dimensions = std::move(dimensions);
  return e;
}

GroupedMediaError GroupedMediaError::single_item_exceeds_budget(std::string component, std::string port,
                                                                std::uint64_t request_index, std::uint64_t item_index,
                                                                std::vector<std::string> dimensions,
                                                                std::uint64_t materialized, std::uint64_t max_total) {
  GroupedMediaError e;
  e.kind = Kind::SingleItemExceedsBudget;
  e.component = std::move(component);
  e.port = std::move(port);
  e.request_index = request_index;
  e.item_index = item_index;
  e.dimensions = std::move(dimensions);
  e.materialized = materialized;
  e.max_total = max_total;
  return e;
}

// Every listed kind returns its own message; the trailing return of detail is reached only when
// kind holds a value outside these enumerators.
std::string GroupedMediaError::display() const {
  switch (kind) {
    case Kind::MissingDimension:
      return fmt::format("encoder component '{}' port '{}' request {} item {} does not provide concrete extent '{}' "
                         "required by {}",
                         component, port, request_index, item_index, dimension, declared_by);
    case Kind::BudgetOverflow:
      return fmt::format("encoder component '{}' port '{}' budget {} overflowed while computing its materialized footprint",
                         component, port, display::bracketed_names(dimensions));
    case Kind::SingleItemExceedsBudget:
      return fmt::format("encoder component '{}' port '{}' request {} item {} materializes {} across budget {}, "
                         "exceeding declared max_total {}; the item cannot be split into a valid invocation",
                         component, port, request_index, item_index, materialized, display::bracketed_names(dimensions), max_total);
    case Kind::Ownership: return fmt::format("invalid packed ownership: {}", detail);
    case Kind::UnsupportedExecution: return fmt::format("grouped preprocessing for component '{}' is unsupported: {}", component, detail);
    case Kind::Preprocessing: return fmt::format("grouped media preprocessing failed: {}", detail);
    case Kind::OutOfMemory: return "grouped media preprocessing ran out of memory";
  }
  return detail;
}

// Example: counts {2,0,3} give offsets {0,2,2,5} and owner {0,0,2,2,2}, while empty counts give
// offsets {0} and an empty owner. The running sum is checked for uint64 wraparound and then
// against int64 max, because offsets are stored as int64.
std::expected<OwnershipLevelValues, GroupedMediaError> build_ownership_level(std::span<const std::uint64_t> counts,
                                                                             std::string_view label) {
  OwnershipLevelValues level;
  level.offsets.push_back(0);
  std::uint64_t sum = 0;
  for (std::size_t p = 0; p < counts.size(); ++p) {
    if (__builtin_add_overflow(sum, counts[p], &sum)) return fail(fmt::format("{} count overflowed at parent {}", label, p));
    if (sum > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("{} {} exceeds int64", label, sum));
    }
    level.offsets.push_back(static_cast<std::int64_t>(sum));
    // Appends counts[p] copies of p. A zero count appends nothing, which leaves two equal adjacent
    // offsets.
    level.owner.insert(level.owner.end(), counts[p], static_cast<std::int64_t>(p));
  }
  return level;
}

// Requests are the parents and their items are the children; the result is still run through the
// validator.
std::expected<OwnershipChain, GroupedMediaError> one_level_ownership_chain(std::span<const std::uint64_t> items_per_request) {
  VANTRO_TRY_ASSIGN(auto level, build_ownership_level(items_per_request, "request item"));
  return validate_ownership_offsets(items_per_request.size(), {std::move(level)});
}

// Example: {{1,2},{3}} gives items {2,1} and flat {1,2,3}. The inner level then has offsets
// {0,1,3,6} over 6 parts owned by 3 items, and the outer level has offsets {0,2,3} with owner
// {0,0,1}.
std::expected<OwnershipChain, GroupedMediaError> two_level_ownership_chain(
    std::span<const std::vector<std::uint64_t>> parts_per_item_per_request) {
  std::vector<std::uint64_t> items, flat;
  for (const auto& request : parts_per_item_per_request) {
    items.push_back(request.size());
    flat.insert(flat.end(), request.begin(), request.end());
  }
  VANTRO_TRY_ASSIGN(auto inner, build_ownership_level(flat, "nested physical part"));
  VANTRO_TRY_ASSIGN(auto outer, build_ownership_level(items, "request item"));
  // Levels are passed innermost first, which is the order validate_ownership_offsets expects.
  return validate_ownership_offsets(parts_per_item_per_request.size(), {std::move(inner), std::move(outer)});
}

std::expected<OwnershipChain, GroupedMediaError> validate_ownership_offsets(std::uint64_t parents,
                                                                           std::vector<OwnershipLevelValues> levels) {
  // Only one or two levels are accepted; the vector is ordered innermost first.
  if (levels.size() != 1 && levels.size() != 2) {
    return fail(fmt::format("expected one or two levels, got {}; levels are ordered innermost first", levels.size()));
  }
  std::uint64_t parent_count = parents;
  // Walks from the outermost level inward. The outermost level's parent count is the given
  // parents, and each inner level's parent count is the child count of the level just outside it.
  for (std::size_t k = levels.size(); k-- > 0;) {
    const auto& level = levels[k];
    // Prevents parent_count + 1 from wrapping to 0 in the size check below.
    if (parent_count == std::numeric_limits<std::uint64_t>::max()) return fail(fmt::format("level {} parent count overflows usize", k));
    if (level.offsets.size() != parent_count + 1) {
      return fail(fmt::format("level {} has {} offsets for {} parents; expected {}", k, level.offsets.size(), parent_count,
                              parent_count + 1));
    }
    if (level.offsets[0] != 0) {
      return fail(fmt::format("level {} offset 0 is {}; exclusive-prefix offsets must start at 0", k, level.offsets[0]));
    }
    // Non-decreasing offsets give every parent a range of zero or more children.
    for (std::size_t j = 0; j + 1 < level.offsets.size(); ++j) {
      if (level.offsets[j + 1] < level.offsets[j]) {
        return fail(fmt::format("level {} offsets are not monotonic at index {}: {} then {}", k, j, level.offsets[j],
                                level.offsets[j + 1]));
      }
    }
    const std::int64_t last = level.offsets[parent_count];
    if (last < 0) return fail(fmt::format("level {} final offset is negative", k));
    // Together with the start-at-0 and monotonic checks, this means the parents' ranges exactly
    // tile every owner entry.
    if (static_cast<std::uint64_t>(last) != level.owner.size()) {
      return fail(fmt::format("level {} final offset is {}, but its owner map has {} entries", k, last, level.owner.size()));
    }
    // Each child index lies in exactly one parent's range, so every owner entry is checked once
    // and must name that parent.
    for (std::uint64_t p = 0; p < parent_count; ++p) {
      for (auto c = level.offsets[p]; c < level.offsets[p + 1]; ++c) {
        if (level.owner[static_cast<std::size_t>(c)] != static_cast<std::int64_t>(p)) {
          return fail(fmt::format("level {} owner at child {} is {}, but offsets assign that child to parent {}", k, c,
                                  level.owner[static_cast<std::size_t>(c)], p));
        }
      }
    }
    // This level's children are the parents of the next inner level.
    parent_count = level.owner.size();
  }
  OwnershipChain chain;
  chain.parents = parents;
  // Leaves are the children of the innermost level, which sits at the front because levels are
  // ordered innermost first.
  chain.leaves = levels.front().owner.size();
  chain.levels = std::move(levels);
  return chain;
}

}  // namespace vantro::preprocess
