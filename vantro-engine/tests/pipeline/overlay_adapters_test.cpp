/*
 * Tests run the telemetry and parameter-overlay request adapters against an in-memory
 * AdapterContext. Each test sets a component contract, places tensors in the context's
 * environment, calls the adapter with port bindings, and checks the tensors it writes or its exact
 * error message. Each failure case starts from a fresh context.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "vantro/pipeline/request_adapters.hpp"

using namespace vantro::pipeline;
namespace md = vantro::metadata;

namespace {

// Every port is declared and every tensor check passes, so only the adapters' own rules can fail;
// values live in `env`, and an unset contract or selection is reported as null.
class Context : public AdapterContext {
 public:
  std::optional<md::ComponentContract> component_contract;
  std::map<std::string, HostTensor> env;
  std::optional<AdapterSelection> selection;
  AdapterCache cache;
  const md::PreprocessingSpec* preprocessing() const override { return nullptr; }
  const HostTensor* value(const std::string& n) const override {
    auto it = env.find(n);
    return it == env.end() ? nullptr : &it->second;
  }
  bool declares_input_port(const std::string&) const override { return true; }
  bool declares_output_port(const std::string&) const override { return true; }
  std::expected<void, AdapterError> check_input(const std::string&, const std::string&, const HostTensor&) override { return {}; }
  std::expected<void, AdapterError> check_output(const std::string&, const std::string&, const HostTensor&) override { return {}; }
  void insert(const std::string& n, HostTensor v) override { env.insert_or_assign(n, std::move(v)); }
  const md::ComponentContract* contract() const override { return component_contract ? &*component_contract : nullptr; }
  const AdapterSelection* request_adapter_context() const override { return selection ? &*selection : nullptr; }
  const AdapterCache* adapter_cache() const override { return &cache; }
};

// Eight bytes per element are copied, and the shape is taken as given, separate from the element
// count.
HostTensor int64_tensor(std::vector<std::int64_t> v, std::vector<std::int64_t> shape) {
  HostTensor t;
  t.dtype = HostTensor::Dtype::Int64;
  t.shape = std::move(shape);
  t.bytes.resize(v.size() * 8);
  std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
  return t;
}

// Binds the timestamp port to "ts" and duration_ms to "ms", and sets the action parameter.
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
  // "start" writes an Int64 timestamp into t0.
  ASSERT_TRUE(run_telemetry_adapter(ctx, "clock", {}, {{"ts", "t0"}}));
  ASSERT_EQ(ctx.env["t0"].dtype, HostTensor::Dtype::Int64);
  ctx.component_contract = telemetry("elapsed");
  // Reshaped to {1, 1}, so "elapsed" accepts any shape that holds one value.
  ctx.env["t0"].shape = {1, 1};
  auto r = run_telemetry_adapter(ctx, "clock", {{"ts", "t0"}}, {{"ms", "elapsed"}});
  ASSERT_TRUE(r) << r.error().message;
  float ms = -1;
  // Elapsed time is written as a float32 count of milliseconds.
  std::memcpy(&ms, ctx.env["elapsed"].bytes.data(), 4);
  EXPECT_GE(ms, 0.0f);
  // A start time of 2^62 lies in the future, and the elapsed result is clamped to 0, not negative.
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
  const Case cases[] = {
      {telemetry("elapsed"), int64_tensor({1, 2}, {2}), "workflow telemetry timestamp must contain one value"},
      {telemetry("stop"), int64_tensor({1}, {}), "workflow telemetry adapter has unknown action 'stop'"},
      {other, int64_tensor({1}, {}), "telemetry adapter is missing its versioned contract"},
  };
  for (const auto& c : cases) {
    Context fresh;
    fresh.component_contract = c.contract;
    fresh.env["t"] = c.timestamp;
    // Both the duration and a timestamp output are bound, so each failure comes from the cases'
    // own faults.
    auto f = run_telemetry_adapter(fresh, "clock", {{"ts", "t"}}, {{"ms", "out"}, {"ts", "t2"}});
    ASSERT_FALSE(f) << c.message;
    EXPECT_EQ(f.error().message, c.message);
  }
}

// The input is float32 [2, 8]: 16 values of 4 bytes, 64 bytes in all.
TEST(ParameterOverlayAdapter, Refusals) {
  md::ComponentContract c;
  c.id = "vantro.parameter-overlay";
  c.bindings = {{"input", "x"}, {"output", "y"}};
  c.parameters = {{"component", std::string("decoder")}, {"parameter", std::string("q_proj")}};
  HostTensor x;
  x.dtype = HostTensor::Dtype::Float32;
  x.shape = {2, 8};
  x.bytes.resize(64);
  struct Case {
    std::function<void(Context&)> edit;
    const char* message;
  };
  // Only the second case sets a selection, yet the dtype, rank and contract cases report their own
  // faults. Those checks therefore run before the check for a missing adapter context.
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
  // A selection of 2 rows matches the batch of 2, so the overlay succeeds and its output keeps the
  // input's [2, 8] shape.
  Context ok;
  ok.component_contract = c;
  ok.env["h"] = x;
  ok.selection = AdapterSelection(2);
  ASSERT_TRUE(run_parameter_overlay_adapter(ok, "lora", {{"x", "h"}}, {{"y", "out"}}));
  EXPECT_EQ(ok.env["out"].shape, (std::vector<std::int64_t>{2, 8}));
}
