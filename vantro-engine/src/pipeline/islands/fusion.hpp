// The records of island fusion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vantro::engine::islands {

// One member of an island run: the component and its port-to-value bindings.
struct IslandInvocation {
  std::string component;
  std::map<std::string, std::string> inputs;   // graph input port -> workflow value
  std::map<std::string, std::string> outputs;  // graph output port -> workflow value
};

// An external-data file the fused model names by `file_name`, standing for `source_path`.
struct LinkedExternalInitializer {
  std::string file_name;
  std::filesystem::path source_path;  // canonical
  std::uint64_t size = 0;             // the file's length at fusion time
};

struct FusedIslandModel {
  std::string model_bytes;  // the encoded ModelProto
  std::vector<std::string> capture_blockers;
  std::vector<LinkedExternalInitializer> linked_external_initializers;  // by file_name
  std::map<std::string, std::string> fused_inputs;   // island input -> workflow value
  std::map<std::string, std::string> fused_outputs;  // island output -> workflow value
  std::uint64_t node_count = 0;
  std::uint64_t initializer_bytes = 0;
};

using ComponentModelPaths = std::map<std::string, std::filesystem::path, std::less<>>;
using ExportedValues = std::set<std::string, std::less<>>;

}  // namespace vantro::engine::islands
