// Row plans inside a workflow turn and the aborts after the host has begun the turn.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pipeline/turns/turn_rows.hpp"
#include "pipeline/workflow/turn.hpp"
#include "must.hpp"

using vantro::test::must;

namespace vantro::engine::workflow {
namespace {

namespace md = metadata;

// Runs during static initialization, before any test, so the runtime library directory is in the
// environment; the final 0 passed to setenv keeps any value the environment already has.
const bool kRuntimeDir = [] {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  return true;
}();

// Builds a one-dimensional int64 tensor whose only extent is the vector length, so {10, 20} gets
// shape {2}. The result is unwrapped with must.
WorkflowValue i64(std::vector<std::int64_t> v) {
  const auto n = static_cast<std::int64_t>(v.size());
  return must(ort::OrtTensor::from_vec_i64(std::move(v), {n}));
}

// With a role, the input gets a RuntimeRole tagged "1" that carries it; without one, it stays
// opaque. Every input built here names the application source "x".
md::WorkflowInput input(md::TensorContract contract, std::optional<md::RuntimeInputRole> role = std::nullopt) {
  md::WorkflowInput in;
  in.contract = std::move(contract);
  if (role) in.role = md::RuntimeRole{"1", *role};
  else in.role = md::OpaqueRole{};
  in.source = md::ApplicationSource{"x"};
  return in;
}

// Request-aligned on axis 0: the first extent counts request rows, and that is the axis the row
// plan reorders in these tests.
md::TensorContract aligned(std::vector<md::TensorDimension> shape) {
  md::TensorContract c;
  c.dtype = "int64";
  c.shape = std::move(shape);
  c.batch_layout = md::RequestAligned{0};
  return c;
}

// Rows "x" (any length) and "y" (exactly two rows) move through the selection "sel".
md::WorkflowSpecWire selecting_workflow() {
  // The selection's only extent is the symbolic "D", so its length is free and sets the number of
  // destination rows.
  md::WorkflowSpecWire spec;
  md::TensorContract sel;
  sel.dtype = "int64";
  sel.shape = {std::string("D")};
  spec.inputs["sel"] = input(sel, md::RuntimeInputRole::RowSelection);
  spec.inputs["x"] = input(aligned({std::string("R")}));
  spec.inputs["y"] = input(aligned({std::uint64_t{2}}));
  return spec;
}

// Logs the name of each begin, deliver, commit and abort call, in order. Delivery always fails
// with "transport down", and the tests show that this does not stop the commit or abort that
// follows.
class RecordingHost final : public WorkflowHost {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> implemented_contracts() const override { return {}; }
  std::expected<void, EngineError> begin_turn(const TurnTransaction&) override {
    calls.push_back("begin_turn");
    return {};
  }
  std::expected<void, EngineError> validate_semantic_commit() override { return {}; }
  void commit_staged(TurnOutcome) override { calls.push_back("commit_staged"); }
  void abort_staged(TurnOutcome) override { calls.push_back("abort_staged"); }
  std::expected<void, EngineError> deliver_transaction_outcome(const TurnOutcome&) override {
    calls.push_back("deliver");
    return std::unexpected(EngineError::message("transport down"));
  }
  std::optional<ToolCallOutcome> committed_snapshot() const override { return std::nullopt; }
  std::expected<void, EngineError> observe_staged_output(std::span<const TokenId>) override { return {}; }
  std::expected<bool, EngineError> invoke_hosted(HostedInvocation&) override { return false; }
};

// The prepared row count comes from x, not from the selection. So pass_of({1, 1, 0}, {10, 20},
// ...) has 2 source rows and 3 selected destinations.
PreparedPass pass_of(std::vector<std::int64_t> sel, std::vector<std::int64_t> x, std::vector<std::int64_t> y) {
  PreparedPass pass;
  pass.rows = x.size();
  pass.inputs.insert("sel", i64(std::move(sel)));
  pass.inputs.insert("x", i64(std::move(x)));
  pass.inputs.insert("y", i64(std::move(y)));
  return pass;
}

TEST(TurnRowPlan, InputsMoveBeforeThePass) {
  auto pipeline = setup_workflow_pipeline(selecting_workflow());
  ASSERT_TRUE(pipeline) << pipeline.error().to_string();
  // A second spec leaves y free over "R", so the three selected rows fit it. The first pipeline,
  // with y fixed at two rows, is kept for the range check below.
  md::WorkflowSpecWire spec = selecting_workflow();
  spec.inputs["y"] = input(aligned({std::string("R")}));
  auto free_rows = setup_workflow_pipeline(spec);
  ASSERT_TRUE(free_rows);
  RecordingHost host;
  auto r = execute_workflow_turn(**free_rows, pass_of({1, 1, 0}, {10, 20}, {5, 6}), &host);
  ASSERT_TRUE(r) << r.error().to_string();
  // Destination i takes source row sel[i]: {1, 1, 0} over {10, 20} gives {20, 20, 10}, and y moves
  // the same way.
  EXPECT_EQ(*r->env.get("x")->to_vec_i64(), (std::vector<std::int64_t>{20, 20, 10}));
  EXPECT_EQ(*r->env.get("y")->to_vec_i64(), (std::vector<std::int64_t>{6, 6, 5}));
  // The selection input itself stays in its prepared order.
  EXPECT_EQ(*r->env.get("sel")->to_vec_i64(), (std::vector<std::int64_t>{1, 1, 0}));
  // A successful turn still reaches commit_staged after the failed delivery.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"begin_turn", "deliver", "commit_staged"}));

  // A source row equal to the prepared count is refused before the host hears of the turn.
  RecordingHost early;
  auto out_of_range = execute_workflow_turn(**pipeline, pass_of({0, 2}, {10, 20}, {5, 6}), &early);
  ASSERT_FALSE(out_of_range);
  // With rows = 2 the valid sources are 0 and 1, so index 2 fails at destination 1.
  EXPECT_EQ(out_of_range.error().to_string(), "row selection maps destination 1 to source row 2, but only 2 rows exist");
  EXPECT_TRUE(early.calls.empty());
}

TEST(TurnRowPlan, ANegativeSourceRowIsARangeFailureBeforeTheTurnBegins) {
  auto pipeline = setup_workflow_pipeline(selecting_workflow());
  ASSERT_TRUE(pipeline) << pipeline.error().to_string();
  RecordingHost host;
  auto r = execute_workflow_turn(**pipeline, pass_of({0, -1}, {10, 20}, {5, 6}), &host);
  ASSERT_FALSE(r);
  // A negative index is a NumericRange error with overflow kind Negative, not the out-of-range
  // message, and it is also raised before begin_turn.
  EXPECT_EQ(r.error().to_string(), "row selection input 'sel' contains negative source row -1");
  ASSERT_EQ(r.error().kind(), EngineError::Kind::NumericRange);
  EXPECT_EQ(std::get<EngineError::NumericRange>(r.error().source()).overflow, EngineError::NumericRange::Overflow::Negative);
  EXPECT_TRUE(host.calls.empty());
}

TEST(TurnRowPlan, ABindingFailureAfterBeginAbortsAndTellsTheHost) {
  auto pipeline = setup_workflow_pipeline(selecting_workflow());
  ASSERT_TRUE(pipeline) << pipeline.error().to_string();
  RecordingHost host;
  // The selection leaves "y" with one row; its contract wants two.
  auto r = execute_workflow_turn(**pipeline, pass_of({1}, {10, 20}, {5, 6}), &host);
  ASSERT_FALSE(r);
  // Once begun, a failing turn still reports its outcome to the host, and then aborts the staged
  // work instead of committing it.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"begin_turn", "deliver", "abort_staged"}));
}

}  // namespace
}  // namespace vantro::engine::workflow
