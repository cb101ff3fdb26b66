// Static-cache sessions on a graph that writes its own cache rows at write_indices.
#include <gtest/gtest.h>

#include "decode_support.hpp"
#include "vantro/ort/static_cache_session.hpp"

using namespace vantro::ort;
using namespace vantro::ort::test;

namespace {

// The fixture graph's vocabulary size. Logits are [1, 1, kVocab], and expected tokens are reduced
// mod kVocab.
constexpr std::int64_t kVocab = 16;

// One layer whose port names match the fixture model's cache inputs and outputs.
DecoderAbi static_abi() {
  DecoderAbi abi;
  abi.static_cache = StaticCacheIoSpec{"write_indices", "nonpad_kv_seqlen", {"key_cache.0"}, {"value_cache.0"},
                                       {"present_key_cache.0"}, {"present_value_cache.0"}};
  return abi;
}

// Opens with batch size 1. ok() makes a failed create fail the test.
StaticCacheSession open_static(const std::string& model = "decode/static-cache.onnx") {
  const auto abi = static_abi();
  return ok(StaticCacheSession::create(open_decoder(model), 1, &abi));
}

// The fixture's token for cache rows (token, position): sum of (j + 1) * (token + position + 1)
// over the rows, mod 16.
TokenId expected_token(const std::vector<std::pair<std::int64_t, std::int64_t>>& rows) {
  // For rows (3,0), (4,1), (5,2), the score is 1*4 + 2*6 + 3*8 = 40, and 40 mod 16 gives token 8.
  std::int64_t score = 0;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    score += static_cast<std::int64_t>(j + 1) * (rows[j].first + rows[j].second + 1);
  }
  return static_cast<TokenId>(score % kVocab);
}

// Writes and steps while keeping the rows the cache should hold.
struct Tracker {
  StaticCacheSession session;
  // (token, position) pairs in write order. This is the test's model of the rows the cache should
  // hold.
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;

  // Feeds positions 0..n-1 in one call and replaces all tracked rows, since a prefill starts again
  // at position 0. Only the last row's logits come back.
  TokenId prefill(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> positions(ids.size());
    std::iota(positions.begin(), positions.end(), 0);
    const auto logits = ok(session.step_batch(ids, positions));
    rows.clear();
    for (std::size_t i = 0; i < ids.size(); ++i) rows.emplace_back(ids[i], positions[i]);
    EXPECT_EQ(logits.shape(), (std::vector<std::int64_t>{1, 1, kVocab}));
    return ok(argmax_last_row(logits));
  }
  // The token agrees with the rows the cache holds after the write.
  bool matches(TokenId token) const { return token == expected_token(rows); }
  // The position is the session's current length. Tracked rows are first cut to that length, so
  // after a rewind the stale rows are dropped just as the graph overwrites them.
  TokenId step(std::int64_t id) {
    const auto position = static_cast<std::int64_t>(session.length());
    const auto logits = ok(session.step(std::vector<std::int64_t>{id}, std::vector<std::int64_t>{position}));
    rows.resize(static_cast<std::size_t>(position));
    rows.emplace_back(id, position);
    return ok(argmax_last_row(logits));
  }
};

// Expected failures: a model without the scatter inputs, a model with two candidate logits
// outputs, and a scatter graph opened without a declared ABI. The fixture's capacity is 8 rows,
// and the one layer gives two entries, key and value.
TEST(StaticCache, OpeningChecks) {
  const auto abi = static_abi();
  struct Case {
    const char* model;
    const DecoderAbi* abi;
    std::string error;
  };
  const Case cases[] = {
      {"tiny-nokv/model.onnx", nullptr,
       "Invalid argument: model does not expose static-cache key_cache/write_indices inputs"},
      {"decode/static-cache-two-outputs.onnx", &abi,
       "Invalid argument: static-cache model exposes multiple non-cache outputs, so logits_output is ambiguous; give "
       "the port the logits role in pipeline.workflow.components.<component>.ports.roles"},
  };
  for (const auto& c : cases) {
    auto s = StaticCacheSession::create(open_decoder(c.model), 1, c.abi);
    EXPECT_EQ(s ? std::string("<created>") : s.error().display(), c.error) << c.model;
  }
  auto undeclared = StaticCacheSession::create(open_decoder("decode/static-cache.onnx"), 1, nullptr);
  ASSERT_FALSE(undeclared);
  EXPECT_NE(undeclared.error().message().find("graph exposes a TensorScatter static-cache scatter ABI"),
            std::string::npos);

  const auto s = open_static();
  EXPECT_EQ(s.logits_output(), "logits");
  EXPECT_EQ(s.capacity(), 8u);
  EXPECT_EQ(s.entries().size(), 2u);
}

