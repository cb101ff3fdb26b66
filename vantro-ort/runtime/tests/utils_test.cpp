// Error texts, thread records, number conversions, spans and the small utilities.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>

#include "vantro/ort/failure.hpp"
#include "provider_registry.hpp"
#include "support.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/ort/env.hpp"
#include "vantro/ort/model_files.hpp"
#include "vantro/ort/port_names.hpp"
#include "vantro/ort/profile.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/ort/thread_affinity.hpp"

using namespace vantro::ort;
using namespace vantro::ort::test;

namespace {

// Each factory is paired with its exact display text. Identities a and b give the affinity row a
// named holder and creator and an unnamed requester, so both naming forms appear.
TEST(OrtErrorText, DisplayOfEveryKind) {
  const ThreadIdentity a{"a", 1}, b{std::nullopt, 2};
  const std::vector<std::pair<OrtError, std::string>> rows = {
      {OrtError::runtime(2, "x"), "ORT error: x (code: 2)"},
      {OrtError::null_pointer(), "Null pointer returned from ORT API"},
      {OrtError::api_unavailable("CreateEnv"), "ORT API function unavailable: CreateEnv"},
      {OrtError::runtime_library("Failed to load"), "Failed to load"},
      {OrtError::api_version_mismatch("mismatch"), "mismatch"},
      {OrtError::invalid_argument("bad"), "Invalid argument: bad"},
      {OrtError::session_creation("no"), "Session creation failed: no"},
      {OrtError::tokenizer("oov"), "Tokenizer error: oov"},
      {OrtError::io(std::make_error_code(std::errc::no_such_file_or_directory), "Model file not found: m"),
       "IO error: Model file not found: m"},
      {OrtError::thread_affinity({"Session", "run", a, b, a}),
       "Session is in use by thread 'a' (ThreadId(1)) and cannot be used by thread <unnamed> (ThreadId(2)) at the "
       "same time (operation `run`; the resource was created on thread 'a' (ThreadId(1))). ORT io bindings, "
       "session-derived allocators, and the values bound to them are not thread-safe, so one thread must own the "
       "resource for a whole run. Fix: give each worker thread its own session-derived resources, or serialize the "
       "workers so only one is inside this resource at a time."},
      {OrtError::out_of_memory(), "out of memory"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.display(), text);
  // The debug form lists fields struct-style, and a kind without data shows just its name.
  EXPECT_EQ(OrtError::runtime(2, "x").debug(), "Runtime { code: 2, message: \"x\" }");
  EXPECT_EQ(OrtError::out_of_memory().debug(), "OutOfMemory");
}

// The guard maps a std::bad_alloc to the OutOfMemory kind, any std::exception to an invalid
// argument carrying what(), and any other thrown value to "unexpected failure". A body that does
// not throw passes its success through.
TEST(OrtErrorText, EscapedExceptionsBecomeErrors) {
  // Wraps each thrower in a Status-returning body, so every case goes through the same guard.
  auto guarded = [](auto thrower) {
    return vantro::base::guard(failure_to_error, [&]() -> Status {
      thrower();
      return {};
    });
  };
  const auto oom = guarded([] { throw std::bad_alloc(); });
  ASSERT_FALSE(oom);
  EXPECT_EQ(oom.error().kind(), OrtError::Kind::OutOfMemory);
  EXPECT_EQ(guarded([] { throw std::runtime_error("broken"); }).error().display(), "Invalid argument: broken");
  EXPECT_EQ(guarded([] { throw 7; }).error().display(), "Invalid argument: unexpected failure");
  EXPECT_TRUE(guarded([] {}));
}

// Nested entry by one thread, handoff counting between threads, a release from the wrong thread,
// and an unguarded record.
TEST(ThreadRecords, ReentranceHandoffsAndReleases) {
  auto capture = std::make_shared<vantro::diag::CapturingSubscriber>();
  vantro::diag::ScopedSubscriber scope(capture);
  OwnerThread record("IoBinding", false);
  {
    // Re-entry by the holding thread succeeds and raises the depth instead of failing.
    auto g1 = record.enter("x");
    auto g2 = record.enter("x");
    auto g3 = record.enter("x");
    ASSERT_TRUE(g1 && g2 && g3);
    EXPECT_EQ(record.depth(), 3u);
  }
  // Dropping all three guards frees the record. No handoff is counted because no other thread used
  // it.
  EXPECT_EQ(record.owner_id(), 0u);
  EXPECT_EQ(record.handoffs(), 0u);
  // The temporary guard drops inside the worker before join, leaving the record free. The worker
  // follows the main thread, so this is handoff 1.
  std::thread([&] { EXPECT_TRUE(record.enter("x")); }).join();
  EXPECT_EQ(record.handoffs(), 1u);
  { auto again = record.enter("x"); }
  // The main thread retaking the record after the worker is the second handoff.
  EXPECT_EQ(record.handoffs(), 2u);

  // A guard released on a foreign thread is reported and leaves the record held.
  auto guard = record.enter("x");
  ASSERT_TRUE(guard);
  // Assigning an empty ThreadAccess runs release(), so leave() happens on the worker while the
  // main thread holds the record.
  std::thread([g = std::move(*guard)]() mutable { g = ThreadAccess(); }).join();
  EXPECT_EQ(capture->matching("(operation `release`").size(), 1u);
  EXPECT_NE(record.owner_id(), 0u);

  // An unguarded record hands out empty guards, so a second thread can enter while the first guard
  // is alive.
  OwnerThread unguarded("Session", true);
  auto shared = unguarded.enter("run");
  std::thread([&] { EXPECT_TRUE(unguarded.enter("run")); }).join();
  EXPECT_TRUE(shared && shared->empty());
}

TEST(Conversions, HalfAndBrainFloat) {
  // 1 + 2^-8 sits exactly between bf16 1.0 and the next value up, since bf16 keeps seven fraction
  // bits, and the even mantissa 0x3F80 wins.
  EXPECT_EQ(f32_to_bf16_bits(1.00390625f), 0x3F80);  // halfway, ties to even: down
  // 1 + 3·2^-8 sits between 0x3F81 and 0x3F82, so the even side, 0x3F82, wins.
  EXPECT_EQ(f32_to_bf16_bits(1.01171875f), 0x3F82);  // halfway, ties to even: up
  EXPECT_EQ(f32_to_bf16_bits(std::bit_cast<float>(0x7F7FFFFFu)), 0x7F80);  // rounds up into infinity
  EXPECT_EQ(f32_to_bf16_bits(std::bit_cast<float>(0x7F800001u)), 0x7FC0);  // NaN becomes quiet
  // 65520 is midway between the largest finite half, 65504 (0x7BFF), and 65536. The tie goes to
  // the even pattern, which is infinity, while 65519 stays finite.
  EXPECT_EQ(f32_to_f16_bits(65520.0f), 0x7C00);
  EXPECT_EQ(f32_to_f16_bits(65519.0f), 0x7BFF);
  // A negative value beyond the half range saturates to negative infinity, not to the largest
  // finite value.
  EXPECT_EQ(f32_to_f16_bits(-1e9f), 0xFC00);
  EXPECT_EQ(f32_to_f16_bits(std::ldexp(1.0f, -24)), 0x0001);  // smallest subnormal
  EXPECT_EQ(f32_to_f16_bits(std::ldexp(1.0f, -25)), 0x0000);  // halfway to it: even
  EXPECT_EQ(f32_to_f16_bits(std::ldexp(1.5f, -25)), 0x0001);
  EXPECT_TRUE(std::isnan(f16_bits_to_f32(f32_to_f16_bits(std::nanf("")))));
  EXPECT_TRUE(std::isnan(bf16_bits_to_f32(0x7F81)));
  // The widened NaN must have the float quiet bit set, even though 0x7F81 has it clear.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(bf16_bits_to_f32(0x7F81)) & 0x400000u, 0x400000u);
  // Widening and then narrowing each of the 65536 half patterns must return the same bits. NaNs
  // are skipped because their payload need not survive.
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    const auto h = static_cast<std::uint16_t>(bits);
    const float wide = f16_bits_to_f32(h);
    if (!std::isnan(wide)) ASSERT_EQ(f32_to_f16_bits(wide), h) << bits;  // exact round trip
  }
  EXPECT_EQ(element_type_from_onnx(17).value(), TensorElementType::Float8E4M3);
  // Codes outside the supported set are rejected with their number in the text.
  EXPECT_EQ(element_type_from_onnx(18).error().display(), "Invalid argument: unsupported ONNX tensor element data type: 18");
}

// Only names ending in a case-insensitive ".onnx" with a non-empty stem are yielded. ".onnx.data",
// a bare ".onnx" and a name without a dot are skipped.
TEST(Utilities, OnnxPathsKeyPortsStridesAndNames) {
  const std::vector<std::string> entries = {"a/decoder.onnx", "a/tokenizer.json", "a/x.ONNX", "a/w.onnx.data",
                                            "a/.onnx",        "a/onnx",           "a/b..onnx"};
  OnnxPathCursor cursor(entries);
  std::vector<std::string> found;
  while (auto p = cursor.next_onnx_path()) found.push_back(*p);
  EXPECT_EQ(found, (std::vector<std::string>{"a/decoder.onnx", "a/x.ONNX", "a/b..onnx"}));

  const std::vector<HeadKvPair> pairs = {{"", "present.0.key"},     {"", "present.0.value"},
                                         {"", "PRESENT.1.KEY"},     {"", "present_key_values.2.key"},
                                         {"", "cache.present.3.key"}, {"", "present.key"}};
  // Four entries count: both "present." keys, the uppercase one after lowering, and "present.key",
  // whose rest is exactly "key". A value port, or a prefix that is not at the start, does not
  // count.
  EXPECT_EQ(count_key_inputs(pairs), 4u);
  EXPECT_EQ(count_key_inputs({}), 0u);

  const std::uint64_t shape[] = {2, 3, 4}, one[] = {7};
  // Row-major strides: each is the product of the later dimensions, so {2,3,4} gives 4·3=12, then
  // 4, then 1. An empty shape gives no strides.
  EXPECT_EQ(contiguous_strides(shape), (std::vector<std::uint64_t>{12, 4, 1}));
  EXPECT_EQ(contiguous_strides(one), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(contiguous_strides({}).empty());
  // The suffix test ignores case, but it must be the final extension and must follow a non-empty
  // stem.
  EXPECT_TRUE(is_textproto_path("dir/model.TextProto"));
  EXPECT_FALSE(is_textproto_path("model.textproto.bak"));
  EXPECT_FALSE(is_textproto_path("model.onnx"));
  EXPECT_FALSE(is_textproto_path("dir/.textproto"));
  EXPECT_FALSE(is_token_input_rank(IoInfo{"x", TensorElementType::Int64, {1, 2, 3}}));
  // Picks the first name without a dot and gives nullopt when every name has one.
  EXPECT_EQ(first_undotted_provider_name({"A.b", "C"}), std::optional<std::string>("C"));
  EXPECT_EQ(first_undotted_provider_name({"A.b", "C.d"}), std::nullopt);
  // Repeated and trailing separators do not change the comparison.
  EXPECT_TRUE(same_path_components("/x/lib.so", "/x//lib.so/"));
  EXPECT_EQ((TensorDim{TensorDim::Symbol{"batch"}}).debug(), "Symbol(\"batch\")");
}

TEST(ProfileSpans, OffByDefault) {
  if (is_child_process()) GTEST_SKIP();
  // Either switch set by whoever launched the tests would make spans record, so the test is
  // skipped then.
  if (std::getenv("VANTRO_PROFILE") || std::getenv("VANTRO_TRACE")) GTEST_SKIP() << "switches set by the caller";
  ProfileSpan::start("quiet").finish();
  // With both switches unset, spans and samples leave no trace at all.
  record_profile_sample("quiet", 5);
  EXPECT_TRUE(profile_table_snapshot().empty());
  EXPECT_EQ(trace_span_count(), 0u);
}

// Runs only inside a child that has the switches set, and prints its findings as tagged blocks for
// the parent to parse.
TEST(ProfileSpansChild, Record) {
  if (!is_child_process()) GTEST_SKIP() << "runs only as a child of ProfileSpans.Switches";
  // Two samples of 3 ms and 5 ms must sum to 8000000 ns with a count of 2.
  record_profile_sample("loop.next_logits", 3'000'000);
  record_profile_sample("loop.next_logits", 5'000'000);
  const auto table = profile_table_snapshot();
  const auto& entry = table.at("loop.next_logits");
  child_print("profile", std::to_string(static_cast<std::uint64_t>(entry.total_ns)) + "/" + std::to_string(entry.count));
  auto span = ProfileSpan::start("traced");
  // This is the line of the start() call, which the span must record as its source attribute.
  const auto line = __LINE__ - 1;
  std::move(span).finish();
  const auto spans = trace_spans_snapshot();
  std::string source;
  // An empty trace iterates over an empty list, so source stays empty and the parent's comparison
  // fails instead of indexing spans[0].
  for (const auto& [k, v] : spans.empty() ? decltype(spans[0].attributes){} : spans[0].attributes) {
    if (k == "source") source = v;
  }
  child_print("trace", std::to_string(spans.size()) + " " + source);
  child_print("expected", std::string(__FILE__) + ":" + std::to_string(line));
}

// Starts the child with both switches set in a fresh process, so this process's environment and
// recorders stay untouched.
TEST(ProfileSpans, Switches) {
  if (is_child_process()) GTEST_SKIP();
  const auto r = run_child("ProfileSpansChild.Record", {{"VANTRO_PROFILE", "yes"}, {"VANTRO_TRACE", "spans.json"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(child_value(r.out, "profile"), "8000000/2");
  // Exactly one span, whose source is this file and the line of its start() call.
  EXPECT_EQ(child_value(r.out, "trace"), "1 " + child_value(r.out, "expected"));
}

}  // namespace
