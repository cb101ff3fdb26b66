/*
 * Turns per-request adapter tensors into named adapter selections, keeps the low-rank weights
 * those selections need in an LRU cache, and adds their scaled deltas to a layer's input rows.
 * read_adapter_selection_inputs decodes the segment, count and scale tensors into per-row (name,
 * scale) lists. prepare_request_adapters validates those lists, loads missing adapters from JSON
 * bundles under the package root, evicts the least recently used entries and records a plan key.
 * apply_adapter_overlay then resolves each entry through resolve_adapter_target and computes the
 * overlay from the cache alone, so prepare_request_adapters must already have loaded every adapter
 * that the selection names.
 */
#include "vantro/pipeline/request_adapters.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstring>
#include <iterator>

#include "vantro/base/file.hpp"
#include "vantro/base/try.hpp"
#include "vantro/document/json.hpp"
#include "vantro/pipeline/adapter_bundle.hpp"

namespace vantro::pipeline {
namespace {

namespace fs = std::filesystem;

// Wraps a message as the error alternative so every failure path can be returned directly,
// whatever the function's success type.
std::unexpected<AdapterError> fail(std::string message) { return std::unexpected(AdapterError{std::move(message)}); }

// Copies a host tensor's raw bytes into a vector of T. The byte count must be a whole multiple of
// sizeof(T), so 24 bytes of Int64 give three values while 20 bytes are refused; an empty tensor
// yields an empty vector and is accepted.
template <class T>
std::expected<std::vector<T>, AdapterError> host_values(const ValueLookup& values, const std::string& name, HostTensor::Dtype dtype,
                                                        std::string_view what, std::string_view type) {
  const HostTensor* t = values(name);
  if (t == nullptr) return fail(fmt::format("{} input '{}' is absent", what, name));
  if (t->dtype != dtype || t->device_resident || t->bytes.size() % sizeof(T) != 0) {
    return fail(fmt::format("{} input '{}' must be {}", what, name, type));
  }
  std::vector<T> out(t->bytes.size() / sizeof(T));
  // The copy is skipped for an empty vector, whose data() may be null.
  if (!out.empty()) std::memcpy(out.data(), t->bytes.data(), t->bytes.size());
  return out;
}

// Whether `path` equals `root` or lies below it, compared component by component.
bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  // p advances in lockstep with r, and running out of path components first means path is shorter
  // than root. With root /pkg, the path /pkg/w/a.json matches on every root component, while
  // /pkgx/a.json fails at the second component.
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The bundle's targets by key: A and B of each.
std::expected<std::map<std::string, std::pair<std::vector<float>, std::vector<float>>, std::less<>>, AdapterError> read_bundle(
    const std::string& text, const std::string& path) {
  auto bundle = parse_adapter_bundle(text);
  if (!bundle) return fail(fmt::format("adapter artifact '{}' is invalid JSON: {}", path, bundle.error().text()));
  std::map<std::string, std::pair<std::vector<float>, std::vector<float>>, std::less<>> out;
  // Moves each target's A and B out of the parsed bundle instead of copying them, since the bundle
  // is dropped on return.
  for (auto& [key, target] : bundle->targets) out.emplace(key, std::pair{std::move(target.a), std::move(target.b)});
  return out;
}

// Loads one adapter's float32 JSON weights and checks their shape against each declared target,
// keyed by (component, initializer). Only the first JSON-format weight entry is used, and other
// formats are passed over.
std::expected<LoadedAdapter, AdapterError> load_adapter(const fs::path& root, const metadata::AdapterServiceContract& contract,
                                                        const metadata::AdapterArtifact& x) {
  // The portable JSON path accepts only the two float32 spellings, so any other declared dtype is
  // refused before any file is touched.
  if (x.dtype != "float32" && x.dtype != "fp32") {
    return fail(fmt::format("portable JSON adapter fallback requires float32, but {}@{} declares {}", x.identity, x.version, x.dtype));
  }
  const metadata::AdapterWeightArtifact* weights = nullptr;
  for (const auto& w : x.weights) {
    if (w.format == metadata::AdapterWeightFormat::Json) {
      weights = &w;
      break;
    }
  }
  if (weights == nullptr) {
    return fail(fmt::format("portable adapter fallback has no JSON artifact for {}@{}; use an execution provider with '{}' support",
                            x.identity, x.version, contract.application_capability));
  }
  std::error_code ec;
  // Both the root and the joined artifact path are canonicalized before the containment test, so a
  // location containing '..' or a symlink is judged by where it really resolves.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(fmt::format("failed to resolve package root '{}'", root.string()));
  const fs::path joined = root / weights->location;
  const fs::path artifact = fs::canonical(joined, ec);
  // Canonicalization fails when the artifact does not exist, so a missing file is reported here
  // rather than at read time.
  if (ec) return fail(fmt::format("failed to resolve adapter artifact '{}': {}", joined.string(), ec.message()));
  if (!within(artifact, canonical_root)) {
    return fail(fmt::format("adapter artifact '{}' resolves outside package root '{}'", artifact.string(), canonical_root.string()));
  }
  // A read error (a directory, say) is a load failure, not an empty bundle.
  auto text = base::read_file_bytes(artifact);
  if (!text) return fail(fmt::format("failed to load adapter artifact '{}'", artifact.string()));
  VANTRO_TRY_ASSIGN(auto bundle, read_bundle(*text, artifact.string()));
  LoadedAdapter loaded;
  // Each binding ties a declared manifest target to a key in the bundle. An unknown target id or a
  // missing key fails the whole adapter instead of skipping that binding.
  for (const auto& binding : x.bindings) {
    const metadata::LoraTargetDescriptor* target = nullptr;
    for (const auto& t : contract.target_manifest.targets) {
      if (t.id == binding.target) {
        target = &t;
        break;
      }
    }
    if (target == nullptr) {
      return fail(fmt::format("adapter {}@{} binding references undeclared target '{}'", x.identity, x.version, binding.target));
    }
    auto found = bundle.find(binding.weight_key);
    if (found == bundle.end()) {
      return fail(fmt::format("adapter {}@{} artifact has no target key '{}'", x.identity, x.version, binding.weight_key));
    }
    // Per-binding rank and alpha override the artifact-wide defaults.
    const std::uint64_t rank = binding.rank.value_or(x.rank);
    const double alpha = binding.alpha.value_or(x.alpha);
    const auto& [a, b] = found->second;
    // Expected sizes are computed in 128-bit arithmetic, so a huge feature count times rank cannot
    // wrap around to match a short array. For 4096 input features at rank 8, A must hold 32768
    // values.
    const unsigned __int128 want_a = static_cast<unsigned __int128>(target->input_features) * rank;
    const unsigned __int128 want_b = static_cast<unsigned __int128>(target->output_features) * rank;
    if (a.size() != want_a || b.size() != want_b) {
      return fail(fmt::format("adapter target '{}.{}' shape mismatch: A has {} values (expected {}), B has {} values (expected {})",
                              target->component, target->initializer, a.size(), want_a, b.size(), want_b));
    }
    LoadedAdapterTarget t;
    t.a = a;
    t.b = b;
    t.input_features = target->input_features;
    t.output_features = target->output_features;
    t.rank = rank;
    // With Baked scale encoding the factor is fixed at 1. Otherwise it is alpha over rank, so
    // alpha 16 at rank 8 gives 2.0.
    t.scale_factor = weights->scale_encoding == metadata::AdapterScaleEncoding::Baked
                         ? 1.0f
                         : static_cast<float>(alpha / static_cast<double>(rank));
    // Two bindings naming the same component and initializer leave only the later one.
    loaded.insert_or_assign({target->component, target->initializer}, std::move(t));
  }
  return loaded;
}

}  // namespace

// Decodes the request's flat [rows * max_adapters] segment and scale tensors, plus per-row counts,
// into per-row lists of (adapter name, scale).
std::expected<AdapterSelection, AdapterError> read_adapter_selection_inputs(const metadata::AdapterServiceContract& contract,
                                                                            const ValueLookup& values, std::size_t rows) {
  const auto& sel = contract.selection;
  VANTRO_TRY_ASSIGN(auto segments, host_values<std::int64_t>(values, sel.segments, HostTensor::Dtype::Int64, "adapter segments", "int64"));
  VANTRO_TRY_ASSIGN(auto counts, host_values<std::int64_t>(values, sel.adapter_counts, HostTensor::Dtype::Int64, "adapter counts", "int64"));
  VANTRO_TRY_ASSIGN(auto scales, host_values<float>(values, sel.scales, HostTensor::Dtype::Float32, "adapter scales", "float32"));
  const std::uint64_t m = sel.max_adapters;
  std::uint64_t slots = 0;
  // rows times max_adapters is checked for overflow before it is compared with tensor sizes.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(rows), m, &slots)) return fail("adapter selection shape overflows usize");
  if (segments.size() != slots || scales.size() != slots) {
    return fail(fmt::format("adapter segments and scales must each contain batch * max_adapters = {} values", slots));
  }
  // counts only needs at least rows entries; any extra entries are never read.
  if (counts.size() < rows) return fail(fmt::format("adapter counts input '{}' must hold {} values", sel.adapter_counts, rows));
  std::map<std::int64_t, std::string> by_index;
  // Maps each declared artifact's numeric index back to its name. If two artifacts share an index,
  // the one visited last wins.
  for (const auto& [name, artifact] : contract.artifacts) by_index.insert_or_assign(static_cast<std::int64_t>(artifact.index), name);
  AdapterSelection out(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::int64_t c = counts[r];
    if (c < 0) return fail(fmt::format("adapter count for row {} must be non-negative", r));
    if (static_cast<std::uint64_t>(c) > m) return fail(fmt::format("adapter count {} for row {} exceeds max_adapters {}", c, r, m));
    // With max_adapters 3 and count 1, row r reads slot r*3 as an adapter ID and requires slots
    // r*3+1 and r*3+2 to hold ID -1 and scale 0. So rows 2 with counts {1, 0} needs segments like
    // {5, -1, -1, -1, -1, -1}.
    for (std::uint64_t j = 0; j < m; ++j) {
      const std::size_t p = r * m + j;
      if (j < static_cast<std::uint64_t>(c)) {
        auto it = by_index.find(segments[p]);
        if (it == by_index.end()) return fail(fmt::format("adapter ID {} for row {} slot {} is undeclared", segments[p], r, j));
        out[r].emplace_back(it->second, scales[p]);
      } else if (segments[p] != -1 || scales[p] != 0.0f) {
        return fail(fmt::format("unused adapter slot {} for row {} must be padded with ID -1 and scale 0", j, r));
      }
    }
  }
  return out;
}

// Validates a selection against the contract and the active mask and makes sure every adapter used
// by an active row is loaded. It returns a copy of the selection whose inactive rows are empty.
std::expected<AdapterSelection, AdapterError> prepare_request_adapters(AdapterCache& cache, const fs::path& package_root,
                                                                       const metadata::AdapterServiceContract& contract,
                                                                       const AdapterSelection& selection,
                                                                       std::span<const std::uint8_t> active) {
  if (active.size() != selection.size()) {
    return fail(fmt::format("adapter active mask has {} rows but the selection has {}", active.size(), selection.size()));
  }
  // Bounding the distinct names by capacity means the loop below never evicts an adapter this
  // request already used. Names the request touches are moved to the LRU back, so the front is
  // always one it has not touched.
  std::set<std::string> distinct;
  for (std::size_t r = 0; r < selection.size(); ++r) {
    if (active[r] == 0) continue;
    for (const auto& [name, scale] : selection[r]) distinct.insert(name);
  }
  const std::uint64_t capacity = contract.cache.max_entries;
  if (distinct.size() > capacity) {
    return fail(fmt::format(
        "request activates {} distinct adapters but the adapter cache holds only {}; increase adapters.cache.max_entries",
        distinct.size(), capacity));
  }
  AdapterSelection out(selection.size());
  std::vector<std::string> row_keys;
  for (std::size_t r = 0; r < selection.size(); ++r) {
    std::vector<std::string> labels;
    // Inactive rows contribute no entries and render as [] in the plan key.
    if (active[r] != 0) {
      std::set<std::string> seen;
      for (const auto& [name, scale] : selection[r]) {
        if (!seen.insert(name).second) {
          return fail(fmt::format("adapter selection for batch row {} contains duplicate adapter '{}'", r, name));
        }
        // NaN and infinities fail isfinite, and a magnitude of exactly 16 is still allowed.
        if (!std::isfinite(scale) || std::abs(scale) > 16.0f) {
          return fail(fmt::format("adapter '{}' scale {} for batch row {} must be finite and within [-16, 16]", name, scale, r));
        }
        auto artifact = contract.artifacts.find(name);
        if (artifact == contract.artifacts.end()) {
          return fail(fmt::format("adapter selection for batch row {} references undeclared adapter '{}'", r, name));
        }
        // The cache is updated entry by entry, so an error in a later row or entry leaves earlier
        // hits, loads and evictions in place.
        if (cache.loaded.contains(name)) {
          ++cache.hits;
          std::erase(cache.lru, name);
          cache.lru.push_back(name);
        } else {
          // Eviction happens before the load, so a load that then fails has still removed an
          // entry.
          if (cache.loaded.size() >= capacity && !cache.lru.empty()) {
            cache.loaded.erase(cache.lru.front());
            cache.lru.pop_front();
            ++cache.evictions;
            // When the contract asks for it, an eviction drops all recorded plan keys, so the next
            // key counts as new.
            if (contract.planning.invalidate_capture_on_eviction) {
              ++cache.capture_invalidations;
              cache.plan_keys.clear();
            }
          }
          VANTRO_TRY_ASSIGN(auto loaded, load_adapter(package_root, contract, artifact->second));
          cache.loaded.emplace(name, std::move(loaded));
          // distinct_loaded counts names loaded for the first time ever; reloading after an
          // eviction raises loads but not distinct_loaded.
          if (cache.ever_loaded.insert(name).second) ++cache.distinct_loaded;
          ++cache.loads;
          cache.lru.push_back(name);
        }
        out[r].emplace_back(name, scale);
        // Scales are printed with eight decimals, so rows that differ only slightly in scale give
        // different keys.
        labels.push_back(fmt::format("{}:{:.8f}", name, scale));
      }
    }
    row_keys.push_back(fmt::format("[{}]", fmt::join(labels, ",")));
  }
  // Joins the capability with each row's entries in selection order. Capability cap, with row 0
  // selecting style at 0.5 and row 1 inactive, gives cap|[style:0.50000000];[]. Reordering
  // adapters within a row changes the key.
  const std::string key = fmt::format("{}|{}", contract.application_capability, fmt::join(row_keys, ";"));
  if (cache.plan_keys.insert(key).second) ++cache.new_plan_keys;
  cache.plan_key_count = cache.plan_keys.size();
  cache.last_plan_key = key;
  cache.last_capability = contract.application_capability;
  return out;
}

// Looks up a loaded adapter, then its target for one (component, parameter) pair, and returns a
// pointer into the cache instead of a copy.
std::expected<const LoadedAdapterTarget*, AdapterError> resolve_adapter_target(const AdapterCache& cache,
                                                                               const std::string& adapter,
                                                                               const std::string& component,
                                                                               const std::string& parameter) {
  auto it = cache.loaded.find(adapter);
  if (it == cache.loaded.end()) return fail(fmt::format("adapter '{}' is not loaded", adapter));
  auto t = it->second.find({component, parameter});
  if (t == it->second.end()) {
    return fail(fmt::format("adapter '{}' does not target parameter '{}.{}'", adapter, component, parameter));
  }
  return &t->second;
}

// Adds each row's selected low-rank deltas to that row of x and returns the output rows together
// with their width.
std::expected<std::pair<std::vector<float>, std::uint64_t>, AdapterError> apply_adapter_overlay(
    const AdapterCache& cache, const AdapterSelection& context, const std::string& component, const std::string& parameter,
    std::span<const float> x, std::uint64_t batch, std::uint64_t f_in) {
  if (context.size() != batch) {
    return fail(fmt::format("adapter selection has {} rows but overlay input has batch {}", context.size(), batch));
  }
  if (x.size() != batch * f_in) return fail(fmt::format("overlay input holds {} values, expected {}", x.size(), batch * f_in));
  std::vector<std::vector<const LoadedAdapterTarget*>> targets(batch);
  // The output width comes from the last resolved target and stays f_in when no row has adapters.
  // Every target is resolved before any arithmetic, so a missing adapter or target fails without
  // producing partial output.
  std::uint64_t f_out = f_in;
  for (std::size_t r = 0; r < batch; ++r) {
    for (const auto& [name, scale] : context[r]) {
      VANTRO_TRY_ASSIGN(const LoadedAdapterTarget* t, resolve_adapter_target(cache, name, component, parameter));
      targets[r].push_back(t);
      f_out = t->output_features;
    }
  }
  std::vector<float> y(batch * f_out, 0.0f);
  for (std::size_t r = 0; r < batch; ++r) {
    const float* xr = x.data() + r * f_in;
    float* yr = y.data() + r * f_out;
    // Rows with no adapters pass x through unchanged, which only works when the output and input
    // widths agree.
    if (context[r].empty()) {
      if (f_out != f_in) {
        return fail(fmt::format("base row without adapters requires matching input/output features, got {} and {}", f_in, f_out));
      }
      std::copy(xr, xr + f_in, yr);
      continue;
    }
    // When the widths match, the row starts from x and the adapters add onto it; otherwise it
    // starts from zeros and holds only the deltas.
    if (f_out == f_in) std::copy(xr, xr + f_in, yr);
    for (std::size_t k = 0; k < context[r].size(); ++k) {
      const auto& [name, scale] = context[r][k];
      const LoadedAdapterTarget& t = *targets[r][k];
      if (t.input_features != f_in || t.output_features != f_out) {
        return fail(fmt::format("adapter '{}' target '{}.{}' expects [{}, {}], got [{}, {}]", name, component, parameter,
                                t.input_features, t.output_features, f_in, f_out));
      }
      // A is rank x f_in and B is f_out x rank, both row-major. For f_in 2, rank 1, A {1, 1} and x
      // {3, 4}, mid is 7. With B {2, 0} and factor 1, the row becomes {3 + 14, 4 + 0} = {17, 4}.
      std::vector<float> mid(t.rank, 0.0f);
      for (std::uint64_t q = 0; q < t.rank; ++q) {
        float s = 0.0f;
        for (std::uint64_t j = 0; j < f_in; ++j) s += t.a[q * f_in + j] * xr[j];
        mid[q] = s;
      }
      // The request scale multiplies the artifact's alpha/rank factor, so scale 0.5 with a factor
      // of 2.0 gives 1.0.
      const float factor = scale * t.scale_factor;
      for (std::uint64_t i = 0; i < f_out; ++i) {
        float s = 0.0f;
        for (std::uint64_t q = 0; q < t.rank; ++q) s += t.b[i * t.rank + q] * mid[q];
        yr[i] += s * factor;
      }
    }
  }
  return std::pair{std::move(y), f_out};
}

}  // namespace vantro::pipeline
