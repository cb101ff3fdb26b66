// Authored workflows with typed-revision, event and per-row emits run as whole turns: the records a
// committed turn publishes, the refusals, and that a failing turn leaves the stores untouched.
#include <gtest/gtest.h>

#include "core_fakes.hpp"
#include "pipeline/workflow/turn.hpp"
#include "contracts.hpp"

namespace vantro::engine::workflow {
namespace {

namespace md = metadata;
using core::test::ok;
using core::test::text_of;
using Mode = md::WorkflowEmitMode;

// The shape is given explicitly here; for example, {1, 2} with shape {2, 1} is a two-row column.
WorkflowValue i64(std::vector<std::int64_t> v, std::vector<std::int64_t> shape) {
  return ok(ort::OrtTensor::from_vec_i64(std::move(v), std::move(shape)));
}

using vantro::engine::test_contracts::contract;

// Inputs come from the request with an opaque role. A batch layout exists only when the contract
// carries one, as in row_workflow.
md::WorkflowInput request_input(md::TensorContract c) {
  md::WorkflowInput in;
  in.contract = std::move(c);
  in.role = md::OpaqueRole{};
  in.source = md::RequestSource{};
  return in;
}

// The output defaults to "draft" and the stream to none. The expected logs show an unnamed stream
// published under the output's own name, as in "draft/draft".
md::EmitStep emit(Mode mode, std::string value, std::string output = "draft", std::optional<std::string> stream = {}) {
  md::EmitStep e;
  e.mode = mode;
  e.value = std::move(value);
  e.output = std::move(output);
  e.stream = std::move(stream);
  return e;
}

// Inputs x and y (int64 [1]); outputs draft (typed revisions) and log (events).
md::WorkflowSpecWire revision_workflow(std::vector<md::WorkflowStep> steps,
                                       md::WorkflowPublicationMode mode = md::WorkflowPublicationMode::CommitOnly) {
  // "draft" is in the revisions family at version "1". The events output "log" is declared only in
  // CommitOnly mode. Each family and the mode is set together with its _written flag.
  md::WorkflowSpecWire spec;
  spec.inputs["x"] = request_input(contract("int64", {std::uint64_t{1}}));
  spec.inputs["y"] = request_input(contract("int64", {std::uint64_t{1}}));
  auto& draft = spec.outputs["draft"];
  draft.contract = contract("int64", {std::uint64_t{1}});
  draft.role = md::WorkflowOutputRole::Tensor;
  draft.family = md::RevisionsFamily{"1"};
  draft.family_written = true;
  if (mode == md::WorkflowPublicationMode::CommitOnly) {
    auto& log = spec.outputs["log"];
    log.contract = contract("int64", {std::uint64_t{1}});
    log.role = md::WorkflowOutputRole::Event;
    log.family = md::EventsFamily{};
    log.family_written = true;
  }
  spec.publication_mode = mode;
  spec.publication_mode_written = true;
  spec.steps = std::move(steps);
  return spec;
}

// The session is part of the store key; stored() looks up session "s", so every turn here passes
// "s".
PreparedPass pass_of(std::string session, ValueEnv inputs) {
  PreparedPass pass;
  pass.inputs = std::move(inputs);
  pass.session = std::move(session);
  return pass;
}

// x holds 10 and y holds 20, each with shape {1}, matching the [1] contracts of revision_workflow.
ValueEnv xy() {
  ValueEnv env;
  env.insert("x", i64({10}, {1}));
  env.insert("y", i64({20}, {1}));
  return env;
}

// "draft/a Append 1 1 1 0 final" (sequence, revision, lineage, base lineage), "log/e event 1".
std::string describe(const OutputPublication& p) {
  // The names are indexed by the operation's integer value, so they follow the enum's order
  // Append, Replace, Retract, Finalize. Revisions print sequence, revision, lineage and base
  // lineage; other records print event or value and their sequence. A trailing " final" marks
  // is_final.
  constexpr const char* ops[] = {"Append", "Replace", "Retract", "Finalize"};
  if (p.revision) {
    const auto& e = *p.revision;
    return fmt::format("{}/{} {} {} {} {} {}{}", e.output, e.stream, ops[static_cast<int>(e.operation)], e.sequence,
                       e.revision, e.lineage, e.base_lineage, p.is_final ? " final" : "");
  }
  return fmt::format("{}/{} {} {}{}", p.output, p.stream, p.event ? "event" : "value", p.sequence, p.is_final ? " final" : "");
}

std::vector<std::string> describe_all(const std::vector<OutputPublication>& log) {
  std::vector<std::string> out;
  for (const auto& p : log) out.push_back(describe(p));
  return out;
}

// Stores are keyed by session, output and stream. The result points into the stored map, or is
// null when that stream holds nothing.
const OutputStreamState* stored(const WorkflowPipeline& pipeline, std::string output, std::string stream) {
  auto it = (*pipeline.state.stores.read().value()).outputs.find({"s", std::move(output), std::move(stream)});
  return it == (*pipeline.state.stores.read().value()).outputs.end() ? nullptr : &it->second;
}

TEST(WorkflowEmitTurn, AuthoredRevisionWorkflows) {
  // The {} takes the operation name; fmt::runtime is needed because this is a runtime string, not
  // a compile-time format.
  const std::string protocol = "workflow emit {} at output 'draft' cannot enter its declared output protocol: ";
  struct Case {
    const char* name;
    std::vector<md::WorkflowStep> steps;
    std::vector<std::string> log;  // the committed publications
    std::string error;             // empty: the turn commits
  };
  // In the first case, Append x gives sequence 1, revision 1, lineage 1 over base 0. Replace opens
  // lineage 2 over 1. Retract keeps lineage 2 with base 2. The commit then adds a Finalize at 4
  // with lineage 0 and base 0. CommitOnly mode publishes every record as final.
  const Case cases[] = {
      {"append, replace, retract; commit finalizes",
       {emit(Mode::Append, "x"), emit(Mode::Replace, "y"), emit(Mode::Retract, "")},
       {"draft/draft Append 1 1 1 0 final", "draft/draft Replace 2 2 2 1 final", "draft/draft Retract 3 3 2 2 final",
        "draft/draft Finalize 4 4 0 0 final"},
       ""},
      {"an explicit finalize is not repeated, events count per stream",
       {emit(Mode::Append, "x", "draft", "a"), emit(Mode::Finalize, "", "draft", "a"), emit(Mode::Event, "y", "log", "e"),
        emit(Mode::Event, "x", "log", "e")},
       {"draft/a Append 1 1 1 0 final", "draft/a Finalize 2 2 1 1 final", "log/e event 1 final", "log/e event 2 final"},
       ""},
      {"retract without a lineage", {emit(Mode::Retract, "")}, {},
       fmt::format(fmt::runtime(protocol), "Retract") +
           "workflow emit Retract targets output 'draft' stream 'draft' with no active revision lineage"},
      {"payloadless emit naming a value", {emit(Mode::Append, "x"), emit(Mode::Finalize, "y")}, {},
       "workflow emit Finalize at output 'draft' stream 'draft' names value 'y', but this operation is payloadless; "
       "remove the value before execution"},
      {"event on a revisions output", {emit(Mode::Event, "x")}, {},
       fmt::format(fmt::runtime(protocol), "Event") +
           "workflow emit Event targets output 'draft' with family Declared(Revisions { version: \"1\" }); select an "
           "operation legal for that output family"},
      {"emit after finalize", {emit(Mode::Append, "x"), emit(Mode::Finalize, ""), emit(Mode::Replace, "y")}, {},
       fmt::format(fmt::runtime(protocol), "Replace") + "workflow emit Replace targets finalized output 'draft' stream 'draft'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh pipeline, so no store is shared between cases.
    auto pipeline = ok(setup_workflow_pipeline(revision_workflow(c.steps)));
    auto result = execute_workflow_turn(*pipeline, pass_of("s", xy()), nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(text_of(result.error()), c.error);
      // A refused turn leaves both the output stores and the committed log empty, even when
      // earlier emits in the same turn were accepted.
      EXPECT_TRUE((*pipeline->state.stores.read().value()).outputs.empty());
      EXPECT_TRUE((*pipeline->state.committed_publications.read().value()).empty());
      continue;
    }
    ASSERT_TRUE(result) << text_of(result.error());
    EXPECT_EQ(describe_all((*pipeline->state.committed_publications.read().value())), c.log);
  }
}

TEST(WorkflowEmitTurn, AppendTakesThePayloadsExtentOnItsAxisAndChecksTheRest) {
  // Output "seq" is int64 [1, n]; each Append along axis 1 adds one column.
  struct Case {
    const char* name;
    std::vector<std::string> values;  // emitted in order
    std::string error;                // empty: the turn commits with "seq" = [1, n]
  };
  const Case cases[] = {
      {"columns accumulate", {"col", "col", "col"}, ""},
      {"a two-row payload", {"col", "rows"}, "workflow value 'rows' axis 0 is 2, expected 1"},
      {"a payload of another dtype", {"wide"}, "workflow value 'wide' has dtype Float32, expected int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    md::WorkflowSpecWire spec;
    spec.inputs["col"] = request_input(contract("int64", {std::uint64_t{1}, std::uint64_t{1}}));
    spec.inputs["rows"] = request_input(contract("int64", {std::uint64_t{2}, std::uint64_t{1}}));
    spec.inputs["wide"] = request_input(contract("float32", {std::uint64_t{1}, std::uint64_t{1}}));
    auto& seq = spec.outputs["seq"];
    seq.contract = contract("int64", {std::uint64_t{1}, std::string("n")});
    seq.role = md::WorkflowOutputRole::Tensor;
    spec.publication_mode = md::WorkflowPublicationMode::CommitOnly;
    spec.publication_mode_written = true;
    for (const auto& value : c.values) {
      auto step = emit(Mode::Append, value, "seq");
      // With axis 1 set, each payload adds its own extent on that axis, and every other axis and
      // the dtype are checked against the contract. "col" [1, 1] adds a column; "rows" [2, 1]
      // fails on axis 0; "wide" fails on dtype.
      step.axis = 1;
      spec.steps.emplace_back(std::move(step));
    }
    auto pipeline = ok(setup_workflow_pipeline(std::move(spec)));
    ValueEnv env;
    // All three inputs are in every case's env; only the ones a case emits matter.
    env.insert("col", i64({7}, {1, 1}));
    env.insert("rows", i64({1, 2}, {2, 1}));
    env.insert("wide", ok(ort::OrtTensor::from_vec_f32({0.5f}, {1, 1})));
    auto result = execute_workflow_turn(*pipeline, pass_of("s", std::move(env)), nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(text_of(result.error()), c.error);
      continue;
    }
    ASSERT_TRUE(result) << text_of(result.error());
    const auto* out = result->env.get("seq");
    ASSERT_NE(out, nullptr);
    // Three "col" appends of 7 give "seq" the shape [1, 3], read back as {7, 7, 7}.
    EXPECT_EQ(ok(out->to_vec_i64()), std::vector<std::int64_t>(c.values.size(), 7));
  }
}

TEST(WorkflowEmitTurn, CommittedStreamsAndAFailingTurnLeavesThemUntouched) {
  // Turn 1 commits a lineage on stream a; turn 2 publishes on b, then fails: nothing of b lands.
  auto pipeline = ok(setup_workflow_pipeline(revision_workflow({emit(Mode::Append, "x", "draft", "a")})));
  // Turn 1 publishes Append at sequence 1, and its commit adds a Finalize at 2. That gives head
  // and sequence 2, lineage 1, and a closed stream.
  ASSERT_TRUE(execute_workflow_turn(*pipeline, pass_of("s", xy()), nullptr));
  const auto* a = stored(*pipeline, "draft", "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::tie(a->head, a->sequence, a->lineage, a->closed),
            std::make_tuple(std::uint64_t{2}, std::uint64_t{2}, std::uint64_t{1}, true));
  // The stored payload is x's value, 10.
  EXPECT_EQ(ok(a->payload->to_vec_i64()), std::vector<std::int64_t>{10});

  // The first two emits succeed, but Replace on the events output "log" is refused. So b's Append
  // and the e event are dropped together with it.
  auto failing = revision_workflow({emit(Mode::Append, "y", "draft", "b"), emit(Mode::Event, "x", "log", "e"),
                                    emit(Mode::Replace, "x", "log")});
  // Moving the first pipeline's stores into this one starts turn 2 from stream a's committed
  // state.
  auto second = ok(setup_workflow_pipeline(failing));
  (*second->state.stores.write().value()) = std::move((*pipeline->state.stores.write().value()));
  auto r = execute_workflow_turn(*second, pass_of("s", xy()), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()),
            "workflow emit Replace at output 'log' cannot enter its declared output protocol: workflow emit Replace "
            "targets output 'log' with family Declared(Events); select an operation legal for that output family");
  // Only stream a remains, still at its committed sequence 2.
  EXPECT_EQ((*second->state.stores.read().value()).outputs.size(), 1u);
  EXPECT_EQ(stored(*second, "draft", "b"), nullptr);
  EXPECT_EQ(stored(*second, "log", "e"), nullptr);
  EXPECT_EQ(stored(*second, "draft", "a")->sequence, 2u);

  // The admitted baseline of a is finalized, so a later turn cannot reopen it.
  auto reopen = ok(setup_workflow_pipeline(revision_workflow({emit(Mode::Append, "y", "draft", "a")})));
  (*reopen->state.stores.write().value()) = std::move((*second->state.stores.write().value()));
  // Appending to stream a again is refused because the earlier Finalize closed it, and the stored
  // payload stays 10.
  auto refused = execute_workflow_turn(*reopen, pass_of("s", xy()), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "workflow emit Append at output 'draft' cannot enter its declared output protocol: "
                                      "workflow emit Append targets finalized output 'draft' stream 'a'");
  EXPECT_EQ(ok(stored(*reopen, "draft", "a")->payload->to_vec_i64()), std::vector<std::int64_t>{10});
}

// A host with a revision transport: records what it is handed and what it is told.
class TransportHost final : public WorkflowHost {
 public:
  // One entry per provisional batch, such as "Append 1", then "committed" or "aborted" from
  // delivery.
  std::vector<std::string> seen;
  std::vector<std::vector<TokenId>> observed;
  // When set, every provisional batch is refused with "transport closed", after it has been
  // recorded.
  bool fail_transport = false;
  std::vector<std::string> implemented_contracts() const override { return {}; }
  std::expected<void, EngineError> begin_turn(const TurnTransaction&) override { return {}; }
  std::expected<void, EngineError> validate_semantic_commit() override { return {}; }
  bool supports_provisional_revisions() const override { return true; }
  std::expected<void, EngineError> publish_provisional_revision(std::span<const ProvisionalRevision> revisions) override {
    constexpr const char* ops[] = {"Append", "Replace", "Retract", "Finalize"};
    std::string batch;
    for (const auto& r : revisions) batch += fmt::format("{}{} {}", batch.empty() ? "" : ", ", ops[static_cast<int>(r.operation)], r.sequence);
    seen.push_back(batch);
    if (fail_transport) return std::unexpected(EngineError::message("transport closed"));
    return {};
  }
  std::expected<void, EngineError> deliver_transaction_outcome(const TurnOutcome& outcome) override {
    seen.push_back(std::holds_alternative<TurnCommitted>(outcome) ? "committed" : "aborted");
    return {};
  }
  void commit_staged(TurnOutcome) override {}
  void abort_staged(TurnOutcome) override {}
  std::optional<ToolCallOutcome> committed_snapshot() const override { return std::nullopt; }
  // Keeps a copy of each token span the turn hands over, one entry per call.
  std::expected<void, EngineError> observe_staged_output(std::span<const TokenId> ids) override {
    observed.emplace_back(ids.begin(), ids.end());
    return {};
  }
  std::expected<bool, EngineError> invoke_hosted(HostedInvocation&) override { return false; }
};

TEST(WorkflowEmitTurn, ProvisionalRevisionsReachTheHostAsTheyArePublished) {
  // In ProvisionalRevisions mode the spec has no "log" output, and this host opts in through
  // supports_provisional_revisions.
  const auto spec = revision_workflow({emit(Mode::Append, "x"), emit(Mode::Replace, "y")},
                                      md::WorkflowPublicationMode::ProvisionalRevisions);
  auto pipeline = ok(setup_workflow_pipeline(spec));
  TransportHost host;
  auto r = execute_workflow_turn(*pipeline, pass_of("s", xy()), &host);
  ASSERT_TRUE(r) << text_of(r.error());
  // Each revision arrives in its own batch as soon as it is published, including the commit's
  // Finalize at 3, before the committed outcome.
  EXPECT_EQ(host.seen, (std::vector<std::string>{"Append 1", "Replace 2", "Finalize 3", "committed"}));
  // Provisional records stay provisional in the committed log.
  EXPECT_EQ(describe_all((*pipeline->state.committed_publications.read().value())),
            (std::vector<std::string>{"draft/draft Append 1 1 1 0", "draft/draft Replace 2 2 2 1",
                                      "draft/draft Finalize 3 3 2 2"}));

  // A fresh pipeline, so the failing run starts from empty stores.
  auto broken = ok(setup_workflow_pipeline(spec));
  TransportHost closed;
  closed.fail_transport = true;
  auto failed = execute_workflow_turn(*broken, pass_of("s", xy()), &closed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(text_of(failed.error()), "transport closed");
  // The first batch's failure ends the turn, so Replace is never sent. The host is told the turn
  // aborted, and the turn returns the transport's error.
  EXPECT_EQ(closed.seen, (std::vector<std::string>{"Append 1", "aborted"}));
  EXPECT_TRUE((*broken->state.stores.read().value()).outputs.empty());
}

// ids (int64 [3, 2]) to a request-aligned tokens output, one row at a time under a row mask.
md::WorkflowSpecWire row_workflow() {
  // ids has the symbolic batch "b" on axis 0 and two tokens per row. keep and len take any length,
  // and the emit reads them as per-row controls: keep picks the rows that publish, len how many
  // leading tokens of each row count.
  md::WorkflowSpecWire spec;
  spec.inputs["ids"] = request_input(contract("int64", {std::string("b"), std::uint64_t{2}}, md::RequestAligned{0}));
  spec.inputs["keep"] = request_input(contract("bool", {md::AnyDim{}}));
  spec.inputs["len"] = request_input(contract("int64", {md::AnyDim{}}));
  auto& tok = spec.outputs["tok"];
  tok.contract = contract("int64", {std::string("b"), md::AnyDim{}}, md::RequestAligned{0});
  tok.role = md::WorkflowOutputRole::Tokens;
  auto e = emit(Mode::Event, "ids", "tok");
  e.when = "keep";
  e.valid_length = "len";
  spec.steps.push_back(e);
  return spec;
}

TEST(WorkflowEmitTurn, PerRowEmitsPublishStoreAndObserveEachKeptRow) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> keep;
    std::vector<std::int64_t> len;
    std::vector<std::string> values;  // tok.row.* and instance names left in the env
    std::vector<std::vector<TokenId>> observed;
    std::string error;
  };
  // With len {1}, kept rows 0 and 2 publish their first token: 1 from {1, 2} and 5 from {5, 6}.
  // With keep {1} and len {2, 0, 1}, all three rows publish {1, 2}, nothing, and {5}. A one-value
  // control applies to every row; a count of 2 for a batch of 3 is refused, and a length above a
  // row's two tokens fails.
  const Case cases[] = {
      {"mask per row, one length for all", {1, 0, 1}, {1}, {"tok.row.0", "tok.row.0.0", "tok.row.2", "tok.row.2.0"}, {{1}, {5}}, ""},
      {"one mask value, lengths per row", {1}, {2, 0, 1}, {"tok.row.0", "tok.row.0.0", "tok.row.1", "tok.row.1.0", "tok.row.2", "tok.row.2.0"},
       {{1, 2}, {}, {5}}, ""},
      {"two lengths for three rows", {1}, {1, 1}, {}, {}, "workflow emit row control has 2 values for batch 3"},
      {"a length beyond the row", {1}, {3}, {}, {}, "workflow emit valid_length 3 exceeds growth-axis extent 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipeline = ok(setup_workflow_pipeline(row_workflow()));
    ValueEnv env;
    env.insert("ids", i64({1, 2, 3, 4, 5, 6}, {3, 2}));
    // The mask is given as raw bytes of Bool type, one byte per row.
    env.insert("keep", ok(ort::OrtTensor::from_raw_bytes(std::vector<std::uint8_t>(c.keep),
                                                         {static_cast<std::int64_t>(c.keep.size())},
                                                         ort::TensorElementType::Bool)));
    env.insert("len", i64(c.len, {static_cast<std::int64_t>(c.len.size())}));
    TransportHost host;
    auto r = execute_workflow_turn(*pipeline, pass_of("s", std::move(env)), &host);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(text_of(r.error()), c.error);
      // Refused row controls leave no stored output.
      EXPECT_TRUE((*pipeline->state.stores.read().value()).outputs.empty());
      continue;
    }
    ASSERT_TRUE(r) << text_of(r.error());
    std::vector<std::string> names;
    for (const auto& name : c.values) {
      if (r->env.contains(name)) names.push_back(name);
    }
    // Comparing the names found with the full expected list fails if any expected name is missing
    // from the env.
    EXPECT_EQ(names, c.values);
    // When the mask drops row 1, no tok.row.1 value may remain in the env.
    EXPECT_FALSE(r->env.contains("tok.row.1") && c.keep.size() == 3 && !c.keep[1]);
    // The host observes each kept row's leading tokens in row order, including an empty span when
    // that row's len is 0.
    EXPECT_EQ(host.observed, c.observed);
    // The legacy output is materialized: one publication per emitted row.
    EXPECT_EQ((*pipeline->state.committed_publications.read().value()).size(), c.observed.size());
  }
}

}  // namespace
}  // namespace vantro::engine::workflow
