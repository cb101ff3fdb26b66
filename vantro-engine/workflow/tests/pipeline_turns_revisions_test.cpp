// The output publication journal's typed revisions: admission baselines, emit validation, envelope
// numbering and checks, commit finalization and provisional delivery.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core_fakes.hpp"
#include "pipeline/turns/emit_publication.hpp"
#include "pipeline/workflow/publication_delivery.hpp"

namespace vantro::engine::workflow {
namespace {

namespace md = metadata;
using core::test::ok;
using core::test::text_of;
using turns::publish_emit;
using turns::validate_emit;
using Mode = md::WorkflowEmitMode;
using Op = RevisionOperation;

// A one-element int64 tensor; ok unwraps the result for the test.
WorkflowValue value(std::int64_t v) { return ok(ort::OrtTensor::from_vec_i64({v}, {1})); }

// Writes a family, and flags it as written, only when one is given; an output built from nullopt
// has no declared family and is reported as Legacy.
md::WorkflowOutputWire declared(std::optional<md::WorkflowOutputFamily> family) {
  md::WorkflowOutputWire out;
  out.contract.dtype = "int64";
  if (family) {
    out.family = *family;
    out.family_written = true;
  }
  return out;
}

// draft: revisions "1"; log: events; text: materialized; old: no family.
std::map<std::string, md::WorkflowOutputWire> mixed_outputs() {
  return {{"draft", declared(md::RevisionsFamily{"1"})},
          {"log", declared(md::EventsFamily{})},
          {"text", declared(md::MaterializedFamily{})},
          {"old", declared(std::nullopt)}};
}

std::string outcome(const std::expected<void, EngineError>& r) { return r ? "ok" : text_of(r.error()); }

// Admits a journal for transaction and baseline 5 with no stream baselines, passing the same mode
// to the turn and to admission so the two agree.
OutputPublicationJournal admitted(std::map<std::string, md::WorkflowOutputWire> outputs = mixed_outputs(),
                                  md::WorkflowPublicationMode mode = md::WorkflowPublicationMode::CommitOnly) {
  TurnTransaction turn(std::nullopt, TurnBaselineId{5}, TurnTransactionId{5}, mode);
  return ok(admit_publication_mode(turn, outputs, mode));
}

// Builds a stream baseline; when a payload is present, its value is the head.
OutputStreamState state(std::uint64_t head, std::uint64_t sequence, std::uint64_t lineage, bool payload) {
  OutputStreamState s;
  s.head = head;
  s.sequence = sequence;
  s.lineage = lineage;
  if (payload) s.payload = value(static_cast<std::int64_t>(head));
  return s;
}

TEST(PublicationAdmission, FamiliesModesAndRevisionBaselines) {
  using PM = md::WorkflowPublicationMode;
  struct Case {
    const char* name;
    std::map<std::string, md::WorkflowOutputWire> outputs;
    PM transaction_mode, workflow_mode;
    std::optional<OutputStreamState> baseline;  // of draft/a
    std::string error;                          // empty: admitted
  };
  // Each case varies the output set, the two modes or the draft/a baseline. The accepted baselines
  // keep head equal to sequence, lineage no greater than head, and lineage 0 exactly when there is
  // no payload, as the pristine baseline shows.
  const Case cases[] = {
      {"modes diverge", mixed_outputs(), PM::CommitOnly, PM::ProvisionalRevisions, std::nullopt,
       "transaction publication mode CommitOnly diverges from pipeline.workflow.publication_mode ProvisionalRevisions; "
       "reject before output mutation rather than creating two authorities"},
      {"provisional with an events output", {{"draft", declared(md::RevisionsFamily{"1"})}, {"log", declared(md::EventsFamily{})}},
       PM::ProvisionalRevisions, PM::ProvisionalRevisions, std::nullopt,
       "cannot admit provisional publication mode: output 'log' has family Events; provisional_revisions requires typed "
       "revision family version '1' for every output so abort_to_baseline can reconcile the complete turn"},
      {"commit-only with version 2", {{"draft", declared(md::RevisionsFamily{"2"})}}, PM::CommitOnly, PM::CommitOnly,
       std::nullopt, "output 'draft' declares typed revision protocol version '2', but this runtime implements version '1'"},
      {"provisional, revisions only", {{"draft", declared(md::RevisionsFamily{"1"})}}, PM::ProvisionalRevisions,
       PM::ProvisionalRevisions, std::nullopt, ""},
      {"head 3, lineage 2, payload", mixed_outputs(), PM::CommitOnly, PM::CommitOnly, state(3, 3, 2, true), ""},
      {"pristine", mixed_outputs(), PM::CommitOnly, PM::CommitOnly, state(0, 0, 0, false), ""},
      {"head differs from sequence", mixed_outputs(), PM::CommitOnly, PM::CommitOnly, state(3, 2, 2, true),
       "output 'draft' stream 'a' has invalid revision admission baseline: head 3 differs from sequence 2; reject before "
       "mutation rather than publishing an unreconcilable lineage"},
      {"lineage beyond head", mixed_outputs(), PM::CommitOnly, PM::CommitOnly, state(3, 3, 4, true),
       "output 'draft' stream 'a' has invalid revision admission baseline: lineage 4 exceeds head 3; reject before "
       "mutation rather than publishing an unreconcilable lineage"},
      {"lineage 0 with a payload", mixed_outputs(), PM::CommitOnly, PM::CommitOnly, state(3, 3, 0, true),
       "output 'draft' stream 'a' has invalid revision admission baseline: lineage 0 and payload presence disagree; "
       "reject before mutation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh turn, and any baseline is admitted before the journal so that
    // admission sees it.
    TurnTransaction turn(std::nullopt, TurnBaselineId{1}, TurnTransactionId{1}, c.transaction_mode);
    if (c.baseline) ok(turn.admit_output_stream({"draft", "a"}, *c.baseline));
    auto journal = admit_publication_mode(turn, c.outputs, c.workflow_mode);
    // A successful admission maps to an empty string, so passes and failures compare the same way.
    EXPECT_EQ(journal ? "" : text_of(journal.error()), c.error);
  }
  // An admitted lineage continues: the next Append is sequence 4, revision 4, base lineage 2.
  TurnTransaction turn(std::nullopt, TurnBaselineId{1}, TurnTransactionId{1}, PM::CommitOnly);
  ok(turn.admit_output_stream({"draft", "a"}, state(3, 3, 2, true)));
  auto journal = ok(admit_publication_mode(turn, mixed_outputs(), PM::CommitOnly));
  // Retract is legal here because the admitted baseline carries active lineage 2.
  EXPECT_EQ(outcome(validate_emit(journal, "draft", "a", Mode::Retract)), "ok");
  // This Append opens a new lineage numbered by its revision, 4, and records the previously active
  // lineage 2 as its base.
  ASSERT_EQ(outcome(publish_emit(journal, "draft", "a", Mode::Append, value(4))), "ok");
  const auto& e = *journal.publications().back().revision;
  EXPECT_EQ(std::tie(e.sequence, e.revision, e.lineage, e.base_lineage),
            std::make_tuple(std::uint64_t{4}, std::uint64_t{4}, std::uint64_t{4}, std::uint64_t{2}));
}

TEST(EmitValidation, ByDeclaredFamilyAndStream) {
  auto journal = admitted();
  // Finalizing stream "done" first lets the last case check an Append after Finalize.
  ok(publish_emit(journal, "draft", "done", Mode::Append, value(1)));
  ok(publish_emit(journal, "draft", "done", Mode::Finalize, std::nullopt));
  const struct {
    const char* output;
    std::optional<std::string_view> stream;
    Mode mode;
    std::string error;  // empty: legal
  } cases[] = {
      {"text", std::nullopt, Mode::Replace, ""},
      {"text", "side", Mode::Replace, "materialized output 'text' cannot publish a named stream 'side'"},
      {"text", "", Mode::Event, "workflow emit targets output 'text' with an empty stream identity"},
      {"nowhere", std::nullopt, Mode::Replace, "workflow emit targets undeclared output 'nowhere'"},
      {"old", "x", Mode::Event, ""},
      {"text", std::nullopt, Mode::Event,
       "workflow emit Event targets output 'text' with family Declared(Materialized); select an operation legal for "
       "that output family"},
      {"old", std::nullopt, Mode::Finalize,
       "workflow emit Finalize targets output 'old' with family Legacy; select an operation legal for that output family"},
      {"draft", "a", Mode::Event,
       "workflow emit Event targets output 'draft' with family Declared(Revisions { version: \"1\" }); select an "
       "operation legal for that output family"},
      {"draft", "a", Mode::Retract,
       "workflow emit Retract targets output 'draft' stream 'a' with no active revision lineage"},
      {"draft", "a", Mode::Finalize, ""},
      {"draft", "done", Mode::Append, "workflow emit Append targets finalized output 'draft' stream 'done'"},
  };
  // A legacy output accepts a named Event stream, an empty stream name is refused while a missing
  // one is not, and Finalize is legal on a stream with no lineage while Retract is not.
  for (const auto& c : cases) {
    // The mode is printed as an integer to tell the cases apart on failure.
    EXPECT_EQ(outcome(validate_emit(journal, c.output, c.stream, c.mode)), c.error.empty() ? "ok" : c.error)
        << c.output << " " << static_cast<int>(c.mode);
  }
  // Once the journal is aborted, even a legal emit is refused, with the transaction id in the
  // message.
  journal.mark_aborted();
  EXPECT_EQ(outcome(validate_emit(journal, "text", std::nullopt, Mode::Replace)),
            "output publication journal for transaction TurnTransactionId(5) is already aborted; cannot validate an "
            "output emission. Admit a new turn before publishing or resolving more output");
}

TEST(TypedRevisions, NumberingLineagesAndFinalization) {
  auto journal = admitted();
  const struct {
    Mode mode;
    bool payload;
    std::uint64_t sequence, revision, lineage, base;
  } steps[] = {
      {Mode::Append, true, 1, 1, 1, 0},
      {Mode::Replace, true, 2, 2, 2, 1},
      {Mode::Retract, false, 3, 3, 2, 2},
      {Mode::Append, true, 4, 4, 4, 0},
  };
  // Append opens lineage 1 on base 0, and Replace opens lineage 2 on base 1. Retract keeps lineage
  // 2 as both lineage and base and leaves no lineage active, so the next Append opens lineage 4 on
  // base 0. Every step takes the next sequence and revision number.
  for (const auto& s : steps) {
    ASSERT_EQ(outcome(publish_emit(journal, "draft", "a", s.mode, s.payload ? std::optional(value(7)) : std::nullopt)), "ok");
    const auto& e = *journal.publications().back().revision;
    EXPECT_EQ(std::tie(e.sequence, e.revision, e.lineage, e.base_lineage),
              std::tie(s.sequence, s.revision, s.lineage, s.base));
    EXPECT_EQ(e.transaction, TurnTransactionId{5});
    // Before commit every envelope is provisional and carries the journal's transaction 5.
    EXPECT_EQ(e.finality, RevisionFinality::Provisional);
  }
  // After four steps the cursor stands at 4 and is not closed.
  EXPECT_EQ(revision_cursor_of(journal.revision_cursors(), "draft", "a"), (RevisionCursor{4, 4, 4, false}));
  // The payload must match the operation; a refusal leaves cursor and log as they were.
  EXPECT_EQ(outcome(publish_emit(journal, "draft", "a", Mode::Replace, std::nullopt)),
            "typed revision envelope for output 'draft' stream 'a' operation Replace has an invalid payload");
  // The refused Replace added nothing to the log.
  EXPECT_EQ(journal.publications().size(), 4u);
  EXPECT_EQ(revision_cursor_of(journal.revision_cursors(), "draft", "a").sequence, 4u);

  // Stream "b" is finalized by the workflow itself and "log" gets one event, which leaves "a" as
  // the only open revision stream at finalization.
  ok(publish_emit(journal, "draft", "b", Mode::Append, value(8)));
  ok(publish_emit(journal, "draft", "b", Mode::Finalize, std::nullopt));
  ok(publish_emit(journal, "log", "e", Mode::Event, value(1)));
  ASSERT_EQ(outcome(journal.stage_commit_finalization()), "ok");
  // Only the open stream gets a closing Finalize; commit-only makes every record final.
  ASSERT_EQ(journal.publications().size(), 8u);
  const auto& closing = *journal.publications().back().revision;
  EXPECT_EQ(closing.stream, "a");
  EXPECT_EQ(closing.operation, Op::Finalize);
  for (const auto& p : journal.publications()) {
    EXPECT_TRUE(p.is_final);
    if (p.revision) {
      EXPECT_EQ(p.revision->finality, RevisionFinality::Final);
    }
  }
  // publication_state folds the log into one state per stream: "a" reaches head and sequence 5
  // through the closing Finalize, keeps lineage 4 and the last payload 7, and is closed.
  const auto published = ok(journal.publication_state());
  const auto& a = published.at({"draft", "a"});
  EXPECT_EQ(std::tie(a.head, a.sequence, a.lineage, a.closed),
            std::make_tuple(std::uint64_t{5}, std::uint64_t{5}, std::uint64_t{4}, true));
  EXPECT_EQ(ok(a.payload->to_vec_i64())[0], 7);
  // An events stream reaches head, sequence and lineage 1 after its single event and keeps no
  // payload.
  const auto& e = published.at({"log", "e"});
  EXPECT_EQ(std::tie(e.head, e.sequence, e.lineage), std::make_tuple(std::uint64_t{1}, std::uint64_t{1}, std::uint64_t{1}));
  EXPECT_FALSE(e.payload);
}

TEST(TypedRevisions, EnvelopeChecksInRuleOrder) {
  std::map<std::string, md::WorkflowOutputFamily> families{{"draft", md::RevisionsFamily{"1"}},
                                                          {"text", md::MaterializedFamily{}},
                                                          {"v2", md::RevisionsFamily{"2"}}};
  // draft/a is open with its cursor at 2, so a correct next Append is numbered 3 with base lineage
  // 2; draft/z is closed, which makes any envelope for it post-finalize.
  RevisionCursors cursors{{{"draft", "a"}, RevisionCursor{2, 2, 2, false}}, {{"draft", "z"}, RevisionCursor{1, 1, 1, true}}};
  auto good = [] {
    TypedRevisionEnvelope e;
    e.version = "1";
    e.output = "draft";
    e.stream = "a";
    e.payload = value(1);
    e.sequence = 3;
    e.revision = 3;
    e.lineage = 3;
    e.base_lineage = 2;
    e.operation = Op::Append;
    return e;
  };
  const struct {
    std::function<void(TypedRevisionEnvelope&)> change;
    std::string error;
  } cases[] = {
      {[](auto& e) { e.version = "0"; },
       "typed revision envelope for output 'draft' stream 'a' declares unknown protocol version '0'; this runtime "
       "implements version '1'"},
      {[](auto& e) { e.output = "gone"; }, "typed revision envelope targets undeclared revision output 'gone'"},
      {[](auto& e) { e.output = "text"; }, "typed revision envelope targets output 'text' family Materialized, not typed revisions"},
      {[](auto& e) { e.output = "v2"; },
       "typed revision envelope for output 'v2' stream 'a' declares unknown protocol version '2'; this runtime "
       "implements version '1'"},
      {[](auto& e) { e.stream.clear(); }, "typed revision envelope for output 'draft' has an empty stream identity"},
      {[](auto& e) { e.finality = RevisionFinality::Final; },
       "typed revision envelope for output 'draft' stream 'a' has finality Final before its transaction commits; "
       "revision envelopes must remain provisional until a typed commit outcome"},
      {[](auto& e) { e.stream = "z"; }, "typed revision envelope for output 'draft' stream 'z' is post-finalize"},
      {[](auto& e) { e.sequence = 9; }, "typed revision envelope for output 'draft' stream 'a' has sequence 9, expected 3"},
      {[](auto& e) { e.revision = 2; }, "typed revision envelope for output 'draft' stream 'a' has revision 2, expected 3"},
      {[](auto& e) { e.base_lineage = 0; },
       "typed revision envelope for output 'draft' stream 'a' has base lineage 0, expected active lineage 2"},
      {[](auto& e) { e.operation = Op::Retract; },
       "typed revision envelope for output 'draft' stream 'a' operation Retract has an invalid payload"},
      {[](auto& e) { e.lineage = 2; },
       "typed revision envelope for output 'draft' stream 'a' operation Append has lineage 2, expected 3"},
  };
  // Each case breaks one field of the good envelope and expects the message for that field alone;
  // for example, a Retract that still carries a payload is refused, and an Append's lineage must
  // equal its revision, 3.
  for (const auto& c : cases) {
    auto e = good();
    c.change(e);
    // Working on a copy lets the test require that a refused advance leaves the cursor map exactly
    // as it was.
    auto copy = cursors;
    EXPECT_EQ(outcome(advance_revision_cursor(families, copy, e)), c.error);
    EXPECT_EQ(copy, cursors);
  }
  // An exhausted sequence cursor refuses an otherwise correct envelope.
  cursors[{"draft", "a"}].sequence = ~0ull;
  EXPECT_EQ(outcome(advance_revision_cursor(families, cursors, good())),
            "typed revision envelope for output 'draft' stream 'a' cannot advance because its sequence cursor is exhausted");
}

TEST(TypedRevisions, ExhaustedCursorsAndCommitRecording) {
  auto journal = admitted();
  // Exhausting either the sequence or the revision cursor refuses the Append before anything is
  // logged, as the empty log below confirms.
  journal.revision_cursors()[{"draft", "a"}] = RevisionCursor{~0ull, 1, 1, false};
  EXPECT_EQ(outcome(publish_emit(journal, "draft", "a", Mode::Append, value(1))),
            "workflow revision output 'draft' stream 'a' exhausted its sequence cursor");
  journal.revision_cursors()[{"draft", "a"}] = RevisionCursor{1, ~0ull, 1, false};
  EXPECT_EQ(outcome(publish_emit(journal, "draft", "a", Mode::Append, value(1))),
            "workflow revision output 'draft' stream 'a' exhausted its revision cursor");
  EXPECT_TRUE(journal.publications().empty());

  auto fresh = admitted();
  // A commit outcome for another transaction is refused and leaves the journal open.
  auto other = fresh.record_commit(TurnCommitted{TurnTransactionId{6}, TurnBaselineId{6}});
  EXPECT_EQ(outcome(other), "output publication journal for transaction TurnTransactionId(5) cannot record commit "
                            "outcome for transaction TurnTransactionId(6)");
  EXPECT_EQ(fresh.status(), TurnStatus::Open);
  ASSERT_EQ(outcome(fresh.record_commit(TurnCommitted{TurnTransactionId{5}, TurnBaselineId{5}})), "ok");
  // Once committed, the journal refuses further staging and names its state in the message.
  EXPECT_EQ(outcome(fresh.stage_commit_finalization()),
            "output publication journal for transaction TurnTransactionId(5) is already committed; cannot stage commit "
            "finalization. Admit a new turn before publishing or resolving more output");
}

// A host with a revision transport that records every batch it is handed.
class TransportHost final : public WorkflowHost {
 public:
  // Each publish call's revisions are copied as one batch, and any payload values are recorded in
  // one flat list.
  std::vector<std::vector<ProvisionalRevision>> batches;
  std::vector<std::int64_t> payloads;
  // supports is returned by supports_provisional_revisions; fail makes publish return an error
  // after the batch has been recorded.
  bool supports = true;
  bool fail = false;
  std::vector<std::string> implemented_contracts() const override { return {}; }
  std::expected<void, EngineError> begin_turn(const TurnTransaction&) override { return {}; }
  std::expected<void, EngineError> validate_semantic_commit() override { return {}; }
  bool supports_provisional_revisions() const override { return supports; }
  std::expected<void, EngineError> publish_provisional_revision(std::span<const ProvisionalRevision> revisions) override {
    batches.emplace_back(revisions.begin(), revisions.end());
    for (const auto& r : revisions) {
      if (r.payload) payloads.push_back(ok(r.payload->to_vec_i64())[0]);
    }
    if (fail) return std::unexpected(EngineError::message("transport closed"));
    return {};
  }
  void commit_staged(TurnOutcome) override {}
  void abort_staged(TurnOutcome) override {}
  std::optional<ToolCallOutcome> committed_snapshot() const override { return std::nullopt; }
  std::expected<void, EngineError> observe_staged_output(std::span<const TokenId>) override { return {}; }
  std::expected<bool, EngineError> invoke_hosted(HostedInvocation&) override { return false; }
};

TEST(ProvisionalDelivery, HandsOverEachUndeliveredRevisionOnce) {
  std::map<std::string, md::WorkflowOutputWire> outputs{{"draft", declared(md::RevisionsFamily{"1"})}};
  auto journal = admitted(outputs, md::WorkflowPublicationMode::ProvisionalRevisions);
  TransportHost host;
  // With nothing logged yet, delivery hands no batch to the transport.
  EXPECT_EQ(outcome(deliver_provisional_publications(&journal, &host)), "ok");
  EXPECT_TRUE(host.batches.empty());  // nothing logged yet
  ok(publish_emit(journal, "draft", "a", Mode::Append, value(1)));
  ok(publish_emit(journal, "draft", "a", Mode::Replace, value(2)));
  // The first delivery hands both revisions over in one batch.
  ASSERT_EQ(outcome(deliver_provisional_publications(&journal, &host)), "ok");
  ok(publish_emit(journal, "draft", "a", Mode::Retract, std::nullopt));
  ASSERT_EQ(outcome(deliver_provisional_publications(&journal, &host)), "ok");
  // A delivery with nothing new sends no batch, so there are only two batches.
  ASSERT_EQ(outcome(deliver_provisional_publications(&journal, &host)), "ok");
  ASSERT_EQ(host.batches.size(), 2u);
  ASSERT_EQ(host.batches[0].size(), 2u);
  EXPECT_EQ(host.batches[0][1].operation, Op::Replace);
  EXPECT_EQ(host.batches[0][1].base_lineage, 1u);
  EXPECT_EQ(host.batches[1][0].operation, Op::Retract);
  EXPECT_EQ(host.batches[1][0].sequence, 3u);
  // Retract carries no payload, so only 1 and 2 are recorded.
  EXPECT_EQ(host.payloads, (std::vector<std::int64_t>{1, 2}));
  // Provisional mode keeps the log provisional at finalization; the commit appends one record.
  ok(journal.stage_commit_finalization());
  // In provisional mode no record becomes final at finalization.
  for (const auto& p : journal.publications()) EXPECT_FALSE(p.is_final);
  ok(journal.record_commit(TurnCommitted{TurnTransactionId{5}, TurnBaselineId{5}}));
  // The commit adds exactly one outcome record.
  EXPECT_EQ(journal.outcome_log().size(), 1u);
  EXPECT_EQ(outcome(deliver_provisional_publications(&journal, &host)),
            "output publication journal for transaction TurnTransactionId(5) is already committed; cannot deliver "
            "provisional publications. Admit a new turn before publishing or resolving more output");

  // Commit-only journals and the built-in default transport.
  auto commit_only = admitted();
  ok(publish_emit(commit_only, "draft", "a", Mode::Append, value(1)));
  TransportHost silent;
  // A commit-only journal delivers nothing even with a revision in its log, and reports success.
  EXPECT_EQ(outcome(deliver_provisional_publications(&commit_only, &silent)), "ok");
  EXPECT_TRUE(silent.batches.empty());
  auto provisional = admitted(outputs, md::WorkflowPublicationMode::ProvisionalRevisions);
  ok(publish_emit(provisional, "draft", "a", Mode::Append, value(1)));
  // This host overrides neither supports_provisional_revisions nor publish_provisional_revision,
  // so delivering a provisional journal that holds a revision fails with the no-transport message.
  class DefaultTransport final : public WorkflowHost {
   public:
    std::vector<std::string> implemented_contracts() const override { return {}; }
    std::expected<void, EngineError> begin_turn(const TurnTransaction&) override { return {}; }
    std::expected<void, EngineError> validate_semantic_commit() override { return {}; }
    void commit_staged(TurnOutcome) override {}
    void abort_staged(TurnOutcome) override {}
    std::optional<ToolCallOutcome> committed_snapshot() const override { return std::nullopt; }
    std::expected<void, EngineError> observe_staged_output(std::span<const TokenId>) override { return {}; }
    std::expected<bool, EngineError> invoke_hosted(HostedInvocation&) override { return false; }
  } plain;
  EXPECT_EQ(outcome(deliver_provisional_publications(&provisional, &plain)),
            "this workflow host has no typed provisional revision transport; use publication_mode: commit_only or "
            "install a transaction-aware output transport");
}

}  // namespace
}  // namespace vantro::engine::workflow
