// Paths of the binding that need a scripted runtime table: statuses and missing entries, the
// environment registry, plugin providers, session options and chains, device memory, bindings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "session/provider_chain.hpp"
#include "session/session_inner.hpp"
#include "fake_runtime.hpp"
#include "provider_registry.hpp"
#include "support.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/ort/binding.hpp"
#include "vantro/ort/memory.hpp"
#include "vantro/ort/session.hpp"

namespace rc = vantro::runtime_config;
namespace f = vantro::ort::capi::fn;
using namespace vantro::ort;
using namespace vantro::ort::test;

namespace {

// Each test gets a fresh fake table, a subscriber that captures diagnostics for the test's
// duration, and a temporary directory for fake library and model files.
class FakeTable : public ::testing::Test {
 protected:
  FakeRuntime fake;  // declared first: outlives every handle made through it
  std::shared_ptr<vantro::diag::CapturingSubscriber> capture = std::make_shared<vantro::diag::CapturingSubscriber>();
  vantro::diag::ScopedSubscriber scope{capture};
  TempDir tmp;

  // Writes a plain text file, which the fake's RegisterExecutionProviderLibrary never loads; the
  // file only has to exist at the path.
  std::string make_library(const std::string& name) {
    const auto path = tmp.path() / name;
    std::ofstream(path) << "not really a library";
    return path.string();
  }
};

TEST_F(FakeTable, StatusConversion) {
  // Marks the status so GetErrorMessage returns null, which tests the placeholder text in the
  // display.
  auto null_message = FakeRuntime::status(5, "");
  reinterpret_cast<FakeStatus*>(null_message)->null_message = true;
  auto r = status_to_result(null_message);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ORT error: <no ORT error message> (code: 5)");
  EXPECT_EQ(status_to_result(FakeRuntime::status(2, "x")).error().display(), "ORT error: x (code: 2)");
  EXPECT_EQ(status_to_result(FakeRuntime::status(2, "x")).error().debug(), "Runtime { code: 2, message: \"x\" }");
  // A null status converts to success.
  EXPECT_TRUE(status_to_result(nullptr));

  // With GetErrorMessage gone, conversion reports the missing entry by name instead of the
  // status's message.
  fake.remove<f::GetErrorMessage>();
  auto* leaked = FakeRuntime::status(1, "kept");
  EXPECT_EQ(status_to_result(leaked).error().display(), "ORT API function unavailable: GetErrorMessage");
  delete reinterpret_cast<FakeStatus*>(leaked);  // an unconverted status is left to its owner
}

TEST_F(FakeTable, EnvironmentCountAndRegistry) {
  const auto lib = make_library("libfoo_ep.so");
  {
    auto a = ok(OrtEnvironment::acquire("a"));
    auto b = ok(OrtEnvironment::acquire("b"));
    EXPECT_EQ(fake.create_env_calls, 2);
    EXPECT_EQ(capture->matching("Creating ORT environment: b").size(), 1u);
    // The first registration returns true; repeating it, even with the path spelled with a doubled
    // separator, returns false without another runtime call, as register_calls stays 1.
    EXPECT_TRUE(ok(register_provider_library(*a, "foo", lib)));
    EXPECT_FALSE(ok(register_provider_library(*a, "foo", lib)));
    const auto doubled = tmp.path().string() + "//libfoo_ep.so";
    EXPECT_FALSE(ok(register_provider_library(*a, "foo", doubled)));
    EXPECT_EQ(fake.register_calls, 1);
    // A different library under a taken name is an error that names the first library.
    auto other = register_provider_library(*a, "foo", "/other/lib.so");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display(), "Invalid argument: execution provider foo is already registered from " + lib);

    // Recording the same resolved name again is accepted, while a different name or an
    // unregistered provider is refused.
    EXPECT_TRUE(record_provider_name("foo", "FooEP"));
    EXPECT_TRUE(record_provider_name("foo", "FooEP"));
    EXPECT_EQ(record_provider_name("foo", "BarEP").error().display(),
              "Invalid argument: execution provider foo was already resolved as FooEP, not BarEP");
    EXPECT_EQ(record_provider_name("nope", "X").error().display(),
              "Invalid argument: execution provider nope was not registered");
    EXPECT_EQ(ok(registered_provider_name("foo")), std::optional<std::string>("FooEP"));
    a.reset();
    EXPECT_EQ(ok(registered_provider_name("foo")), std::optional<std::string>("FooEP"));  // b still lives
    // A name or path with an embedded NUL is refused before reaching the runtime, so
    // register_calls is still 1.
    auto nul = register_provider_library(*b, std::string_view("n\0", 2), lib);
    EXPECT_EQ(nul.error().display(), "Invalid argument: execution provider registration name contains NUL");
    auto nul_path = register_provider_library(*b, "bar", std::string("/x\0y", 4));
    EXPECT_EQ(nul_path.error().display(), "Invalid argument: execution provider library path contains NUL");
    EXPECT_EQ(fake.register_calls, 1);
  }
  // Leaving the scope releases both environments; with none alive the registry is emptied, so a
  // new environment registers foo again and the runtime sees a second call.
  EXPECT_EQ(fake.release_env_calls, 2);
  EXPECT_EQ(ok(registered_provider_name("foo")), std::nullopt);
  auto again = ok(OrtEnvironment::acquire("again"));
  EXPECT_TRUE(ok(register_provider_library(*again, "foo", lib)));
  EXPECT_EQ(fake.register_calls, 2);
}

