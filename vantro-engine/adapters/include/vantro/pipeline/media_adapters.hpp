// Built-in workflow adapters: the registry by ABI identity and version, and the media
// preprocessing adapters (image, video, audio) with the text-assembly refusal.
//
// Handlers reach the workflow through `AdapterContext`, which the workflow runtime implements over
// its pipeline, value environment and contract checks (tests use a fake).
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantro/metadata/types.hpp"
#include "vantro/preprocess/grouped.hpp"

namespace vantro::pipeline {

struct AdapterError {
  std::string message;
  friend bool operator==(const AdapterError&, const AdapterError&) = default;
};

// A host tensor handed to or produced by an adapter.
struct HostTensor {
  enum class Dtype { Float32, Float16, BFloat16, Int64, Int32, Int8, Uint8, Bool };
  Dtype dtype = Dtype::Uint8;
  std::vector<std::int64_t> shape;
  std::vector<std::uint8_t> bytes;  // row-major elements
  bool device_resident = false;
};

// Ordered port-to-value-name map of an Invoke node.
using PortBindings = std::map<std::string, std::string>;

// For each batch row, the (adapter name, scale) pairs in slot order (request_adapters.hpp).
using AdapterSelection = std::vector<std::vector<std::pair<std::string, float>>>;
struct AdapterCache;

class AdapterContext {
 public:
  virtual ~AdapterContext() = default;
  // The package metadata's preprocessing section, when it has one.
  virtual const metadata::PreprocessingSpec* preprocessing() const = 0;
  // The value bound under `value_name`, or null when the environment holds none.
  virtual const HostTensor* value(const std::string& value_name) const = 0;
  virtual bool declares_input_port(const std::string& port) const = 0;
  virtual bool declares_output_port(const std::string& port) const = 0;
  // The value-contract check of a port (symbol bindings of the invocation, no exempt symbols).
  virtual std::expected<void, AdapterError> check_input(const std::string& port, const std::string& value_name,
                                                        const HostTensor& value) = 0;
  virtual std::expected<void, AdapterError> check_output(const std::string& port, const std::string& value_name,
                                                         const HostTensor& value) = 0;
  // Inserts (or replaces) a value in the environment.
  virtual void insert(const std::string& value_name, HostTensor value) = 0;
  // The component declaration's contract, when it has one.
  virtual const metadata::ComponentContract* contract() const { return nullptr; }
  // The pipeline's request adapter context and adapter cache (shared access for the invocation).
  virtual const AdapterSelection* request_adapter_context() const { return nullptr; }
  virtual const AdapterCache* adapter_cache() const { return nullptr; }
};

using AdapterHandler = std::expected<void, AdapterError> (*)(AdapterContext& context, const std::string& component,
                                                             const PortBindings& inputs, const PortBindings& outputs);

// The handler of (identity, version), matched byte for byte; none when unknown.
AdapterHandler find_builtin_adapter(std::string_view identity, std::string_view version);
// "workflow adapter '{}' requires unsupported ABI {}@{}"
AdapterError unsupported_adapter_abi(std::string_view component, std::string_view identity, std::string_view version);

std::expected<void, AdapterError> run_image_preprocess_adapter(AdapterContext&, const std::string&, const PortBindings&,
                                                               const PortBindings&);
std::expected<void, AdapterError> run_video_preprocess_adapter(AdapterContext&, const std::string&, const PortBindings&,
                                                               const PortBindings&);
std::expected<void, AdapterError> run_audio_preprocess_adapter(AdapterContext&, const std::string&, const PortBindings&,
                                                               const PortBindings&);
std::expected<void, AdapterError> run_grammar_guidance_adapter(AdapterContext&, const std::string&, const PortBindings&,
                                                               const PortBindings&);
std::expected<void, AdapterError> run_telemetry_adapter(AdapterContext&, const std::string&, const PortBindings&,
                                                        const PortBindings&);
std::expected<void, AdapterError> run_parameter_overlay_adapter(AdapterContext&, const std::string&, const PortBindings&,
                                                                const PortBindings&);
// "workflow contract '{}' has no '{}' binding"; "workflow contract '{}' requires string parameter '{}'"
std::expected<std::string, AdapterError> contract_binding(const metadata::ComponentContract& contract, const std::string& key);
std::expected<std::string, AdapterError> contract_string_parameter(const metadata::ComponentContract& contract,
                                                                   const std::string& key);
std::expected<void, AdapterError> text_assembly_adapter_refusal(AdapterContext&, const std::string&, const PortBindings&,
                                                                const PortBindings&);

// The grouped plan of one image request: ownership outputs, request rows, pad target and the
// program compiled against the pixels contract's extents (-1 for symbolic axes).
std::expected<preprocess::GroupedMediaPlan, preprocess::GroupedMediaError> preprocess_image_request(
    const std::string& component, std::span<const std::int64_t> target_extents,
    const metadata::VisionPreprocessingProgram& program);

}  // namespace vantro::pipeline
