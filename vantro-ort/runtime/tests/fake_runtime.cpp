/*
 * Fills a runtime function table with capture-free lambdas that record calls and arguments on the
 * live FakeRuntime, then installs that table through ScopedApiTable for the object's lifetime.
 * Handles given to the code under test are either addresses of file-local dummy ints (env,
 * session, allocators, run options) or heap Fake* objects that the matching Release entry deletes.
 * The lambdas reach the instance only through the static current pointer, which each constructor
 * overwrites and the destructor clears. fake_tensor wraps a FakeValue as an external tensor so
 * host and device memory paths can be tested.
 */
#include "fake_runtime.hpp"

#include "vantro/ort/tensor.hpp"

namespace vantro::ort::test {
namespace f = capi::fn;
using namespace capi;

// Set by the constructor and cleared by the destructor; every entry reads the instance through it.
FakeRuntime* FakeRuntime::current = nullptr;

namespace {

// An entry called while no FakeRuntime is alive would dereference null here.
FakeRuntime& rt() { return *FakeRuntime::current; }
// Only their addresses matter: they give distinct non-null handles for objects the fake never
// allocates.
int g_env_object, g_session_object, g_allocator_object, g_type_info_object, g_run_options_object;

// Casts an opaque handle back to its fake type, dropping const so one helper serves const and
// mutable handles.
template <typename T>
T* as(const void* p) {
  return const_cast<T*>(static_cast<const T*>(p));
}

}  // namespace

// Statuses are heap FakeStatus objects cast to OrtStatus; ReleaseStatus deletes them, and a status
// that never reaches it stays with whoever holds it.
OrtStatus* FakeRuntime::status(int code, std::string message) {
  return reinterpret_cast<OrtStatus*>(new FakeStatus{code, std::move(message)});
}

FakeRuntime::FakeRuntime() {
  current = this;
  // A null message becomes an empty string rather than being copied.
  set_entry<f::CreateStatus>(table, [](OrtErrorCode code, const char* msg) { return status(code, msg ? msg : ""); });
  set_entry<f::GetErrorCode>(table, [](const OrtStatus* s) { return as<FakeStatus>(s)->code; });
  set_entry<f::GetErrorMessage>(table, [](const OrtStatus* s) -> const char* {
    auto* st = as<FakeStatus>(s);
    // Tests set null_message to script a status whose message pointer is null.
    return st->null_message ? nullptr : st->message.c_str();
  });
  set_entry<f::ReleaseStatus>(table, [](OrtStatus* s) { delete as<FakeStatus>(s); });
  set_entry<f::CreateEnv>(table, [](OrtLoggingLevel, const char*, OrtEnv** out) -> OrtStatus* {
    ++rt().create_env_calls;
    *out = reinterpret_cast<OrtEnv*>(&g_env_object);
    return nullptr;
  });
  set_entry<f::ReleaseEnv>(table, [](OrtEnv*) { ++rt().release_env_calls; });
  set_entry<f::RegisterExecutionProviderLibrary>(table, [](OrtEnv*, const char*, const char* path) -> OrtStatus* {
    ++rt().register_calls;
    // Each registration copies the devices scripted for that exact path into the device list;
    // operator[] yields an empty list for an unscripted path, so such a registration adds no
    // devices.
    for (const auto& d : rt().library_devices[path]) rt().devices.push_back(std::make_unique<FakeDevice>(d));
    return nullptr;
  });
  set_entry<f::GetEpDevices>(table, [](const OrtEnv*, const OrtEpDevice* const** out, std::size_t* n) -> OrtStatus* {
    // Static so the returned pointer array outlives the call; each call rebuilds it, so pointers
    // from an earlier call no longer match the current contents.
    static std::vector<const OrtEpDevice*> list;
    list.clear();
    for (const auto& d : rt().devices) list.push_back(reinterpret_cast<const OrtEpDevice*>(d.get()));
    *out = list.data();
    *n = list.size();
    return nullptr;
  });
  set_entry<f::EpDevice_EpName>(table, [](const OrtEpDevice* d) { return as<FakeDevice>(d)->ep_name.c_str(); });
  // A device handle doubles as its hardware-device handle, so HardwareDevice_Type reads the same
  // FakeDevice.
  set_entry<f::EpDevice_Device>(table, [](const OrtEpDevice* d) { return reinterpret_cast<const OrtHardwareDevice*>(d); });
  set_entry<f::HardwareDevice_Type>(table, [](const OrtHardwareDevice* d) { return as<FakeDevice>(d)->hardware_type; });
  set_entry<f::CreateSessionOptions>(table, [](OrtSessionOptions** out) -> OrtStatus* {
    *out = reinterpret_cast<OrtSessionOptions*>(new FakeOptions());
    return nullptr;
  });
  set_entry<f::ReleaseSessionOptions>(table, [](OrtSessionOptions* o) {
    // A copy of each options object is kept when it is released, so tests can inspect settings
    // after the code under test frees them.
    rt().last_options.push_back(*as<FakeOptions>(o));
    delete as<FakeOptions>(o);
  });
  set_entry<f::SetSessionGraphOptimizationLevel>(table, [](OrtSessionOptions* o, GraphOptimizationLevel l) -> OrtStatus* {
    as<FakeOptions>(o)->level = l;
    return nullptr;
  });
  set_entry<f::SetIntraOpNumThreads>(table, [](OrtSessionOptions* o, int n) -> OrtStatus* {
    as<FakeOptions>(o)->intra = n;
    return nullptr;
  });
  set_entry<f::AddSessionConfigEntry>(table, [](OrtSessionOptions* o, const char* k, const char* v) -> OrtStatus* {
    as<FakeOptions>(o)->entries.emplace_back(k, v);
    return nullptr;
  });
  set_entry<f::GetAvailableProviders>(table, [](char*** out, int* n) -> OrtStatus* {
    // The names point into the available strings without copying, and ReleaseAvailableProviders
    // frees only the array.
    auto** names = new char*[rt().available.size()];
    for (std::size_t i = 0; i < rt().available.size(); ++i) names[i] = const_cast<char*>(rt().available[i].c_str());
    *out = names;
    *n = static_cast<int>(rt().available.size());
    return nullptr;
  });
  set_entry<f::ReleaseAvailableProviders>(table, [](char** names, int) -> OrtStatus* {
    delete[] names;
    return nullptr;
  });
  set_entry<f::SessionOptionsAppendExecutionProvider>(
      table, [](OrtSessionOptions* o, const char* name, const char* const* keys, const char* const* values,
                std::size_t n) -> OrtStatus* {
        // A provider whose name equals refuse_append fails with code 1 and is not recorded.
        if (rt().refuse_append == name) return status(1, "device lost");
        std::string text = name;
        // Records the name then each pair, e.g. WebGPU with keys a,b and values 1,2 gives "WebGPU
        // a=1 b=2".
        for (std::size_t i = 0; i < n; ++i) text += std::string(" ") + keys[i] + "=" + values[i];
        as<FakeOptions>(o)->appended.push_back(text);
        return nullptr;
      });
  set_entry<f::SessionOptionsAppendExecutionProvider_V2>(
      table, [](OrtSessionOptions* o, OrtEnv*, const OrtEpDevice* const* devices, std::size_t n,
                const char* const* keys, const char* const* values, std::size_t count) -> OrtStatus* {
        auto* opts = as<FakeOptions>(o);
        // Records "v2:" plus the device count, then each device as ep_name/hardware_type, e.g.
        // FooEP of type 1 gives "FooEP/1".
        opts->appended.push_back("v2:" + std::to_string(n));
        for (std::size_t i = 0; i < n; ++i) {
          opts->plugin_device_names.push_back(as<FakeDevice>(devices[i])->ep_name + "/" +
                                              std::to_string(as<FakeDevice>(devices[i])->hardware_type));
        }
        for (std::size_t i = 0; i < count; ++i) opts->plugin_options.emplace_back(keys[i], values[i]);
        return nullptr;
      });
  set_entry<f::CreateSession>(table, [](const OrtEnv*, const char*, const OrtSessionOptions* o, OrtSession** out) -> OrtStatus* {
    // The attempt is recorded before session_ok decides, so failed attempts are counted as well.
    rt().session_attempts.push_back(*as<FakeOptions>(o));
    if (!rt().session_ok(*as<FakeOptions>(o))) return status(6, "no kernel for node");
    *out = reinterpret_cast<OrtSession*>(&g_session_object);
    return nullptr;
  });
  set_entry<f::CreateSessionFromArray>(table, [](const OrtEnv*, const void* data, std::size_t n,
                                                  const OrtSessionOptions* o, OrtSession** out) -> OrtStatus* {
    rt().session_attempts.push_back(*as<FakeOptions>(o));
    // The model bytes are copied by length, so embedded zero bytes are kept.
    rt().session_models.emplace_back(static_cast<const char*>(data), n);
    if (!rt().session_ok(*as<FakeOptions>(o))) return status(6, "no kernel for node");
    *out = reinterpret_cast<OrtSession*>(&g_session_object);
    return nullptr;
  });
  set_entry<f::AddExternalInitializersFromFilesInMemory>(
      table, [](OrtSessionOptions* o, const char* const* names, char* const* buffers, const std::size_t* lengths,
                std::size_t n) -> OrtStatus* {
        // A refusal happens before any file is recorded.
        if (rt().refuse_external) return status(2, "external data refused");
        // Each buffer is copied by its length, so an empty file is recorded as an empty string.
        for (std::size_t i = 0; i < n; ++i) as<FakeOptions>(o)->external_files.emplace_back(names[i], std::string(buffers[i], lengths[i]));
        return nullptr;
      });
  set_entry<f::ReleaseSession>(table, [](OrtSession*) { ++rt().release_session_calls; });
  // Sessions report no inputs and no outputs, so creating one needs no name or type entries.
  set_entry<f::SessionGetInputCount>(table, [](const OrtSession*, std::size_t* n) -> OrtStatus* {
    *n = 0;
    return nullptr;
  });
  set_entry<f::SessionGetOutputCount>(table, [](const OrtSession*, std::size_t* n) -> OrtStatus* {
    *n = 0;
    return nullptr;
  });
  set_entry<f::GetAllocatorWithDefaultOptions>(table, [](OrtAllocator** out) -> OrtStatus* {
    *out = reinterpret_cast<OrtAllocator*>(&g_allocator_object);
    return nullptr;
  });
  // Frees the pointer array that GetBoundOutputValues allocates with new[]; the values in it are
  // not freed here.
  set_entry<f::AllocatorFree>(table, [](OrtAllocator*, void* p) -> OrtStatus* {
    ++rt().allocator_free_calls;
    delete[] static_cast<OrtValue**>(p);
    return nullptr;
  });
  set_entry<f::CreateAllocator>(table, [](const OrtSession*, const OrtMemoryInfo*, OrtAllocator** out) -> OrtStatus* {
    *out = reinterpret_cast<OrtAllocator*>(&g_allocator_object);
    return nullptr;
  });
  set_entry<f::ReleaseAllocator>(table, [](OrtAllocator*) { ++rt().release_allocator_calls; });
  set_entry<f::CreateCpuMemoryInfo>(table, [](OrtAllocatorType, OrtMemType, OrtMemoryInfo** out) -> OrtStatus* {
    *out = reinterpret_cast<OrtMemoryInfo*>(new FakeMemoryInfo());
    return nullptr;
  });
  set_entry<f::ReleaseMemoryInfo>(table, [](OrtMemoryInfo* m) {
    ++rt().released_memory_infos;
    delete as<FakeMemoryInfo>(m);
  });
  // Returns the FakeMemoryInfo the value was built with; the tests own those objects.
  set_entry<f::GetTensorMemoryInfo>(table, [](const OrtValue* v, const OrtMemoryInfo** out) -> OrtStatus* {
    *out = reinterpret_cast<const OrtMemoryInfo*>(as<FakeValue>(v)->info);
    return nullptr;
  });
  set_entry<f::MemoryInfoGetDeviceType>(table, [](const OrtMemoryInfo* m, OrtMemoryInfoDeviceType* out) {
    *out = as<FakeMemoryInfo>(m)->device_type;
  });
  set_entry<f::MemoryInfoGetName>(table, [](const OrtMemoryInfo* m, const char** out) -> OrtStatus* {
    *out = as<FakeMemoryInfo>(m)->name.c_str();
    return nullptr;
  });
  set_entry<f::GetTensorMutableData>(table, [](OrtValue* v, void** out) -> OrtStatus* {
    *out = as<FakeValue>(v)->data.data();
    return nullptr;
  });
  // Deletes the FakeValue but not the memory info it points to.
  set_entry<f::ReleaseValue>(table, [](OrtValue* v) { delete as<FakeValue>(v); });
  set_entry<f::CreateIoBinding>(table, [](OrtSession*, OrtIoBinding** out) -> OrtStatus* {
    *out = reinterpret_cast<OrtIoBinding*>(new FakeBinding());
    return nullptr;
  });
  set_entry<f::ReleaseIoBinding>(table, [](OrtIoBinding* b) { delete as<FakeBinding>(b); });
  set_entry<f::ClearBoundInputs>(table, [](OrtIoBinding* b) { ++as<FakeBinding>(b)->clear_inputs; });
  set_entry<f::ClearBoundOutputs>(table, [](OrtIoBinding* b) { ++as<FakeBinding>(b)->clear_outputs; });
  // Hands out the scripted outputs in a fresh new[] array, or null when there are none, for
  // AllocatorFree to delete; the OrtValue pointers stay the test's.
  set_entry<f::GetBoundOutputValues>(table, [](const OrtIoBinding*, OrtAllocator*, OrtValue*** out, std::size_t* n) -> OrtStatus* {
    *n = rt().bound_outputs.size();
    *out = nullptr;
    if (*n) {
      *out = new OrtValue*[*n];
      for (std::size_t i = 0; i < *n; ++i) (*out)[i] = rt().bound_outputs[i];
    }
    return nullptr;
  });
  set_entry<f::RunWithBinding>(table, [](OrtSession*, const OrtRunOptions*, const OrtIoBinding*) -> OrtStatus* {
    ++rt().run_with_binding_calls;
    return nullptr;
  });
  set_entry<f::CreateRunOptions>(table, [](OrtRunOptions** out) -> OrtStatus* {
    *out = reinterpret_cast<OrtRunOptions*>(&g_run_options_object);
    return nullptr;
  });
  set_entry<f::AddRunConfigEntry>(table, [](OrtRunOptions*, const char* k, const char* v) -> OrtStatus* {
    // fail_run_config_entry makes every run config entry fail with code 2 before anything is
    // recorded.
    if (rt().fail_run_config_entry) return status(2, "bad entry");
    rt().run_entries.push_back(std::string(k) + "=" + v);
    return nullptr;
  });
  set_entry<f::ReleaseRunOptions>(table, [](OrtRunOptions*) { ++rt().released_run_options; });
  (void)g_type_info_object;
  // Installed only after every entry is set, so the table is complete when it becomes active.
  scope_ = std::make_unique<ScopedApiTable>(&table);
}

FakeRuntime::~FakeRuntime() {
  // The table is uninstalled before current is cleared.
  scope_.reset();
  current = nullptr;
}

// Builds a Float32 tensor over a FakeValue with the given memory info; if wrapping fails, the
// value is deleted here.
Result<OrtTensor> fake_tensor(std::vector<float> data, std::vector<std::int64_t> shape, FakeMemoryInfo* info,
                              bool host_accessible) {
  auto* value = new FakeValue{info, std::move(data)};
  auto t = OrtTensor::from_external(reinterpret_cast<OrtValue*>(value), std::move(shape), TensorElementType::Float32,
                                    nullptr, host_accessible);
  if (!t) delete value;
  return t;
}

}  // namespace vantro::ort::test
