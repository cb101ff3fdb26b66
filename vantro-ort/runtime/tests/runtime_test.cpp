// Sessions, runs, bindings, tensors and allocators on the real runtime library.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <limits>
#include <thread>

#include "support.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/ort/api.hpp"
#include "vantro/ort/binding.hpp"
#include "vantro/ort/memory.hpp"
#include "session/provider_chain.hpp"
#include "session/session_inner.hpp"
#include "vantro/ort/session.hpp"

namespace fs = std::filesystem;
namespace rc = vantro::runtime_config;
using namespace vantro::ort;
using namespace vantro::ort::test;

namespace {

// Each test needs a configured runtime library and a loadable ORT API before anything else runs.
// SetUp then acquires a fresh shared environment for the test's sessions.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kRuntimeConfigured);
    auto api = ort_api();
    ASSERT_TRUE(api) << api.error().display();
    env = ok(OrtEnvironment::acquire("vantro-tests"));
  }
  // Models are looked up through fixture(). The one-argument overload uses the default
  // configuration from an empty RuntimeConfig, which SessionDescribesInputsAndOutputs shows
  // resolves to a single CPU provider.
  Session open(const std::string& model, const SessionConfig& config) {
    return ok(Session::create(env, fixture(model), config));
  }
  Session open(const std::string& model) {
    return open(model, default_session_config(rc::RuntimeConfig{}));
  }
  std::shared_ptr<OrtEnvironment> env;
};

// add2.onnx has inputs X and Y and outputs Z and W, all Float32 with a dynamic leading dimension
// and width 3. A plain CPU session allows concurrent runs and is not marked as a CPU fallback.
TEST_F(Runtime, SessionDescribesInputsAndOutputs) {
  auto session = open("add2.onnx");
  EXPECT_EQ(session.input_names(), (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(session.output_names(), (std::vector<std::string>{"Z", "W"}));
  ASSERT_EQ(session.inputs().size(), 2u);
  EXPECT_EQ(session.inputs()[0].dims, (std::vector<std::int64_t>{-1, 3}));
  EXPECT_EQ(session.inputs()[0].element_type, TensorElementType::Float32);
  EXPECT_EQ(session.outputs()[1].dims, (std::vector<std::int64_t>{-1, 3}));
  const auto& inner = *session.inner();
  ASSERT_EQ(inner.providers.size(), 1u);
  EXPECT_EQ(inner.providers[0].descriptor.name, "cpu");
  EXPECT_TRUE(inner.concurrent_runs_allowed);
  EXPECT_FALSE(inner.on_cpu_fallback);
  EXPECT_TRUE(is_token_input_rank(session.inputs()[0]));
}

// Outputs come back in the model's declared order: Z is X+Y (1+10=11 up to 6+60=66) and W equals
// X.
TEST_F(Runtime, RunReturnsAllOutputsInOrder) {
  auto session = open("add2.onnx");
  auto x = ok(OrtTensor::from_vec_f32({1, 2, 3, 4, 5, 6}, {2, 3}));
  auto y = ok(OrtTensor::from_vec_f32({10, 20, 30, 40, 50, 60}, {2, 3}));
  const std::vector<std::pair<std::string, const OrtTensor*>> inputs{{"X", &x}, {"Y", &y}};
  auto outputs = ok(session.run(inputs));
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].shape(), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(ok(outputs[0].to_vec_f32()), (std::vector<float>{11, 22, 33, 44, 55, 66}));
  EXPECT_EQ(ok(outputs[1].to_vec_f32()), (std::vector<float>{1, 2, 3, 4, 5, 6}));

  // A model without inputs runs with an empty input list and returns its constant.
  auto constant = open("constant.onnx");
  auto values = ok(constant.run({}));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(ok(values[0].to_vec_i64()), (std::vector<std::int64_t>{4, 2}));

  // An embedded NUL would end the name early at the C boundary, so the name is refused. The error
  // keeps the whole name, which is why the expected string is built with its explicit length: 43
  // characters of text plus the three of "Y\0z" make 46.
  const std::vector<std::pair<std::string, const OrtTensor*>> bad{{"X", &x}, {std::string("Y\0z", 3), &y}};
  auto refused = session.run(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), std::string("Invalid argument: input name contains NUL: Y\0z", 46));
}

