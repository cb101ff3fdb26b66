// Grouped media across requests: ownership chains, structural companions and layout checks.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vantro/metadata/types.hpp"
#include "vantro/preprocess/packed.hpp"


namespace vantro::preprocess {

struct GroupedMediaError {
  enum class Kind { MissingDimension, BudgetOverflow, SingleItemExceedsBudget, Ownership, UnsupportedExecution, Preprocessing,
                    OutOfMemory };
  Kind kind = Kind::Preprocessing;
  std::string component;  // the encoder or adapter component
  std::string detail;     // Ownership, UnsupportedExecution, Preprocessing
  // The encoder batching kinds: the component's input port, the media item, and the budget.
  std::string port;
  std::uint64_t request_index = 0;
  std::uint64_t item_index = 0;
  std::string dimension;    // MissingDimension: the shape symbol without a concrete extent
  std::string declared_by;  // MissingDimension: what requires that symbol
  std::vector<std::string> dimensions;  // the budget's symbols
  std::uint64_t materialized = 0;       // SingleItemExceedsBudget: the item's units
  std::uint64_t max_total = 0;          // SingleItemExceedsBudget: the budget's limit

  static GroupedMediaError ownership(std::string detail);
  static GroupedMediaError unsupported(std::string component, std::string detail);
  static GroupedMediaError preprocessing(std::string detail);
  static GroupedMediaError out_of_memory();
  static GroupedMediaError missing_dimension(std::string component, std::string port, std::uint64_t request_index,
                                             std::uint64_t item_index, std::string dimension, std::string declared_by);
  static GroupedMediaError budget_overflow(std::string component, std::string port, std::vector<std::string> dimensions);
  static GroupedMediaError single_item_exceeds_budget(std::string component, std::string port,
                                                      std::uint64_t request_index, std::uint64_t item_index,
                                                      std::vector<std::string> dimensions, std::uint64_t materialized,
                                                      std::uint64_t max_total);
  std::string display() const;
  friend bool operator==(const GroupedMediaError&, const GroupedMediaError&) = default;
};

struct OwnershipLevelValues {
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> owner;
  friend bool operator==(const OwnershipLevelValues&, const OwnershipLevelValues&) = default;
};

struct OwnershipChain {
  std::vector<OwnershipLevelValues> levels;  // innermost first
  std::uint64_t parents = 0;
  std::uint64_t leaves = 0;
};

std::expected<OwnershipLevelValues, GroupedMediaError> build_ownership_level(std::span<const std::uint64_t> counts,
                                                                             std::string_view label);
std::expected<OwnershipChain, GroupedMediaError> one_level_ownership_chain(std::span<const std::uint64_t> items_per_request);
std::expected<OwnershipChain, GroupedMediaError> two_level_ownership_chain(
    std::span<const std::vector<std::uint64_t>> parts_per_item_per_request);
std::expected<OwnershipChain, GroupedMediaError> validate_ownership_offsets(std::uint64_t parents,
                                                                           std::vector<OwnershipLevelValues> levels);

// One request's media: items of physical parts, each part an encoded buffer (borrowed).
using MediaItem = std::vector<std::span<const std::uint8_t>>;
using MediaRequest = std::vector<MediaItem>;

MediaItem single_media_item(std::span<const std::uint8_t> encoded);

struct GroupedMediaPlan {
  ImageProgram program;
  std::optional<std::uint64_t> request_rows;
  std::optional<std::uint64_t> pad_target;
  std::string component;
  std::vector<metadata::VisionOutputBinding> bindings;
  std::vector<metadata::OwnershipLevel> ownership_levels;  // innermost first
  std::set<std::string> valid_length_names;
  std::set<std::string> structural_names;
};

struct GroupedMediaResult {
  std::vector<ImageOutputTensor> outputs;
  std::vector<ImageExpansionSummary> summaries;
  std::vector<std::uint64_t> tile_counts;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tile_grids;
  std::uint64_t total_tiles = 0;
  ThumbnailOrder thumbnail_order = ThumbnailOrder::None;
  std::optional<OwnershipChain> chain;
};

// The structural companions of the bindings' contracts, planned once with the adapter's plan:
// fills `ownership_levels`, `valid_length_names` and `structural_names` of `plan`.
std::expected<void, GroupedMediaError> ownership_outputs(GroupedMediaPlan& plan);
std::expected<std::optional<std::uint64_t>, GroupedMediaError> request_output_rows(
    std::string_view component, const std::vector<metadata::VisionOutputBinding>& bindings,
    const std::set<std::string>& structural_names);
std::expected<GroupedMediaResult, GroupedMediaError> preprocess_grouped_media(const GroupedMediaPlan& plan,
                                                                              std::span<const MediaRequest> requests);

}  // namespace vantro::preprocess
