/*
 * Decides whether two tensor contracts are equivalent. Dtype aliases are normalised, then rank,
 * batch layout and padding must match exactly, while a dimension is compared only when both sides
 * fix it to a number. Helpers compare the first n elements of level, padding and dimension
 * sequences, and list the offsets/owner companions of a token-packed layout. The file also reads
 * raw YAML port entries for a compressed-attention role. It scans port-binding tables for the
 * first bound port whose contract disagrees with an expected one.
 */
#include "vantro/metadata/contracts.hpp"

namespace vantro::metadata {

namespace {

// Matching is exact and case-sensitive, and any string that is not one of these aliases is
// returned unchanged. For example, "fp16" and "float16" both become "float16", but "FP16" stays as
// it is.
std::string_view normalized_dtype(std::string_view d) {
  if (d == "fp32") return "float32";
  if (d == "fp16") return "float16";
  if (d == "bf16") return "bfloat16";
  return d;
}

bool layouts_equal(const BatchLayout& a, const BatchLayout& b) {
  // Checking the alternative index first guarantees that each `std::get` on `b` below targets the
  // same alternative as `a`, so none of them can throw.
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<RequestAligned>(&a)) return x->axis == std::get<RequestAligned>(b).axis;
  if (auto* x = std::get_if<RequestExpanded>(&a)) {
    const auto& y = std::get<RequestExpanded>(b);
    return x->axis == y.axis && x->factor == y.factor;
  }
  if (auto* x = std::get_if<TokenPacked>(&a)) {
    const auto& y = std::get<TokenPacked>(b);
    // The size test comes first because `ownership_levels_equal` compares only a prefix of length
    // n. Without it, 2 levels against 3 would compare equal on their first 2.
    return x->axis == y.axis && x->levels.size() == y.levels.size() &&
           ownership_levels_equal(x->levels, y.levels, x->levels.size());
  }
  // Any other alternative carries no fields that are compared, so matching indices are enough.
  return true;
}

}  // namespace

bool tensor_contracts_equivalent(const TensorContract& a, const TensorContract& b) {
  if (normalized_dtype(a.dtype) != normalized_dtype(b.dtype)) return false;
  if (a.shape.size() != b.shape.size()) return false;
  if (!layouts_equal(a.batch_layout, b.batch_layout)) return false;
  // The size check guards the prefix compare in the same way as for the ownership levels.
  if (a.padding.size() != b.padding.size() || !padded_dimensions_equal(a.padding, b.padding, a.padding.size()))
    return false;
  // A dimension is rejected only when both sides are fixed integers and differ. For example,
  // [batch, 128] against [4, 128] is equivalent, while [128] against [64] is not.
  for (std::size_t i = 0; i < a.shape.size(); ++i) {
    auto* x = std::get_if<std::uint64_t>(&a.shape[i]);
    auto* y = std::get_if<std::uint64_t>(&b.shape[i]);
    if (x && y && *x != *y) return false;
  }
  return true;
}

// Returns false if either span is shorter than n, and true when n is 0.
bool ownership_levels_equal(std::span<const OwnershipLevel> a, std::span<const OwnershipLevel> b, std::size_t n) {
  if (a.size() < n || b.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

bool padded_dimensions_equal(std::span<const PaddedDimension> a, std::span<const PaddedDimension> b, std::size_t n) {
  if (a.size() < n || b.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

bool dimensions_identical(std::span<const TensorDimension> a, std::span<const TensorDimension> b, std::size_t n) {
  if (a.size() < n || b.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// Emits two entries per level, offsets before owner, each tagged with the level index. Two levels
// give offsets 0, owner 0, offsets 1, owner 1. Any layout that is not token-packed gives an empty
// list.
std::vector<OwnershipCompanion> ownership_companion_names(const BatchLayout& layout) {
  std::vector<OwnershipCompanion> out;
  if (auto* packed = std::get_if<TokenPacked>(&layout)) {
    out.reserve(packed->levels.size() * 2);
    for (std::size_t i = 0; i < packed->levels.size(); ++i) {
      out.push_back({"offsets", i, packed->levels[i].offsets});
      out.push_back({"owner", i, packed->levels[i].owner});
    }
  }
  return out;
}

namespace {
// Follows only the first item of each nested tag. A tag with no items is returned as it stands, so
// callers see `Tagged` and reject it.
const document::YamlGeneric& untagged(const document::YamlGeneric& v) {
  const document::YamlGeneric* p = &v;
  while (p->kind == document::YamlGeneric::Kind::Tagged && !p->items.empty()) p = &p->items[0];
  return *p;
}
}  // namespace

// Returns false for a non-map entry, a map with no string "role" key, or a role whose value is not
// a string.
bool port_has_compressed_attention_role(const document::YamlGeneric& entry) {
  const auto& map = untagged(entry);
  if (map.kind != document::YamlGeneric::Kind::Map) return false;
  for (const auto& [key, value] : map.entries) {
    const auto& k = untagged(key);
    if (k.kind != document::YamlGeneric::Kind::String || k.text != "role") continue;
    const auto& role = untagged(value);
    // The first "role" key decides the result, so any later duplicate key is never examined.
    if (role.kind != document::YamlGeneric::Kind::String) return false;
    return role.text == "compressed_kv" || role.text == "compression_carry" || role.text == "index_key" ||
           role.text == "index_carry";
  }
  return false;
}

// Returns true at the first binding that names both a known component and a known port of it whose
// contract is not equivalent to `expected`. Bindings missing either name, or naming unknown ones,
// are skipped. Empty tables yield false.
bool find_port_contract_mismatch(const std::map<std::string, PortContracts>& components, const TensorContract& expected,
                                 std::span<const std::map<std::string, PortBinding>> binding_tables) {
  for (const auto& table : binding_tables) {
    for (const auto& [name, binding] : table) {
      if (!binding.component || !binding.port) continue;
      auto c = components.find(*binding.component);
      if (c == components.end()) continue;
      auto p = c->second.find(*binding.port);
      if (p == c->second.end()) continue;
      if (!tensor_contracts_equivalent(p->second, expected)) return true;
    }
  }
  return false;
}

}  // namespace vantro::metadata
