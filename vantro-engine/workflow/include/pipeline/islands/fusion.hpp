// Fusion of an execution island: the component models of one run of invocations copied into one
// ONNX model with unique names, values passed between members wired inside the graph, values from
// outside as island inputs and the values read after the island as island outputs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "onnx.proto3.pb.h"
#include "orvik/loader/error.hpp"
#include "strake/model_file.hpp"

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

struct IslandFusionError {
  enum class Kind : std::uint8_t {
    NoModelPath,
    ModelLoad,  // reader or decoder error in `loader`
    OpsetClash,
    NoGraph,
    SparseOrNestedGraph,
    ExternalWithoutLocation,
    ExternalUnresolved,
    ExternalOutsideComponent,
    ExternalMetadata,
    UnboundInput,
    OutputPortNotGraphOutput,
    NoExternalOutputs,
    InitializerSizeOverflow,
    Encode,  // `model_file`
    OutOfMemory,
  };
  Kind kind = Kind::OutOfMemory;
  std::string component;
  std::string name;    // domain, initializer, input or port
  std::string detail;  // path or reason
  std::int64_t version = 0;
  std::int64_t existing_version = 0;
  std::error_code io;
  std::optional<orvik::loader::LoaderError> loader;
  std::optional<strake::ModelFileError> model_file;

  std::string message() const;
};

using ComponentModelPaths = std::map<std::string, std::filesystem::path, std::less<>>;
// Component models already decoded, by name; fusion copies these instead of reading their files.
using DecodedComponentModels = std::map<std::string, onnx::ModelProto, std::less<>>;
using ExportedValues = std::set<std::string, std::less<>>;

// Fuses the run `invocations` (workflow order; the position is the component index) of island
// `island`. `models` maps component names to model files (binary or ".textproto"); `exported`
// names the workflow values read outside the island. A member found in `decoded` is not read
// again; its file's directory still anchors its external data.
std::expected<FusedIslandModel, IslandFusionError> fuse_island_components(std::uint64_t island,
                                                                          std::span<const IslandInvocation> invocations,
                                                                          const ComponentModelPaths& models,
                                                                          const ExportedValues& exported,
                                                                          const DecodedComponentModels* decoded = nullptr);

// (domain, name, overload) of a model-local function, to the name its calls use.
using FunctionKey = std::tuple<std::string, std::string, std::string>;
using FunctionRenameMap = std::map<FunctionKey, std::string>;

// Points every call of a renamed function at its new name, in `nodes` and the graphs their
// attributes hold.
void rename_function_calls(google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes, const FunctionRenameMap& renames);

// ASCII letters and digits kept, every other character (a UTF-8 sequence counts as one) as "_".
std::string sanitize_value_name(std::string_view value);

}  // namespace vantro::engine::islands