TEST_F(Runtime, BindingRunEqualsPlainRun) {
  auto session = open("add2.onnx");
  auto x = ok(OrtTensor::from_vec_f32({1, -2, 3}, {1, 3}));
  auto y = ok(OrtTensor::from_vec_f32({0.5f, 0.25f, 8}, {1, 3}));
  const std::vector<std::pair<std::string, const OrtTensor*>> inputs{{"X", &x}, {"Y", &y}};
  auto plain = ok(session.run(inputs));

  // Z is bound to a tensor the test owns, while W is bound only to CPU memory, so the runtime
  // allocates W during the run.
  auto binding = ok(IoBinding::create(session));
  auto z = ok(OrtTensor::allocate_cpu({1, 3}, TensorElementType::Float32));
  ASSERT_TRUE(binding.bind_input("X", x));
  ASSERT_TRUE(binding.bind_input("Y", y));
  ASSERT_TRUE(binding.bind_output("Z", z));
  auto cpu = ok(MemoryInfo::cpu());
  ASSERT_TRUE(binding.bind_output_to_device("W", cpu));
  ASSERT_TRUE(session.run_with_binding(binding));
  EXPECT_EQ(ok(z.to_vec_f32()), ok(plain[0].to_vec_f32()));
  // Values listed in exclude keep their position but come back empty. Slot 0 (Z, the test's own
  // tensor) is empty, and slot 1 holds W.
  const capi::OrtValue* exclude[] = {z.value()};
  auto values = ok(binding.output_values(exclude));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_FALSE(values[0].has_value());
  ASSERT_TRUE(values[1].has_value());
  EXPECT_EQ(ok(values[1]->to_vec_f32()), ok(plain[1].to_vec_f32()));

  // The graph-capture road writes the run entry; on CPU a graph id other than -1 is still accepted.
  EXPECT_TRUE(session::run_with_graph_id(*session.inner(), binding, -1));
  // Clearing the binding also drops its outputs, so output_tensors returns nothing.
  ASSERT_TRUE(binding.clear());
  auto none = ok(binding.output_tensors());
  EXPECT_TRUE(none.empty());
  // Binding names get the same NUL check: 37 characters of text plus "X\0" make the 39 of the
  // expected message.
  auto nul = binding.bind_input(std::string_view("X\0", 2), x);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), std::string("Invalid argument: name contains NUL: X\0", 39));
}

// casts.onnx emits X as Float16 and BFloat16, and every element's bits must equal the library's
// own conversions. The values probe edges: 65520 rounds past the half range, 1.00390625 (1 + 2^-8)
// is exact in half but a tie in bfloat16, -0.0 keeps its sign, and 1e-8 is below the smallest half
// subnormal.
TEST_F(Runtime, HalfPrecisionOutputsMatchOurConversions) {
  auto session = open("casts.onnx");
  const std::vector<float> values{1.0f, 2.5f, 65520.0f, 1.00390625f, -0.0f, 1e-8f, 3.14159f, -65504.0f};
  auto x = ok(OrtTensor::from_f32_slice(values, {2, 4}));
  const std::vector<std::pair<std::string, const OrtTensor*>> inputs{{"X", &x}};
  auto outputs = ok(session.run(inputs));
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].element_type(), TensorElementType::Float16);
  EXPECT_EQ(outputs[1].element_type(), TensorElementType::BFloat16);
  const auto half = ok(outputs[0].to_vec_f16_bits());
  const auto brain = ok(outputs[1].to_vec_bf16_bits());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    EXPECT_EQ(half[i], f32_to_f16_bits(values[i]));
    EXPECT_EQ(brain[i], f32_to_bf16_bits(values[i]));
  }
  // The lossy widening shows the rounding result: 2.5 is exact, and 65520 became +inf in half. The
  // strict to_vec_f32 refuses any non-Float32 tensor.
  const auto widened = ok(outputs[0].to_vec_f32_lossy());
  EXPECT_EQ(widened[1], 2.5f);
  EXPECT_TRUE(std::isinf(widened[2]) && widened[2] > 0);
  EXPECT_EQ(ok(outputs[1].to_vec_f32_lossy())[0], 1.0f);
  auto wrong = outputs[0].to_vec_f32();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "Invalid argument: requested f32 data from Float16 tensor");
}

TEST_F(Runtime, SecondThreadIsRefusedWhileFirstHoldsTheBinding) {
  auto session = open("add2.onnx");
  auto x = ok(OrtTensor::from_vec_f32({1, 2, 3}, {1, 3}));
  auto binding = ok(IoBinding::create(session));
  ASSERT_TRUE(binding.bind_input("X", x));
  ASSERT_TRUE(binding.bind_input("Y", x));
  auto cpu = ok(MemoryInfo::cpu());
  ASSERT_TRUE(binding.bind_output_to_device("Z", cpu));
  ASSERT_TRUE(binding.bind_output_to_device("W", cpu));

  // held guarantees holder-a owns the binding before worker-b starts. checked keeps holder-a
  // inside until worker-b has been refused, so the refusal never depends on timing.
  std::latch held(1), checked(1);
  ThreadIdentity holder;
  std::thread a([&] {
    pthread_setname_np(pthread_self(), "holder-a");
    auto access = binding.owner().enter("run_with_binding");
    ASSERT_TRUE(access);
    holder = current_thread_identity();
    held.count_down();
    checked.wait();
  });
  held.wait();
  std::string refusal;
  ThreadIdentity offender;
  std::thread b([&] {
    pthread_setname_np(pthread_self(), "worker-b");
    offender = current_thread_identity();
    auto r = session.run_with_binding(binding);
    refusal = r ? "accepted" : r.error().display();
  });
  b.join();
  checked.count_down();
  a.join();
  // The refusal names both threads by their pthread names and ids, the operation, and the thread
  // that created the binding, here the test's main thread.
  EXPECT_EQ(refusal, "IoBinding is in use by thread 'holder-a' (ThreadId(" + std::to_string(holder.id) +
                         ")) and cannot be used by thread 'worker-b' (ThreadId(" + std::to_string(offender.id) +
                         ")) at the same time (operation `run_with_binding`; the resource was created on thread "
                         "'main' (ThreadId(" + std::to_string(current_thread_identity().id) +
                         "))). ORT io bindings, session-derived allocators, and the values bound to them are not "
                         "thread-safe, so one thread must own the resource for a whole run. Fix: give each worker "
                         "thread its own session-derived resources, or serialize the workers so only one is inside "
                         "this resource at a time.");
  // Once the holder is gone another thread may run it.
  std::thread c([&] { EXPECT_TRUE(session.run_with_binding(binding)); });
  c.join();
  // Two ownership moves are expected, one to holder-a and one to thread c, and the refused attempt
  // by worker-b leaves no trace in the count.
  EXPECT_EQ(binding.owner().handoffs(), 2u);
}

