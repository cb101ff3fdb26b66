/*
 * Tests the tracer through a Capture consumer that keeps every recorded span. The TracerTest
 * fixture installs an enabled sink with trace id 42 before each test and clears the slot
 * afterwards, so the process-wide sink does not carry over into the next test. Tests without the
 * fixture set or clear the slot themselves where they need it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "orvik/tracer/tracer.hpp"

using namespace orvik::tracer;

namespace {

// Guarded by a mutex because record may be called from several threads at once.
struct Capture : SpanConsumer {
  std::mutex mutex;
  std::vector<FinishedSpan> spans;
  void record(FinishedSpan span) override {
    std::lock_guard lock(mutex);
    spans.push_back(std::move(span));
  }
};

class TracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<Capture>();
    install_trace_sink(std::make_shared<TraceSink>(TraceSink{capture, 42, true}));
  }
  void TearDown() override { install_trace_sink(nullptr); }
  std::shared_ptr<Capture> capture;
};

// With no sink, every call takes the absent-span path; a sink with enabled false opens nothing
// either.
TEST(TracerNoSink, NothingIsOpenedOrRecorded) {
  install_trace_sink(nullptr);
  auto span = load_span("load.parse_model", "load");
  EXPECT_FALSE(span);
  auto attrs = new_span_attributes();
  set_span_attribute(attrs, "bytes", 1);
  // There is no span here, so these attributes are simply dropped.
  end_span_with_attributes(span, attrs);
  finish_trace_span(span);
  auto disabled = std::make_shared<Capture>();
  install_trace_sink(std::make_shared<TraceSink>(TraceSink{disabled, 1, false}));
  EXPECT_FALSE(load_span("x", "load"));
  install_trace_sink(nullptr);
  EXPECT_TRUE(disabled->spans.empty());
}

TEST_F(TracerTest, NestedSpansFinishedOuterFirst) {
  auto outer = open_span("outer", "load");
  auto inner = open_span("inner", "load");
  EXPECT_EQ(open_span_depth(), 2u);
  // Finishing outer first removes only its own entry, because finish matches by identity rather
  // than popping the top, so inner stays open.
  finish_trace_span(outer);
  finish_trace_span(inner);
  finish_trace_span(inner);  // a second finish records nothing
  EXPECT_EQ(open_span_depth(), 0u);
  ASSERT_EQ(capture->spans.size(), 2u);
  EXPECT_EQ(capture->spans[0].name, "outer");
  EXPECT_EQ(capture->spans[1].name, "inner");
  EXPECT_EQ(capture->spans[0].trace_id, 42u);
  // open_span was given no source location and no attributes were set, so the record has no
  // attributes at all.
  EXPECT_FALSE(capture->spans[0].attributes);
  EXPECT_EQ(capture->spans[0].reserved, 0xFFFFFFFFu);
}

TEST_F(TracerTest, AttributesKeepInsertionOrderAndSource) {
  auto span = load_span("load.build_graph", "load");
  auto attrs = new_span_attributes();
  set_span_attribute(set_span_attribute(attrs, "nodes", 1), "bytes", 2);
  // Setting nodes again replaces the value with 3 but keeps it at index 0.
  set_span_attribute(attrs, "nodes", 3);
  set_span_text_attribute(attrs, "model_dir", "/m");
  end_span_with_attributes(span, attrs);
  finish_trace_span(span);
  auto plain = load_span("load.parse_model", "load");
  finish_trace_span(plain);
  ASSERT_EQ(capture->spans.size(), 2u);
  const auto& e = capture->spans[0].attributes->entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].first, "nodes");
  EXPECT_EQ(e[0].second.as_u64(), 3u);
  EXPECT_EQ(e[1].first, "bytes");
  EXPECT_EQ(e[2].second.as_string(), "/m");
  // finish appends the source entry after the user's three keys.
  EXPECT_EQ(e[3].first, "source");
  ASSERT_TRUE(capture->spans[1].attributes);
  EXPECT_EQ(capture->spans[1].attributes->entries().size(), 1u);
  EXPECT_EQ(capture->spans[1].attributes->entries()[0].first, "source");
}

TEST_F(TracerTest, SpanFinishedOnAnotherThreadLeavesNoStackEntry) {
  auto span = open_span("moved", "load");
  EXPECT_EQ(open_span_depth(), 1u);
  // The span moves to the other thread, whose stack has no entry for it; when that thread's finish
  // releases the context, the main thread's weak entry expires and open_span_depth prunes it.
  std::thread([s = std::move(span)]() mutable { finish_trace_span(s); }).join();
  EXPECT_EQ(open_span_depth(), 0u);
  ASSERT_EQ(capture->spans.size(), 1u);
  // The record names the finishing thread.
  EXPECT_NE(capture->spans[0].thread_id, trace_thread_id());
}

TEST(TracerClock, ThreadIdsAreStableAndDistinct) {
  const auto mine = trace_thread_id();
  EXPECT_EQ(trace_thread_id(), mine);
  std::uint64_t other = mine;
  std::thread([&] { other = trace_thread_id(); }).join();
  EXPECT_NE(other, mine);
  // Checks that the monotonic clock could be read, since a failed read gives 0.
  EXPECT_GT(monotonic_micros(), 0u);
}

}  // namespace
