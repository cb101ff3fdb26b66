// Captured decode steps on the CPU runtime: a CPU session stands in for a capture-enabled one (the
// CPU provider ignores the graph id), and a copy of the runtime table records the graph ids, the
// releases of captured graphs and scripted failures.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "decode_support.hpp"
#include "session/session_inner.hpp"
#include "vantro/base/diagnostics.hpp"

using namespace vantro;
using namespace vantro::ort;
using namespace vantro::ort::test;
namespace f = vantro::ort::capi::fn;

namespace {

// Checks that a session built with graph capture on gives the same rows, logits and sampled tokens
// as an ordinary session on the same model, while its graph id and captured state change as
// expected. Each test builds a RecordingTable before its drivers and then drives both sessions
// with the same tokens. It compares their outputs and reads the table's records: graph ids per
// run, released graph ids and run counts. Scripted flags on the table make run options, a single
// run or the release entry fail, to show how the session recovers from each.
constexpr std::int64_t kVocab = 32;

// Sets graph_capture on the opened session before DecodeSession::create, so the decode session is
// built with capture on. The option triple {max_length, 1, true} selects shared-buffer mode, which
// needs max_length.
Driver capture_driver(std::uint64_t max_length = 1024) {
  auto session = open_decoder("decode/gqa-small.onnx");
  const_cast<SessionInner&>(*session.inner()).graph_capture = true;
  const auto abi = kv_abi(2);
  return Driver{ok(DecodeSession::create(session, {max_length, 1, true}, &abi))};
}

// The same model and options without graph_capture; its rows are the expected values for the
// captured driver.
Driver reference_driver(std::uint64_t max_length = 1024) {
  return open_driver("decode/gqa-small.onnx", 2, {max_length, 1, true});
}

TEST(DecodeCapture, CapturedStepsReplayWithFixedTensors) {
  auto reference = reference_driver();
  std::optional<std::uint32_t> first_id;
  {
    RecordingTable table;
    auto captured = capture_driver();
    const auto prompt = prompt_of(5, kVocab);
    EXPECT_EQ(captured.row(prompt), reference.row(prompt));
    // The multi-token prompt run passes graph id "-1" and does not capture, so the session has no
    // id yet.
    EXPECT_EQ(table.run_graph_ids, (std::vector<std::string>{"-1"}));
    EXPECT_FALSE(captured.session.graph_id());
    EXPECT_FALSE(captured.session.captured());

    // The first single-token step takes a graph id and captures; the run records that id as a
    // string.
    EXPECT_EQ(captured.row({7}), reference.row({7}));
    first_id = captured.session.graph_id();
    ASSERT_TRUE(first_id);
    EXPECT_TRUE(captured.session.captured());
    EXPECT_EQ(table.run_graph_ids.back(), std::to_string(*first_id));
    // Later single-token steps replay under the same id.
    for (std::int64_t t : {3, 9, 30, 1}) EXPECT_EQ(captured.row({t}), reference.row({t})) << t;
    EXPECT_EQ(captured.session.graph_id(), first_id);

    // A greedy request takes the token from the captured logits.
    const auto expected = ok(argmax_last_row(ok(reference.logits({12}))));
    EXPECT_EQ(captured.sample(12), expected);

    // Rewinding releases the captured graph, takes a new id and clears the captured mask.
    ASSERT_TRUE(captured.session.rewind(6));
    ASSERT_TRUE(reference.session.rewind(6));
    // Only the first id has been released at this point.
    EXPECT_EQ(table.released, (std::vector<int>{static_cast<int>(*first_id)}));
    EXPECT_NE(captured.session.graph_id(), first_id);
    EXPECT_FALSE(captured.session.captured());
    for (std::int64_t t : {4, 5}) EXPECT_EQ(captured.row({t}), reference.row({t})) << t;
    const auto second_id = *captured.session.graph_id();

    // Dropping the session releases its graph.
    captured = reference_driver();
    EXPECT_EQ(table.released.back(), static_cast<int>(second_id));
  }
}

// Worked case: 255 prompt tokens plus one step give length 256, which fits the first 256-slot
// bucket, and that step captures. The step at index 256 makes length 257, so the buffers grow to
// 512, the old graph is released and a new id is taken. The step after that captures again.
TEST(DecodeCapture, GrowthReleasesTheCapturedGraph) {
  RecordingTable table;
  auto captured = capture_driver();
  auto reference = reference_driver();
  const auto history = prompt_of(258, kVocab);
  captured.row({history.begin(), history.begin() + 255});
  reference.row({history.begin(), history.begin() + 255});
  EXPECT_EQ(captured.row({history[255]}), reference.row({history[255]}));
  const auto id = *captured.session.graph_id();
  ASSERT_TRUE(captured.session.captured());
  EXPECT_EQ(captured.row({history[256]}), reference.row({history[256]}));  // grows to 512
  EXPECT_EQ(captured.session.capacity(), 512u);
  EXPECT_EQ(table.released, (std::vector<int>{static_cast<int>(id)}));
  EXPECT_NE(*captured.session.graph_id(), id);
  EXPECT_EQ(captured.row({history[257]}), reference.row({history[257]}));
  EXPECT_TRUE(captured.session.captured());
}

TEST(DecodeCapture, SetupFailureFallsBackForGood) {
  auto events = std::make_shared<diag::CapturingSubscriber>();
  // Events are routed to a capturing subscriber and the previous one is restored at the end; the
  // inner scope ends the drivers and the table before that restore.
  auto previous = diag::set_subscriber(events);
  {
    RecordingTable table;
    // Makes graph run options fail, so capture setup fails on the first single-token step.
    table.fail_graph_options = true;
    auto captured = capture_driver();
    auto reference = reference_driver();
    const auto prompt = prompt_of(4, kVocab);
    captured.row(prompt);
    reference.row(prompt);
    EXPECT_EQ(captured.row({8}), reference.row({8}));
    // After one failed setup the session turns capture off for the rest of its life and logs
    // exactly one warning that carries the error text.
    EXPECT_TRUE(captured.session.capture_disabled());
    EXPECT_FALSE(captured.session.captured());
    const auto warnings = events->matching("CUDA graph decode setup failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "vantro_ort::decode::dynamic");
    ASSERT_NE(warnings[0].field("error"), nullptr);
    EXPECT_NE(warnings[0].field("error")->find("run options refused"), std::string::npos);
    const auto runs = table.run_graph_ids.size();
    EXPECT_EQ(captured.row({9}), reference.row({9}));
    EXPECT_EQ(table.run_graph_ids.size(), runs);  // no graph id any more
  }
  diag::set_subscriber(previous);
}

TEST(DecodeCapture, RunFailureKeepsCaptureAndRebindsNextStep) {
  RecordingTable table;
  auto captured = capture_driver();
  auto reference = reference_driver();
  const auto prompt = prompt_of(4, kVocab);
  captured.row(prompt);
  reference.row(prompt);
  EXPECT_EQ(captured.row({8}), reference.row({8}));
  // Only the next run fails. The step reports that error, and length stays at 5 (4 prompt tokens
  // plus token 8).
  table.fail_next_run = true;
  auto failed = captured.logits({2});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("scripted run failure"), std::string::npos);
  EXPECT_EQ(captured.session.length(), 5u);
  EXPECT_FALSE(captured.session.capture_disabled());
  // Capture stays enabled, and the retried token decodes as if the failed step never happened.
  EXPECT_EQ(captured.row({2}), reference.row({2}));
  EXPECT_EQ(captured.row({6}), reference.row({6}));
  EXPECT_TRUE(captured.session.captured());
}

TEST(DecodeCapture, MissingReleaseEntryCallsNothing) {
  RecordingTable table;
  // With the release entry removed from the table, rewind still succeeds and nothing is recorded
  // as released.
  table.remove<f::SessionReleaseCapturedGraph>();
  auto captured = capture_driver();
  captured.row(prompt_of(3, kVocab));
  captured.row({1});
  ASSERT_TRUE(captured.session.captured());
  ASSERT_TRUE(captured.session.rewind(2));
  EXPECT_TRUE(table.released.empty());
}

// A step whose run left the KV advanced without logits is taken back, so a retry sees the same KV.
TEST(DecodeStep, NoLogitsRewindsTheStep) {
  RecordingTable table;
  auto shared = reference_driver();
  auto reference = reference_driver();
  const auto prompt = prompt_of(6, kVocab);
  shared.row(prompt);
  reference.row(prompt);
  // Scripts the next run to return this past tensor in place of its first output, so the step
  // finds no logits.
  table.replace_first_output = shared.session.past_kv("past_key_values.0.key")->value();
  auto failed = shared.logits({5});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Invalid argument: model did not produce logits");
  // Length stays at the prompt's 6, and the retried token matches a session that never saw the
  // failed step.
  EXPECT_EQ(shared.session.length(), 6u);
  EXPECT_EQ(shared.row({5}), reference.row({5}));
}

}  // namespace