// Each resource keeps what it depends on alive. The session keeps its environment, so resetting
// env leaves the live count unchanged.
TEST_F(Runtime, LifetimesDoNotDependOnDropOrder) {
  const auto live = live_environment_count();
  std::optional<Session> session = open("add2.onnx");
  env.reset();  // the session keeps its environment
  EXPECT_EQ(live_environment_count(), live);

  auto binding = ok(IoBinding::create(*session));
  auto allocator = ok(Allocator::session_device(*session, ok(MemoryInfo::cpu())));
  auto tensor = ok(OrtTensor::allocate({2, 3}, TensorElementType::Float32, allocator));
  allocator.reset();
  // The allocator and the session are released, yet the tensor and binding still work. The 24
  // bytes are 2×3 Float32 elements of 4 bytes each. binding.session() reaches the session the
  // binding keeps, and Z comes out as X+X = 2, 4, 6.
  session.reset();  // the binding and the tensor's allocator keep the session
  ASSERT_TRUE(tensor.write_raw_bytes_at(0, std::vector<std::uint8_t>(24, 0)));
  auto x = ok(OrtTensor::from_vec_f32({1, 2, 3}, {1, 3}));
  ASSERT_TRUE(binding.bind_input("X", x));
  ASSERT_TRUE(binding.bind_input("Y", x));
  auto cpu = ok(MemoryInfo::cpu());
  ASSERT_TRUE(binding.bind_output_to_device("Z", cpu));
  ASSERT_TRUE(binding.bind_output_to_device("W", cpu));
  ASSERT_TRUE(binding.session().run_with_binding(binding));
  auto outs = ok(binding.output_tensors());
  EXPECT_EQ(ok(outs[0].to_vec_f32()), (std::vector<float>{2, 4, 6}));
}

