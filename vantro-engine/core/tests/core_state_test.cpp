// Decoder participants: the generic decode step with its positions and carried KV and state, the
// forward paths' feeding and KV bookkeeping, rewinds and atomic decoder turns.
#include <gtest/gtest.h>

#include "core_fakes.hpp"
#include "engine/decode_core/decode_step.hpp"
#include "engine/decode_core/forward.hpp"
#include "engine/decode_core/participant.hpp"
#include "pipeline/values/tensor_values.hpp"

namespace vantro::engine::core::test {
namespace {

// Reads a tensor back as host floats and fails the test if it cannot be widened.
std::vector<float> floats(const OrtTensor& t) { return ok(t.to_vec_f32()); }

// Lays n values along the third axis of a {1, 1, n, 1} tensor. The trim and rewind tests count
// that axis as KV positions.
OrtTensor kv_of(std::vector<float> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  return ok(OrtTensor::from_vec_f32(std::move(values), {1, 1, n, 1}));
}

// Bundles a fake graph, fake KV store and decoder state. Graph is declared first, so it exists
// before the constructor body builds the decode state from its ports.
struct Decoder {
  explicit Decoder(FakeGraphOptions options = {}) : graph(std::move(options)) {
    state.target = ok(build_decode_state(graph, graph.ports(), std::nullopt, 1 << 20));
  }
  // Sequence id 3 is the id the KV failure messages and kv.lengths[3] are checked against.
  ForwardTarget target(KvMaterialization* materialization = nullptr) {
    return ForwardTarget{graph, materialization, kv, 3, state};
  }
  FakeGraph graph;
  FakeKv kv;
  DecoderState state;
};

TEST(DecodeStep, FirstStepFeedsEmptyPastAndLaterStepsTheCapturedKv) {
  Decoder d;
  const std::vector<TokenId> prompt{3, 1, 4};
  // Start position 0 means no past, so the first step sends an empty past and captures the three
  // prompt positions as KV.
  auto outputs = ok(decode_step(d.graph, d.state.target, prompt, 0));
  EXPECT_EQ(outputs.size(), 2u);
  EXPECT_EQ(d.state.target.kv_len, 3u);
  EXPECT_EQ(floats(d.state.target.cached_kv.at("past_key")), (std::vector<float>{3, 1, 4}));
  EXPECT_EQ(d.graph.position_log.back(), (std::vector<std::int64_t>{0, 1, 2}));
  const std::vector<TokenId> next{7};
  // Start 3 must equal the captured kv_len. The captured KV then grows by one row and only
  // position 3 is fed.
  ok(decode_step(d.graph, d.state.target, next, 3));
  EXPECT_EQ(floats(d.state.target.cached_kv.at("past_key")), (std::vector<float>{3, 1, 4, 7}));
  EXPECT_EQ(d.graph.position_log.back(), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(d.state.target.position_continuation, (std::vector<std::int64_t>{4}));
  // The carried KV is a view of the step's present output, and cloning it copies nothing.
  const auto& carried = d.state.target.cached_kv.at("past_key");
  ASSERT_TRUE(std::holds_alternative<OrtTensor::Alias>(carried.storage()));
  const auto clone = ok(values::clone_ort_value(carried));
  EXPECT_EQ(ok(clone.data_ptr()), ok(carried.data_ptr()));
}

// Each case runs on a fresh Decoder and must leave cached_kv empty.
TEST(DecodeStep, Failures) {
  struct Case {
    const char* name;
    std::function<void(Decoder&)> setup;
    std::vector<TokenId> tokens;
    std::uint64_t start;
    std::string message;
  };
  // The two GATHER messages differ only in "out of". Only a gather failure that reports an index
  // out of bounds is turned into the context-length error, and the ORT text and code are kept as
  // its suffix.
  const Case cases[] = {
      {"no tokens", [](Decoder&) {}, {}, 0, "decode step requires at least one input token"},
      {"a later step without captured KV", [](Decoder&) {}, {1}, 4, "missing cached KV tensor for input 'past_key'"},
      {"a Gather overflow is the context-length error",
       [](Decoder& d) { d.graph.fail_with = "Non-zero status code returned while running GATHER node. INDICES element out of data bounds, idx=9"; },
       {1}, 0,
       "model context length exceeded during ORT decode; configure inference metadata `model.max_sequence_length` or "
       "GenerateOptions::max_context to stop cleanly before the context window is exceeded: ORT error: "
       "Non-zero status code returned while running GATHER node. INDICES element out of data bounds, idx=9 (code: 1)"},
      {"gather with idx= but no 'out of' stays a run failure",
       [](Decoder& d) { d.graph.fail_with = "gather failed idx=3"; }, {1}, 0,
       "ORT session run failed: ORT error: gather failed idx=3 (code: 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    c.setup(d);
    auto r = decode_step(d.graph, d.state.target, c.tokens, c.start);
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.message);
    EXPECT_TRUE(d.state.target.cached_kv.empty());  // nothing changes before a successful run
  }
}

TEST(DecodeStep, UnknownInputsAreRefusedNamingTheStateInputs) {
  // The extra pixel_values input has no declared role. The error must still list the loop-state
  // input the fake declares.
  Decoder d(FakeGraphOptions{.loop_state = true, .extra_inputs = {{"pixel_values", TensorElementType::Float32, {1, 3, -1}}}});
  const std::vector<TokenId> one{1};
  auto r = decode_step(d.graph, d.state.target, one, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()),
            "unsupported model input 'pixel_values' with shape [1, 3, -1]; declare its semantic role in "
            "pipeline.workflow.components.<component>.ports.roles or route it through pipeline metadata (declared "
            "state inputs: [\"state_in\"])");
}

TEST(DecodeStep, LoopStateStartsAtZeroAndIsCarried) {
  Decoder d(FakeGraphOptions{.loop_state = true});
  const std::vector<TokenId> one{1};
  // The first step starts from zeros; the second is fed the state output the first run produced.
  ok(decode_step(d.graph, d.state.target, one, 0));
  ok(decode_step(d.graph, d.state.target, one, 1));
  ASSERT_EQ(d.graph.state_log.size(), 2u);
  EXPECT_EQ(d.graph.state_log[0], (std::vector<float>{0, 0}));
  EXPECT_EQ(d.graph.state_log[1], (std::vector<float>{1, 1}));  // the first run's state output
}

TEST(DecodeStep, Int32TokenInputsAreRangeChecked) {
  Decoder d(FakeGraphOptions{.int32_tokens = true});
  const std::vector<TokenId> ids{5, 6};
  // Int32 token inputs are fed as their values, and the log records them as int64.
  ok(decode_step(d.graph, d.state.target, ids, 0));
  EXPECT_EQ(d.graph.fed.back(), (std::vector<std::int64_t>{5, 6}));
  // 0x80000000 is 2147483648, one more than the Int32 maximum of 2147483647, so the narrowing is
  // refused as a NumericRange error.
  const std::vector<TokenId> big{0x80000000u};
  auto r = decode_step(d.graph, d.state.target, big, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "Int32 input 'input_ids' cannot hold the value 2147483648");
  EXPECT_EQ(r.error().kind(), EngineError::Kind::NumericRange);
}

TEST(DecodeStep, SlidingWindowTrim) {
  struct Case {
    std::uint64_t sinks;
    std::vector<float> kept;
    std::uint64_t window_kv_len;
  };
  // Window 4; six positions 0..5 after the step.
  const Case cases[] = {
      {0, {2, 3, 4, 5}, 4},
      {1, {0, 2, 3, 4, 5}, 5},
      {2, {0, 1, 2, 3, 4, 5}, 6},  // 2 sinks cover the 2 evicted positions: nothing goes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sinks);
    Decoder d;
    auto& p = d.state.target;
    p.sliding_window = 4;
    p.sink_tokens = c.sinks;
    p.cached_kv.insert_or_assign("past_key", kv_of({0, 1, 2, 3, 4, 5}));
    ok(trim_cached_kv_window(p, d.graph, 6));
    EXPECT_EQ(floats(p.cached_kv.at("past_key")), c.kept);
    EXPECT_EQ(p.window_kv_len, c.window_kv_len);
  }
}

TEST(Positions, BuildsAxesBasesAndContinuations) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> dims;
    std::optional<PositionMetadata> metadata;
    std::optional<std::vector<std::int64_t>> retained;
    std::uint64_t start;
    std::uint64_t n;
    std::vector<std::int64_t> values;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> next;
    std::string error;
  };
  // With carry_max, the retained {40, 7, 9} replaces start 50 as the values, and each axis then
  // advances by n=1. linear_increment repeats start..start+n-1 on every axis. The overflow case
  // starts at INT64_MAX, so the next position cannot be represented.
  const Case cases[] = {
      {"one axis", {1, -1}, std::nullopt, std::nullopt, 4, 2, {4, 5}, {1, 2}, {6}, ""},
      {"linear increment over three axes", {3, 1, -1}, PositionMetadata{3, "linear_increment"}, std::nullopt, 10, 2,
       {10, 11, 10, 11, 10, 11}, {3, 1, 2}, {12, 12, 12}, ""},
      {"carry_max from a retained continuation", {3, 1, -1}, PositionMetadata{3, "carry_max"},
       std::vector<std::int64_t>{40, 7, 9}, 50, 1, {40, 7, 9}, {3, 1, 1}, {41, 8, 10}, ""},
      {"rank 3 without metadata", {3, 1, -1}, std::nullopt, std::nullopt, 0, 1, {}, {}, {},
       "position input 'position_ids' has shape [3, 1, -1]; multi-axis position inputs require pipeline.positions "
       "metadata with an explicit rank"},
      {"from_grid needs a continuation", {3, 1, -1}, PositionMetadata{3, "from_grid"}, std::nullopt, 0, 1, {}, {}, {},
       "pipeline.positions continuation 'from_grid' requires the prefill position tensor 'position_ids' to be "
       "supplied by a pipeline dataflow edge; route the processor-derived coordinates to that decoder input"},
      {"retained axes must match the rank", {3, 1, -1}, PositionMetadata{3, "carry_max"},
       std::vector<std::int64_t>{1, 2}, 0, 1, {}, {}, {},
       "position continuation for 'position_ids' retained 2 axes, but metadata declares rank 3"},
      {"batch above one", {2, -1}, std::nullopt, std::nullopt, 0, 1, {}, {}, {},
       "position input 'position_ids' has batch dimension 2, but the decode engine currently runs batch size 1"},
      {"continuation overflow", {1, -1}, std::nullopt, std::nullopt, 0x7FFFFFFFFFFFFFFFull, 1, {}, {}, {},
       "next position id overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IoInfo input{"position_ids", TensorElementType::Int64, c.dims};
    auto r = build_position_inputs(input, c.metadata, c.retained, c.start, c.n, {});
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), c.error);
      continue;
    }
    ASSERT_TRUE(r) << text_of(r.error());
    EXPECT_EQ(ok(r->tensor.to_vec_i64()), c.values);
    EXPECT_EQ(r->tensor.shape(), c.shape);
    EXPECT_EQ(r->continuation, c.next);
  }
  // Only Int64 position inputs are accepted; an Int32 declaration is refused before any values are
  // built.
  const IoInfo int32{"position_ids", TensorElementType::Int32, {1, -1}};
  auto refused = build_position_inputs(int32, std::nullopt, std::nullopt, 0, 1, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "input 'position_ids' must be Int64, got Int32");
}

