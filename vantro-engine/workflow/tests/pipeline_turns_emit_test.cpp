/*
 * Tests publish_emit against an output publication journal that declares one output of each family
 * plus a legacy one. Event emits take sequence numbers per output and stream from the journal's
 * event cursors. Materialized emits update a single stream state whose head, sequence and lineage
 * advance together. Every refused emit leaves cursors, stream states and the publication log as
 * they were, which the tests check by reading the journal directly after each call, ending with an
 * aborted journal that refuses further emits.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "pipeline/turns/emit_publication.hpp"
#include "must.hpp"

using vantro::test::must;

namespace vantro::engine::workflow {
namespace {

namespace md = metadata;
using turns::publish_emit;
using Mode = md::WorkflowEmitMode;

// Runs during static initialization so the ONNX Runtime library directory is set before any tensor
// is built; the final 0 keeps a value that is already in the environment.
const bool kRuntimeDir = [] {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  return true;
}();

// A one-element int64 tensor whose value shows which emit a publication came from.
WorkflowValue value(std::int64_t v) { return must(ort::OrtTensor::from_vec_i64({v}, {1})); }

// The outputs cover the materialized, events and revisions families; "old" is then declared
// legacy, which the refusal messages later report as family Legacy.
OutputPublicationJournal journal() {
  OutputPublicationJournal j(TurnTransactionId{3}, md::WorkflowPublicationMode::CommitOnly,
                             {{"text", md::MaterializedFamily{}},
                              {"log", md::EventsFamily{}},
                              {"draft", md::RevisionsFamily{}},
                              {"old", md::MaterializedFamily{}}});
  j.declare_legacy_outputs({"old"});
  return j;
}

std::string outcome(const std::expected<void, EngineError>& r) { return r ? "ok" : r.error().to_string(); }

TEST(EmitPublication, EventsCountPerStream) {
  auto j = journal();
  EXPECT_EQ(outcome(publish_emit(j, "log", "a", Mode::Event, value(1))), "ok");
  EXPECT_EQ(outcome(publish_emit(j, "log", "a", Mode::Event, value(2))), "ok");
  EXPECT_EQ(outcome(publish_emit(j, "log", "b", Mode::Event, value(3))), "ok");
  // A legacy output accepts an Event with no stream name; its publication records the stream as
  // "old" and its sequence starts at 1, independent of "log".
  EXPECT_EQ(outcome(publish_emit(j, "old", std::nullopt, Mode::Event, value(4))), "ok");
  EXPECT_EQ(outcome(publish_emit(j, "log", "a", Mode::Event, std::nullopt)),
            "workflow emit Event for output 'log' has no payload");
  // The refused event took no sequence number.
  EXPECT_EQ(j.event_cursors().at({"log", "a"}), 2u);
  ASSERT_EQ(j.publications().size(), 4u);
  // Stream "a" took 1 and 2, while stream "b" and the legacy output each started again at 1.
  const std::uint64_t sequences[] = {1, 2, 1, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(j.publications()[i].event);
    EXPECT_EQ(j.publications()[i].sequence, sequences[i]);
  }
  EXPECT_EQ(j.publications()[3].stream, "old");
  // With the cursor at the largest uint64 the next sequence number cannot be formed, so
  // publish_emit reports exhaustion instead of wrapping to zero.
  j.event_cursors()[{"log", "z"}] = ~0ull;
  EXPECT_EQ(outcome(publish_emit(j, "log", "z", Mode::Event, value(5))),
            "workflow event output 'log' stream 'z' exhausted its sequence cursor");
}

TEST(EmitPublication, MaterializedStreamsKeepTheLastValue) {
  auto j = journal();
  // A materialized emit with no stream name lands on the stream named after the output, so the
  // next emit, which names stream "text", updates the same state.
  ASSERT_EQ(outcome(publish_emit(j, "text", std::nullopt, Mode::Replace, value(1))), "ok");
  ASSERT_EQ(outcome(publish_emit(j, "text", "text", Mode::Append, value(2))), "ok");
  const auto& state = j.materialized_streams().at({"text", "text"});
  // After two emits, head, sequence and lineage are all 2 and the payload is the last value
  // written.
  EXPECT_EQ(state.head, 2u);
  EXPECT_EQ(state.sequence, 2u);
  EXPECT_EQ(state.lineage, 2u);
  EXPECT_EQ(state.payload->to_vec_i64()->at(0), 2);
  ASSERT_EQ(j.publications().size(), 2u);
  // Replace is flagged on its publication record; Append is not.
  EXPECT_TRUE(j.publications()[0].replace);
  EXPECT_FALSE(j.publications()[1].replace);

  const struct {
    const char* output;
    std::optional<std::string_view> stream;
    Mode mode;
    bool payload;
    std::string error;
  } refusals[] = {
      {"text", "side", Mode::Replace, true, "materialized output 'text' cannot publish a named stream 'side'"},
      {"text", std::nullopt, Mode::Append, false, "workflow emit Append for materialized output 'text' has no payload"},
      {"text", std::nullopt, Mode::Event, true,
       "workflow emit Event targets output 'text' with family Declared(Materialized); select an operation legal for "
       "that output family"},
      {"log", std::nullopt, Mode::Replace, true,
       "workflow emit Replace targets output 'log' with family Declared(Events); select an operation legal for that "
       "output family"},
      {"draft", std::nullopt, Mode::Event, true,
       "workflow emit Event targets output 'draft' with family Declared(Revisions { version: \"\" }); select an "
       "operation legal for that output family"},
      {"old", std::nullopt, Mode::Retract, true,
       "workflow emit Retract targets output 'old' with family Legacy; select an operation legal for that output family"},
  };
  for (const auto& r : refusals) {
    // A case gets value 9 only when payload is true, so the missing-payload case isolates that
    // check while the others test stream naming and family legality.
    EXPECT_EQ(outcome(publish_emit(j, r.output, r.stream, r.mode, r.payload ? std::optional(value(9)) : std::nullopt)),
              r.error)
        << r.output;
  }
  // Refusals moved no cursor and logged nothing.
  EXPECT_EQ(j.materialized_streams().at({"text", "text"}).head, 2u);
  EXPECT_FALSE(j.materialized_streams().contains({"text", "side"}));
  EXPECT_EQ(j.publications().size(), 2u);
  // Once the journal is aborted, even an otherwise legal Replace fails with a message mentioning
  // "aborted".
  j.mark_aborted();
  EXPECT_NE(outcome(publish_emit(j, "text", std::nullopt, Mode::Replace, value(1))).find("aborted"), std::string::npos);
}

}  // namespace
}  // namespace vantro::engine::workflow
