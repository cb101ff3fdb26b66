/*
 * Tests the telemetry, parameter-overlay and grammar-guidance workflow adapters through a context
 * that stores values in a map and declares every port. The context also exposes an optional
 * component contract, an optional request adapter selection and an adapter cache. Each adapter
 * finds its ports through the contract's bindings and fails with a fixed message when the contract
 * id, action or input shape is wrong. The grammar tests drive one small transition table through
 * the clone, lookahead and commit actions and compare every output tensor.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "vantro/pipeline/request_adapters.hpp"

using namespace vantro::pipeline;
namespace md = vantro::metadata;

namespace {

class Context : public AdapterContext {
 public:
  // Each optional stays unset until a test fills it, and the matching accessor then returns null.
  std::optional<md::ComponentContract> component_contract;
  std::map<std::string, HostTensor> env;
  std::optional<AdapterSelection> selection;
  AdapterCache cache;
  const md::PreprocessingSpec* preprocessing() const override { return nullptr; }
  const HostTensor* value(const std::string& n) const override {
    auto it = env.find(n);
    return it == env.end() ? nullptr : &it->second;
  }
  // Every port counts as declared, so port checks never cause the refusals tested here.
  bool declares_input_port(const std::string&) const override { return true; }
  bool declares_output_port(const std::string&) const override { return true; }
  std::expected<void, AdapterError> check_input(const std::string&, const std::string&, const HostTensor&) override { return {}; }
  std::expected<void, AdapterError> check_output(const std::string&, const std::string&, const HostTensor&) override { return {}; }
  void insert(const std::string& n, HostTensor v) override { env.insert_or_assign(n, std::move(v)); }
  const md::ComponentContract* contract() const override { return component_contract ? &*component_contract : nullptr; }
  const AdapterSelection* request_adapter_context() const override { return selection ? &*selection : nullptr; }
  const AdapterCache* adapter_cache() const override { return &cache; }
};

// Packs each value into 8 bytes and stores the shape as given without checking it against the
// value count, which lets a test build a 2x2 table holding only three values.
HostTensor int64_tensor(std::vector<std::int64_t> v, std::vector<std::int64_t> shape) {
  HostTensor t;
  t.dtype = HostTensor::Dtype::Int64;
  t.shape = std::move(shape);
  t.bytes.resize(v.size() * 8);
  std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
  return t;
}

// Maps the timestamp and duration_ms roles to the port names ts and ms, which the adapter calls
// below use as binding keys, and sets the action parameter.
md::ComponentContract telemetry(std::string action) {
  md::ComponentContract c;
  c.id = "vantro.telemetry";
  c.bindings = {{"timestamp", "ts"}, {"duration_ms", "ms"}};
  c.parameters = {{"action", std::move(action)}};
  return c;
}

}  // namespace

TEST(TelemetryAdapter, StartAndElapsed) {
  Context ctx;
  ctx.component_contract = telemetry("start");
  ASSERT_TRUE(run_telemetry_adapter(ctx, "clock", {}, {{"ts", "t0"}}));
  ASSERT_EQ(ctx.env["t0"].dtype, HostTensor::Dtype::Int64);
  ctx.component_contract = telemetry("elapsed");
  // Reshaping to [1, 1] keeps the single value, and elapsed still accepts it.
  ctx.env["t0"].shape = {1, 1};
  auto r = run_telemetry_adapter(ctx, "clock", {{"ts", "t0"}}, {{"ms", "elapsed"}});
  ASSERT_TRUE(r) << r.error().message;
  float ms = -1;
  std::memcpy(&ms, ctx.env["elapsed"].bytes.data(), 4);
  EXPECT_GE(ms, 0.0f);
  // A start time of 2^62 lies in the future, and the elapsed time comes out as exactly 0 rather
  // than negative.
  ctx.env["future"] = int64_tensor({std::int64_t{1} << 62}, {});
  ASSERT_TRUE(run_telemetry_adapter(ctx, "clock", {{"ts", "future"}}, {{"ms", "elapsed"}}));
  std::memcpy(&ms, ctx.env["elapsed"].bytes.data(), 4);
  EXPECT_EQ(ms, 0.0f);

  struct Case {
    std::optional<md::ComponentContract> contract;
    HostTensor timestamp;
    const char* message;
  };
  md::ComponentContract other = telemetry("start");
  other.id = "vantro.clock";
  // Each case runs in a fresh context with the timestamp stored as t. The cases fail on a
  // two-value timestamp, on an unknown action, and on a contract id other than vantro.telemetry.
  const Case cases[] = {
      {telemetry("elapsed"), int64_tensor({1, 2}, {2}), "workflow telemetry timestamp must contain one value"},
      {telemetry("stop"), int64_tensor({1}, {}), "workflow telemetry adapter has unknown action 'stop'"},
      {other, int64_tensor({1}, {}), "telemetry adapter is missing its versioned contract"},
  };
  for (const auto& c : cases) {
    Context fresh;
    fresh.component_contract = c.contract;
    fresh.env["t"] = c.timestamp;
    auto f = run_telemetry_adapter(fresh, "clock", {{"ts", "t"}}, {{"ms", "out"}, {"ts", "t2"}});
    ASSERT_FALSE(f) << c.message;
    EXPECT_EQ(f.error().message, c.message);
  }
}

TEST(ParameterOverlayAdapter, Refusals) {
  md::ComponentContract c;
  c.id = "vantro.parameter-overlay";
  c.bindings = {{"input", "x"}, {"output", "y"}};
  c.parameters = {{"component", std::string("decoder")}, {"parameter", std::string("q_proj")}};
  // x is float32 [2, 8]: 16 values in 64 bytes, all zero.
  HostTensor x;
  x.dtype = HostTensor::Dtype::Float32;
  x.shape = {2, 8};
  x.bytes.resize(64);
  struct Case {
    std::function<void(Context&)> edit;
    const char* message;
  };
  // Each case edits an otherwise valid context in one way: no selection, a selection whose 3 rows
  // disagree with batch 2, a float16 input, a rank-3 input, or a wrong contract id.
  const Case cases[] = {
      {[](Context&) {}, "parameter overlay executed without a request adapter context"},
      {[](Context& k) { k.selection = AdapterSelection(3); }, "adapter context holds 3 rows but the overlay input has batch 2"},
      {[](Context& k) { k.env["h"].dtype = HostTensor::Dtype::Float16; }, "portable parameter overlay requires host float32 input"},
      {[](Context& k) { k.env["h"].shape = {1, 2, 8}; }, "parameter overlay input 'h' must have rank 2 [batch, features], got [1, 2, 8]"},
      {[](Context& k) { k.component_contract->id = "other"; }, "parameter overlay adapter is missing its versioned contract"},
  };
  for (const auto& cs : cases) {
    Context ctx;
    ctx.component_contract = c;
    ctx.env["h"] = x;
    cs.edit(ctx);
    auto r = run_parameter_overlay_adapter(ctx, "lora", {{"x", "h"}}, {{"y", "out"}});
    ASSERT_FALSE(r) << cs.message;
    EXPECT_EQ(r.error().message, cs.message);
  }
  Context ok;
  ok.component_contract = c;
  ok.env["h"] = x;
  // Two rows with no adapters match batch 2, so the overlay succeeds and keeps the [2, 8] shape.
  ok.selection = AdapterSelection(2);
  ASSERT_TRUE(run_parameter_overlay_adapter(ok, "lora", {{"x", "h"}}, {{"y", "out"}}));
  EXPECT_EQ(ok.env["out"].shape, (std::vector<std::int64_t>{2, 8}));
}

namespace {

// Binds every grammar port role to a name equal to itself and sets the action.
md::ComponentContract grammar(std::string action) {
  md::ComponentContract c;
  c.id = "vantro.grammar-guidance";
  for (const char* key : {"state", "tokens", "valid_length", "transition_table", "next_state", "consumed_length", "logits_mask",
                          "forced_tokens", "forced_length"}) {
    c.bindings[key] = key;
  }
  c.parameters = {{"action", std::move(action)}};
  return c;
}

// State 0 allows 1 -> 1 and 2 -> 2; state 1 allows only 3 -> 2; state 2 allows nothing.
HostTensor transition_table() { return int64_tensor({-1, 1, 2, -1, -1, -1, -1, 2, -1, -1, -1, -1}, {3, 4}); }

void bind_grammar_ports(PortBindings& inputs, PortBindings& outputs) {
  for (const char* key : {"state", "tokens", "valid_length", "transition_table"}) inputs[key] = key;
  for (const char* key : {"next_state", "consumed_length", "logits_mask", "forced_tokens", "forced_length"}) outputs[key] = key;
}

std::vector<std::int64_t> ints(const HostTensor& t) {
  std::vector<std::int64_t> v(t.bytes.size() / 8);
  std::memcpy(v.data(), t.bytes.data(), t.bytes.size());
  return v;
}

}  // namespace

TEST(GrammarGuidanceAdapter, CloneLookaheadCommit) {
  const HostTensor table = transition_table();
  PortBindings inputs, outputs;
  bind_grammar_ports(inputs, outputs);
  struct Case {
    const char* action;
    std::vector<std::int64_t> tokens;
    std::int64_t valid;
    std::int64_t next, consumed, forced, forced_length;
    std::vector<std::uint8_t> mask;
    const char* error;
  };
  // Each case runs one row of width 2 from state 0. Lookahead on {1, 0} moves to state 1 and stops
  // at token 0; state 1 allows only token 3, so that token is reported as forced, with mask {0, 0,
  // 0, 1}. On {1, 3} both tokens are consumed into state 2, which allows nothing. Clone consumes
  // no tokens, accepts valid_length -5 and returns state 0's mask. Commit fails where lookahead
  // would stop.
  const Case cases[] = {
      {"clone", {1, 0}, -5, 0, 0, 0, 0, {0, 1, 1, 0}, nullptr},
      {"lookahead", {1, 0}, 2, 1, 1, 3, 1, {0, 0, 0, 1}, nullptr},
      {"lookahead", {1, 3}, 2, 2, 2, 0, 0, {0, 0, 0, 0}, nullptr},
      {"lookahead", {4, 0}, 2, 0, 0, 0, 0, {0, 1, 1, 0}, nullptr},  // token id equal to S is rejected
      {"commit", {1, 0}, 2, 0, 0, 0, 0, {}, "workflow grammar commit adapter 'g' rejected token 0 at row 0, position 1"},
      {"lookahead", {1, 0}, 3, 0, 0, 0, 0, {}, "workflow grammar adapter 'g' row 0 valid_length 3 exceeds token width 2"},
      {"Commit", {1, 0}, 2, 0, 0, 0, 0, {}, "workflow grammar adapter has unknown action 'Commit'"},
  };
  // Each case builds a fresh single-row context: state 0, two tokens and the case's valid length.
  for (const auto& c : cases) {
    Context ctx;
    ctx.component_contract = grammar(c.action);
    ctx.env["state"] = int64_tensor({0}, {1});
    ctx.env["tokens"] = int64_tensor(c.tokens, {1, 2});
    ctx.env["valid_length"] = int64_tensor({c.valid}, {1});
    ctx.env["transition_table"] = table;
    auto r = run_grammar_guidance_adapter(ctx, "g", inputs, outputs);
    if (c.error != nullptr) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(ints(ctx.env["next_state"]), std::vector<std::int64_t>{c.next}) << c.action;
    EXPECT_EQ(ints(ctx.env["consumed_length"]), std::vector<std::int64_t>{c.consumed}) << c.action;
    EXPECT_EQ(ints(ctx.env["forced_tokens"]), std::vector<std::int64_t>{c.forced}) << c.action;
    EXPECT_EQ(ints(ctx.env["forced_length"]), std::vector<std::int64_t>{c.forced_length}) << c.action;
    // The mask holds one byte per symbol, shaped [1, 4].
    EXPECT_EQ(ctx.env["logits_mask"].bytes, c.mask) << c.action;
    EXPECT_EQ(ctx.env["logits_mask"].shape, (std::vector<std::int64_t>{1, 4}));
  }
  Context bad;
  bad.component_contract = grammar("clone");
  bad.env["state"] = int64_tensor({0}, {1});
  bad.env["tokens"] = int64_tensor({0, 0}, {1, 2});
  bad.env["valid_length"] = int64_tensor({0}, {1});
  // Three values cannot fill a 2x2 table, so the size check fails.
  bad.env["transition_table"] = int64_tensor({0, 0, 0}, {2, 2});
  EXPECT_EQ(run_grammar_guidance_adapter(bad, "g", inputs, outputs).error().message,
            "workflow grammar adapter 'g' transition table size is invalid");
}

// Per-row inputs are read row by row; the first negative one is refused naming its row.
TEST(GrammarGuidanceAdapter, NegativeRowInputs) {
  PortBindings inputs, outputs;
  bind_grammar_ports(inputs, outputs);
  const struct {
    const char* action;
    std::vector<std::int64_t> states, tokens, valid;
    const char* error;
  } cases[] = {
      {"lookahead", {0, 0, -1}, {1, 0, 1, 0, 1, 0}, {1, 1, 1}, "grammar state for row 2 must be non-negative"},
      {"lookahead", {0, 0, 0}, {1, 0, -3, 0, 1, 0}, {1, 1, 1}, "grammar token for row 1 must be non-negative"},
      {"lookahead", {0, 0, 0}, {1, 0, 1, 0, 1, 0}, {1, -1, 1}, "grammar valid_length for row 1 must be non-negative"},
  };
  for (const auto& c : cases) {
    Context ctx;
    ctx.component_contract = grammar(c.action);
    ctx.env["state"] = int64_tensor(c.states, {3});
    // With three rows of width 2, the token -3 sits at flat index 2, which is row 1, position 0.
    ctx.env["tokens"] = int64_tensor(c.tokens, {3, 2});
    ctx.env["valid_length"] = int64_tensor(c.valid, {3});
    ctx.env["transition_table"] = transition_table();
    auto r = run_grammar_guidance_adapter(ctx, "g", inputs, outputs);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}