TEST(ForwardPaths, PendingFeed) {
  Decoder d;
  d.state.tokens = {1, 2, 3};
  // The cursor counts tokens already in KV. A cursor equal to the token count leaves nothing to
  // feed; a larger one is inconsistent.
  d.state.cursor = 3;
  auto none = pending_step_tokens(d.state);
  ASSERT_FALSE(none);
  EXPECT_EQ(text_of(none.error()), "session decode step has no new token to feed");
  d.state.cursor = 4;
  EXPECT_EQ(text_of(pending_step_tokens(d.state).error()), "session KV token count 4 exceeds logical context length 3");
  d.state.cursor = 1;
  // From cursor 1, tokens [1..3) are fed as {2, 3} with a past of 1.
  const auto feed = ok(pending_step_tokens(d.state));
  EXPECT_EQ(feed.tokens, (std::vector<TokenId>{2, 3}));
  EXPECT_EQ(feed.past, 1u);

  Decoder nokv(FakeGraphOptions{.kv = false});
  // A decoder without KV still needs a non-empty token history, since it refeeds all of it.
  EXPECT_EQ(text_of(pending_step_tokens(nokv.state).error()), "decode step requires at least one context token");
}

TEST(ForwardPaths, WindowedPrefillRunsFullWindowsAsChunks) {
  struct Case {
    std::size_t pending;
    std::vector<std::size_t> fed_sizes;
  };
  // With window 4, the pending tokens are run in chunks of at most 4: 10 splits into 4, 4, 2; 4
  // and 1 run as one feed each.
  const Case cases[] = {{10, {4, 4, 2}}, {4, {4}}, {1, {1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pending);
    Decoder d;
    d.state.target.sliding_window = 4;
    for (std::size_t i = 0; i < c.pending; ++i) d.state.tokens.push_back(static_cast<TokenId>(i + 1));
    auto t = d.target();
    const auto row = ok(forward_to_host_logits(t));
    EXPECT_EQ(row.size(), static_cast<std::size_t>(kVocab));
    std::vector<std::size_t> sizes;
    for (const auto& f : d.graph.fed) sizes.push_back(f.size());
    EXPECT_EQ(sizes, c.fed_sizes);
    // After the forward pass the cursor and the KV length for sequence 3 both cover every pending
    // token.
    EXPECT_EQ(d.state.cursor, c.pending);
    EXPECT_EQ(d.kv.lengths[3], c.pending);
    EXPECT_EQ(d.kv.slides.size(), c.fed_sizes.size());  // one slide per chunk and per final step
  }
}

// Records the rows a step mirrors into pages.
class FakeMirror final : public KvMaterialization {
 public:
  KvStatus mirror_present_kv_into_pages(SequenceId seq, const GraphSession&, std::span<const OrtTensor> outputs,
                                        std::uint64_t first_row, std::uint64_t rows) override {
    // Each entry records seq, first_row, rows and the output count, in that order.
    calls.push_back({seq, first_row, rows, outputs.size()});
    return {};
  }
  std::vector<std::array<std::uint64_t, 4>> calls;
};

TEST(ForwardPaths, MaterializationMirrorsInsteadOfAppending) {
  Decoder d;
  d.state.tokens = {1, 2, 3};
  FakeMirror mirror;
  auto t = d.target(&mirror);
  ok(forward_to_host_logits(t));
  d.state.tokens.push_back(4);
  ok(forward_to_host_logits(t));
  EXPECT_TRUE(d.kv.appends.empty());
  ASSERT_EQ(mirror.calls.size(), 2u);
  // The first pass mirrors rows 0..2 for sequence 3 from 2 outputs. The second starts at the
  // step's past length 3 with one row.
  EXPECT_EQ(mirror.calls[0], (std::array<std::uint64_t, 4>{3, 0, 3, 2}));
  EXPECT_EQ(mirror.calls[1], (std::array<std::uint64_t, 4>{3, 3, 1, 2}));  // rows from the step's past length
  EXPECT_EQ(d.state.cursor, 4u);
}

TEST(ForwardPaths, DecoderWithoutKvIsFedTheWholeHistory) {
  Decoder d(FakeGraphOptions{.kv = false});
  d.state.tokens = {4, 2};
  auto t = d.target();
  const auto first = ok(forward_to_host_logits(t));
  d.state.tokens.push_back(9);
  ok(forward_to_host_logits(t));
  // Without KV the whole history {4, 2, 9} is refed each pass, the cursor stays 0 and nothing is
  // appended to the KV store.
  EXPECT_EQ(d.graph.fed.back(), (std::vector<std::int64_t>{4, 2, 9}));
  EXPECT_EQ(d.state.cursor, 0u);
  EXPECT_TRUE(d.kv.appends.empty());
  EXPECT_EQ(first, model_row({4, 2}));
}

TEST(ForwardPaths, KvFailuresNameTheSequence) {
  Decoder d;
  d.state.tokens = {1, 2};
  d.kv.fail_append = "page pool exhausted";
  auto t = d.target();
  auto r = forward_to_host_logits(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "Failed to advance KV sequence 3: page pool exhausted");
  // A failed append leaves the cursor at 0, so the tokens count as not yet fed.
  EXPECT_EQ(d.state.cursor, 0u);

  Decoder w;
  w.state.tokens = {1, 2};
  w.state.target.sliding_window = 8;
  w.kv.fail_slide = "bad window";
  auto tw = w.target();
  EXPECT_EQ(text_of(forward_to_host_logits(tw).error()), "Failed to apply KV sliding window for sequence 3: bad window");
  // The cursor has already moved to 2 when the slide fails, so a caller cannot assume the cursor
  // is unchanged after this error.
  EXPECT_EQ(w.state.cursor, 2u);  // the slide comes after the step was counted
}

TEST(ForwardPaths, RunnerPathAndHiddenStates) {
  Decoder d;
  auto runner = std::make_unique<FakeRunner>();
  auto* fake = runner.get();
  d.state.target.runner = std::move(runner);
  d.state.tokens = {6, 1};
  auto t = d.target();
  // The runner path must give the same logits row as the fake model over the same tokens.
  EXPECT_EQ(ok(forward_to_host_logits(t)), model_row({6, 1}));
  d.state.tokens.push_back(2);
  // The device-greedy path feeds only token 2, but the runner's context ends up holding all three
  // tokens.
  EXPECT_EQ(ok(greedy_device_token(t)), model_argmax({6, 1, 2}));
  EXPECT_EQ(d.state.cursor, 3u);
  EXPECT_EQ(fake->context, (std::vector<std::int64_t>{6, 1, 2}));
  const std::vector<std::string> names{"hidden"};
  d.state.tokens.push_back(3);
  EXPECT_EQ(text_of(forward_with_hidden_states(t, names).error()),
            "speculative hidden-state outputs [\"hidden\"] are not exposed by the optimized decode runner; initialize "
            "the target with the legacy output-preserving decode path");
  // The hidden-state request fails before feeding, so token 3 never reaches the runner.
  EXPECT_EQ(fake->context.size(), 3u);  // refused before feeding

  Decoder g;
  g.state.tokens = {6, 1};
  auto tg = g.target();
  // The generic path refuses too, because this graph declares no "hidden" output.
  EXPECT_EQ(text_of(target_hidden_state(tg, "hidden").error()), "target model did not expose hidden-state output 'hidden'");
}

// A logits or hidden-state tensor that cannot be widened to floats names what was read.
TEST(ForwardPaths, UnreadableOutputsNameTheirRole) {
  // Both outputs are int64, so neither the logits nor the hidden-state reader can widen them to
  // floats.
  FakeGraphOptions options;
  options.kv = false;
  options.hidden_outputs = {"hidden"};
  const FakeGraph graph(options);
  const auto integer_outputs = [] {
    std::vector<OrtTensor> outputs;
    outputs.push_back(ok(OrtTensor::from_vec_i64({1, 2, 3}, {1, 1, 3})));
    outputs.push_back(ok(OrtTensor::from_vec_i64({4, 5}, {1, 1, 2})));
    return outputs;
  };
  const auto outputs = integer_outputs();
  // Reduces each reader's result to success or its error, so results of different value types fit
  // one table.
  const auto failure = [](auto r) -> std::expected<void, EngineError> {
    if (r) return {};
    return std::unexpected(std::move(r.error()));
  };
  const struct {
    const char* name;
    std::expected<void, EngineError> result;
    const char* prefix;
  } cases[] = {
      {"last row", failure(extract_logits(graph, outputs, std::string("logits"))), "Failed to read logits tensor: "},
      {"every row", failure(select_logits_output(graph, integer_outputs(), std::string("logits"))),
       "Failed to read logits tensor: "},
      {"hidden state", failure(extract_hidden_state_row(graph, outputs, "hidden")),
       "Failed to read target hidden-state tensor: "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_TRUE(text_of(c.result.error()).starts_with(c.prefix)) << c.name << ": " << text_of(c.result.error());
  }
}

TEST(RunnerSteps, ReconcileThePastLength) {
  DecoderParticipant p;
  auto runner = std::make_unique<FakeRunner>();
  auto* fake = runner.get();
  // The runner already holds 4 tokens; the requested past length is compared with that count.
  fake->context = {1, 2, 3, 4};
  p.runner = std::move(runner);
  const std::vector<TokenId> one{9};
  auto behind = decode_session_step(p, one, 6);
  ASSERT_FALSE(behind);
  // A past beyond the runner's 4 tokens cannot be reached by rewinding, so nothing is rewound.
  EXPECT_EQ(text_of(behind.error()), "decode session cursor 4 is behind requested past length 6; replay is required");
  EXPECT_TRUE(fake->rewinds.empty());
  // Past 2 is behind the cursor, so the runner rewinds to 2 and then feeds 9, giving the row for
  // {1, 2, 9}.
  const auto rows = ok(decode_session_step(p, one, 2));  // rewinds to 2 first
  EXPECT_EQ(fake->rewinds, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::vector<float>(rows[0].begin(), rows[0].end()), model_row({1, 2, 9}));
  EXPECT_EQ(text_of(decode_session_step(p, {}, 3).error()), "decode session step requires at least one input token");
  fake->fail_with = "Gather: indices element out of data bounds";
  // Runner failures that report a gather index out of bounds become the context-length error, as
  // on the generic step.
  EXPECT_TRUE(text_of(decode_session_step(p, one, 3).error()).starts_with("model context length exceeded"));
  DecoderParticipant bare;
  EXPECT_EQ(text_of(decode_session_step(bare, one, 0).error()), "decode session runner not initialized");
}

TEST(Rewind, SlidingWindowReachability) {
  struct Case {
    const char* name;
    std::uint64_t sinks;
    std::uint64_t window_kv_len;
    std::uint64_t target;
    std::string error;
    std::size_t kept;
  };
  // Window 4, current length 10.
  const Case cases[] = {
      {"no sinks: the first held position", 0, 4, 6, "", 0},
      {"no sinks: evicted", 0, 4, 5,
       "cannot rewind sliding-window KV to absolute position 5; positions before 6 were evicted", 0},
      {"one sink: only the sink", 1, 5, 1, "", 1},
      {"one sink: inside the gap", 1, 5, 3,
       "cannot rewind sliding-window KV to absolute position 3; positions in the evicted gap [1, 6) are unavailable", 0},
      {"one sink: after the gap", 1, 5, 8, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderParticipant p;
    p.uses_kv = true;
    p.sliding_window = 4;
    p.sink_tokens = c.sinks;
    p.window_kv_len = c.window_kv_len;
    p.kv_len = 10;
    std::vector<float> held;
    for (std::uint64_t i = 0; i < c.window_kv_len; ++i) held.push_back(static_cast<float>(i));
    p.cached_kv.insert_or_assign("past_key", kv_of(held));
    // The guard and the rewind itself must agree on every case, including the exact error text.
    auto guard = rewind_guard_sliding_window(p, 10, c.target, false, true);
    auto rewound = rewind_sliding_window_kv(p, 10, c.target);
    if (!c.error.empty()) {
      ASSERT_FALSE(guard);
      EXPECT_EQ(text_of(guard.error()), c.error);
      ASSERT_FALSE(rewound);
      EXPECT_EQ(text_of(rewound.error()), c.error);
      continue;
    }
    ASSERT_TRUE(guard);
    ASSERT_TRUE(rewound) << text_of(rewound.error());
    EXPECT_EQ(floats(p.cached_kv.at("past_key")).size(), c.kept);
    // A successful rewind sets kv_len to the target position.
    EXPECT_EQ(p.kv_len, c.target);
  }
  DecoderParticipant runner_backed;
  runner_backed.uses_kv = true;
  runner_backed.runner = std::make_unique<FakeRunner>();
  // A runner-backed participant is refused even with the fourth argument true.
  EXPECT_EQ(text_of(rewind_guard_sliding_window(runner_backed, 10, 4, true, true).error()),
            "cannot rewind runner-backed decoder state to token 4; start a fresh session and replay the prefix instead");
  DecoderParticipant generic;
  generic.uses_kv = true;
  // The generic participant is refused when the fourth argument is false and accepted when it is
  // true.
  EXPECT_EQ(text_of(rewind_guard_sliding_window(generic, 10, 4, false, true).error()),
            "cannot rewind ORT KV tensors without paged KV materialization");
  EXPECT_TRUE(rewind_guard_sliding_window(generic, 10, 4, true, true));
}

TEST(Rewind, LoopStateOnlyThroughASnapshot) {
  Decoder d(FakeGraphOptions{.loop_state = true});
  auto& p = d.state.target;
  const std::vector<TokenId> one{1};
  ok(decode_step(d.graph, p, one, 0));
  // The snapshot is taken after one step, so it holds the first run's state output {1, 1}.
  auto snapshot = ok(snapshot_decoder_state(p));
  ok(decode_step(d.graph, p, one, 1));
  // Without a snapshot, fixed loop state can only be rewound to token 0.
  EXPECT_EQ(text_of(guard_fixed_state_rewind(p, 5).error()),
            "cannot rewind fixed loop-carried decoder state to token 5; reset to zero and replay the prefix instead");
  // Restoring the snapshot at token 1 brings back its loop state and position continuation {1}.
  ok(rewind_decoder_state(p, 1, snapshot));
  EXPECT_EQ(floats(p.loop_state.at("state_in")), (std::vector<float>{1, 1}));
  EXPECT_EQ(p.position_continuation, (std::vector<std::int64_t>{1}));
  // Rewinding to 0 is allowed without a snapshot: it clears the loop state, the continuation and
  // the cached KV, so the next step starts from zeros.
  ok(guard_fixed_state_rewind(p, 0));
  EXPECT_TRUE(p.loop_state.empty());
  EXPECT_FALSE(p.position_continuation);
  EXPECT_TRUE(p.cached_kv.empty());
}

// Takes the argmax of each host logits row (the first index on ties) and appends it to
// state.tokens, so each forward pass feeds the token just chosen.
std::vector<TokenId> greedy_tokens(Decoder& d, ForwardTarget& t, int n) {
  std::vector<TokenId> out;
  for (int i = 0; i < n; ++i) {
    const auto row = ok(forward_to_host_logits(t));
    const auto token = static_cast<TokenId>(std::max_element(row.begin(), row.end()) - row.begin());
    d.state.tokens.push_back(token);
    out.push_back(token);
  }
  return out;
}

TEST(AtomicTurn, AnAbortedTurnRestoresItsBaselineAndContinuesLikeAFreshRun) {
  // The same turn is checked on the generic path and on the runner path.
  for (const bool runner : {false, true}) {
    SCOPED_TRACE(runner ? "runner" : "generic");
    Decoder d;
    if (runner) d.state.target.runner = std::make_unique<FakeRunner>();
    d.state.tokens = {2, 7, 1};
    auto t = d.target();
    greedy_tokens(d, t, 2);
    const auto baseline_tokens = d.state.tokens;
    // The two counter lists are passed through unchanged to the engine when the turn is aborted.
    auto turn = ok(admit_atomic_decoder_turn(std::make_unique<FakeTransaction>(), d.state, {1, 2, 3, 4}, {5, 6, 7, 8, 9}));
    greedy_tokens(d, t, 3);  // the turn that fails
    FakeTurnEngine engine;
    EXPECT_EQ(ok(abort_atomic_decoder_turn(std::move(turn), engine, d.state)), "AbortToBaseline(7)");
    EXPECT_EQ(d.state.tokens, baseline_tokens);
    EXPECT_EQ(engine.speculative, (SpeculativeCounters{1, 2, 3, 4}));
    EXPECT_EQ(engine.connector, (ConnectorCounters{5, 6, 7, 8, 9}));

    // The continuation must equal a fresh decoder started from the baseline tokens. This shows the
    // KV was restored along with the tokens.
    const auto continued = greedy_tokens(d, t, 3);
    Decoder fresh;
    fresh.state.tokens = baseline_tokens;
    auto tf = fresh.target();
    EXPECT_EQ(continued, greedy_tokens(fresh, tf, 3));
  }
}

TEST(AtomicTurn, AbortFailures) {
  Decoder d;
  d.state.tokens = {1};
  FakeTurnEngine changed;
  changed.draft_session = true;  // a draft attached after admission
  // A null transaction is accepted at admission; the abort then fails on the engine's checks.
  auto turn = ok(admit_atomic_decoder_turn(nullptr, d.state, {}, {}));
  EXPECT_EQ(text_of(abort_atomic_decoder_turn(std::move(turn), changed, d.state).error()),
            "cannot abort atomic decoder turn: draft participant topology changed during execution; retain the "
            "admitted draft session until the turn resolves");
  FakeTurnEngine failing;
  failing.fail = true;
  auto turn2 = ok(admit_atomic_decoder_turn(nullptr, d.state, {}, {}));
  // The restore error wraps the fake engine's "pages gone" message.
  EXPECT_EQ(text_of(abort_atomic_decoder_turn(std::move(turn2), failing, d.state).error()),
            "failed to restore target decoder participant to atomic-turn baseline: pages gone");
}

TEST(Participant, PastPresentOpensARunnerOnlyForPlainKvDecoders) {
  struct Case {
    const char* name;
    FakeGraphOptions graph;
    std::optional<std::uint64_t> window;
    std::optional<PositionMetadata> positions;
    bool runner;
  };
  const Case cases[] = {
      {"plain KV decoder", {}, std::nullopt, std::nullopt, true},
      {"a sliding window stays on the generic step", {}, 64, std::nullopt, false},
      {"no KV ports", FakeGraphOptions{.kv = false}, std::nullopt, std::nullopt, false},
      {"loop state", FakeGraphOptions{.loop_state = true}, std::nullopt, std::nullopt, false},
      {"position metadata", {}, std::nullopt, PositionMetadata{1, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGraph graph(c.graph);
    std::optional<std::pair<std::optional<std::uint64_t>, bool>> opened;
    // The path asks for capacity 512, the case's window, 2 sinks and sharing. Only a plain KV
    // decoder opens a runner, and the factory receives exactly (512, true).
    const DecodePath path{DecodePath::PastPresent{512, c.window, 2, true}};
    auto p = ok(build_decoder_participant(graph, path, graph.ports(), c.positions, 1 << 20,
                                          [&](std::optional<std::uint64_t> max_len, bool shared)
                                              -> std::expected<std::unique_ptr<DecodeRunner>, EngineError> {
                                            opened.emplace(max_len, shared);
                                            return std::make_unique<FakeRunner>();
                                          }));
    EXPECT_EQ(p.runner != nullptr, c.runner);
    EXPECT_EQ(opened.has_value(), c.runner);
    if (opened) EXPECT_EQ(*opened, (std::pair<std::optional<std::uint64_t>, bool>{512, true}));
    // Window and sink count are copied onto the participant whether or not a runner opened.
    EXPECT_EQ(p.sliding_window, c.window);
    EXPECT_EQ(p.sink_tokens, 2u);
  }
  FakeGraph stateful(FakeGraphOptions{.loop_state = true});
  // The loop state is two Float32 values, 8 bytes, so a 7-byte budget is refused.
  auto refused = build_decode_state(stateful, stateful.ports(), std::nullopt, 7);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(text_of(refused.error()).starts_with("decoder fixed-state initialization requires 8 bytes"));
}

// The static-cache form where it applies; elsewhere the participant for the decode path, whose
// past/present runner the plain KV decoder still gets.
TEST(Participant, StaticCacheFormFallsBackWhereItDoesNotApply) {
  // With no KV ports, a declared static cache still wins. The past/present runner factory is
  // called only when a runner opens without the static cache.
  struct Case {
    const char* name;
    bool declared;
    FakeGraphOptions graph;
    std::optional<std::uint64_t> window;
    std::optional<PositionMetadata> positions;
    bool static_cache;
    bool runner;
  };
  const Case cases[] = {
      {"declared static cache", true, {}, std::nullopt, std::nullopt, true, true},
      {"declared, with no paired KV ports", true, FakeGraphOptions{.kv = false}, std::nullopt, std::nullopt, true, true},
      {"no static cache declared", false, {}, std::nullopt, std::nullopt, false, true},
      {"loop state", true, FakeGraphOptions{.loop_state = true}, std::nullopt, std::nullopt, false, false},
      {"position metadata", true, {}, std::nullopt, PositionMetadata{1, std::nullopt}, false, false},
      {"a sliding window", true, {}, 64, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGraph graph(c.graph);
    int opened_static = 0, opened_runner = 0;
    StaticCacheFactory open_static;
    if (c.declared) {
      open_static = [&]() -> std::expected<std::unique_ptr<DecodeRunner>, EngineError> {
        ++opened_static;
        return std::make_unique<FakeRunner>();
      };
    }
    const DecodePath path{DecodePath::PastPresent{512, c.window, std::nullopt, false}};
    auto p = ok(build_static_cache_decode_state(
        graph, path, graph.ports(), c.positions, 1 << 20, open_static,
        [&](std::optional<std::uint64_t>, bool) -> std::expected<std::unique_ptr<DecodeRunner>, EngineError> {
          ++opened_runner;
          return std::make_unique<FakeRunner>();
        }));
    EXPECT_EQ(p.static_cache, c.static_cache);
    EXPECT_EQ(opened_static, c.static_cache ? 1 : 0);
    EXPECT_EQ(p.runner != nullptr, c.runner);
    EXPECT_EQ(opened_runner, c.runner && !c.static_cache ? 1 : 0);
    // The static-cache form keeps its KV to itself, whatever its ports.
    if (c.static_cache) {
      EXPECT_TRUE(p.uses_kv);
      EXPECT_EQ(text_of(export_zero_copy_kv(p).error()), "no ZeroCopyRebind PastPresent runner to export KV from");
      EXPECT_EQ(text_of(import_zero_copy_kv(p, 1, {}).error()), "no ZeroCopyRebind PastPresent runner to import KV into");
    }
  }
  // A declared static cache that cannot be opened is the failure; nothing falls back.
  FakeGraph graph;
  auto refused = build_static_cache_decode_state(
      graph, DecodePath{DecodePath::Generic{}}, graph.ports(), std::nullopt, 1 << 20,
      []() -> std::expected<std::unique_ptr<DecodeRunner>, EngineError> {
        return std::unexpected(EngineError::message("model does not expose static-cache key_cache/write_indices inputs"));
      },
      nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "model does not expose static-cache key_cache/write_indices inputs");
}

TEST(DecoderParticipant, PresentToPastMapKeepsTheLaterPairForOnePresent) {
  FakeGraph graph;
  auto ports = graph.ports();
  // Two past inputs name present_key. The map keeps the pair listed later, so present_key maps to
  // past_key_2.
  ports.kv_pairs = {{"past_key", "present_key"}, {"past_value", "present_value"}, {"past_key_2", "present_key"}};
  const auto p = ok(build_decode_state(graph, ports, std::nullopt, 1 << 20));
  EXPECT_EQ(p.present_to_past, (std::map<std::string, std::string>{{"present_key", "past_key_2"},
                                                                   {"present_value", "past_value"}}));
}

TEST(KvAliasing, DecodePathResolution) {
  using PP = DecodePath::PastPresent;
  const KvStateContract kv{std::vector<std::string>{"past"}, std::vector<std::string>{}, std::nullopt};
  auto with = [&](StateAliasing a) {
    auto c = kv;
    c.aliasing = a;
    return c;
  };
  struct Case {
    const char* name;
    std::optional<KvStateContract> contract;
    std::optional<std::uint64_t> window;
    std::optional<std::uint64_t> sinks;
    KvDeployment deployment;
    std::optional<DecodePath> path;
    std::string error;
  };
  // Sinks 0 with a window resolve to a path with no sink count. Forbidden aliasing gives the
  // default past/present path even where fixed-capacity binding exists. Permitted aliasing with
  // binding takes the deployment's capacity of 2048 and shares.
  const Case cases[] = {
      {"no contract", std::nullopt, std::nullopt, std::nullopt, {}, DecodePath{DecodePath::Generic{}}, ""},
      {"empty KV lists", KvStateContract{std::vector<std::string>{}, std::nullopt, std::nullopt}, std::nullopt,
       std::nullopt, {}, DecodePath{DecodePath::Generic{}}, ""},
      {"inputs only still declare KV", kv, std::nullopt, std::nullopt, {}, DecodePath{PP{}}, ""},
      {"a window wins over required aliasing", with(StateAliasing::Required), 64, 0, {},
       DecodePath{PP{std::nullopt, 64, std::nullopt, false}}, ""},
      {"permitted with a fixed-capacity binding", with(StateAliasing::Permitted), std::nullopt, std::nullopt,
       {true, 2048}, DecodePath{PP{2048, std::nullopt, std::nullopt, true}}, ""},
      {"forbidden never shares", with(StateAliasing::Forbidden), std::nullopt, std::nullopt, {true, 2048},
       DecodePath{PP{}}, ""},
      {"required without the binding", with(StateAliasing::Required), std::nullopt, std::nullopt, {false, std::nullopt},
       std::nullopt,
       "aliasing is 'required', but this deployment cannot alias present onto past: execution-provider fixed-capacity "
       "present binding is unavailable, and the resolved KV capacity is unknown. Lower the requirement to "
       "'permitted', or run on a provider that supports the shared KV buffer with a bounded max context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_kv_aliasing(c.contract, c.window, c.sinks, c.deployment);
    if (c.path) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.path);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), c.error);
    }
  }
}

}  // namespace
}  // namespace vantro::engine::core::test