TEST_F(FakeTable, MissingEntriesAreNamed) {
  // A missing CreateEnv fails by name and leaves the live-environment count where it was.
  fake.remove<f::CreateEnv>();
  const auto live = live_environment_count();
  EXPECT_EQ(OrtEnvironment::acquire("x").error().display(), "ORT API function unavailable: CreateEnv");
  EXPECT_EQ(live_environment_count(), live);
  fake.remove<f::CreateCpuMemoryInfo>();
  // Building even a one-element host tensor needs CreateCpuMemoryInfo.
  EXPECT_EQ(OrtTensor::from_vec_f32({1}, {1}).error().display(), "ORT API function unavailable: CreateCpuMemoryInfo");
}

TEST_F(FakeTable, PluginProviderRegistrationAndDevices) {
  const auto lib = make_library("libfoo_ep.so");
  // Four scripted devices: Foo.Sub of type 1, then three FooEP devices of types 0, 1 and 1.
  fake.library_devices[lib] = {{"Foo.Sub", 1}, {"FooEP", 0}, {"FooEP", 1}, {"FooEP", 1}};
  auto env = ok(OrtEnvironment::acquire("plugins"));
  const auto spec = plugin_provider_spec(std::get<PluginRequest>(rc::parse_provider_item("plugin:" + lib + "|device= gpu ")));
  const auto& kind = std::get<provider_kind::Plugin>(spec.kind);
  // The registration name is the library's file name without its extension, here libfoo_ep from
  // libfoo_ep.so.
  EXPECT_EQ(kind.registration, "libfoo_ep");
  EXPECT_EQ(spec.descriptor.hardware_class, HardwareClass::Gpu);  // "gpu" was trimmed by the parser

  FakeOptions options;
  auto* handle = reinterpret_cast<capi::OrtSessionOptions*>(&options);
  // The device hint carries spaces yet still selects GPU, and the single appended device shows
  // that Foo.Sub and the type-0 FooEP device were passed over.
  ASSERT_TRUE(append_plugin_provider(*env, handle, "libfoo_ep", lib, {{"k", "v"}}, std::string(" gpu ")));
  EXPECT_EQ(options.appended, std::vector<std::string>{"v2:1"});
  EXPECT_EQ(options.plugin_device_names, std::vector<std::string>{"FooEP/1"});  // first GPU device only
  EXPECT_EQ(options.plugin_options, (std::vector<std::pair<std::string, std::string>>{{"k", "v"}}));
  EXPECT_EQ(ok(registered_provider_name("libfoo_ep")), std::optional<std::string>("FooEP"));

  // A second session reuses the registration; an unknown class keeps every device with a warning.
  FakeOptions second;
  // tpu is no hardware class, so the three FooEP devices are all appended (v2:3) while Foo.Sub
  // stays out, and the library is not registered again.
  ASSERT_TRUE(append_plugin_provider(*env, reinterpret_cast<capi::OrtSessionOptions*>(&second), "libfoo_ep", lib, {},
                                     std::string("tpu")));
  EXPECT_EQ(fake.register_calls, 1);
  EXPECT_EQ(second.appended, std::vector<std::string>{"v2:3"});
  EXPECT_EQ(capture->matching("VANTRO_EP_DEVICE is not a recognized hardware class").size(), 1u);

  struct Refusal {
    std::string registration, library;
    std::optional<std::string> device;
    std::string message;
  };
  // No devices are scripted for libempty.so, so registering it contributes none.
  const auto empty_lib = make_library("libempty.so");
  // Each refusal must leave the options untouched: a hardware class the plugin lacks, a library
  // that adds no devices, a missing file, and a directory given as the library.
  for (const auto& r : std::vector<Refusal>{
           {"libfoo_ep", lib, "NPU",
            "Invalid argument: execution provider plugin 'libfoo_ep' exposes no NPU device; unset VANTRO_EP_DEVICE or "
            "choose an available hardware class"},
           {"libempty", empty_lib, std::nullopt,
            "Invalid argument: execution provider plugin 'libempty' registered from " + empty_lib +
                " but contributed no new execution-provider devices"},
           {"x", (tmp.path() / "missing.so").string(), std::nullopt,
            "Invalid argument: execution provider plugin library not found at " + (tmp.path() / "missing.so").string()},
           {"y", tmp.path().string(), std::nullopt,
            "Invalid argument: execution provider plugin library not found at " + tmp.path().string()},
       }) {
    FakeOptions o;
    auto s = append_plugin_provider(*env, reinterpret_cast<capi::OrtSessionOptions*>(&o), r.registration, r.library,
                                    {}, r.device);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), r.message);
    EXPECT_TRUE(o.appended.empty());
  }
  // Without HardwareDevice_Type a device hint cannot be resolved, and the error names both entries
  // the selection needs.
  fake.remove<f::HardwareDevice_Type>();
  FakeOptions o;
  EXPECT_EQ(append_plugin_provider(*env, reinterpret_cast<capi::OrtSessionOptions*>(&o), "libfoo_ep", lib, {}, "GPU")
                .error()
                .display(),
            "ORT API function unavailable: EpDevice_Device/HardwareDevice_Type (required for VANTRO_EP_DEVICE "
            "selection)");
  // A NUL in an option key is refused.
  auto bad_key = append_plugin_provider(*env, reinterpret_cast<capi::OrtSessionOptions*>(&o), "libfoo_ep", lib,
                                        {{std::string("k\0", 2), "v"}}, std::nullopt);
  EXPECT_EQ(bad_key.error().display(), "Invalid argument: EP option key contains NUL");
}