// A missing path is an Io error, reported before the runtime sees it.
TEST_F(Runtime, CreationErrors) {
  auto missing = Session::create(env, "/nonexistent/model.onnx", default_session_config(rc::RuntimeConfig{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), OrtError::Kind::Io);
  EXPECT_EQ(missing.error().display(), "IO error: Model file not found: /nonexistent/model.onnx");

  TempDir tmp;
  // The ".TextProto" suffix in mixed case still goes through text conversion. The text is 21
  // characters long, so the parser fails at column 22, its end. rfind(..., 0) == 0 checks only
  // that the message starts with this prefix.
  const auto text_model = tmp.path() / "model.TextProto";
  std::ofstream(text_model) << "ir_version: 8 graph {";
  auto refused = Session::create(env, text_model.string(), default_session_config(rc::RuntimeConfig{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display().rfind("Invalid argument: failed to convert textproto model " + text_model.string() +
                                                ": ONNX TextProto error: 1:22: Expected identifier",
                                            0),
            0u)
      << refused.error().display();
  const auto not_utf8 = tmp.path() / "bad.textproto";
  // The 0xff byte is not valid UTF-8, so reading the text fails as an Io error before any parsing.
  std::ofstream(not_utf8) << "ir_version: 8 doc_string: \"\xff\"";
  auto bad = Session::create(env, not_utf8.string(), default_session_config(rc::RuntimeConfig{}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "IO error: stream did not contain valid UTF-8");

  // An installed reader replaces the default one; an empty one puts the default back.
  const auto bytes = read_file(fixture("add2.onnx"));
  std::ofstream(text_model, std::ios::trunc) << "ir_version: 8";
  // The converter gets the whole file text and returns binary model bytes or an error message.
  // This one serves add2's bytes only for the exact expected text.
  set_textproto_converter([&](std::string_view text) -> std::expected<std::string, std::string> {
    if (text != "ir_version: 8") return std::unexpected(std::string("unexpected text"));
    return bytes;
  });
  auto capture = std::make_shared<vantro::diag::CapturingSubscriber>();
  vantro::diag::ScopedSubscriber scope(capture);
  auto session = Session::create(env, text_model.string(), default_session_config(rc::RuntimeConfig{}));
  // The converter is reset at once, so later sessions use the default reader and no reader
  // outlives the bytes it captures by reference.
  set_textproto_converter(nullptr);
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(session->output_names(), (std::vector<std::string>{"Z", "W"}));
  // A text model is logged under its own path exactly once.
  EXPECT_EQ(capture->matching("Loading model: " + text_model.string()).size(), 1u);
}

// A text-format model runs like its binary form.
TEST_F(Runtime, TextModelRunsLikeItsBinaryForm) {
  // Both sessions get the same inputs, and every output of the text form must equal the binary one
  // element by element.
  auto x = ok(OrtTensor::from_vec_f32({1, 2, 3}, {1, 3}));
  auto y = ok(OrtTensor::from_vec_f32({0.5f, -4, 8}, {1, 3}));
  const std::vector<std::pair<std::string, const OrtTensor*>> inputs{{"X", &x}, {"Y", &y}};
  auto binary = ok(open("add2.onnx").run(inputs));
  auto text = ok(open("add2.onnx.textproto").run(inputs));
  ASSERT_EQ(text.size(), binary.size());
  for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(ok(text[i].to_vec_f32()), ok(binary[i].to_vec_f32()));
}

TEST_F(Runtime, SessionFromMemoryWithExternalData) {
  const auto model = read_file(fixture("scaled.onnx"));
  const auto weights = read_file(fixture("scaled.weights"));
  // The model refers to its weights as "scaled.weights", so the in-memory file must carry exactly
  // that name.
  const std::vector<InMemoryFile> files{{"scaled.weights", weights}};
  auto x = ok(OrtTensor::from_vec_f32({1, 2, 3}, {1, 3}));
  const std::vector<std::pair<std::string, const OrtTensor*>> inputs{{"X", &x}};
  auto capture = std::make_shared<vantro::diag::CapturingSubscriber>();
  vantro::diag::ScopedSubscriber scope(capture);

  // The weights come from the registered bytes, over the provider chain of the configuration.
  for (const char* chain : {"cpu", "webgpu,cpu"}) {
    SCOPED_TRACE(chain);
    const auto config = session_config_from_runtime(rc::parse_runtime_config({{"VANTRO_EP", chain}}));
    auto session = ok(create_session_from_memory(env, "scaled-in-memory", model, files, config));
    auto outputs = ok(session.run(inputs));
    EXPECT_EQ(ok(outputs[0].to_vec_f32()), (std::vector<float>{0.5f, 4, -9}));
    EXPECT_EQ(session.inner()->model_path, "scaled-in-memory");
  }
  // Each of the two loops logs one in-memory load and no path load. Only the "webgpu,cpu" chain
  // logs a webgpu append failure before its CPU attempt succeeds.
  EXPECT_EQ(capture->matching("Loading in-memory model: scaled-in-memory").size(), 2u);
  EXPECT_TRUE(capture->matching("Loading model:").empty());
  EXPECT_EQ(capture->matching("ORT session creation failed while appending execution provider webgpu").size(), 1u);

  const auto cpu = default_session_config(rc::RuntimeConfig{});
  // Without the data file, or with it under another name, ONNX Runtime has no weights.
  const std::vector<InMemoryFile> renamed{{"other.weights", weights}};
  // An empty file list and a wrongly named file both leave the runtime without weights, and both
  // fail as Runtime errors.
  for (auto list : {std::span<const InMemoryFile>{}, std::span<const InMemoryFile>(renamed)}) {
    auto missing = create_session_from_memory(env, "scaled", model, list, cpu);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), OrtError::Kind::Runtime) << missing.error().display();
  }
  // A NUL in a file name is refused before the runtime is called, and the message prints the full
  // 15-character name.
  const std::vector<InMemoryFile> nul{{std::string("scaled\0.weights", 15), weights}};
  auto refused = create_session_from_memory(env, "scaled", model, nul, cpu);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Invalid argument: external initializer file name contains NUL: " + nul[0].name);
  // Bytes that are not a model fail inside the runtime, so the error kind is Runtime.
  auto garbage = create_session_from_memory(env, "garbage", "not a model", {}, cpu);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), OrtError::Kind::Runtime);
}

// Each case describes the environment and then either the exact creation error or the providers
// recorded as failed and the fallback flag.
struct ChainCase {
  const char* name;
  rc::EnvMap env;
  std::string error;                  // empty: the session is created
  std::vector<std::string> failures;  // recorded provider failures
  bool on_cpu_fallback = false;
};

