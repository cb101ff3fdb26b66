/*
 * Tests for per-request adapter handling: reading selection tensors against the contract,
 * preparing a request through the adapter cache, keeping artifact paths inside the package root,
 * naming the artifact in bundle failures, and applying the overlay. Each test builds a temporary
 * `Package` on disk and checks results, cache counters and exact error texts. A context returned
 * by `prepare_request_adapters` is a selection that is later passed, with the same cache, to
 * `apply_adapter_overlay`.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "vantro/pipeline/request_adapters.hpp"

using namespace vantro::pipeline;
namespace md = vantro::metadata;
namespace fs = std::filesystem;

namespace {

// Builds a one-dimensional tensor whose shape is the element count and whose bytes are a raw copy
// of `values`; two int64 values give shape {2} and 16 bytes. The copy is skipped when empty, since
// `data()` may then be null.
template <class T>
HostTensor tensor(HostTensor::Dtype dtype, std::vector<T> values) {
  HostTensor t;
  t.dtype = dtype;
  t.shape = {static_cast<std::int64_t>(values.size())};
  t.bytes.resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
  return t;
}

// A package with adapters a, b, c (indices 0, 1, 2), each mapping 8 features to 4 at rank 2.
struct Package {
  fs::path root;
  md::AdapterServiceContract contract;
  // The selection names the segment, count and scale inputs and allows 2 adapters per row; a cache
  // of 2 entries makes a third distinct adapter evict one.
  Package() {
    root = fs::temp_directory_path() / fmt_name();
    fs::remove_all(root);
    fs::create_directories(root / "adapters");
    contract.selection = {"segments", "counts", "scales", std::nullopt, 2};
    contract.application_capability = "lora";
    contract.cache.max_entries = 2;
    md::LoraTargetDescriptor target;
    target.id = "q";
    target.component = "decoder";
    target.initializer = "q_proj";
    target.input_features = 8;
    target.output_features = 4;
    contract.target_manifest.targets = {target};
    std::uint64_t index = 0;
    for (const char* name : {"a", "b", "c"}) {
      md::AdapterArtifact x;
      x.index = index++;
      x.identity = name;
      x.version = "1";
      x.rank = 2;
      x.alpha = 4;
      x.dtype = "float32";
      md::AdapterWeightArtifact w;
      w.location = std::string("adapters/") + name + ".json";
      x.weights = {w};
      x.bindings = {md::AdapterTargetBinding{"q", "q", std::nullopt, std::nullopt}};
      contract.artifacts[name] = x;
      // Every adapter gets the same weights: "a" holds 16 values (rank 2 by 8 input features) and
      // "b" holds 8 (4 output features by rank 2).
      std::ofstream(root / w.location) << R"({"targets": {"q": {"a": [1,0,0,0,0,0,0,0, 0,1,0,0,0,0,0,0], "b": [1,0, 0,1, 0,0, 0,0]}}})";
    }
  }
  ~Package() { fs::remove_all(root); }
  // The address of a static is fixed for the process, so every `Package` in a run uses the same
  // directory; construction clears leftovers and the destructor removes it, so packages must not
  // overlap in time.
  static std::string fmt_name() { return "vantro-adapters-" + std::to_string(reinterpret_cast<std::uintptr_t>(&root_tag)); }
  static inline int root_tag = 0;
};

// Each inner vector is one batch row's (adapter name, scale) pairs.
AdapterSelection rows(std::initializer_list<std::vector<std::pair<std::string, float>>> r) { return AdapterSelection(r); }

}  // namespace

TEST(RequestAdapters, SelectionInputs) {
  Package pkg;
  struct Case {
    std::vector<std::int64_t> segments, counts;
    std::vector<float> scales;
    const char* message;  // empty: accepted
  };
  // With one batch row and 2 adapter slots, segments and scales need 2 values each; the first case
  // shows that -0.0 counts as the padding scale 0.
  const Case cases[] = {
      {{0, -1}, {1}, {1.0f, -0.0f}, ""},
      {{0, -1}, {1}, {1.0f, 0.001f}, "unused adapter slot 1 for row 0 must be padded with ID -1 and scale 0"},
      {{-1, -1}, {1}, {1.0f, 0.0f}, "adapter ID -1 for row 0 slot 0 is undeclared"},
      {{0, 1}, {3}, {1.0f, 1.0f}, "adapter count 3 for row 0 exceeds max_adapters 2"},
      {{0, 1}, {-1}, {1.0f, 1.0f}, "adapter count for row 0 must be non-negative"},
      {{0}, {1}, {1.0f}, "adapter segments and scales must each contain batch * max_adapters = 2 values"},
  };
  for (const auto& c : cases) {
    std::map<std::string, HostTensor> env{{"segments", tensor(HostTensor::Dtype::Int64, c.segments)},
                                          {"counts", tensor(HostTensor::Dtype::Int64, c.counts)},
                                          {"scales", tensor(HostTensor::Dtype::Float32, c.scales)}};
    auto lookup = [&](const std::string& n) -> const HostTensor* {
      auto it = env.find(n);
      return it == env.end() ? nullptr : &it->second;
    };
    // The final argument is the batch size, here one row.
    auto r = read_adapter_selection_inputs(pkg.contract, lookup, 1);
    if (std::string_view(c.message).empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // An accepted case has count 1, so row 0 selects exactly one adapter.
      EXPECT_EQ((*r)[0].size(), 1u);
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(RequestAdapters, LruEvictionAndPlanKeys) {
  Package pkg;
  AdapterCache cache;
  const std::uint8_t one[] = {1};
  // Per-row activity flags: the single row is active.
  ASSERT_TRUE(prepare_request_adapters(cache, pkg.root, pkg.contract, rows({{{"a", 1.0f}}}), one));
  ASSERT_TRUE(prepare_request_adapters(cache, pkg.root, pkg.contract, rows({{{"b", 0.5f}}}), one));
  // b then c: a (least recently used) is evicted.
  ASSERT_TRUE(prepare_request_adapters(cache, pkg.root, pkg.contract, rows({{{"b", 0.5f}, {"c", 1.0f}}}), one));
  EXPECT_FALSE(cache.loaded.contains("a"));
  EXPECT_EQ(cache.evictions, 1u);
  // a again: b is now least recently used.
  ASSERT_TRUE(prepare_request_adapters(cache, pkg.root, pkg.contract, rows({{{"a", 1.0f}}}), one));
  EXPECT_FALSE(cache.loaded.contains("b"));
  EXPECT_EQ(cache.loads, 4u);
  EXPECT_EQ(cache.hits, 1u);
  EXPECT_EQ(cache.distinct_loaded, 3u);

  // Row 1 is flagged inactive, so its duplicate entries and out-of-range scale are not checked,
  // and the plan key lists it as an empty row.
  const std::uint8_t second_inactive[] = {1, 0};
  ASSERT_TRUE(prepare_request_adapters(cache, pkg.root, pkg.contract, rows({{{"a", 0.5f}}, {{"a", 100.0f}, {"a", 1.0f}}}),
                                       second_inactive));
  EXPECT_EQ(cache.last_plan_key, "lora|[a:0.50000000];[]");

  struct Case {
    AdapterSelection selection;
    const char* message;
  };
  // Checked one request at a time against the cache filled above; the scale bound is inclusive, as
  // the accepted -16 at the end shows.
  const Case failures[] = {
      {rows({{{"a", 16.001f}}}), "adapter 'a' scale 16.001 for batch row 0 must be finite and within [-16, 16]"},
      {rows({{{"a", 1.0f}, {"a", 2.0f}}}), "adapter selection for batch row 0 contains duplicate adapter 'a'"},
      {rows({{{"a", 1.0f}, {"b", 1.0f}, {"c", 1.0f}}}),
       "request activates 3 distinct adapters but the adapter cache holds only 2; increase adapters.cache.max_entries"},
  };
  for (const auto& f : failures) {
    auto r = prepare_request_adapters(cache, pkg.root, pkg.contract, f.selection, one);
    ASSERT_FALSE(r) << f.message;
    EXPECT_EQ(r.error().message, f.message);
  }
  EXPECT_TRUE(prepare_request_adapters(cache, pkg.root, pkg.contract, rows({{{"a", -16.0f}}}), one));
}

// Replacing a.json with a symlink that points outside shows that the check uses the canonical
// target, not the joined path.
TEST(RequestAdapters, ArtifactsStayInsideThePackage) {
  Package pkg;
  const fs::path outside = fs::temp_directory_path() / "vantro-adapter-outside.json";
  std::ofstream(outside) << R"({"targets": {}})";
  fs::remove(pkg.root / "adapters/a.json");
  fs::create_symlink(outside, pkg.root / "adapters/a.json");
  AdapterCache cache;
  const std::uint8_t one[] = {1};
  auto r = prepare_request_adapters(cache, pkg.root, pkg.contract, rows({{{"a", 1.0f}}}), one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "adapter artifact '" + fs::canonical(outside).string() + "' resolves outside package root '" +
                                   fs::canonical(pkg.root).string() + "'");
  // A failed load leaves nothing in the cache.
  EXPECT_FALSE(cache.loaded.contains("a"));
  // A relative location that climbs out of the root with ".." is also refused.
  pkg.contract.artifacts["b"].weights[0].location = "../" + pkg.root.filename().string() + "-sibling/b.json";
  EXPECT_FALSE(prepare_request_adapters(cache, pkg.root, pkg.contract, rows({{{"b", 1.0f}}}), one));
  fs::remove(outside);
}

TEST(RequestAdapters, BundleFailuresNameTheArtifact) {
  const std::string good = R"({"targets": {"q": {"a": [1,0,0,0,0,0,0,0, 0,1,0,0,0,0,0,0], "b": [1,0, 0,1, 0,0, 0,0]}}})";
  const struct {
    const char* name;
    const char* file;  // nullptr: no file
    std::optional<std::uint64_t> binding_rank;
    std::string message;  // the artifact's canonical path stands for {path}; a trailing '*' matches a prefix
  } cases[] = {
      {"no targets at all", R"({"targets": {}})", std::nullopt, "adapter a@1 artifact has no target key 'q'"},
      {"the binding's rank decides the lengths", good.c_str(), 1,
       "adapter target 'decoder.q_proj' shape mismatch: A has 16 values (expected 8), B has 8 values (expected 4)"},
      {"a second document", R"({"targets": {}} {"targets": {}})", std::nullopt,
       "adapter artifact '{path}' is invalid JSON*"},
      {"missing file", nullptr, std::nullopt, "failed to resolve adapter artifact '{joined}': No such file or directory"},
      {"a directory cannot be read", "<dir>", std::nullopt, "failed to load adapter artifact '{path}'"},
  };
  // Each case gets a fresh package, so one case's file changes do not affect the next.
  for (const auto& c : cases) {
    Package pkg;
    const fs::path joined = pkg.root / "adapters/a.json";
    if (c.file && std::string_view(c.file) == "<dir>") {
      fs::remove(joined);
      fs::create_directory(joined);
    } else if (c.file) {
      std::ofstream(joined, std::ios::trunc) << c.file;
    } else {
      fs::remove(joined);
    }
    // A binding rank of 1 overrides the artifact's rank 2, so the expected lengths become 8 and 4
    // instead of 16 and 8.
    pkg.contract.artifacts["a"].bindings[0].rank = c.binding_rank;
    AdapterCache cache;
    const std::uint8_t one[] = {1};
    auto r = prepare_request_adapters(cache, pkg.root, pkg.contract, rows({{{"a", 1.0f}}}), one);
    ASSERT_FALSE(r) << c.name;
    std::string want = c.message;
    // {path} takes the canonical path; {joined} takes the plain joined path, because a missing
    // file has no canonical form.
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, fs::canonical(joined).string());
    if (auto at = want.find("{joined}"); at != std::string::npos) want.replace(at, 8, joined.string());
    if (want.ends_with('*')) {
      want.pop_back();
      EXPECT_TRUE(r.error().message.starts_with(want)) << c.name << ": " << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, want) << c.name;
    }
    // No case may leave a partially loaded adapter in the cache.
    EXPECT_FALSE(cache.loaded.contains("a")) << c.name;
  }
}

TEST(RequestAdapters, Overlay) {
  Package pkg;
  AdapterCache cache;
  const std::uint8_t both[] = {1, 1};
  auto context = prepare_request_adapters(cache, pkg.root, pkg.contract, rows({{{"a", 1.0f}}, {{"b", 0.5f}}}), both);
  ASSERT_TRUE(context) << context.error().message;
  // Two batch rows of 8 features each, holding the values 1 to 16.
  std::vector<float> x(16);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i + 1);
  // Called with the row count 2 and the input feature count 8; the result pairs the output values
  // with the output feature count.
  auto y = apply_adapter_overlay(cache, *context, "decoder", "q_proj", x, 2, 8);
  ASSERT_TRUE(y) << y.error().message;
  EXPECT_EQ(y->second, 4u);
  // A picks features 0 and 1, B writes them to outputs 0 and 1; scale factor alpha / rank = 2.
  EXPECT_EQ(y->first, (std::vector<float>{2, 4, 0, 0, 9 * 1.0f, 10 * 1.0f, 0, 0}));
  // Clearing row 1 leaves a base row without adapters, which the overlay refuses because 8 input
  // features cannot pass through to 4 outputs.
  AdapterSelection partial = *context;
  partial[1].clear();
  EXPECT_EQ(apply_adapter_overlay(cache, partial, "decoder", "q_proj", x, 2, 8).error().message,
            "base row without adapters requires matching input/output features, got 8 and 4");
  // Adapter "a" binds only q_proj, so asking for k_proj fails on the first row's adapter.
  EXPECT_EQ(apply_adapter_overlay(cache, *context, "decoder", "k_proj", x, 2, 8).error().message,
            "adapter 'a' does not target parameter 'decoder.k_proj'");
}
