// Request adapters: per-row selection of low-rank weight adapters, the bounded adapter cache with
// portable JSON loading, and the host overlay that applies them to activations.
#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantro/metadata/types.hpp"
#include "vantro/pipeline/media_adapters.hpp"

namespace vantro::pipeline {

struct LoadedAdapterTarget {
  std::vector<float> a;  // [rank, input_features]
  std::vector<float> b;  // [output_features, rank]
  std::uint64_t input_features = 0;
  std::uint64_t output_features = 0;
  std::uint64_t rank = 0;
  float scale_factor = 1.0f;
};
// Targets of one loaded adapter by (component, initializer).
using LoadedAdapter = std::map<std::pair<std::string, std::string>, LoadedAdapterTarget>;

struct AdapterCache {
  std::deque<std::string> lru;  // least recently used first
  std::map<std::string, LoadedAdapter> loaded;
  std::set<std::string> ever_loaded;
  std::set<std::string> plan_keys;
  std::optional<std::string> last_plan_key;
  std::optional<std::string> last_capability;
  std::uint64_t loads = 0, hits = 0, evictions = 0, distinct_loaded = 0, capture_invalidations = 0, new_plan_keys = 0,
                plan_key_count = 0;
};

// Looks a workflow value up by name (null when absent).
using ValueLookup = std::function<const HostTensor*(const std::string&)>;

std::expected<AdapterSelection, AdapterError> read_adapter_selection_inputs(const metadata::AdapterServiceContract& contract,
                                                                            const ValueLookup& values, std::size_t rows);
std::expected<AdapterSelection, AdapterError> prepare_request_adapters(AdapterCache& cache,
                                                                       const std::filesystem::path& package_root,
                                                                       const metadata::AdapterServiceContract& contract,
                                                                       const AdapterSelection& selection,
                                                                       std::span<const std::uint8_t> active);
std::expected<const LoadedAdapterTarget*, AdapterError> resolve_adapter_target(const AdapterCache& cache,
                                                                               const std::string& adapter,
                                                                               const std::string& component,
                                                                               const std::string& parameter);
// Gives the output values and the output feature count.
std::expected<std::pair<std::vector<float>, std::uint64_t>, AdapterError> apply_adapter_overlay(
    const AdapterCache& cache, const AdapterSelection& context, const std::string& component, const std::string& parameter,
    std::span<const float> values, std::uint64_t batch, std::uint64_t features);

}  // namespace vantro::pipeline
