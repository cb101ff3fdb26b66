// Decode sessions on real decoder graphs: port resolution, cached steps against full recomputes,
// shared buffers and their growth, rewind, export and import.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "decode_support.hpp"
#include "vantro/ort/decode_session.hpp"

using namespace vantro::ort;
using namespace vantro::ort::test;

namespace {

// Exercises DecodeSession on small ONNX decoders: one with a single KV head, and a grouped-query
// model with two heads in Int64 and Int32 variants. Most tests feed the same tokens to a session
// under test and to a reference, either a fresh session given the whole history or a bare runtime
// loop. They then compare last-row logits exactly or within a tolerance. Other tests read the
// session's length, capacity, past tensors and storage kinds after steps, growth, rewinds,
// failures or imports. Errors are checked through their display text, so changes to message
// wording must be made here too.
constexpr std::int64_t kTinyVocab = 16;
constexpr std::int64_t kGqaVocab = 32;

// Folds the outcome into one string ("<created>" or the error text), so a table of cases compares
// a single value each.
std::string create_error(const std::string& model, const DecoderAbi* abi, DecodeSessionOptions options = {}) {
  auto s = DecodeSession::create(open_decoder(model), options, abi);
  return s ? std::string("<created>") : s.error().display();
}

// Ports left unset in a DecoderAbi are resolved from the graph's tensor shapes. Each case declares
// just enough roles to show one resolution rule or error.
TEST(DecodePorts, ResolutionTable) {
  DecoderAbi roles;
  roles.attention_mask_input = "attention_mask";
  roles.position_ids_input = "position_ids";
  DecoderAbi bad_logits = roles;
  bad_logits.logits_output = "scores";
  auto one_layer = kv_abi(2);
  // Keeps only the first two KV names on each side, the key and value of layer 0, so layer 1's
  // tensors are left unclaimed.
  one_layer.kv_inputs->resize(2);
  one_layer.kv_outputs->resize(2);
  struct Case {
    const char* name;
    std::string model;
    const DecoderAbi* abi;
    std::string error;
  };
  // Pairs are declared but mask and position roles are cleared: the KV ports drop out of the token
  // candidates, yet the three rank-2 Int64 inputs still tie.
  auto pairs_only = kv_abi(2);
  pairs_only.attention_mask_input.reset();
  pairs_only.position_ids_input.reset();
  const auto full = kv_abi(2);
  const Case cases[] = {
      {"three rank-2 inputs compete for token_input", "tiny-nokv/model.onnx", nullptr,
       "Invalid argument: cannot resolve token_input from tensor shape because 3 ports match: [(input_ids, Int64, "
       "[-1, -1]), (attention_mask, Int64, [-1, -1]), (position_ids, Int64, [-1, -1])]; declare the port's role in "
       "pipeline.workflow.components.<component>.ports.roles"},
      {"declared mask and positions leave input_ids", "tiny-nokv/model.onnx", &roles, "<created>"},
      {"declared logits port missing", "tiny-nokv/model.onnx", &bad_logits,
       "Invalid argument: logits_output declares port 'scores', but the graph exposes [logits]"},
      {"unpaired past inputs are unclaimed state", "tiny-kv/model.onnx", &roles,
       "Invalid argument: cannot resolve decoder state from tensor shapes (inputs: [past_key_values.0.key, "
       "past_key_values.0.value, past_key_values.1.key, past_key_values.1.value], outputs: [present.0.key, "
       "present.0.value, present.1.key, present.1.value]); give a hidden/auxiliary output the hidden_states port "
       "role, or bind the per-layer buffers in a pipeline.workflow.serving.state_service group"},
      {"one declared layer leaves the other", "tiny-kv/model.onnx", &one_layer,
       "Invalid argument: cannot resolve decoder state from tensor shapes (inputs: [past_key_values.1.key, "
       "past_key_values.1.value], outputs: [present.1.key, present.1.value]); give a hidden/auxiliary output the "
       "hidden_states port role, or bind the per-layer buffers in a pipeline.workflow.serving.state_service group"},
      {"pairs exclude their ports from the token candidates", "tiny-kv/model.onnx", &pairs_only,
       "Invalid argument: cannot resolve token_input from tensor shape because 3 ports match: [(input_ids, Int64, "
       "[-1, -1]), (attention_mask, Int64, [-1, -1]), (position_ids, Int64, [-1, -1])]; declare the port's role in "
       "pipeline.workflow.components.<component>.ports.roles"},
  };
  for (const auto& c : cases) EXPECT_EQ(create_error(c.model, c.abi), c.error) << c.name;

  auto session = ok(DecodeSession::create(open_decoder("tiny-nokv/model.onnx"), {}, &roles));
  EXPECT_EQ(session.token_input(), "input_ids");
  EXPECT_EQ(session.attention_mask_input(), "attention_mask");
  EXPECT_EQ(session.logits_output(), "logits");

  // With only token_input declared, the graph's other rank-2 inputs are not claimed as mask or
  // positions, and creation still succeeds.
  DecoderAbi token_only;
  token_only.token_input = "input_ids";
  auto no_mask = ok(DecodeSession::create(open_decoder("tiny-nokv/model.onnx"), {}, &token_only));
  EXPECT_FALSE(no_mask.attention_mask_input());
  EXPECT_FALSE(no_mask.position_ids_input());

  // The third option turns on shared-buffer mode, which cannot size its buffers without
  // max_length.
  EXPECT_EQ(create_error("decode/gqa-small.onnx", &full, {std::nullopt, 1, true}),
            "Invalid argument: DecodeSession shared-buffer mode requires max_length");
}

// Both refusals happen before anything is bound: length stays 0 and no past tensor exists.
TEST(DecodeStep, RefusesBadSlicesBeforeBinding) {
  auto d = open_driver("tiny-kv/model.onnx", 2);
  const std::vector<std::int64_t> none, one{0}, two{3, 4};
  EXPECT_EQ(d.session.step_logits(none, one, none).error().display(),
            "Invalid argument: decode step requires at least one input id");
  // Arguments are ids, mask, positions. Two ids with one position are refused.
  EXPECT_EQ(d.session.step_logits(two, two, one).error().display(),
            "Invalid argument: position_ids length must match input_ids length");
  EXPECT_EQ(d.session.length(), 0u);
  EXPECT_EQ(d.session.past_kv("past_key_values.0.key"), nullptr);
}

// Every cached step gives the logits that recomputing the whole history at once gives.
TEST(DecodeStep, CachedStepsEqualFullRecompute) {
  const auto history = prompt_of(12, kTinyVocab);
  auto cached = open_driver("tiny-kv/model.onnx", 2);
  auto first = cached.row({history[0], history[1], history[2]});
  // Shape [1,1,3,2]: the sequence axis is 2 and holds the 3 prefilled tokens.
  ASSERT_EQ(cached.session.past_kv("past_key_values.0.key")->shape(), (std::vector<std::int64_t>{1, 1, 3, 2}));
  // For n = 4..12, feeding token n−1 alone must equal a fresh session fed the first n tokens at
  // once.
  for (std::size_t n = 4; n <= history.size(); ++n) {
    const auto step = cached.row({history[n - 1]});
    auto fresh = open_driver("tiny-kv/model.onnx", 2);
    EXPECT_EQ(step, fresh.row(std::vector<std::int64_t>(history.begin(), history.begin() + n))) << "length " << n;
  }
  EXPECT_EQ(cached.session.length(), history.size());
  (void)first;

  // The attention-based decoder agrees with its own prefill up to rounding.
  const auto gqa_history = prompt_of(20, kGqaVocab);
  auto gqa = open_driver("decode/gqa-small.onnx", 2);
  gqa.row({gqa_history.begin(), gqa_history.begin() + 5});
  std::vector<float> last;
  for (std::size_t n = 6; n <= gqa_history.size(); ++n) last = gqa.row({gqa_history[n - 1]});
  auto fresh = open_driver("decode/gqa-small.onnx", 2);
  expect_rows_near(last, fresh.row(gqa_history), 1e-4f);
}

TEST(DecodeStep, Int32IndexInputsDecodeLikeInt64) {
  // The same decoder taking input_ids, attention_mask and position_ids as Int32.
  const auto prompt = prompt_of(6, kGqaVocab);
  // Expected tokens come from the Int64 graph; the Int32 graph must match them in both binding
  // modes.
  const auto want = open_driver("decode/gqa-small.onnx", 2).generate(prompt, 10);
  struct Case {
    const char* name;
    DecodeSessionOptions options;
  };
  for (const auto& c : {Case{"growing past", {}}, Case{"shared buffer", {1024, 1, true}}}) {
    auto d = open_driver("decode/gqa-small-int32.onnx", 2, c.options);
    EXPECT_EQ(d.generate(prompt, 10), want) << c.name;
  }
  auto d = open_driver("decode/gqa-small-int32.onnx", 2);
  // 2^40 = 1099511627776 does not fit in Int32, so the step is refused rather than truncated.
  const std::int64_t far = std::int64_t{1} << 40;
  auto refused = d.session.step_logits(std::vector<std::int64_t>{1}, std::vector<std::int64_t>{1},
                                       std::vector<std::int64_t>{far});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("Int32 input 'position_ids' cannot hold the value 1099511627776"),
            std::string::npos)
      << refused.error().display();
}