TEST_F(FakeTable, SessionOptionsFromConfig) {
  auto env = ok(OrtEnvironment::acquire("options"));
  // The available list spells the WebGPU provider in lower case, and the options are still built.
  fake.available = {"CPUExecutionProvider", "webgpuexecutionprovider"};
  const auto config = rc::parse_runtime_config({{"VANTRO_EP", "webgpu"}, {"VANTRO_EP_OPTIONS", "b=2,a=1"},
                                                {"VANTRO_WEBGPU_GRAPH_CAPTURE", "1"}});
  auto session_config = session_config_from_runtime(config);
  session_config.optimization_level = 7;
  session_config.intra_op_threads = 8;
  // Expected results: level 7 reaches the runtime as 99, 8 threads pass unchanged, provider
  // options arrive in key order (b=2,a=1 appended as a=1 b=2), and the env-allocator and fallback
  // entries come before the provider entries.
  auto options = session::create_options(*env, session_config);
  ASSERT_TRUE(options);
  auto* fake_options = reinterpret_cast<FakeOptions*>(*options);
  EXPECT_EQ(fake_options->level, 99);
  EXPECT_EQ(fake_options->intra, 8);
  EXPECT_EQ(fake_options->appended, std::vector<std::string>{"WebGPU a=1 b=2"});
  EXPECT_EQ(fake_options->entries,
            (std::vector<std::pair<std::string, std::string>>{
                {"session.use_env_allocators", "1"},
                {"session.disable_cpu_ep_fallback", "1"},
                {"ep.webgpuexecutionprovider.validationMode", "disabled"},
                {"ep.webgpuexecutionprovider.enableGraphCapture", "1"}}));
  // Released through the table so the fake copies the options into last_options and frees them.
  capi::entry<f::ReleaseSessionOptions>(fake.table)(*options);

  // An existing entry of the fallback key in any letter case is kept as the only one; level 0 stays 0.
  session_config.config_entries = {{"Session.Disable_CPU_EP_Fallback", "0"}};
  session_config.optimization_level = 0;
  // Yet another spelling of the provider name in the available list.
  fake.available = {"WebGpu"};
  options = session::create_options(*env, session_config);
  ASSERT_TRUE(options);
  fake_options = reinterpret_cast<FakeOptions*>(*options);
  EXPECT_EQ(fake_options->level, 0);
  EXPECT_EQ(fake_options->entries.size(), 3u);
  EXPECT_EQ(fake_options->entries[0].first, "Session.Disable_CPU_EP_Fallback");
  capi::entry<f::ReleaseSessionOptions>(fake.table)(*options);

  // With the append refused, creation fails as an AppendFailure at position 0, and the message
  // carries the available providers.
  fake.refuse_append = "WebGPU";
  options = session::create_options(*env, session_config);
  ASSERT_FALSE(options);
  const auto& failure = std::get<AppendFailure>(options.error());
  EXPECT_EQ(failure.position, 0u);
  EXPECT_EQ(failure.error.display(),
            "Session creation failed: failed to initialize requested ONNX Runtime execution provider "
            "WebGpuExecutionProvider (WebGPU): device lost. Available providers: [\"WebGpu\"]. To intentionally run "
            "on CPU, request it explicitly with VANTRO_EP=cpu; to opt into a visible CPU retry for this request, set "
            "VANTRO_EP_FALLBACK=1");
  // A NUL in a session config value is refused.
  auto bad = session_config;
  bad.config_entries = {{"k", std::string("v\0", 2)}};
  auto nul = session::create_options(*env, bad);
  EXPECT_EQ(std::get<OrtError>(nul.error()).display(), "Invalid argument: session config value contains NUL");
}

