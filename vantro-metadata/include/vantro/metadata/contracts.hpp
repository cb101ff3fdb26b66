// Comparisons of declared tensor contracts and checks over workflow ports, shared by package
// validation and workflow lowering. Pure functions: the callers word their own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/document/yaml.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::metadata {

// True when two contracts describe the same value: dtypes equal once "fp32", "fp16" and "bf16"
// read as "float32", "float16" and "bfloat16"; same rank; same batch layout (variant and body);
// equal padding entry by entry; no axis fixed on both sides with different extents (symbols and
// Any never conflict). `optional` is not compared.
bool tensor_contracts_equivalent(const TensorContract& a, const TensorContract& b);

// The first n elements pairwise equal (true for n = 0; false when either list is shorter than n).
bool ownership_levels_equal(std::span<const OwnershipLevel> a, std::span<const OwnershipLevel> b, std::size_t n);
bool padded_dimensions_equal(std::span<const PaddedDimension> a, std::span<const PaddedDimension> b, std::size_t n);
// Strict: the same kind and value (Any equals only Any; symbols compare by name).
bool dimensions_identical(std::span<const TensorDimension> a, std::span<const TensorDimension> b, std::size_t n);

struct OwnershipCompanion {
  std::string_view role;  // "offsets" or "owner"
  std::size_t level = 0;
  std::string name;
  friend bool operator==(const OwnershipCompanion&, const OwnershipCompanion&) = default;
};
// For a token-packed layout, per level in order: its offsets value, then its owner value; empty
// for every other layout.
std::vector<OwnershipCompanion> ownership_companion_names(const BatchLayout& layout);

// Whether one port entry of a state-service group in the raw document (a value of
// `ports.<component>.<state>`) declares a compressed-attention role (`compressed_kv`,
// `compression_carry`, `index_key`, `index_carry`); YAML tags are looked through.
bool port_has_compressed_attention_role(const document::YamlGeneric& entry);

// A binding of a value to a component port; either side may be unknown.
struct PortBinding {
  std::optional<std::string> component;
  std::optional<std::string> port;
};
using PortContracts = std::map<std::string, TensorContract>;

// True when some binding (tables in order, bindings in key order) names a known port of a known
// component whose contract is not equivalent to `expected`; unknown components and ports are
// passed over.
bool find_port_contract_mismatch(const std::map<std::string, PortContracts>& components, const TensorContract& expected,
                                 std::span<const std::map<std::string, PortBinding>> binding_tables);

}  // namespace vantro::metadata
