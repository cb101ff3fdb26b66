/*
 * Exercises the paged KV cache and the prefix cache through their visible results: filled counts
 * per page after appends, truncation and window slides, and round trips of key and value rows
 * through write and materialize. It also covers copy-on-write of pages another holder retains, and
 * the refcounts and pins the prefix trie applies as prefixes are published, acquired and released.
 * Tensor-backed caches lease their pool from one test ledger and hold two layers of 2 heads by 3
 * elements. Caches from PagedKvCache::create only count tokens and have no tensor storage.
 * kv_capacity_bucket is checked against a table of inputs and environment settings.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "ledger_authority.hpp"
#include "vantro/kv/paged_cache.hpp"
#include "vantro/kv/prefix_cache.hpp"

using namespace vantro::kv;
namespace mem = vantro::memory;

namespace {

// Room for any test pool.
struct OneLedger : vantro::kv::testing::LedgerAuthority {
  // Each tier's budget is 2^40 bytes, far above what any pool here asks for.
  OneLedger() : LedgerAuthority(1ull << 40) {}
};

// Two layers, 2 heads of dimension 3; token t's rows hold distinct values derived from t.
constexpr std::uint64_t kHeads = 2, kDim = 3;

// Builds both layers' key and value rows for one token; layers is filled only once all rows exist,
// and it is what the cache calls receive.
struct TokenRows {
  std::vector<std::vector<float>> keys, values;
  std::vector<TokenLayerKv> layers;
  explicit TokenRows(float t) {
    for (int l = 0; l < 2; ++l) {
      std::vector<float> k, v;
      for (std::uint64_t i = 0; i < kHeads * kDim; ++i) {
        // Key element i of layer l is t*100 + l*10 + i, so token 2's layer-1 element 4 is 214; the
        // value row is its negation, so a read can tell keys from values.
        k.push_back(t * 100 + l * 10 + static_cast<float>(i));
        v.push_back(-(t * 100 + l * 10 + static_cast<float>(i)));
      }
      keys.push_back(std::move(k));
      values.push_back(std::move(v));
    }
    for (int l = 0; l < 2; ++l) layers.push_back({keys[l], values[l]});
  }
};

PagedKvCache tensor_cache(OneLedger& authority, std::uint64_t page_size, std::uint64_t pages,
                          KvStorageKind kind = kKindF32) {
  // Both layers share the 2-head, 3-element geometry and the pool is leased on the device tier;
  // value() throws if construction fails.
  return PagedKvCache::with_layer_configs(page_size, kind, {{kHeads, kDim}, {kHeads, kDim}}, pages, authority,
                                          mem::MemoryTier::Device, 1)
      .value();
}

// Value of the key of token t, layer l, head h, element d as TokenRows writes it.
float key_of(float t, int l, std::uint64_t h, std::uint64_t d) { return t * 100 + l * 10 + static_cast<float>(h * kDim + d); }

}  // namespace

// With 16-token pages, 17 tokens fill one page and put 1 token in a second; truncating to 16 drops
// that second page and leaves its refcount at 0.
TEST(PagedKvCache, AppendAndTruncateTrackFilledSlots) {
  auto cache = PagedKvCache::create(16, 8).value();
  const auto seq = cache.create_sequence();
  ASSERT_TRUE(cache.append_tokens(seq, 17).has_value());
  const auto& pages = cache.table().sequence(seq)->pages;
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(cache.table().page(pages[0])->filled, 16u);
  EXPECT_EQ(cache.table().page(pages[1])->filled, 1u);
  const auto second = pages[1];
  ASSERT_TRUE(cache.truncate(seq, 16).has_value());
  EXPECT_EQ(cache.table().sequence(seq)->pages.size(), 1u);
  EXPECT_EQ(cache.table().page(second)->refcount, 0u);
  EXPECT_EQ(cache.table().page(cache.table().sequence(seq)->pages[0])->filled, 16u);
  // An id that create_sequence never returned is reported as not found.
  EXPECT_EQ(cache.append_tokens(99, 1).error().display(), "Sequence 99 not found");
}

// Appending a run of tokens at once leaves the pages that appending them one at a time leaves:
// across page boundaries, after a window with sinks has evicted pages, and onto a shared page.
TEST(PagedKvCache, AppendingInRunsMatchesAppendingTokenByToken) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> runs;  // tokens per append; 0 slides the window (32, sinks 4)
  };
  // The last case slides the window between runs, so later runs start on a sequence whose early
  // pages are already evicted.
  const std::vector<Case> cases = {
      {"within a page", {3, 5}},
      {"across pages", {17, 31, 1, 47}},
      {"after the window slid", {70, 0, 5, 40, 0, 23}},
  };
  // Filled counts of a sequence's pages in order; equal vectors mean the same page layout.
  auto pages_of = [](const PagedKvCache& cache, std::uint64_t seq) {
    std::vector<std::uint64_t> filled;
    for (const auto id : cache.table().sequence(seq)->pages) filled.push_back(cache.table().page(id)->filled);
    return filled;
  };
  for (const auto& c : cases) {
    auto runs = PagedKvCache::create(16, 32).value();
    auto tokens = PagedKvCache::create(16, 32).value();
    const auto a = runs.create_sequence(), b = tokens.create_sequence();
    for (const auto n : c.runs) {
      if (n == 0) {
        // Both caches must evict the same number of pages when the window slides.
        ASSERT_EQ(runs.slide_window_with_sinks(a, 32, 4).value(), tokens.slide_window_with_sinks(b, 32, 4).value());
        continue;
      }
      ASSERT_TRUE(runs.append_tokens(a, n).has_value()) << c.name;
      for (std::uint64_t i = 0; i < n; ++i) ASSERT_TRUE(tokens.append_tokens(b, 1).has_value()) << c.name;
      EXPECT_EQ(runs.table().sequence(a)->length, tokens.table().sequence(b)->length) << c.name;
      EXPECT_EQ(pages_of(runs, a), pages_of(tokens, b)) << c.name;
    }
  }

  // A page another holder shares is copied once before the run fills it.
  auto cache = PagedKvCache::create(16, 8).value();
  const auto s = cache.create_sequence();
  // 20 tokens leave pages of 16 and 4; retaining the second raises its refcount to 2, as another
  // holder would.
  ASSERT_TRUE(cache.append_tokens(s, 20).has_value());
  const auto shared = cache.table().sequence(s)->pages[1];
  ASSERT_TRUE(cache.table().retain(shared));
  // Adding 30 makes 50 tokens, laid out 16, 16, 16, 2 over four pages; the shared second page is
  // replaced by a copy before it is filled, so the retain is left as its only holder.
  ASSERT_TRUE(cache.append_tokens(s, 30).has_value());
  const auto& pages = cache.table().sequence(s)->pages;
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_NE(pages[1], shared);
  EXPECT_EQ(cache.table().page(shared)->filled, 4u) << "the other holder's page is not written";
  EXPECT_EQ(cache.table().page(shared)->refcount, 1u);
  EXPECT_EQ(pages_of(cache, s), (std::vector<std::uint64_t>{16, 16, 16, 2}));
}

// Checks in f32 and int8 storage that each append returns the token's position, that a write below
// the length overwrites without growing it, and that materialize returns each layer's rows.
TEST(PagedKvCache, WritePositionsAndMaterializeRoundTrip) {
  OneLedger authority;
  for (KvStorageKind kind : {kKindF32, kKindInt8}) {
    auto cache = tensor_cache(authority, 4, 8, kind);
    const auto seq = cache.create_sequence();
    for (int t = 0; t < 6; ++t) {
      TokenRows rows(static_cast<float>(t));
      ASSERT_EQ(cache.append_token_kv(seq, rows.layers).value(), static_cast<std::uint64_t>(t));
    }
    TokenRows over(9);
    // Position 2 is below length 6, so token 2's rows become token 9's.
    ASSERT_TRUE(cache.write_token_kv(seq, 2, over.layers).has_value()) << "overwrite below length";
    EXPECT_EQ(cache.table().sequence(seq)->length, 6u);
    EXPECT_EQ(cache.write_token_kv(seq, 7, over.layers).error().display(),
              "Invalid position 7 for sequence length 6");
    std::vector<TokenLayerKv> one_layer = {over.layers[0]};
    EXPECT_EQ(cache.write_token_kv(seq, 0, one_layer).error().display(),
              "Invalid KV tensor shape: wrong number of layers");

    auto m = cache.materialize(seq, 5).value();
    ASSERT_EQ(m.token_count, 5u);
    // int8 storage does not reproduce values exactly, so those values are only compared within 4.
    const float tol = kind == kKindF32 ? 0.0f : 4.0f;
    for (int l = 0; l < 2; ++l)
      for (std::uint64_t h = 0; h < kHeads; ++h)
        for (std::uint64_t t = 0; t < 5; ++t)
          for (std::uint64_t d = 0; d < kDim; ++d) {
            const float want = key_of(t == 2 ? 9.0f : static_cast<float>(t), l, h, d);
            // Materialized rows are indexed [head][token][element] over the 5 tokens: head 1,
            // token 2, element 0 is at 1*15 + 2*3 + 0 = 21.
            const auto at = h * (5 * kDim) + t * kDim + d;
            EXPECT_NEAR(m.layers[l].key[at], want, tol) << int(kind);
            EXPECT_NEAR(m.layers[l].value[at], -want, tol);
          }
  }
  // A cache made by create has no tensor geometry, so row appends are refused.
  auto book = PagedKvCache::create(4, 2).value();
  const auto s = book.create_sequence();
  TokenRows rows(0);
  EXPECT_EQ(book.append_token_kv(s, rows.layers).error().display(),
            "Tensor storage is not configured for this cache");
}

// A table given a tensor geometry but no storage flags stores its pages in the element type it was
// given: the same bytes as the leased pool, and what was written reads back.
TEST(PagedKvCache, TablesWithoutStorageFlagsStoreTheirElementType) {
  const std::vector<LayerTensorConfig> layers = {{kHeads, kDim}, {kHeads, kDim}};
  for (KvStorageKind kind : {kKindF32, kKindInt8}) {
    struct {
      const char* name;
      std::expected<PageTable, KvError> table;
    } roads[] = {
        {"layer configs", PageTable::with_layer_configs(4, kind, layers, 8, std::nullopt)},
        {"tensor config", PageTable::create(4, 8, PageTensorConfig{2, kHeads, kDim, 4, kind})},
    };
    for (const auto& road : roads) {
      SCOPED_TRACE(::testing::Message() << road.name << ", kind " << int(kind));
      ASSERT_TRUE(road.table.has_value()) << road.table.error().display();
      std::uint64_t bytes = 0;
      for (std::uint32_t id = 0; id < 8; ++id) bytes += road.table->page(id)->store->byte_size();
      // The per-page stores together must take exactly the bytes the pool planner computes for the
      // same geometry and element type.
      EXPECT_EQ(bytes, PageTable::planned_pool_bytes(4, 8, layers, per_layer_kv_dtype_flags(kind, 2)));
    }
    // Only the layer-config table goes on to the round trip.
    auto cache = PagedKvCache(std::move(*roads[0].table));
    const auto seq = cache.create_sequence();
    for (int t = 0; t < 6; ++t) {
      TokenRows rows(static_cast<float>(t));
      ASSERT_TRUE(cache.append_token_kv(seq, rows.layers).has_value());
    }
    const auto m = cache.materialize(seq, 6).value();
    const float tol = kind == kKindF32 ? 0.0f : 4.0f;
    for (int l = 0; l < 2; ++l)
      for (std::uint64_t t = 0; t < 6; ++t) {
        // With token_count 6, head 0's block begins at 0, so t*kDim is token t's element 0.
        EXPECT_NEAR(m.layers[l].key[t * kDim], key_of(static_cast<float>(t), l, 0, 0), tol);
        EXPECT_NEAR(m.layers[l].value[t * kDim], -key_of(static_cast<float>(t), l, 0, 0), tol);
      }
  }
}

// With 4-token pages, sequence a fills one page with tokens 0 to 3, publishes it and is dropped,
// leaving the prefix cache as that page's one holder.
TEST(PagedKvCache, SharedPageIsCopiedOnFirstWrite) {
  OneLedger authority;
  auto cache = tensor_cache(authority, 4, 8);
  PrefixCache prefix;
  const auto a = cache.create_sequence();
  for (int t = 0; t < 4; ++t) cache.append_token_kv(a, TokenRows(static_cast<float>(t)).layers).value();
  const std::vector<std::uint32_t> tokens = {1, 2, 3, 4};
  const auto shared = cache.table().sequence(a)->pages[0];
  prefix.publish(tokens, std::vector<std::uint32_t>{shared}, cache.table());
  cache.drop_sequence(a);

  // A new sequence attaches the published page and writes into it.
  auto match = prefix.acquire(std::vector<std::uint32_t>{1, 2, 3, 4, 5}, cache.table());
  ASSERT_EQ(match.matched, 4u);
  const auto b = cache.create_sequence();
  // b takes its own reference to the matched page before the acquire's pin is released, so the
  // page stays alive; length 3 makes position 3 the next write.
  cache.table().retain(match.pages[0]);
  cache.table().append_sequence_page(b, match.pages[0]);
  cache.table().set_sequence_length(b, 3);
  prefix.release(std::vector<std::uint32_t>{1, 2, 3, 4, 5}, 4, cache.table());
  // The write targets a page the prefix cache also holds, so the page is copied first and the
  // write lands in b's copy.
  ASSERT_TRUE(cache.write_token_kv(b, 3, TokenRows(50).layers).has_value());

  const auto copied = cache.table().sequence(b)->pages[0];
  EXPECT_NE(copied, shared);
  EXPECT_EQ(cache.table().page(shared)->refcount, 1u) << "only the prefix cache holds it now";
  EXPECT_EQ(cache.table().read_element(shared, 4, kDim, 0, 0, 3, 0).value(), key_of(3, 0, 0, 0))
      << "the other holder's contents are unchanged";
  EXPECT_EQ(cache.table().read_element(copied, 4, kDim, 0, 0, 3, 0).value(), key_of(50, 0, 0, 0));
  EXPECT_EQ(cache.table().read_element(copied, 4, kDim, 0, 0, 1, 0).value(), key_of(1, 0, 0, 0))
      << "the copy carries the earlier tokens";
}

// With 16-token pages, 70 tokens occupy five pages; a 32-token window keeps positions from 32 on,
// dropping the first two pages, and a second slide finds nothing to drop.
TEST(PagedKvCache, SlidingWindowsAndSinks) {
  auto cache = PagedKvCache::create(16, 16).value();
  const auto s = cache.create_sequence();
  ASSERT_TRUE(cache.append_tokens(s, 70).has_value());
  EXPECT_EQ(cache.slide_window(s, 32).value(), 2u);
  EXPECT_EQ(cache.table().sequence(s)->retained_start, 32u);
  EXPECT_EQ(cache.slide_window(s, 32).value(), 0u);
  EXPECT_EQ(cache.slide_window(s, 0).error().display(), "Sliding-window size must be greater than zero");

  auto sinks = PagedKvCache::create(16, 16).value();
  const auto t = sinks.create_sequence();
  ASSERT_TRUE(sinks.append_tokens(t, 40).has_value());
  // At 40 tokens the window with 4 sinks drops no page.
  EXPECT_EQ(sinks.slide_window_with_sinks(t, 32, 4).value(), 0u);
  ASSERT_TRUE(sinks.append_tokens(t, 60).has_value());  // length 100, seven pages
  const auto first = sinks.table().sequence(t)->pages[0];
  // At 100 tokens the window starts at 68, inside the page from 64, so pages 1 to 3 go; the sink
  // is kept as the whole first page, which makes sink_len 16.
  EXPECT_EQ(sinks.slide_window_with_sinks(t, 32, 4).value(), 3u);
  const auto* seq = sinks.table().sequence(t);
  EXPECT_EQ(seq->sink_len, 16u);
  EXPECT_EQ(seq->retained_start, 64u);
  EXPECT_EQ(seq->pages.size(), 4u);
  EXPECT_EQ(seq->pages[0], first) << "the sink page stays";
  EXPECT_EQ(sinks.check_position(t, 20).error().display(),
            "Position 20 was evicted; first retained position is 64");
  // Slots 0 to 15 hold the sink page, so position 64 maps to slot 16.
  EXPECT_EQ(sinks.physical_slot(t, 64).value(), 16u);
  EXPECT_TRUE(sinks.check_position(t, 5).has_value());
  // Truncating into the sink leaves no evicted range, so the sink and window offsets return to 0.
  ASSERT_TRUE(sinks.truncate(t, 5).has_value());
  EXPECT_EQ(sinks.table().sequence(t)->sink_len, 0u);
  EXPECT_EQ(sinks.table().sequence(t)->retained_start, 0u);
}

TEST(PagedKvCache, MaterializeInsideTheSinkIsRefused) {
  OneLedger authority;
  auto cache = tensor_cache(authority, 4, 16);
  const auto s = cache.create_sequence();
  for (int t = 0; t < 20; ++t) cache.append_token_kv(s, TokenRows(static_cast<float>(t)).layers).value();
  // 20 tokens in 4-token pages: a window of 8 with 2 sinks keeps the first page as a 4-token sink
  // plus positions 12 to 19, evicting pages 1 and 2.
  ASSERT_EQ(cache.slide_window_with_sinks(s, 8, 2).value(), 2u);
  // A 3-token prefix would end inside the 4-token sink and is refused.
  EXPECT_EQ(cache.materialize(s, 3).error().debug(), "RewindBelowSinkNotMaterializable { position: 3, sink_len: 4 }");
  auto m = cache.materialize_all(s).value();
  // Everything retained: 4 sink tokens plus positions 12 to 19.
  EXPECT_EQ(m.token_count, 20u + 4 - 12);
  EXPECT_EQ(m.layers[0].key[4 * kDim], key_of(12, 0, 0, 0)) << "slot 4 holds the first retained position";
}

TEST(KvCapacityBucket, Table) {
  struct Case {
    const char* env;
    std::uint64_t needed, max_len, want;
  };
  // Unset cases expect the next power of two at or above needed, at least 256 and never above
  // max_len: 300 gives 512, and 290 capped at 300 gives 300. A positive decimal
  // VANTRO_KV_MIN_BUCKET, with or without '+', replaces 256; zero, negative, empty, non-numeric or
  // out-of-range text falls back to 256.
  const Case cases[] = {
      {nullptr, 300, 4096, 512}, {nullptr, 10, 4096, 256}, {nullptr, 10, 100, 100}, {nullptr, 0, 4096, 256},
      {nullptr, 5000, 0, 0},     {nullptr, 257, 4096, 512},  {nullptr, 290, 300, 300},
      {nullptr, 4097, 1 << 20, 8192},
      {"+64", 10, 4096, 64},     {"64", 65, 4096, 128},      {"-64", 10, 4096, 256}, {"abc", 10, 4096, 256},
      {"0", 10, 4096, 256},      {"", 10, 4096, 256},        {"+", 10, 4096, 256},   {"99999999999999999999", 10, 4096, 256},
      {"8", 1, 4096, 8},         {"1", 1, 4096, 1},          {"1", 3, 4096, 4},
  };
  for (const auto& c : cases) {
    // The overwrite flag replaces any value left by the previous case.
    if (c.env) setenv("VANTRO_KV_MIN_BUCKET", c.env, 1);
    else unsetenv("VANTRO_KV_MIN_BUCKET");
    EXPECT_EQ(kv_capacity_bucket(c.needed, c.max_len), c.want) << (c.env ? c.env : "unset") << " " << c.needed;
  }
  // Unset again so later cases and tests see the default minimum.
  unsetenv("VANTRO_KV_MIN_BUCKET");
  // A need and cap at the top of the range must come back unchanged rather than wrap.
  EXPECT_EQ(kv_capacity_bucket(UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

TEST(PrefixCache, LongestPublishedPrefixPinsAndReleases) {
  // All 16 pages are allocated first, each with refcount 1, so page ids 0 to 15 exist for publish
  // and acquire.
  auto table = PageTable::create(4, 16).value();
  for (int i = 0; i < 16; ++i) table.allocate(PageResidency::gpu(0)).value();
  PrefixCache cache;
  using V = std::vector<std::uint32_t>;
  // Publishing adds a reference to page 7, taking it to 2.
  cache.publish(V{1, 2, 3, 4}, V{7}, table);
  EXPECT_EQ(table.page(7)->refcount, 2u);
  // Acquire finds the longest published prefix of the query, pins it and retains its pages:
  // refcount 3, one pin.
  auto m = cache.acquire(V{1, 2, 3, 4, 5, 6}, table);
  EXPECT_EQ(m.pages, V{7});
  EXPECT_EQ(m.matched, 4u);
  EXPECT_EQ(table.page(7)->refcount, 3u);
  EXPECT_EQ(cache.pins(V{1, 2, 3, 4}), 1u);
  EXPECT_EQ(cache.release(V{1, 2, 3, 4, 5, 6}, 4, table), V{7});
  EXPECT_EQ(table.page(7)->refcount, 2u);
  EXPECT_EQ(cache.pins(V{1, 2, 3, 4}), 0u);
  // Without a pin, release still returns the pages but leaves refcounts alone.
  EXPECT_EQ(cache.release(V{1, 2, 3, 4}, 4, table), V{7}) << "no pin: pages returned, nothing released";
  EXPECT_EQ(table.page(7)->refcount, 2u);
  // A match length of 0, or one that ends at no published entry, returns nothing.
  EXPECT_TRUE(cache.release(V{1, 2}, 0, table).empty());
  EXPECT_TRUE(cache.release(V{1, 2}, 3, table).empty());

  // insert takes no table, so these entries change no refcounts; {1, 2} and {1, 2, 3, 4} are both
  // published.
  PrefixCache two;
  two.insert(V{1, 2}, V{5});
  two.insert(V{1, 2, 3, 4}, V{5, 6});
  // {1, 2, 3} matches the shorter entry {1, 2}.
  EXPECT_EQ(two.acquire(V{1, 2, 3}, table).pages, V{5});
  EXPECT_EQ(two.acquire(V{1, 2, 3, 4, 9}, table).matched, 4u);
  EXPECT_EQ(two.acquire(V{1, 9}, table).matched, 0u) << "an intermediate node without pages";
  // take removes the entry and returns its pages, after which the longest match falls back to {1,
  // 2}.
  EXPECT_EQ(two.take(V{1, 2, 3, 4}), (V{5, 6}));
  EXPECT_EQ(two.peek(V{1, 2, 3, 4}).matched, 2u);

  PrefixCache only;
  only.insert(V{1, 2, 3, 4}, V{5});
  // The path {1, 2} exists only inside a longer entry, so it neither matches nor carries pins.
  EXPECT_EQ(only.acquire(V{1, 2, 9}, table).matched, 0u);
  EXPECT_EQ(only.pins(V{1, 2}), 0u);
  // An entry at the empty key is ignored when matching.
  only.insert(V{}, V{3});
  EXPECT_EQ(only.peek(V{8}).matched, 0u) << "the root never matches";
}

TEST(PrefixCache, DeepTrieIsFreedWithoutRecursion) {
  PrefixCache cache;
  // A million-token chain makes the trie a million nodes deep; destroying it at the end of the
  // test would exhaust the stack if nodes were freed recursively.
  std::vector<std::uint32_t> tokens(1'000'000);
  for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<std::uint32_t>(i);
  cache.insert(tokens, std::vector<std::uint32_t>{1});
  EXPECT_EQ(cache.peek(tokens).matched, tokens.size());
}
