// Prefix pages published by a decoder turn: a cached prefix attached from them gives its hit length
// and keeps page references balanced; a prefix whose load fails leaves its sequence empty.
#include <gtest/gtest.h>

#include <span>

#include "core_fakes.hpp"
#include "engine/generate/decoder_turn.hpp"
#include "engine/kv_bridge/kv_bridge.hpp"
#include "engine/kv_bridge/paged_loading.hpp"
#include "tiny_kv.hpp"
#include "vantro/kv/prefix_cache.hpp"

namespace vantro::engine::kv_bridge {
namespace {

using namespace kv_bridge::test;

std::string error_text(const auto& r) { return r ? std::string("(success)") : r.error().to_string(); }

TEST(KvBridgeTinyKv, CachedPrefixGivesTheHitLengthAndKeepsReferencesBalanced) {
  auto session = open_tiny_kv();
  const auto config = tiny_config(session, 4);
  auto cache = paged_cache(config.pairs, 16);
  kv::PrefixCache prefixes;
  const std::vector<TokenId> first_prompt{2, 5, 7, 1, 9, 4, 3, 8, 6, 1};
  const auto published = std::span(first_prompt).first(8);  // two full pages
  const std::vector<std::uint32_t> published_ids(published.begin(), published.end());
  std::vector<std::uint32_t> published_pages;
  {
    Decoder first(session, cache, config.pairs);
    first.feed(first_prompt);
    ok(turn::publish_prefix_pages(cache, prefixes, first.seq, published));
    published_pages = prefixes.peek(published_ids).pages;
    cache.drop_sequence(first.seq);
  }
  ASSERT_EQ(published_pages.size(), 2u);
  for (auto page : published_pages) EXPECT_EQ(cache.table().page(page)->refcount, 1u);

  // A prompt that is exactly the published tokens: the hit is all eight, but only seven are loaded
  // so that the last one is computed.
  {
    Decoder d(session, cache, config.pairs);
    d.state.tokens.assign(published.begin(), published.end());
    EXPECT_EQ(ok(attach_cached_prefix(cache, d.sequences, prefixes, config, d.state, d.seq, published_ids)), 8u);
    EXPECT_EQ(d.state.cursor, 7u);
    EXPECT_EQ(d.feed({}), cold_logits(session, config.pairs, {published.begin(), published.end()}));
    cache.drop_sequence(d.seq);
  }

  std::vector<TokenId> second_prompt(published.begin(), published.end());
  second_prompt.insert(second_prompt.end(), {11, 12, 3});
  std::vector<std::uint32_t> second_ids(second_prompt.begin(), second_prompt.end());
  {
    Decoder second(session, cache, config.pairs);
    second.state.tokens.assign(published.begin(), published.end());
    EXPECT_EQ(ok(attach_cached_prefix(cache, second.sequences, prefixes, config, second.state, second.seq, second_ids)),
              8u);
    EXPECT_EQ(second.feed({11, 12, 3}), cold_logits(session, config.pairs, second_prompt));
    cache.drop_sequence(second.seq);
  }
  // Each attach released its pin; the prefix cache holds the only references left.
  for (auto page : published_pages) EXPECT_EQ(cache.table().page(page)->refcount, 1u);
  EXPECT_EQ(cache.table().free_page_count(kv::PageResidency::gpu(0)) + cache.table().free_page_count(kv::PageResidency::cpu()),
            16u - published_pages.size());
}

// Sequence operations over a paged cache whose truncation can be made to fail.
class ScriptedCut final : public core::KvSequences {
 public:
  ScriptedCut(kv::PagedKvCache& cache, bool refuse) : pages_(cache), refuse_(refuse) {}
  core::KvStatus append_tokens(core::SequenceId seq, std::uint64_t n) override { return pages_.append_tokens(seq, n); }
  core::KvStatus slide_window_with_sinks(core::SequenceId seq, std::uint64_t window, std::uint64_t sinks) override {
    return pages_.slide_window_with_sinks(seq, window, sinks);
  }
  core::KvStatus truncate(core::SequenceId seq, std::uint64_t length) override {
    if (refuse_) return std::unexpected(core::KvFailure{"the page table is locked"});
    return pages_.truncate(seq, length);
  }

 private:
  PagedKvSequences pages_;
  bool refuse_;
};

TEST(KvBridgePrefix, AFailedLoadEmptiesTheSequenceOrReportsTheFailedCut) {
  const auto pairs = two_layer_pairs(2, 3);
  auto cache = paged_cache(pairs, 8);
  kv::PrefixCache prefixes;
  const std::vector<TokenId> published{1, 2, 3, 4, 5, 6, 7, 8};
  const auto source = cache.create_sequence();
  ok(cache.append_tokens(source, published.size()));
  ok(turn::publish_prefix_pages(cache, prefixes, source, published));
  cache.drop_sequence(source);
  // No past inputs are declared, so the attached pages cannot be loaded.
  const MaterializationConfig no_past{pairs, {}};
  const std::vector<std::uint32_t> prompt{1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    const char* name;
    bool refuse_cut;
    std::string error;  // "{}": the sequence id
    std::uint64_t length_after;
  };
  const Case cases[] = {
      {"emptied", false, "missing key past input shape", 0},
      {"cut refused", true,
       "loading the cached prefix failed and emptying KV sequence {} again also failed: the page table is locked: "
       "missing key past input shape",
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seq = cache.create_sequence();
    ScriptedCut sequences(cache, c.refuse_cut);
    core::DecoderState state;
    EXPECT_EQ(error_text(attach_cached_prefix(cache, sequences, prefixes, no_past, state, seq, prompt)),
              fmt::format(fmt::runtime(c.error), seq));
    EXPECT_EQ(cache.table().sequence(seq)->length, c.length_after);
    cache.drop_sequence(seq);
  }
  for (auto page : prefixes.peek(prompt).pages) EXPECT_EQ(cache.table().page(page)->refcount, 1u);
}

}  // namespace
}  // namespace vantro::engine::kv_bridge