// An all-ones mask is bound as a view of ones the session holds, which grow past 256 and 512
// positions here; the Int32 graph's mask is a fresh copy every step, and a mask that is not all
// ones reaches the graph as given.
TEST(DecodeStep, MaskViewsAcrossGrowthDecodeLikeCopiedMasks) {
  // 250 prompt tokens plus 300 generated ones take the session past 256 and 512 positions, 550 in
  // all.
  const auto prompt = prompt_of(250, kGqaVocab);
  auto viewed = open_driver("decode/gqa-small.onnx", 2);
  const auto tokens = viewed.generate(prompt, 300);
  EXPECT_EQ(tokens, open_driver("decode/gqa-small-int32.onnx", 2).generate(prompt, 300));

  // generate fed every token it returned, so the session holds the prompt and all 300.
  std::vector<std::int64_t> history(prompt);
  history.insert(history.end(), tokens.begin(), tokens.end());
  // Appending token 5 makes history equal to what viewed holds after the row call below.
  history.push_back(5);
  expect_rows_near(viewed.row({5}), open_driver("decode/gqa-small.onnx", 2).row(history), 1e-3f);

  // After a 3-token prefill, one id at position 3 takes a 4-long mask. A zero at index 2 must
  // change the logits, so a mask that is not all ones is not swapped for the session's ones.
  const std::vector<std::int64_t> ids{5}, positions{3};
  auto ones = open_driver("decode/gqa-small.onnx", 2);
  ones.row({1, 2, 3});
  auto holed = open_driver("decode/gqa-small.onnx", 2);
  holed.row({1, 2, 3});
  const auto with_ones = last_row(ok(ones.session.step_logits(ids, std::vector<std::int64_t>{1, 1, 1, 1}, positions)));
  const auto with_hole = last_row(ok(holed.session.step_logits(ids, std::vector<std::int64_t>{1, 1, 0, 1}, positions)));
  EXPECT_NE(with_ones, with_hole);
}

