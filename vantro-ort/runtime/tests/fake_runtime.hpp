// A scripted replacement for the runtime's function table, for paths a CPU-only runtime cannot
// take (plugin providers, device memory, missing entries, refused appends).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vantro/ort/api.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::ort::test {

struct FakeStatus {
  int code;
  std::string message;
  bool null_message = false;
};

struct FakeMemoryInfo {
  std::string name = "Cpu";
  int device_type = 0;
};

struct FakeValue {
  FakeMemoryInfo* info;
  std::vector<float> data;
};

struct FakeDevice {
  std::string ep_name;
  int hardware_type;
};

struct FakeOptions {
  std::vector<std::pair<std::string, std::string>> entries;
  int level = -1;
  int intra = -1;
  std::vector<std::string> appended;  // named providers, then "v2:<n devices>" for plugin appends
  std::vector<std::pair<std::string, std::string>> plugin_options;
  std::vector<std::string> plugin_device_names;
  std::vector<std::pair<std::string, std::string>> external_files;  // name, bytes
};

struct FakeBinding {
  int clear_inputs = 0;
  int clear_outputs = 0;
};

class FakeRuntime {
 public:
  FakeRuntime();
  ~FakeRuntime();

  template <typename S>
  void remove() {
    capi::set_entry<S>(table, nullptr);
  }

  capi::OrtApi table{};
  ScopedApiTable* scope = nullptr;

  int create_env_calls = 0;
  int release_env_calls = 0;
  int register_calls = 0;
  int release_session_calls = 0;
  int run_with_binding_calls = 0;
  int released_run_options = 0;
  int allocator_free_calls = 0;
  int release_allocator_calls = 0;
  int released_memory_infos = 0;
  std::vector<std::string> run_entries;
  bool fail_run_config_entry = false;
  std::map<std::string, std::vector<FakeDevice>> library_devices;
  std::vector<std::unique_ptr<FakeDevice>> devices;
  std::vector<std::string> available = {"CPUExecutionProvider"};
  std::string refuse_append;  // a named provider whose append fails
  // Decides whether CreateSession succeeds for the options of an attempt.
  std::function<bool(const FakeOptions&)> session_ok = [](const FakeOptions&) { return true; };
  std::vector<FakeOptions> session_attempts;
  std::vector<std::string> session_models;  // the bytes of each CreateSessionFromArray call
  bool refuse_external = false;            // AddExternalInitializersFromFilesInMemory fails
  std::vector<FakeOptions> last_options;
  std::vector<capi::OrtValue*> bound_outputs;

  static FakeRuntime* current;
  static capi::OrtStatus* status(int code, std::string message);

 private:
  std::unique_ptr<ScopedApiTable> scope_;
};

// A host or device tensor over fake memory.
Result<OrtTensor> fake_tensor(std::vector<float> data, std::vector<std::int64_t> shape, FakeMemoryInfo* info,
                              bool host_accessible = true);

}  // namespace vantro::ort::test
