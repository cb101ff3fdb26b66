// What island planning and materialisation read of pipeline setup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pipeline/islands/fusion.hpp"
#include "pipeline/islands/island_runtime.hpp"
#include "vantro/metadata/lowering.hpp"
#include "vantro/ort/memory.hpp"
#include "vantro/ort/session.hpp"

namespace vantro::engine::islands {

inline constexpr std::string_view kIslandsTarget = "vantro_engine::pipeline::islands";

using NameSet = std::unordered_set<std::string>;
// Workflow value name to the number of steps that read it.
using ConsumerCounts = std::map<std::string, std::uint64_t, std::less<>>;

// A loaded component as islands see it: its session, the session's ports, its model file and the
// NVIDIA GPU device its session runs on, if any.
struct IslandComponent {
  std::optional<ort::Session> session;
  std::vector<ort::IoInfo> inputs;
  std::vector<ort::IoInfo> outputs;
  std::filesystem::path model_path;
  std::optional<std::uint32_t> nvidia_device_id;
};
using IslandComponentTable = std::map<std::string, IslandComponent, std::less<>>;

}  // namespace vantro::engine::islands