// A mask handed out by all_ones_mask is bound without being read: steps given such views decode
// like steps given their own vectors of ones, on the Int64 and the Int32 graph, while the session's
// ones grow and while a much longer view is handed out between steps (the earlier views stay ones).
TEST(DecodeStep, ProcessOnesViewsDecodeLikeOwnOnes) {
  for (const char* model : {"decode/gqa-small.onnx", "decode/gqa-small-int32.onnx"}) {
    SCOPED_TRACE(model);
    // Taken before any growth and checked at the end, so later, larger views must not disturb the
    // ones it shows.
    const auto early = ok(all_ones_mask(3));
    auto own = open_driver(model, 2);
    auto viewed = open_driver(model, 2);
    // Positions start at the current length, and the mask is a ones view covering past plus new
    // ids.
    auto view_step = [&](const std::vector<std::int64_t>& ids) {
      const auto start = static_cast<std::int64_t>(viewed.session.length());
      std::vector<std::int64_t> positions(ids.size());
      std::iota(positions.begin(), positions.end(), start);
      return last_row(ok(viewed.session.step_logits(ids, ok(all_ones_mask(viewed.session.length() + ids.size())),
                                                    positions)));
    };
    const auto prompt = prompt_of(20, kGqaVocab);
    auto expected = own.row(prompt);
    ASSERT_EQ(view_step(prompt), expected);
    for (int step = 0; step < 300; ++step) {
      // A view far longer than any session needs is handed out mid-run; the steps after it must
      // still match.
      if (step == 150) ASSERT_EQ(ok(all_ones_mask(100000)).size(), 100000u);
      // The greedy token comes from the own-ones row, so both sessions always see the same tokens.
      const auto next = static_cast<std::int64_t>(std::max_element(expected.begin(), expected.end()) -
                                                  expected.begin());
      expected = own.row({next});
      ASSERT_EQ(view_step({next}), expected) << "step " << step;
    }
    EXPECT_EQ(std::vector<std::int64_t>(early.begin(), early.end()), (std::vector<std::int64_t>{1, 1, 1}));
  }
}

TEST(DecodeSharedBuffer, TokensEqualZeroCopyRebind) {
  const auto prompt = prompt_of(9, kGqaVocab);
  auto rebind = open_driver("decode/gqa-small.onnx", 2);
  auto shared = open_driver("decode/gqa-small.onnx", 2, {1024, 1, true});
  EXPECT_EQ(shared.session.mode(), KvBindingMode::SharedBuffer);
  // Shared buffers start at the 256-slot bucket: past shape [1,2,256,8] whatever the length.
  EXPECT_EQ(shared.session.capacity(), 256u);
  EXPECT_EQ(shared.session.past_kv("past_key_values.1.value")->shape(), (std::vector<std::int64_t>{1, 2, 256, 8}));
  // 9 + 40 positions stay under 256, so capacity is still 256 afterwards.
  EXPECT_EQ(rebind.generate(prompt, 40), shared.generate(prompt, 40));
  EXPECT_EQ(shared.session.length(), rebind.session.length());
  EXPECT_EQ(shared.session.capacity(), 256u);
}