TEST_F(FakeTable, ChainRetriesRecordOneFailurePerProvider) {
  auto env = ok(OrtEnvironment::acquire("chain"));
  fake.available = {"CPUExecutionProvider", "WebGpuExecutionProvider"};
  fake.session_ok = [](const FakeOptions& o) { return o.appended.empty(); };  // only CPU sessions load
  const auto config = rc::parse_runtime_config({{"VANTRO_EP", "webgpu"}, {"VANTRO_EP_FALLBACK", "1"}});
  const auto model = tmp.path() / "m.onnx";
  std::ofstream(model) << "x";
  // Both webgpu attempts fail the same way, yet provider_failures keeps one webgpu entry, the
  // session ends on the CPU retry, and two fallback warnings are logged.
  std::optional<Session> session = ok(Session::create(env, model.string(), session_config_from_runtime(config)));
  ASSERT_EQ(fake.session_attempts.size(), 3u);  // strict, fallback allowed, CPU retry
  const auto& inner = *session->inner();
  EXPECT_TRUE(inner.on_cpu_fallback);
  ASSERT_EQ(inner.provider_failures.size(), 1u);
  EXPECT_EQ(inner.provider_failures[0].first, "webgpu");
  EXPECT_EQ(inner.provider_failures[0].second, "ORT error: no kernel for node (code: 6)");
  EXPECT_EQ(capture->matching("trying the next explicitly requested provider alternative").size(), 2u);
  EXPECT_TRUE(inner.concurrent_runs_allowed);

  // An append failure removes the provider from every attempt and reports its position from 1.
  fake.session_ok = [](const FakeOptions&) { return true; };
  fake.session_attempts.clear();
  // available lists no CoreML provider, and the expected log shows the coreml append failing at
  // position 2; the session is then built with webgpu alone.
  const auto coreml_first = rc::parse_runtime_config({{"VANTRO_EP", "webgpu,coreml"}});
  std::optional<Session> second = ok(Session::create(env, model.string(), session_config_from_runtime(coreml_first)));
  EXPECT_FALSE(capture->matching("while appending execution provider coreml (position 2) in requested chain "
                                 "webgpu, coreml")
                   .empty());
  const auto& second_inner = *second->inner();
  ASSERT_EQ(second_inner.providers.size(), 1u);
  EXPECT_EQ(second_inner.providers[0].requested, "webgpu");
  EXPECT_FALSE(second_inner.concurrent_runs_allowed);  // WebGPU does not declare concurrent runs
  EXPECT_EQ(second_inner.owner->resource(), "Session");
  // Each session releases its handle once.
  session.reset();
  second.reset();
  EXPECT_EQ(fake.release_session_calls, 2);
}

