// The runtime record of one execution island: a run of workflow invocations fused into one model
// and opened as one session.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vantro/metadata/lowering.hpp"
#include "vantro/ort/memory.hpp"
#include "vantro/ort/session.hpp"

namespace vantro::engine::islands {

// The session an island runs.
class IslandSession {
 public:
  virtual ~IslandSession() = default;
};

class OrtIslandSession : public IslandSession {
 public:
  explicit OrtIslandSession(ort::Session session) : session_(std::move(session)) {}
  const ort::Session& session() const { return session_; }

 private:
  ort::Session session_;
};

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

  IslandRuntime() = default;
  IslandRuntime(IslandRuntime&&) = default;
  IslandRuntime& operator=(IslandRuntime&&) = delete;
  ~IslandRuntime();
};

// The islands of a pipeline, indexed by island number.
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