// Growth past the first bucket keeps every valid position, zeroes the new room, and the session
// goes on producing the logits of a session that never grew.
TEST(DecodeSharedBuffer, GrowthKeepsThePrefix) {
  const auto history = prompt_of(260, kGqaVocab);
  auto shared = open_driver("decode/gqa-small.onnx", 2, {1024, 1, true});
  auto rebind = open_driver("decode/gqa-small.onnx", 2);
  const std::vector<std::int64_t> prefix(history.begin(), history.begin() + 256);
  // A 256-token prefill fills the first bucket exactly.
  expect_rows_near(shared.row(prefix), rebind.row(prefix), 1e-5f);
  const auto before = ok(shared.session.past_kv("past_key_values.0.key")->to_vec_f32());
  ASSERT_EQ(shared.session.capacity(), 256u);

  // Length 257 exceeds 256, so this step grows the buffers to 512.
  expect_rows_near(shared.row({history[256]}), rebind.row({history[256]}), 1e-5f);
  EXPECT_EQ(shared.session.capacity(), 512u);
  const auto& grown = *shared.session.past_kv("past_key_values.0.key");
  ASSERT_EQ(grown.shape(), (std::vector<std::int64_t>{1, 2, 512, 8}));
  const auto after = ok(grown.to_vec_f32());
  // Each head spans 256×8 floats before growth and 512×8 after. The first 256 positions must
  // match, position 256 was just written, and 257–511 must be zero.
  for (std::size_t head = 0; head < 2; ++head) {
    const float* old_row = before.data() + head * 256 * 8;
    const float* new_row = after.data() + head * 512 * 8;
    EXPECT_TRUE(std::equal(old_row, old_row + 256 * 8, new_row)) << "head " << head;
    EXPECT_TRUE(std::any_of(new_row + 256 * 8, new_row + 257 * 8, [](float v) { return v != 0.0f; }));
    EXPECT_TRUE(std::all_of(new_row + 257 * 8, new_row + 512 * 8, [](float v) { return v == 0.0f; }))
        << "head " << head;
  }
  for (std::size_t i = 257; i < history.size(); ++i) {
    expect_rows_near(shared.row({history[i]}), rebind.row({history[i]}), 1e-5f);
  }
}

TEST(DecodeSharedBuffer, CapacityReservation) {
  auto d = open_driver("decode/gqa-small.onnx", 2, {1024, 1, true});
  // A request the current capacity already covers grows nothing and returns nullopt.
  EXPECT_EQ(ok(d.session.reserve_kv_capacity(256)), std::nullopt);
  EXPECT_EQ(d.session.reserve_kv_capacity(1025).error().display(),
            "Invalid argument: requested KV capacity 1025 exceeds model max_length 1024");
  // The refused request left capacity unchanged.
  EXPECT_EQ(d.session.capacity(), 256u);
  d.row(prompt_of(3, kGqaVocab));
  // Growing 256→512 with 3 tokens held reports {256, 512, 3}; the last field equals the session
  // length.
  EXPECT_EQ(ok(d.session.reserve_kv_capacity(257)), (KvCapacityGrowth{256, 512, 3}));
  EXPECT_EQ(d.session.capacity(), 512u);

  auto capped = open_driver("decode/gqa-small.onnx", 2, {300, 1, true});
  // With max_length 300, growth stops at 300 instead of the next bucket of 512.
  EXPECT_EQ(ok(capped.session.reserve_kv_capacity(290)), (KvCapacityGrowth{256, 300, 0}));
  EXPECT_EQ(capped.session.past_kv("past_key_values.0.key")->shape(), (std::vector<std::int64_t>{1, 2, 300, 8}));
}

// After a rewind the session continues exactly as one that only ever saw the kept prefix.
TEST(DecodeRewind, ThenContinueEqualsFreshRun) {
  struct Case {
    const char* model;
    int layers;
    std::int64_t vocab;
    DecodeSessionOptions options;
    std::size_t target;
  };
  // Targets 5 and 6 keep part of the history, target 0 empties it, across both models and both
  // binding modes.
  const Case cases[] = {
      {"tiny-kv/model.onnx", 2, kTinyVocab, {}, 5},             // views: dims before the sequence are 1
      {"tiny-kv/model.onnx", 2, kTinyVocab, {}, 0},
      {"decode/gqa-small.onnx", 2, kGqaVocab, {}, 6},           // copies: two KV heads
      {"decode/gqa-small.onnx", 2, kGqaVocab, {1024, 1, true}, 6},
      {"decode/gqa-small.onnx", 2, kGqaVocab, {1024, 1, true}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " target " + std::to_string(c.target));
    const auto history = prompt_of(10, c.vocab);
    const std::vector<std::int64_t> other{1, 2, 3};
    auto rewound = open_driver(c.model, c.layers, c.options);
    rewound.row(history);
    // Rewinding to a larger length is refused, and rewinding to the current length is accepted.
    EXPECT_EQ(rewound.session.rewind(history.size() + 1).error().display(),
              "Invalid argument: cannot rewind from 10 to larger length 11");
    ASSERT_TRUE(rewound.session.rewind(history.size()));
    ASSERT_TRUE(rewound.session.rewind(c.target));
    EXPECT_EQ(rewound.session.length(), c.target);

    auto fresh = open_driver(c.model, c.layers, c.options);
    // The fresh session sees only the first target tokens, or nothing when target is 0.
    if (c.target > 0) fresh.row({history.begin(), history.begin() + static_cast<std::ptrdiff_t>(c.target)});
    EXPECT_EQ(rewound.row(other), fresh.row(other));
    EXPECT_EQ(rewound.row({4}), fresh.row({4}));
  }
}