TEST_F(FakeTable, SessionFromMemoryWalksTheAlternatives) {
  auto env = ok(OrtEnvironment::acquire("memory"));
  fake.available = {"CPUExecutionProvider", "WebGpuExecutionProvider", "CoreMLExecutionProvider"};
  // Weights with embedded bytes and an empty file check that buffers pass by length, including a
  // zero-length one.
  const std::string weights("\x01\x02\x03", 3);
  const std::vector<InMemoryFile> files{{"w.bin", weights}, {"v.bin", ""}};
  auto config_for = [](rc::EnvMap env_map) { return session_config_from_runtime(rc::parse_runtime_config(env_map)); };

  // Alternatives [webgpu, coreml] then [coreml]: appending coreml fails, so it leaves both; the
  // first is retried with webgpu alone and the second, now empty, is never tried.
  fake.refuse_append = "CoreML";
  // One creation attempt is expected, with one appended provider, both external files and the
  // model bytes unchanged.
  auto session = ok(create_session_from_memory(env, "fused", "model bytes", files, config_for({{"VANTRO_EP", "webgpu,coreml"}})));
  ASSERT_EQ(fake.session_attempts.size(), 1u);
  EXPECT_EQ(fake.session_attempts[0].appended.size(), 1u);
  EXPECT_EQ(fake.session_attempts[0].external_files,
            (std::vector<std::pair<std::string, std::string>>{{"w.bin", weights}, {"v.bin", ""}}));
  EXPECT_EQ(fake.session_models, (std::vector<std::string>{"model bytes"}));
  EXPECT_EQ(capture->matching("ORT session creation failed while appending execution provider coreml (position 2) in "
                              "requested chain webgpu, coreml; removing only that provider")
                .size(),
            1u);
  EXPECT_EQ(capture->matching("Loading in-memory model: fused").size(), 1u);
  EXPECT_EQ(session.inner()->providers.size(), 1u);
  fake.refuse_append.clear();

  struct Case {
    const char* name;
    rc::EnvMap env;
    std::function<void()> script;
    std::string error;  // empty: created
    std::size_t attempts;
    std::size_t warnings;  // "trying the next explicitly requested provider alternative"
  };
  // Each case scripts one failure. attempts counts creation calls that reached the fake, so
  // failures before creation count 0, and warnings counts fallback-walk messages logged during the
  // case.
  const std::vector<Case> cases = {
      {"one alternative fails without a warning", {{"VANTRO_EP", "cpu"}},
       [&] { fake.session_ok = [](const FakeOptions&) { return false; }; }, "ORT error: no kernel for node (code: 6)",
       1, 0},
      {"refused external data gives way to the next alternative", {{"VANTRO_EP", "webgpu,cpu"}},
       [&] { fake.refuse_external = true; }, "ORT error: external data refused (code: 2)", 0, 2},
      {"registration entry missing", {{"VANTRO_EP", "cpu"}},
       [&] { fake.remove<f::AddExternalInitializersFromFilesInMemory>(); },
       "ORT API function unavailable: AddExternalInitializersFromFilesInMemory", 0, 0},
      {"creation entry missing", {{"VANTRO_EP", "cpu"}}, [&] { fake.remove<f::CreateSessionFromArray>(); },
       "ORT API function unavailable: CreateSessionFromArray", 0, 0},
      {"an unrecognised name ends the walk at once", {{"VANTRO_EP", "foo,cpu"}}, [] {},
       "Invalid argument: Unrecognized VANTRO_EP value 'foo'.", 0, 0},
  };
  // Saved so each case can restore the entries it removes.
  const auto add_external = capi::entry<f::AddExternalInitializersFromFilesInMemory>(fake.table);
  const auto from_array = capi::entry<f::CreateSessionFromArray>(fake.table);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.session_attempts.clear();
    const auto before = capture->matching("trying the next explicitly requested provider alternative").size();
    c.script();
    auto r = create_session_from_memory(env, "m", "bytes", files, config_for(c.env));
    ASSERT_FALSE(r);
    // Only the expected prefix is compared, so the error may carry more text after it.
    EXPECT_EQ(r.error().display().substr(0, c.error.size()), c.error);
    EXPECT_EQ(fake.session_attempts.size(), c.attempts);
    EXPECT_EQ(capture->matching("trying the next explicitly requested provider alternative").size() - before,
              c.warnings);
    // Restores the defaults so the next case starts from a working table.
    fake.session_ok = [](const FakeOptions&) { return true; };
    fake.refuse_external = false;
    capi::set_entry<f::AddExternalInitializersFromFilesInMemory>(fake.table, add_external);
    capi::set_entry<f::CreateSessionFromArray>(fake.table, from_array);
  }
  // Without external data the registration entry is not needed.
  fake.remove<f::AddExternalInitializersFromFilesInMemory>();
  EXPECT_TRUE(create_session_from_memory(env, "m", "bytes", {}, config_for({{"VANTRO_EP", "cpu"}})));
}