// The expected webgpu message lists every provider the runtime reports, each quoted and joined by
// ", ". On a CPU-only runtime a strict webgpu request fails with that message. A trailing cpu or
// fallback=1 instead records the webgpu failure and marks the session as a CPU fallback.
TEST_F(Runtime, ProviderChainsOnACpuOnlyRuntime) {
  std::vector<std::string> quoted;
  for (const auto& name : ok(available_providers())) quoted.push_back("\"" + name + "\"");
  std::string listed;
  for (const auto& q : quoted) listed += (listed.empty() ? "" : ", ") + q;
  const std::string not_reported =
      "Session creation failed: ONNX Runtime execution provider WebGpuExecutionProvider (WebGPU) was requested, but "
      "the linked ONNX Runtime build does not report it. Available providers: [" + listed + "]. Install or "
      "load an ONNX Runtime build that includes WebGpuExecutionProvider; to intentionally run on CPU, request it "
      "explicitly with VANTRO_EP=cpu; to opt into a visible CPU retry for this request, set VANTRO_EP_FALLBACK=1";
  // An unrecognized item fails at once even with cpu after it. Metal without a library reports an
  // empty path at the end of its message. "coreml, cpu" shows blanks around items are ignored. A
  // cpu-first chain records no failures.
  const std::vector<ChainCase> cases = {
      {"webgpu then cpu", {{"VANTRO_EP", "webgpu,cpu"}}, "", {"webgpu"}, true},
      {"webgpu strict", {{"VANTRO_EP", "webgpu"}}, not_reported, {}},
      {"webgpu with fallback", {{"VANTRO_EP", "webgpu"}, {"VANTRO_EP_FALLBACK", "1"}}, "", {"webgpu"}, true},
      {"cuda", {{"VANTRO_EP", "cuda"}}, "Invalid argument: CUDA support not compiled in; rebuild with -DVANTRO_CUDA=ON"},
      {"unrecognized stops at once",
       {{"VANTRO_EP", "foo,cpu"}},
       "Invalid argument: Unrecognized VANTRO_EP value 'foo'. Known values are: " + std::string(kKnownProviderValues) +
           ". To use an EP outside this table, configure it as an explicit plugin with "
           "VANTRO_EP=plugin:<library>|name=<registration>|device=<CPU|GPU|NPU>|opt.<key>=<value>."},
      {"plugin without library",
       {{"VANTRO_EP", "plugin"}},
       "Invalid argument: Invalid VANTRO_EP=plugin request: VANTRO_EP_LIBRARY must name a non-empty plugin library "
       "path"},
      {"metal without library", {{"VANTRO_EP", "metal"}}, "Invalid argument: execution provider plugin library not found at "},
      {"inline plugin with empty library",
       {{"VANTRO_EP", "plugin:|name=x"}},
       "Invalid argument: Invalid VANTRO_EP inline plugin entry: plugin:<library> requires a non-empty library path"},
      {"coreml then cpu", {{"VANTRO_EP", "coreml, cpu"}}, "", {"coreml"}, true},
      {"cpu first ignores the rest", {{"VANTRO_EP", "cpu,webgpu"}}, "", {}, false},
  };
  auto capture = std::make_shared<vantro::diag::CapturingSubscriber>();
  vantro::diag::ScopedSubscriber scope(capture);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = rc::parse_runtime_config(c.env);
    auto session = Session::create(env, fixture("add2.onnx"), session_config_from_runtime(config));
    if (!c.error.empty()) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(session) << session.error().display();
    std::vector<std::string> failed;
    for (const auto& f : session->inner()->provider_failures) failed.push_back(f.first);
    EXPECT_EQ(failed, c.failures);
    EXPECT_EQ(session->inner()->on_cpu_fallback, c.on_cpu_fallback);
  }
  // The log names the failing provider, its 1-based position and the chain, and says only that
  // provider is removed.
  EXPECT_FALSE(capture->matching("ORT session creation failed while appending execution provider webgpu (position 1) "
                                 "in requested chain webgpu; removing only that provider")
                   .empty());
}

// Shape [] is a scalar of one element, so empty data for it is refused. Shape [2, 0] holds zero
// elements yet still gets a non-null data pointer.
TEST_F(Runtime, TensorCreationEdges) {
  auto scalar = ok(OrtTensor::from_vec_f32({7}, {}));
  EXPECT_EQ(ok(scalar.to_vec_f32()), std::vector<float>{7});
  auto no_data = OrtTensor::from_vec_f32({}, {});
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error().display(), "Invalid argument: data length 0 doesn't match shape [] (expected 1)");
  auto empty = ok(OrtTensor::from_vec_f32({}, {2, 0}));
  EXPECT_TRUE(ok(empty.to_vec_f32()).empty());
  EXPECT_NE(ok(empty.data_ptr()), nullptr);

  struct Bad {
    std::vector<std::int64_t> shape;
    std::string message;
  };
  // Negative dimensions are refused outright. 2^40 × 2^40 = 2^80 elements exceeds 64 bits and is
  // reported as too large.
  for (const auto& bad : std::vector<Bad>{
           {{1, -2, 8}, "Invalid argument: tensor shape contains negative dimension: [1, -2, 8]"},
           {{1LL << 40, 1LL << 40}, "Invalid argument: tensor shape too large: [1099511627776, 1099511627776]"},
       }) {
    auto r = OrtTensor::allocate_cpu(bad.shape, TensorElementType::Float32);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), bad.message);
  }
  auto wrong_type = OrtTensor::from_f32_as(std::vector<float>{1}, {-1}, TensorElementType::Int32);
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().display(), "Invalid argument: cannot build a Int32 tensor from f32 data");

  // Raw bytes: an aligned non-empty vector is kept, others are copied into 64-bit words.
  std::vector<std::uint8_t> aligned(8, 1);
  // Eight bytes for two Int32 values are kept as a byte vector. Empty input is stored as 64-bit
  // words instead. Three bytes for one Int32 fall short of its 4 and are refused.
  auto kept = ok(OrtTensor::from_raw_bytes(aligned, {2}, TensorElementType::Int32));
  EXPECT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(std::get<OrtTensor::RawBytes>(kept.storage()).buffer));
  auto none = ok(OrtTensor::from_raw_bytes({}, {0}, TensorElementType::Int32));
  EXPECT_TRUE(std::holds_alternative<std::vector<std::uint64_t>>(std::get<OrtTensor::RawBytes>(none.storage()).buffer));
  auto short_bytes = OrtTensor::from_raw_bytes({1, 2, 3}, {1}, TensorElementType::Int32);
  ASSERT_FALSE(short_bytes);
  EXPECT_EQ(short_bytes.error().display(),
            "Invalid argument: raw tensor byte length 3 does not match a Int32 tensor of shape [1] (expected 4 bytes)");
  // Bool bytes are normalized: the nonzero byte 2 reads back as 1.
  auto flags = ok(OrtTensor::from_raw_bytes({0, 2, 1}, {3}, TensorElementType::Bool));
  EXPECT_EQ(ok(flags.to_vec_bool()), (std::vector<std::uint8_t>{0, 1, 1}));
}