TEST(DecodeRewind, ViewsOnlyWhereLeadingDimsAreOne) {
  auto tiny = open_driver("tiny-kv/model.onnx", 2);
  tiny.row(prompt_of(6, kTinyVocab));
  ASSERT_TRUE(tiny.session.rewind(2));
  const auto view = tiny.session.past_kv("past_key_values.0.key");
  // With every dimension before the sequence axis equal to 1, the kept prefix is contiguous, so
  // the rewound past is an Alias of the old buffer.
  EXPECT_TRUE(std::holds_alternative<OrtTensor::Alias>(view->storage()));
  EXPECT_EQ(view->shape(), (std::vector<std::int64_t>{1, 1, 2, 2}));

  auto gqa = open_driver("decode/gqa-small.onnx", 2);
  gqa.row(prompt_of(6, kGqaVocab));
  const auto before = ok(gqa.session.past_kv("past_key_values.0.key")->to_vec_f32());
  ASSERT_TRUE(gqa.session.rewind(2));
  const auto copy = gqa.session.past_kv("past_key_values.0.key");
  // With two heads the kept positions are not contiguous, so the rewind copies.
  EXPECT_FALSE(std::holds_alternative<OrtTensor::Alias>(copy->storage()));
  ASSERT_EQ(copy->shape(), (std::vector<std::int64_t>{1, 2, 2, 8}));
  const auto after = ok(copy->to_vec_f32());
  for (std::size_t head = 0; head < 2; ++head) {
    // Before, each head holds 6×8 = 48 floats; after, 2×8 = 16. Each head's first 16 must be
    // preserved.
    EXPECT_TRUE(std::equal(after.begin() + head * 16, after.begin() + head * 16 + 16, before.begin() + head * 48));
  }
}

// Greedy decoding over the bare session: each step's runtime-allocated presents are fed back as
// the next pasts. Returns the last logits row of every step.
std::vector<std::vector<float>> plain_rows(const std::string& model, int layers, std::vector<std::int64_t> tokens,
                                           int steps) {
  // Empty pasts are built from each KV input port's description, looked up by name.
  const auto session = open_decoder(model);
  const auto abi = kv_abi(layers);
  std::vector<OrtTensor> kv;
  for (const auto& name : *abi.kv_inputs) {
    const auto& inputs = session.inputs();
    const auto port = std::find_if(inputs.begin(), inputs.end(), [&](const auto& i) { return i.name == name; });
    kv.push_back(ok(empty_past_tensor(*port)));
  }
  std::vector<std::vector<float>> rows;
  // start indexes the first token not yet fed: the whole prompt at step 0, then only the token
  // appended last.
  std::size_t start = 0;
  for (int step = 0; step < steps; ++step) {
    const std::vector<std::int64_t> ids(tokens.begin() + static_cast<std::ptrdiff_t>(start), tokens.end());
    const auto n = static_cast<std::int64_t>(ids.size());
    std::vector<std::int64_t> positions(ids.size());
    std::iota(positions.begin(), positions.end(), static_cast<std::int64_t>(start));
    auto input_ids = ok(OrtTensor::from_vec_i64(ids, {1, n}));
    // The mask covers every token so far, including those already held in the pasts.
    auto mask = ok(OrtTensor::from_vec_i64(std::vector<std::int64_t>(tokens.size(), 1),
                                           {1, static_cast<std::int64_t>(tokens.size())}));
    auto pos = ok(OrtTensor::from_vec_i64(std::move(positions), {1, n}));
    std::vector<std::pair<std::string, const OrtTensor*>> named{
        {"input_ids", &input_ids}, {"attention_mask", &mask}, {"position_ids", &pos}};
    for (std::size_t i = 0; i < kv.size(); ++i) named.emplace_back((*abi.kv_inputs)[i], &kv[i]);
    auto outputs = ok(session.run(named));
    const auto& names = session.output_names();
    // Outputs are matched by name: each KV output replaces the past at the same index in
    // kv_outputs, and logits yield the row.
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto at = std::find(abi.kv_outputs->begin(), abi.kv_outputs->end(), names[i]);
      if (at != abi.kv_outputs->end()) {
        kv[static_cast<std::size_t>(at - abi.kv_outputs->begin())] = std::move(outputs[i]);
      } else if (names[i] == "logits") {
        rows.push_back(last_row(outputs[i]));
      }
    }
    start = tokens.size();
    // The greedy argmax is appended, becoming the next step's only id.
    tokens.push_back(std::max_element(rows.back().begin(), rows.back().end()) - rows.back().begin());
  }
  return rows;
}