TEST_F(FakeTable, DeviceMemoryIsRefusedByHostOperations) {
  // Three memory infos: Cuda with device type 1, WebGPU_Buffer with device type 0, and CudaPinned
  // with device type 0; each host operation below is checked against them.
  FakeMemoryInfo gpu{"Cuda", 1};
  FakeMemoryInfo webgpu_on_cpu_type{"WebGPU_Buffer", 0};
  FakeMemoryInfo pinned{"CudaPinned", 0};
  auto device = ok(fake_tensor({1, 2, 3}, {3}, &gpu));
  auto buffer = ok(fake_tensor({1, 2, 3}, {3}, &webgpu_on_cpu_type));
  auto host = ok(fake_tensor({1, 9, 3}, {3}, &pinned));
  EXPECT_TRUE(ok(host.memory_device()));
  EXPECT_FALSE(ok(buffer.memory_device()));
  const std::string suffix =
      " needs to reach this tensor's bytes through a host pointer, but it lives on a device; copy it to the host "
      "first, or use the device-side helpers";
  EXPECT_EQ(device.to_vec_f32().error().display(), "Invalid argument: to_vec_f32" + suffix);
  EXPECT_EQ(device.to_vec_i64().error().display(), "Invalid argument: to_vec_i64" + suffix);  // before the type check
  EXPECT_EQ(argmax_last_row(device).error().display(), "Invalid argument: argmax_last_row" + suffix);
  EXPECT_EQ(ok(argmax_last_row(host)), 1u);
  EXPECT_EQ(device.f32_values().error().display(), "Invalid argument: f32_values" + suffix);
  // On host memory f32_values views the data in place, at the same address as data_ptr.
  EXPECT_EQ(ok(host.f32_values()).data(), ok(host.data_ptr()));
  EXPECT_EQ(buffer.as_bytes().error().display(),
            "Invalid argument: cannot borrow bytes of a device-resident tensor; copy it to host first");
  // A copy that involves the buffer tensor fails on the build's lack of CUDA support, while the
  // host-only copy names its source as device-resident.
  EXPECT_EQ(host.copy_from(buffer).error().display(),
            "Invalid argument: tensor copy involves CUDA memory but this build has no CUDA support");
  EXPECT_EQ(host.copy_from_host(buffer).error().display(), "Invalid argument: copy_from_host source" + suffix);
  EXPECT_EQ(device.copy_from_async(buffer).error().display(),
            "Invalid argument: asynchronous CUDA copy requires the cuda feature");

  // External memory marked as not host-accessible is refused without asking the runtime.
  fake.remove<f::GetTensorMemoryInfo>();
  // false marks the tensor as not host-accessible, so to_raw_bytes refuses it before needing
  // GetTensorMemoryInfo, while the host tensor still asks for the info and meets the missing
  // entry.
  auto external = ok(fake_tensor({1}, {1}, &pinned, false));
  EXPECT_EQ(external.to_raw_bytes().error().display(), "Invalid argument: to_raw_bytes" + suffix);
  EXPECT_EQ(host.to_raw_bytes().error().display(), "ORT API function unavailable: GetTensorMemoryInfo");
}