TEST(StaticCache, StepsWriteInPlaceUpToCapacity) {
  // Prefill plus four steps brings the length to 7. handle_swap stays false, so the read below
  // comes from the buffer the graph writes in place.
  Tracker t{open_static(), {}};
  EXPECT_TRUE(t.matches(t.prefill({3, 4, 5})));
  EXPECT_EQ(t.session.length(), 3u);
  for (std::int64_t id : {6, 2, 9, 1}) EXPECT_TRUE(t.matches(t.step(id))) << id;
  EXPECT_FALSE(t.session.handle_swap());
  // The caches are the session's own buffers, updated by the graph.
  const auto keys = ok(t.session.entries()[0].buffer->to_vec_f32());
  EXPECT_EQ(keys[2 * 6], 1.0f);

  EXPECT_TRUE(t.matches(t.step(7)));  // positions 7..8 fill the last row
  // The length now equals the capacity. The next write, rows 8..9, is refused and the length stays
  // 8.
  EXPECT_EQ(t.session.length(), 8u);
  const std::vector<std::int64_t> one{2}, pos{8};
  EXPECT_EQ(t.session.step(one, pos).error().display(), "Invalid argument: static-cache write 8..9 exceeds capacity 8");
  EXPECT_EQ(t.session.length(), 8u);

  // A rewind makes later steps overwrite the stale rows.
  EXPECT_EQ(t.session.rewind(9).error().display(),
            "Invalid argument: cannot rewind static cache from 8 to larger length 9");
  // Rewinding to the current length succeeds. Rewinding to 2 makes the next steps write at
  // positions 2 and 3 over older rows.
  ASSERT_TRUE(t.session.rewind(8));
  ASSERT_TRUE(t.session.rewind(2));
  EXPECT_TRUE(t.matches(t.step(11)));
  EXPECT_TRUE(t.matches(t.step(12)));

  // A prefill starts again at position 0.
  EXPECT_TRUE(t.matches(t.prefill({8, 8})));
  EXPECT_EQ(t.session.length(), 2u);
}

// step requires exactly batch-many ids. step_batch requires a non-empty multiple of the batch and
// one position per id. None of these refusals changes the length or switches to swapped buffers.
TEST(StaticCache, RefusesBadIdCounts) {
  auto s = open_static();
  const std::vector<std::int64_t> none, two{1, 2}, pos{0, 1};
  EXPECT_EQ(s.step(two, pos).error().display(), "Invalid argument: static-cache step expects 1 token ids, got 2");
  EXPECT_EQ(s.step_batch(none, none).error().display(),
            "Invalid argument: input_ids length 0 is not a non-empty multiple of batch 1");
  EXPECT_EQ(s.step_batch(two, std::vector<std::int64_t>{0}).error().display(),
            "Invalid argument: position_ids length must match input_ids length");
  EXPECT_FALSE(s.handle_swap());
  EXPECT_EQ(s.length(), 0u);

  const auto abi = static_abi();
  // With batch 4, six ids are not a multiple of the batch, so they are refused.
  auto four = ok(StaticCacheSession::create(open_decoder("decode/static-cache.onnx"), 4, &abi));
  const std::vector<std::int64_t> six(6, 1);
  EXPECT_EQ(four.step_batch(six, six).error().display(),
            "Invalid argument: input_ids length 6 is not a non-empty multiple of batch 4");
}

// When the runtime refuses the in-place run, the session moves to swapped buffers for good.
TEST(StaticCache, HandleSwapFallback) {
  // fail_next_run makes the next run fail. The prefill still produces the expected token after the
  // session switches to alternate buffers.
  RecordingTable table;
  Tracker t{open_static(), {}};
  table.fail_next_run = true;
  EXPECT_TRUE(t.matches(t.prefill({3, 4, 5})));
  EXPECT_TRUE(t.session.handle_swap());
  ASSERT_TRUE(t.session.entries()[0].alternate);
  for (std::int64_t id : {6, 2, 9}) EXPECT_TRUE(t.matches(t.step(id))) << id;
  ASSERT_TRUE(t.session.rewind(1));
  EXPECT_TRUE(t.matches(t.step(13)));

  // Once swapping, a failed run is returned as it is.
  table.fail_next_run = true;
  // The length is 1 after the rewind plus one step, and the failed run leaves it at 2.
  const std::vector<std::int64_t> id{1}, pos{2};
  EXPECT_NE(t.session.step(id, pos).error().display().find("scripted run failure"), std::string::npos);
  EXPECT_EQ(t.session.length(), 2u);
}

}  // namespace