// Elements of the pool buffer a past tensor views.
std::uint64_t buffer_elements(const std::shared_ptr<const OrtTensor>& past) {
  // A past that is not an Alias counts as 0 elements.
  const auto* alias = std::get_if<OrtTensor::Alias>(&past->storage());
  return alias ? alias->owner->element_count() : 0;
}

// Decoding many steps past a short prompt grows the buffers the presents are written into several
// times; every step's logits equal those of the bare loop over runtime-allocated presents. The
// buffers are mapped memory of their own, not heap blocks the allocator would keep once freed.
TEST(DecodePresentBuffers, GrowthDecodesLikeRuntimeAllocatedPresents) {
  struct Case {
    const char* model;
    std::int64_t vocab;
  };
  for (const auto& c : {Case{"tiny-kv/model.onnx", kTinyVocab}, Case{"decode/gqa-small.onnx", kGqaVocab}}) {
    SCOPED_TRACE(c.model);
    const auto prompt = prompt_of(3, c.vocab);
    constexpr int kSteps = 60;
    // Expected rows for 60 greedy steps come from the bare loop over runtime-allocated presents.
    const auto want = plain_rows(c.model, 2, prompt, kSteps);
    auto d = open_driver(c.model, 2);
    auto row = d.row(prompt);
    ASSERT_EQ(row, want[0]);
    std::vector<std::uint64_t> sizes;
    for (int step = 1; step < kSteps; ++step) {
      const auto next = std::max_element(row.begin(), row.end()) - row.begin();
      row = d.row({next});
      ASSERT_EQ(row, want[static_cast<std::size_t>(step)]) << "step " << step;
      const auto size = buffer_elements(d.session.past_kv("past_key_values.1.value"));
      // Records each distinct buffer size; at least 4 distinct sizes means at least 3 growths
      // within 60 steps.
      if (sizes.empty() || sizes.back() != size) sizes.push_back(size);
    }
    EXPECT_GE(sizes.size(), 4u) << "the pool buffers did not grow";
    // At the end, every past is an Alias whose owner has External storage.
    for (const auto& pair : d.session.kv_pairs()) {
      const auto* alias = std::get_if<OrtTensor::Alias>(&d.session.past_kv(pair.input_name)->storage());
      ASSERT_NE(alias, nullptr) << pair.input_name;
      EXPECT_TRUE(std::holds_alternative<OrtTensor::External>(alias->owner->storage())) << pair.input_name;
    }
  }
}