TEST_F(FakeTable, BindingOperationsAndGraphRuns) {
  auto env = ok(OrtEnvironment::acquire("binding"));
  const auto model = tmp.path() / "m.onnx";
  std::ofstream(model) << "x";
  auto session = ok(Session::create(env, model.string(), default_session_config(rc::RuntimeConfig{})));
  auto binding = ok(IoBinding::create(session));

  // With no bound outputs the array is null and AllocatorFree is not called.
  EXPECT_TRUE(ok(binding.output_values({})).empty());
  EXPECT_EQ(fake.allocator_free_calls, 0);

  FakeMemoryInfo cpu;
  auto* mine = new FakeValue{&cpu, {1}};
  auto* theirs = new FakeValue{&cpu, {2, 3}};
  // mine is excluded from wrapping and theirs is not; the array from GetBoundOutputValues is freed
  // exactly once even though wrapping fails.
  fake.bound_outputs = {reinterpret_cast<capi::OrtValue*>(mine), reinterpret_cast<capi::OrtValue*>(theirs)};
  const capi::OrtValue* exclude[] = {reinterpret_cast<capi::OrtValue*>(mine)};
  // The fake reports no shapes, so wrapping the second output fails; it is released either way.
  fake.remove<f::GetTensorTypeAndShape>();
  auto values = binding.output_values(exclude);
  EXPECT_EQ(values.error().display(), "ORT API function unavailable: GetTensorTypeAndShape");
  EXPECT_EQ(fake.allocator_free_calls, 1);
  // The excluded value is not released by output_values, so the test frees it.
  delete mine;

  // The graph id reaches the runtime as the run config entry gpu_graph_id=-1.
  EXPECT_TRUE(session::run_with_graph_id(*session.inner(), binding, -1));
  EXPECT_EQ(fake.run_entries, std::vector<std::string>{"gpu_graph_id=-1"});
  fake.fail_run_config_entry = true;
  // With the run config entry refused, setup fails before running, so RunWithBinding keeps its
  // single call and both run options objects are released.
  auto setup = session::run_with_binding_graph(*session.inner(), binding, 0);
  EXPECT_EQ(setup.kind, GraphRunResult::Kind::SetupFailure);
  EXPECT_EQ(fake.run_with_binding_calls, 1);
  EXPECT_EQ(fake.released_run_options, 2);

  fake.remove<f::ClearBoundOutputs>();
  // clear fails on the missing ClearBoundOutputs before clearing inputs, as clear_inputs stays 0.
  EXPECT_EQ(binding.clear().error().display(), "ORT API function unavailable: ClearBoundOutputs");
  EXPECT_EQ(reinterpret_cast<FakeBinding*>(binding.handle())->clear_inputs, 0);

  // Releasing on another thread while nobody holds the binding is silent.
  std::thread([b = std::move(binding)]() mutable { (void)b; }).join();
  EXPECT_TRUE(capture->matching("is in use by thread").empty());
}

TEST_F(FakeTable, AllocatorReleaseAndForeignHolders) {
  auto env = ok(OrtEnvironment::acquire("allocators"));
  const auto model = tmp.path() / "m.onnx";
  std::ofstream(model) << "x";
  std::optional<Session> session =
      ok(Session::create(env, model.string(), default_session_config(rc::RuntimeConfig{})));
  const auto released = fake.released_memory_infos;
  {
    // The default CPU allocator is unguarded and never reaches ReleaseAllocator; dropping it
    // releases one memory info.
    auto cpu = ok(Allocator::default_cpu());
    EXPECT_TRUE(cpu->owner().unguarded());
  }
  EXPECT_EQ(fake.release_allocator_calls, 0);
  EXPECT_EQ(fake.released_memory_infos, released + 1);

  auto device = ok(Allocator::session_device(*session, ok(MemoryInfo::cpu())));
  std::latch held(1), go(1);
  // The helper thread holds the allocator until go is counted down, and held makes the main thread
  // try only once that hold exists.
  std::thread holder([&] {
    auto access = device->owner().enter("allocate tensor");
    held.count_down();
    go.wait();
  });
  held.wait();
  // Allocation on the main thread is refused with the holder's operation and the allocator's
  // resource name.
  auto refused = OrtTensor::allocate({1}, TensorElementType::Float32, device);
  EXPECT_EQ(refused.error().kind(), OrtError::Kind::ThreadAffinity);
  EXPECT_EQ(refused.error().affinity()->operation, "allocate tensor");
  EXPECT_EQ(refused.error().affinity()->resource, "Allocator(session device)");
  // Dropping the session alone does not release it while the device allocator still refers to it.
  session.reset();
  device.reset();  // released here while the other thread holds it: reported, still released
  go.count_down();
  holder.join();
  // The allocator was released once, and the contention was reported once under the allocator's
  // own diagnostics target.
  EXPECT_EQ(fake.release_allocator_calls, 1);
  ASSERT_EQ(capture->matching("Allocator(session device) is in use by thread").size(), 1u);
  EXPECT_EQ(capture->matching("Allocator(session device) is in use by thread")[0].target, "vantro_ort::allocator");
  EXPECT_EQ(fake.release_session_calls, 1);  // the allocator kept the session until now
}

}  // namespace