// A mapped tensor is zeroed host memory of its own mapping, which views keep alive; shapes are
// checked as for any allocation.
TEST_F(Runtime, MappedTensors) {
  // A mapped tensor reports External storage, starts as six zeros, and has a memory device.
  auto owner = std::make_shared<OrtTensor>(ok(OrtTensor::allocate_mapped({2, 3}, TensorElementType::Float32)));
  EXPECT_TRUE(std::holds_alternative<OrtTensor::External>(owner->storage()));
  EXPECT_EQ(ok(owner->to_vec_f32()), std::vector<float>(6, 0.0f));
  EXPECT_TRUE(ok(owner->memory_device()));
  // The write offset counts elements, so the four bytes land in element 5. The alias over elements
  // 4 and 5 then reads 0 and 1, even after the owner pointer is released.
  ASSERT_TRUE(owner->write_raw_bytes_at(5, std::vector<std::uint8_t>{0, 0, 0x80, 0x3f}));
  auto tail = ok(OrtTensor::alias_at(owner, 4, {2}));
  owner.reset();
  EXPECT_EQ(ok(tail.to_vec_f32()), (std::vector<float>{0, 1}));
  auto ids = ok(OrtTensor::allocate_mapped({3}, TensorElementType::Int64));
  // Writing a two-element prefix leaves the third Int64 at zero.
  ASSERT_TRUE(ids.write_i64_prefix(std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(ok(ids.to_vec_i64()), (std::vector<std::int64_t>{7, 8, 0}));
  EXPECT_NE(ok(ok(OrtTensor::allocate_mapped({0}, TensorElementType::Float32)).data_ptr()), nullptr);
  auto negative = OrtTensor::allocate_mapped({1, -2, 8}, TensorElementType::Float32);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().display(), "Invalid argument: tensor shape contains negative dimension: [1, -2, 8]");
  // A count of 2^31 × 2^31 = 2^62 elements passes the shape check, but mapping that much memory
  // fails with the OutOfMemory kind, not as an invalid argument.
  auto beyond = OrtTensor::allocate_mapped({1LL << 31, 1LL << 31}, TensorElementType::Float32);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), OrtError::Kind::OutOfMemory);
}