// A past a caller keeps is never written over, however many steps follow: kept right after the
// prompt (runtime-allocated), after in-place steps, and after a rewind left a view. Decoding goes
// on with the logits of a session nobody holds anything of.
TEST(DecodePresentBuffers, HeldPastKeepsItsData) {
  struct Case {
    const char* name;
    const char* model;
    std::int64_t vocab;
    int steps_before;
    std::uint64_t rewind_to;  // 0: no rewind
  };
  const Case cases[] = {
      {"after the prompt", "tiny-kv/model.onnx", kTinyVocab, 0, 0},
      {"after one in-place step", "tiny-kv/model.onnx", kTinyVocab, 1, 0},
      {"after several in-place steps", "decode/gqa-small.onnx", kGqaVocab, 4, 0},
      {"a rewound view", "tiny-kv/model.onnx", kTinyVocab, 4, 5},
      {"a rewound copy", "decode/gqa-small.onnx", kGqaVocab, 4, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = open_driver(c.model, 2);
    auto reference = open_driver(c.model, 2);
    const auto prompt = prompt_of(4, c.vocab);
    d.row(prompt);
    reference.row(prompt);
    for (int i = 0; i < c.steps_before; ++i) {
      const std::int64_t t = (3 * i + 1) % c.vocab;
      d.row({t});
      reference.row({t});
    }
    if (c.rewind_to > 0) {
      ASSERT_TRUE(d.session.rewind(c.rewind_to));
      ASSERT_TRUE(reference.session.rewind(c.rewind_to));
    }
    // Keeps a reference to each past together with a snapshot of its floats.
    std::vector<std::pair<std::shared_ptr<const OrtTensor>, std::vector<float>>> held;
    for (const char* name : {"past_key_values.0.key", "past_key_values.1.value"}) {
      auto past = d.session.past_kv(name);
      held.emplace_back(past, ok(past->to_vec_f32()));
    }
    const auto shape = held[0].first->shape();
    // Nine later steps must leave both the held data and the held shape unchanged, while d still
    // matches the reference.
    for (int i = 0; i < 9; ++i) {
      const std::int64_t t = (5 * i + 2) % c.vocab;
      EXPECT_EQ(d.row({t}), reference.row({t})) << "step " << i;
      for (const auto& [past, data] : held) {
        ASSERT_EQ(ok(past->to_vec_f32()), data) << "step " << i;
      }
    }
    EXPECT_EQ(held[0].first->shape(), shape);
  }
}

// A run that fails with in-place presents is run again with runtime-allocated ones; the step and
// the ones after it decode as usual.
TEST(DecodePresentBuffers, FailedInPlaceRunFallsBack) {
  RecordingTable table;
  auto d = open_driver("decode/gqa-small.onnx", 2);
  auto reference = open_driver("decode/gqa-small.onnx", 2);
  const auto prompt = prompt_of(5, kGqaVocab);
  EXPECT_EQ(d.row(prompt), reference.row(prompt));
  EXPECT_EQ(d.row({7}), reference.row({7}));
  // The in-place run of this step fails; the fallback run completes it, and length goes 5 + 1 + 1
  // = 7.
  table.fail_next_run = true;
  EXPECT_EQ(d.row({3}), reference.row({3}));
  EXPECT_EQ(d.session.length(), 7u);
  for (std::int64_t t : {1, 9, 4}) EXPECT_EQ(d.row({t}), reference.row({t}));
}

// A graph that cannot write into caller outputs costs one extra run, not one per step: after the
// refused run, steps take runtime-allocated outputs.
TEST(DecodePresentBuffers, RefusedInPlaceOutputsAreNotRetried) {
  RecordingTable table;
  auto d = open_driver("decode/gqa-small.onnx", 2);
  auto reference = open_driver("decode/gqa-small.onnx", 2);
  const auto prompt = prompt_of(5, kGqaVocab);
  EXPECT_EQ(d.row(prompt), reference.row(prompt));
  // From here, runs with preallocated outputs are refused, so the step with token 7 costs a
  // refused run plus one retry.
  table.fail_preallocated_outputs = true;
  EXPECT_EQ(d.row({7}), reference.row({7}));
  const int before = table.runs;
  for (std::int64_t t : {1, 9, 4, 2}) {
    const auto row = d.row({t});
    EXPECT_EQ(row, reference.row({t}));
  }
  // 4 steps × 2 sessions = 8 runs, so d never tried in-place outputs again.
  EXPECT_EQ(table.runs - before, 8) << "each step of each session ran once";
}

// Logits a caller keeps are never written over by later steps, whether one step's logits or those
// of several steps in a row are held; the steps that follow decode as usual.
TEST(DecodePresentBuffers, HeldLogitsKeepTheirData) {
  struct Case {
    const char* name;
    int held_steps;  // consecutive steps whose logits are kept
  };
  for (const auto& c : {Case{"one step", 1}, Case{"two steps", 2}, Case{"three steps", 3}}) {
    SCOPED_TRACE(c.name);
    auto d = open_driver("decode/gqa-small.onnx", 2);
    auto reference = open_driver("decode/gqa-small.onnx", 2);
    const auto prompt = prompt_of(4, kGqaVocab);
    d.row(prompt);
    reference.row(prompt);
    for (std::int64_t t : {3, 5}) {
      d.row({t});
      reference.row({t});
    }
    std::vector<std::pair<OrtTensor, std::vector<float>>> held;
    for (int i = 0; i < c.held_steps; ++i) {
      // Takes the whole logits tensor for tokens 11, 12, …, and keeps it alongside a copy of its
      // floats.
      auto logits = ok(d.logits({11 + i}));
      auto data = ok(logits.to_vec_f32());
      EXPECT_EQ(last_row(logits), reference.row({11 + i}));
      held.emplace_back(std::move(logits), std::move(data));
    }
    for (int i = 0; i < 6; ++i) {
      const std::int64_t t = (5 * i + 2) % kGqaVocab;
      EXPECT_EQ(d.row({t}), reference.row({t})) << "step " << i;
      // Every held tensor must still hold its snapshot after each later step.
      for (const auto& [logits, data] : held) ASSERT_EQ(ok(logits.to_vec_f32()), data) << "step " << i;
    }
  }
}

TEST(DecodeKvTransfer, ExportImportGivesIdenticalLogits) {
  const auto history = prompt_of(7, kTinyVocab);
  auto source = open_driver("tiny-kv/model.onnx", 2);
  // Before any step there is no past to export, and the error names the first KV input.
  EXPECT_EQ(source.session.export_kv().error().display(),
            "Invalid argument: cannot export KV: missing tensor 'past_key_values.0.key' (run a prefill/decode step "
            "first)");
  source.row(history);
  auto exported = ok(source.session.export_kv());
  // 2 layers × key and value = 4 tensors, each layer's key before its value.
  ASSERT_EQ(exported.size(), 4u);
  EXPECT_EQ(exported[1].first, "past_key_values.0.value");

  auto target = open_driver("tiny-kv/model.onnx", 2);
  // An extra tensor under an unrelated name does not make the import fail.
  exported.emplace_back("unrelated", ok(OrtTensor::from_vec_f32({1.0f}, {1})));
  ASSERT_TRUE(target.session.import_kv(history.size(), std::move(exported)));
  EXPECT_EQ(target.session.length(), history.size());
  // Source and target continue with the same tokens, so their rows must match.
  for (std::int64_t t : {5, 9, 2}) EXPECT_EQ(target.row({t}), source.row({t}));

  auto shared = open_driver("decode/gqa-small.onnx", 2, {1024, 1, true});
  // Shared-buffer sessions refuse both export and import.
  EXPECT_EQ(shared.session.export_kv().error().display(),
            "Invalid argument: export_kv is only supported in ZeroCopyRebind mode");
  EXPECT_EQ(shared.session.import_kv(0, {}).error().display(),
            "Invalid argument: import_kv is only supported in ZeroCopyRebind mode");
}

TEST(DecodeKvTransfer, RefusedImportsLeaveTheSession) {
  auto source = open_driver("tiny-kv/model.onnx", 2);
  source.row(prompt_of(4, kTinyVocab));
  auto session_kv = [&] { return ok(source.session.export_kv()); };
  // Each call takes a fresh export of the source and applies one edit to it.
  auto with = [&](auto edit) {
    auto list = session_kv();
    edit(list);
    return list;
  };
  struct Case {
    const char* name;
    std::uint64_t length;
    std::vector<std::pair<std::string, OrtTensor>> tensors;
    std::string error;
  };
  std::vector<Case> cases;
  // Index 2 is layer 1's key.
  cases.push_back({"missing", 4, with([](auto& l) { l.erase(l.begin() + 2); }),
                   "Invalid argument: import_kv missing KV tensor 'past_key_values.1.key'"});
  cases.push_back({"float16", 4, with([](auto& l) {
                     // Same shape [1,1,4,2], but Float16 where the session holds Float32.
                     l[0].second = ok(OrtTensor::from_vec_f16_bits(std::vector<std::uint16_t>(8, 0), {1, 1, 4, 2}));
                   }),
                   "Invalid argument: import_kv dtype mismatch for 'past_key_values.0.key': got Float16, expected "
                   "Float32"});
  // The tensors hold 4 positions on sequence axis 2, but the import claims 5.
  cases.push_back({"length", 5, session_kv(),
                   "Invalid argument: import_kv length mismatch for 'past_key_values.0.key': seq axis 2 = 4, expected "
                   "5"});
  const auto reference = source.session.past_kv("past_key_values.0.key");
  for (auto& c : cases) {
    EXPECT_EQ(source.session.import_kv(c.length, std::move(c.tensors)).error().display(), c.error) << c.name;
    EXPECT_EQ(source.session.length(), 4u);
    // The same past object remains, so a refused import replaced nothing.
    EXPECT_EQ(source.session.past_kv("past_key_values.0.key"), reference) << c.name;
  }
}

TEST(DecodeStep, DebugShapeLine) {
  // The test re-runs itself as a child process with the debug-shapes variable set, and only that
  // child decodes.
  if (is_child_process()) {
    auto d = open_driver("tiny-kv/model.onnx", 2);
    d.row({3, 4});
    d.row({5});
    return;
  }
  const auto child = run_child("DecodeStep.DebugShapeLine", {{"VANTRO_ORT_DEBUG_SHAPES", ""},
                                                             {"VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR}});
  ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
  // The first step feeds 2 tokens with a 2-long mask and no past. The second feeds 1 token with a
  // 3-long mask over a past of shape [1,1,2,2].
  EXPECT_NE(child.err.find("ort_debug_shapes: seq_len=2 mask_total_len=2 past[0]=empty mode=ZeroCopyRebind\n"),
            std::string::npos)
      << child.err;
  EXPECT_NE(child.err.find("ort_debug_shapes: seq_len=1 mask_total_len=3 past[0]=[1, 1, 2, 2] mode=ZeroCopyRebind\n"),
            std::string::npos)
      << child.err;
}

}  // namespace
