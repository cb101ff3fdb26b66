// The runtime record of one execution island: a run of workflow invocations fused into one model
// and opened as one session, with the stable bindings it keeps per input signature and its
// statistics.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vantro/metadata/lowering.hpp"
#include "vantro/ort/binding.hpp"
#include "vantro/ort/memory.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::islands {

// The session operations island execution uses. `OrtIslandSession` is the real one; tests derive
// from it to make a road fail.
class IslandSession {
 public:
  virtual ~IslandSession() = default;
  virtual const std::vector<std::string>& input_names() const = 0;
  virtual const std::vector<std::string>& output_names() const = 0;
  virtual ort::Result<std::vector<ort::OrtTensor>> run(
      std::span<const std::pair<std::string, const ort::OrtTensor*>> inputs) = 0;
  virtual ort::Result<ort::IoBinding> create_binding() = 0;
  virtual ort::Status run_with_binding(ort::IoBinding& binding) = 0;
  virtual ort::Status run_with_graph_id(ort::IoBinding& binding, std::int32_t graph_id) = 0;
  virtual ort::Status synchronize_cuda() = 0;
  virtual std::optional<std::uint32_t> nvidia_device_id() const = 0;
  virtual bool graph_capture_enabled() const = 0;
  virtual bool uses_fixed_capacity_present_binding() const = 0;
};

class OrtIslandSession : public IslandSession {
 public:
  explicit OrtIslandSession(ort::Session session) : session_(std::move(session)) {}
  const std::vector<std::string>& input_names() const override { return session_.input_names(); }
  const std::vector<std::string>& output_names() const override { return session_.output_names(); }
  ort::Result<std::vector<ort::OrtTensor>> run(
      std::span<const std::pair<std::string, const ort::OrtTensor*>> inputs) override {
    return session_.run(inputs);
  }
  ort::Result<ort::IoBinding> create_binding() override { return ort::IoBinding::create(session_); }
  ort::Status run_with_binding(ort::IoBinding& binding) override { return session_.run_with_binding(binding); }
  ort::Status run_with_graph_id(ort::IoBinding& binding, std::int32_t graph_id) override {
    return session_.run_with_graph_id(binding, graph_id);
  }
  ort::Status synchronize_cuda() override { return session_.synchronize_cuda(); }
  std::optional<std::uint32_t> nvidia_device_id() const override { return session_.nvidia_device_id(); }
  bool graph_capture_enabled() const override { return session_.graph_capture_enabled(); }
  bool uses_fixed_capacity_present_binding() const override { return session_.uses_fixed_capacity_present_binding(); }
  const ort::Session& session() const { return session_; }

 private:
  ort::Session session_;
};

// Copies by direction: host-to-host, host-to-device, device-to-host, device-to-device.
enum class TransferDirection : std::uint8_t { HostToHost, HostToDevice, DeviceToHost, DeviceToDevice };

// Diagnostic counters; nothing branches on them.
struct IslandStatistics {
  std::uint64_t invocations = 0;
  std::uint64_t executions = 0;
  std::uint64_t eager_runs = 0;
  std::uint64_t stable_binding_hits = 0;
  std::uint64_t stable_binding_evictions = 0;
  std::uint64_t graph_captures = 0;
  std::uint64_t graph_replays = 0;
  std::uint64_t synchronizations = 0;  // and host/device crossings
  std::uint64_t copy_counts[4] = {0, 0, 0, 0};
  std::uint64_t copy_bytes[4] = {0, 0, 0, 0};
  std::uint64_t stable_buffer_bytes = 0;
  unsigned __int128 total_nanos = 0;

  std::uint64_t copies(TransferDirection d) const { return copy_counts[static_cast<int>(d)]; }
  std::uint64_t bytes(TransferDirection d) const { return copy_bytes[static_cast<int>(d)]; }
  std::uint64_t total_copy_bytes() const { return copy_bytes[0] + copy_bytes[1] + copy_bytes[2] + copy_bytes[3]; }
};

// What one input signature keeps between runs. The tensors are declared before the binding so the
// binding is released first.
struct StableBinding {
  std::vector<std::pair<std::string, ort::OrtTensor>> stable_inputs;
  // Outputs written in place into a stable input (shared KV) are not listed.
  std::vector<std::pair<std::string, ort::OrtTensor>> stable_outputs;
  std::unordered_set<std::string> shared_inputs;
  // Per input: the data address and the value generation last copied into its stable buffer
  // (null / 0 for empty tensors).
  std::vector<const void*> last_source_pointers;
  std::vector<std::uint64_t> last_source_generations;
  std::uint64_t epoch = 0;
  std::int32_t graph_id = -1;
  bool captured = false;
  std::uint64_t buffer_bytes = 0;
  std::uint64_t last_used = 0;  // the island's invocation count at the last run
  ort::IoBinding binding;
};

// At most this many signatures keep a stable binding; the least recently used one makes room.
inline constexpr std::size_t kDefaultStableBindingLimit = 8;

struct IslandRuntime {
  std::uint64_t index = 0;
  std::shared_ptr<IslandSession> session;
  std::vector<std::string> component_names;
  // The run kept as one Sequence of Invoke steps, for unfused execution.
  std::optional<metadata::WorkflowNode> unfused;
  // Island input name -> workflow value name, ordered by input name; likewise for outputs.
  std::map<std::string, std::string> inputs;
  std::map<std::string, std::string> outputs;
  // Island input -> island output written in place into the input's buffer.
  std::unordered_map<std::string, std::string> shared_kv_pairs;
  std::unordered_set<std::string> pass_invariant_inputs;
  std::unordered_set<std::string> shared_view_values;
  std::string placement = "cpu";
  std::shared_ptr<ort::Allocator> device_allocator;
  bool capture_eligible = false;
  bool capture_abandoned = false;
  std::int32_t next_graph_id = 0;
  std::optional<std::string> capture_blocker;
  std::uint64_t epoch = 0;
  std::uint64_t linked_initializer_bytes = 0;
  std::uint64_t initializer_bytes = 0;
  std::uint64_t node_count = 0;
  std::size_t stable_binding_limit = kDefaultStableBindingLimit;
  std::unordered_map<std::string, StableBinding> stable_bindings;
  IslandStatistics statistics;
  // Set for the length of a run; a nested run of the same island is refused.
  bool running = false;

  IslandRuntime() = default;
  IslandRuntime(IslandRuntime&&) = default;
  IslandRuntime& operator=(IslandRuntime&&) = delete;
  ~IslandRuntime();
};

// The islands of a pipeline, indexed by island number. Dropping the list empties every island's
// stable bindings before anything else of the islands is released.
struct IslandList {
  std::vector<std::unique_ptr<IslandRuntime>> items;

  IslandList() = default;
  IslandList(IslandList&&) = default;
  IslandList& operator=(IslandList&&) = default;
  ~IslandList();
  std::size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
};

// The island input names whose source value is a package, request or vision value.
std::unordered_set<std::string> collect_pass_invariant_inputs(const std::map<std::string, std::string>& inputs);

// The first graph capture id of island `index`: index × 1000, or 2147483647 when that does not fit.
std::int32_t first_graph_id(std::uint64_t index);

}  // namespace vantro::engine::islands