// An alias reads the owner's memory in place: its f32 view starts exactly 4 floats into the
// owner's data.
TEST_F(Runtime, AliasesAndSharing) {
  auto owner = std::make_shared<OrtTensor>(ok(OrtTensor::from_vec_f32({0, 1, 2, 3, 4, 5}, {2, 3})));
  auto tail = ok(OrtTensor::alias_at(owner, 4, {2}));
  EXPECT_EQ(ok(tail.to_vec_f32()), (std::vector<float>{4, 5}));
  // Read in place: the owner's memory, from the view's offset.
  const auto values = ok(tail.f32_values());
  EXPECT_EQ(values.data(), ok(owner->f32_values()).data() + 4);
  EXPECT_EQ(std::vector<float>(values.begin(), values.end()), (std::vector<float>{4, 5}));
  EXPECT_EQ(ok(OrtTensor::from_vec_i64({1}, {1})).f32_values().error().display(),
            "Invalid argument: requested f32 data from Int64 tensor");
  // Offset 5 plus 2 elements needs 7, one more than the owner's 6. An offset of 2^64 - 1 plus 2
  // wraps around and is reported as overflow.
  auto past = OrtTensor::alias_at(owner, 5, {2});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(),
            "Invalid argument: alias shape [2] at element offset 5 needs 7 elements, past the end of owner shape [2, 3] "
            "with 6 elements");
  auto overflow = OrtTensor::alias_at(owner, std::numeric_limits<std::uint64_t>::max(), {2});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().display(), "Invalid argument: alias offset 18446744073709551615 plus 2 elements overflows");

  // Only an alias can be shared. The owner tensor gives nullopt, while the shared view keeps the
  // alias's element offset of 4.
  EXPECT_FALSE(OrtTensor::try_share(*owner).has_value());
  auto shared = OrtTensor::try_share(tail);
  ASSERT_TRUE(shared.has_value());
  auto view = ok(std::move(*shared));
  EXPECT_EQ(std::get<OrtTensor::Alias>(view.storage()).element_offset, 4u);
  owner.reset();  // views keep the owner's memory alive
  // Writing element 1 of tail, which is owner element 5, shows through view, proving the two share
  // memory after the owner pointer is gone.
  ASSERT_TRUE(tail.write_raw_bytes_at(1, std::vector<std::uint8_t>{0, 0, 0x80, 0x3f}));
  EXPECT_EQ(ok(view.to_vec_f32()), (std::vector<float>{4, 1}));

  // into_alias re-views [4] as [2, 2] over the same four values. clone_to_host makes a separate
  // copy with the same contents.
  auto reshaped = ok(OrtTensor::into_alias(ok(OrtTensor::from_vec_i64({1, 2, 3, 4}, {4})), {2, 2}));
  EXPECT_EQ(reshaped.shape(), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(ok(reshaped.to_vec_i64()), (std::vector<std::int64_t>{1, 2, 3, 4}));
  auto host_copy = ok(reshaped.clone_to_host());
  EXPECT_EQ(ok(host_copy.to_vec_i64()), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(Runtime, UnsupportedValueTypeStaysWithTheCaller) {
  const auto* api = ok(ort_api());
  auto allocator = ok(Allocator::default_cpu());
  capi::OrtValue* value = nullptr;
  const std::int64_t shape[] = {1};
  // The tensor is built through the raw C API with element type code 8. from_value refuses it and
  // does not take the value, so the test releases it itself.
  ASSERT_TRUE(status_to_result(capi::entry<capi::fn::CreateTensorAsOrtValue>(*api)(allocator->handle(), shape, 1, 8, &value)));
  auto wrapped = OrtTensor::from_value(value);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().display(), "Invalid argument: unsupported ONNX tensor element data type: 8");
  capi::entry<capi::fn::ReleaseValue>(*api)(value);
}

TEST_F(Runtime, HostWritesAndCopies) {
  auto positions = ok(OrtTensor::from_vec_i64({0, 0, 0, 0, 0}, {5}));
  // fill_i64_range(start, count, value) writes value into elements start up to start+count. Here
  // that is elements 3 and 4, set to 9.
  ASSERT_TRUE(positions.fill_i64_range(3, 2, 9));
  EXPECT_EQ(ok(positions.to_vec_i64()), (std::vector<std::int64_t>{0, 0, 0, 9, 9}));
  struct Row {
    std::uint64_t start, count;
    std::string message;
  };
  // The end start+count is checked against capacity even when count is 0, so 9+0 is refused. A sum
  // that wraps around 64 bits is reported separately.
  for (const auto& row : std::vector<Row>{
           {3, 3, "Invalid argument: fill_i64_range end 6 exceeds tensor capacity 5"},
           {9, 0, "Invalid argument: fill_i64_range end 9 exceeds tensor capacity 5"},
           {std::numeric_limits<std::uint64_t>::max(), 1, "Invalid argument: fill_i64_range range overflows usize"},
       }) {
    auto r = positions.fill_i64_range(row.start, row.count, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), row.message);
  }
  ASSERT_TRUE(positions.write_i64_prefix(std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(ok(positions.to_vec_i64()), (std::vector<std::int64_t>{7, 8, 0, 9, 9}));
  auto too_long = positions.write_i64_prefix(std::vector<std::int64_t>(6, 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "Invalid argument: write_i64_prefix length 6 exceeds tensor capacity 5");

  auto floats = ok(OrtTensor::from_vec_f32({1, 2, 3, 4, 5, 6}, {2, 3}));
  // Offsets and lengths of raw writes count whole elements. Six bytes is not a multiple of 4.
  // Eight bytes at element 5 would need elements 5 and 6 of only 6, shown as the half-open range
  // 5..7.
  auto odd = floats.write_raw_bytes_at(0, std::vector<std::uint8_t>(6, 0));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().display(),
            "Invalid argument: write_raw_bytes_at got 6 bytes, which is not a whole number of Float32 elements (4 bytes "
            "each)");
  auto beyond = floats.write_raw_bytes_at(5, std::vector<std::uint8_t>(8, 0));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().display(),
            "Invalid argument: write_raw_bytes_at would write elements 5..7 of a tensor with 6 elements (shape [2, 3])");
  EXPECT_EQ(ok(floats.to_vec_f32()), (std::vector<float>{1, 2, 3, 4, 5, 6}));  // untouched after refusals

  auto transposed = ok(OrtTensor::allocate_cpu({3, 2}, TensorElementType::Float32));
  // Copying requires identical element type and shape, so [3, 2] is refused even though it holds
  // the same six elements as [2, 3].
  auto mismatch = transposed.copy_from(floats);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(),
            "Invalid argument: CUDA tensor copy requires identical tensors, destination Float32 [3, 2], source Float32 "
            "[2, 3]");
  auto copy = ok(floats.copy_to_host());
  EXPECT_EQ(ok(copy.to_vec_f32()), ok(floats.to_vec_f32()));
  // The asynchronous copy needs both tensors on a device, so host tensors are refused. A host copy
  // reports device id 0.
  auto async = copy.copy_from_async(floats);
  ASSERT_FALSE(async);
  EXPECT_EQ(async.error().display(), "Invalid argument: asynchronous CUDA tensor copy requires device-resident tensors");
  EXPECT_EQ(ok(copy.device_id()), 0);
}

TEST_F(Runtime, ArgmaxOfTheLastRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    std::vector<float> values;
    std::vector<std::int64_t> shape;
    TokenId expected;
  };
  // Only the last row counts, and the index is within that row: the row [7, 7] ties, and the first
  // wins, giving 0. NaN is skipped, so an all-NaN or all -inf row gives 0, and [NaN, -inf, -inf]
  // gives 1. -0 and +0 tie, so index 1 wins over 2.
  for (const auto& row : std::vector<Row>{
           {{1, 5, 7, 7}, {2, 2}, 0},
           {{nan, 2, nan, 2}, {4}, 1},
           {{nan, nan}, {2}, 0},
           {{-inf, -inf}, {2}, 0},
           {{nan, -inf, -inf}, {3}, 1},
           {{-1, -0.0f, 0.0f}, {1, 3}, 1},
       }) {
    // Each row is checked in all three float types, and the plain float argmax_row must agree on
    // the last row's values.
    for (auto type : {TensorElementType::Float32, TensorElementType::Float16, TensorElementType::BFloat16}) {
      SCOPED_TRACE(element_type_name(type));
      auto t = ok(OrtTensor::from_f32_as(row.values, row.shape, type));
      EXPECT_EQ(ok(argmax_last_row(t)), row.expected);
    }
    const auto width = static_cast<std::size_t>(row.shape.back());
    EXPECT_EQ(argmax_row(std::span<const float>(row.values).last(width)), row.expected);
  }
  // Rows long enough for the vector paths: NaNs everywhere, ties of signed zeros, all -inf.
  std::vector<float> wide(37, -1.0f);
  for (std::size_t i = 0; i < wide.size(); i += 3) wide[i] = nan;
  wide[22] = -0.0f;
  wide[31] = 0.0f;
  std::vector<float> minus(37, -inf);
  minus[0] = nan;
  minus[1] = nan;
  for (auto type : {TensorElementType::Float32, TensorElementType::Float16, TensorElementType::BFloat16}) {
    EXPECT_EQ(ok(argmax_last_row(ok(OrtTensor::from_f32_as(wide, {37}, type)))), 22u);
    EXPECT_EQ(ok(argmax_last_row(ok(OrtTensor::from_f32_as(minus, {37}, type)))), 2u);
  }
  EXPECT_EQ(argmax_row(wide), 22u);
  EXPECT_EQ(argmax_row(minus), 2u);
  // An empty row gives index 0 rather than an error.
  EXPECT_EQ(argmax_row({}), 0u);
  // In a 5000-wide Float16 row, the tie at 4096 and 4500 resolves to the earlier index.
  std::vector<float> long_row(5000, 0.0f);
  long_row[4096] = 3.0f;
  long_row[4500] = 3.0f;
  auto half = ok(OrtTensor::from_f32_as(long_row, {5000}, TensorElementType::Float16));
  EXPECT_EQ(ok(argmax_last_row(half)), 4096u);

  struct Bad {
    std::vector<std::int64_t> shape;
    std::string message;
  };
  for (const auto& bad : std::vector<Bad>{
           {{}, "Invalid argument: argmax_last_row requires a positive trailing dim, got shape []"},
           {{2, 0}, "Invalid argument: argmax_last_row requires a positive trailing dim, got shape [2, 0]"},
           {{0, 4}, "Invalid argument: argmax_last_row row size 4 exceeds tensor length 0"},
       }) {
    // checked_element_count sizes each tensor to its shape, so only argmax_last_row's own checks
    // fail. Shape [] has no trailing dim, [2, 0] has a zero one, and [0, 4] wants a row of 4 from
    // 0 elements.
    const auto count = static_cast<std::size_t>(ok(checked_element_count(bad.shape)));
    auto t = ok(OrtTensor::from_vec_f32(std::vector<float>(count, 0), bad.shape));
    auto r = argmax_last_row(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), bad.message);
  }
  auto ids = ok(OrtTensor::from_vec_i64({1, 2}, {2}));
  // Integer logits are refused by element type.
  EXPECT_EQ(argmax_last_row(ids).error().display(), "Invalid argument: argmax_last_row does not support Int64 logits");
}

// Each acquired environment adds one to the live count until it is dropped. A name with an
// embedded NUL is refused without changing the count.
TEST_F(Runtime, EnvironmentHandlesAreCounted) {
  const auto before = live_environment_count();
  {
    auto second = ok(OrtEnvironment::acquire("second"));
    EXPECT_EQ(live_environment_count(), before + 1);
  }
  EXPECT_EQ(live_environment_count(), before);
  auto nul = OrtEnvironment::acquire(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), "Invalid argument: environment name contains NUL");
  EXPECT_EQ(live_environment_count(), before);
  const auto providers = ok(available_providers());
  // Even a CPU-only runtime reports CPUExecutionProvider among its available providers.
  EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());
}

}  // namespace

