/*
 * Finds a decoder's key/value cache ports and fixed-state ports by name in a GraphInterface, using
 * name patterns that hold a single "%d" layer index. discover_kv_state_ports matches past
 * key/value inputs and present key/value outputs by layer index. It requires the four index sets
 * to agree and the cache to use one dtype. It then pairs the other ports under the shared input
 * and output prefixes, by suffix, as fixed state. expand_indexed_tensor_names goes the other way,
 * from patterns and a layer count to the expected names. Each error raised here is
 * MissingSemantics.
 */
#include "kv_ports.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "vantro/base/try.hpp"
#include "vantro/base/display.hpp"

namespace vantro::genai_config {
namespace {

// Accepts an optional '+' followed by one or more decimal digits. For example, "12" gives 12 and
// "+3" gives 3, while "", "+", "-1" and any value above UINT64_MAX are errors with an empty
// payload. Leading zeros are accepted, so "07" and "7" both give 7.
ImportResult<std::uint64_t> parse_index(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return std::unexpected(GenAiConfigImportError::missing({}));
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char ch = text[i];
    if (ch < '0' || ch > '9') return std::unexpected(GenAiConfigImportError::missing({}));
    std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Checks before multiplying: v*10+d exceeds UINT64_MAX exactly when v > (UINT64_MAX-d)/10.
    if (v > (UINT64_MAX - d) / 10) return std::unexpected(GenAiConfigImportError::missing({}));
    v = v * 10 + d;
  }
  return v;
}

// Replaces every "%d" with index. Scanning resumes in the pattern after each match, so the
// inserted text is never rescanned. With index "3", "past.%d.key" becomes "past.3.key"; a pattern
// without "%d" comes back unchanged.
std::string replace_all(std::string_view pattern, std::string_view index) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto at = pattern.find("%d", start);
    if (at == std::string_view::npos) break;
    out.append(pattern.substr(start, at - start));
    out.append(index);
    start = at + 2;
  }
  out.append(pattern.substr(start));
  return out;
}

// Names come out in the map's sorted key order.
std::string quoted_list(const std::map<std::string, const GraphPort*>& m) {
  std::vector<std::string> names;
  for (const auto& [k, _] : m) names.push_back(k);
  return display::bracketed_names(names);
}

// Dtype words are compared as exact strings. label names the pair in the error.
ImportResult<void> check_dtype_agreement(const GraphPort& a, const GraphPort& b, std::string_view label) {
  if (a.dtype == b.dtype) return {};
  return std::unexpected(GenAiConfigImportError::missing(
      fmt::format("{} dtype agreement: '{}' is {}, but '{}' is {}", label, a.name, a.dtype, b.name, b.dtype)));
}

// Collects ports named prefix+suffix, skipping names already claimed as key/value ports, keyed by
// suffix. A port named exactly prefix (empty suffix) is an error, and so is a repeated name that
// repeats a suffix. An empty prefix makes every unclaimed port fixed state. The map points into
// ports, which must outlive it.
ImportResult<std::map<std::string, const GraphPort*>> collect_fixed_state_ports(
    const std::vector<GraphPort>& ports, std::string_view prefix, const std::vector<std::string>& left_out,
    std::string_view label) {
  std::unordered_set<std::string_view> skip(left_out.begin(), left_out.end());
  std::map<std::string, const GraphPort*> out;
  for (const auto& p : ports) {
    if (skip.count(p.name) || !p.name.starts_with(prefix)) continue;
    std::string suffix = p.name.substr(prefix.size());
    if (suffix.empty())
      return std::unexpected(
          GenAiConfigImportError::missing(fmt::format("{} contains an empty suffix for '{}'", label, p.name)));
    if (!out.emplace(suffix, &p).second)
      return std::unexpected(
          GenAiConfigImportError::missing(fmt::format("{} contains duplicate suffix '{}'", label, suffix)));
  }
  return out;
}

// A known size below zero is a symbolic dimension reported as a negative number: unknown.
std::optional<std::int64_t> known(const std::optional<std::int64_t>& d) {
  if (d && *d >= 0) return d;
  return std::nullopt;
}

// Ranks must match. Negative sizes are normalized to unknown first, so two unknown dims are equal
// but a known size never equals an unknown one. For example, [1, ?, 64] equals [1, ?, 64], while
// [1, 8] differs from [1, ?].
bool same_shape(const GraphPort& a, const GraphPort& b) {
  if (a.dims.size() != b.dims.size()) return false;
  for (std::size_t i = 0; i < a.dims.size(); ++i)
    if (known(a.dims[i]) != known(b.dims[i])) return false;
  return true;
}

}  // namespace

// Splits around the single "%d". For example, "past_key_values.%d.key" gives prefix
// "past_key_values." and suffix ".key". No "%d", or a second one, is an error.
ImportResult<IndexedTensorPattern> parse_indexed_tensor_pattern(std::string_view pattern) {
  auto at = pattern.find("%d");
  if (at == std::string_view::npos)
    return std::unexpected(
        GenAiConfigImportError::missing(fmt::format("indexed tensor pattern '{}' must contain %d", pattern)));
  if (pattern.find("%d", at + 2) != std::string_view::npos)
    return std::unexpected(
        GenAiConfigImportError::missing(fmt::format("indexed tensor pattern '{}' must contain exactly one %d", pattern)));
  return IndexedTensorPattern{std::string(pattern.substr(0, at)), std::string(pattern.substr(at + 2))};
}

ImportResult<std::map<std::uint64_t, const GraphPort*>> match_indexed_tensors(const std::vector<GraphPort>& ports,
                                                                              std::string_view pattern) {
  VANTRO_TRY_ASSIGN(IndexedTensorPattern p, parse_indexed_tensor_pattern(pattern));
  std::map<std::uint64_t, const GraphPort*> out;
  for (const auto& port : ports) {
    std::string_view name = port.name;
    // The length check keeps the prefix and suffix from overlapping in a short name.
    if (name.size() < p.prefix.size() + p.suffix.size() || !name.starts_with(p.prefix) || !name.ends_with(p.suffix))
      continue;
    auto text = name.substr(p.prefix.size(), name.size() - p.prefix.size() - p.suffix.size());
    auto index = parse_index(text);
    // A name that fits the prefix and suffix but has no plain number between them is an error, not
    // skipped. For example, "past_key_values.x.key" stops discovery.
    if (!index)
      return std::unexpected(GenAiConfigImportError::missing(
          fmt::format("ONNX tensor '{}' matches pattern '{}' but has a non-numeric index", port.name, pattern)));
    // Also catches two spellings of one index, such as ".07." and ".7.".
    if (!out.emplace(*index, &port).second)
      return std::unexpected(GenAiConfigImportError::missing(
          fmt::format("ONNX graph has duplicate tensors for pattern '{}' index {}", pattern, *index)));
  }
  return out;
}

// Key and value patterns must share the text before "%d". That shared prefix is then used to look
// for fixed-state ports.
ImportResult<std::string> shared_state_prefix(std::string_view key_pattern, std::string_view value_pattern) {
  VANTRO_TRY_ASSIGN(IndexedTensorPattern k, parse_indexed_tensor_pattern(key_pattern));
  VANTRO_TRY_ASSIGN(IndexedTensorPattern v, parse_indexed_tensor_pattern(value_pattern));
  if (k.prefix != v.prefix)
    return std::unexpected(GenAiConfigImportError::missing(fmt::format(
        "key/value patterns '{}' and '{}' must share the same state prefix", key_pattern, value_pattern)));
  return k.prefix;
}

ImportResult<std::optional<std::vector<std::string>>> expand_indexed_tensor_names(
    const std::optional<std::string>& combined, const std::optional<std::string>& key,
    const std::optional<std::string>& value, std::string_view default_key, std::string_view default_value,
    std::optional<std::uint64_t> layers) {
  // No layer count, or zero layers, means no names are expected. The cap is checked before
  // reserving space.
  if (!layers || *layers == 0) return std::optional<std::vector<std::string>>();
  if (*layers > kMaxHiddenLayers)
    return std::unexpected(GenAiConfigImportError::missing(fmt::format(
        "model.decoder.num_hidden_layers is {}, more than the {} layers a decoder may declare", *layers,
        kMaxHiddenLayers)));
  std::vector<std::string> names;
  std::vector<std::string_view> patterns;
  // A combined pattern gives one name per layer. Otherwise there is a key name and then a value
  // name per layer, using the defaults where a pattern is absent. For example, "k.%d" and "v.%d"
  // over 2 layers give k.0, v.0, k.1, v.1.
  if (combined) {
    patterns = {*combined};
  } else {
    patterns = {key ? std::string_view(*key) : default_key, value ? std::string_view(*value) : default_value};
  }
  names.reserve(static_cast<std::size_t>(*layers) * patterns.size());
  std::set<std::string_view> seen;
  for (std::uint64_t i = 0; i < *layers; ++i) {
    std::string index = std::to_string(i);
    for (auto p : patterns) names.push_back(replace_all(p, index));
  }
  // i % patterns.size() recovers the pattern that produced name i, for the error. A pattern
  // without "%d" repeats its name from layer 1 on, and equal key and value patterns collide at
  // layer 0.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen.insert(names[i]).second)
      return std::unexpected(GenAiConfigImportError::missing(fmt::format(
          "indexed tensor pattern '{}' gives the name '{}' to more than one tensor; write exactly one %d in each "
          "key/value name pattern",
          patterns[i % patterns.size()], names[i])));
  }
  return std::optional<std::vector<std::string>>(std::move(names));
}

ImportResult<std::string> require_kv_name_pattern(const std::optional<std::string>& pattern, std::string_view key_path) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  // An absent, empty or whitespace-only pattern is missing, with the key path as the payload.
  // Otherwise the pattern is returned untrimmed.
  if (!pattern || std::all_of(pattern->begin(), pattern->end(), blank))
    return std::unexpected(GenAiConfigImportError::missing(std::string(key_path)));
  return *pattern;
}

ImportResult<KvStatePorts> discover_kv_state_ports(const GraphInterface& graph, std::string_view past_key,
                                                   std::string_view past_value, std::string_view present_key,
                                                   std::string_view present_value) {
  VANTRO_TRY_ASSIGN(auto k_in, match_indexed_tensors(graph.inputs, past_key));
  VANTRO_TRY_ASSIGN(auto v_in, match_indexed_tensors(graph.inputs, past_value));
  VANTRO_TRY_ASSIGN(auto k_out, match_indexed_tensors(graph.outputs, present_key));
  VANTRO_TRY_ASSIGN(auto v_out, match_indexed_tensors(graph.outputs, present_value));

  auto indices = [](const std::map<std::uint64_t, const GraphPort*>& m) {
    std::vector<std::uint64_t> out;
    for (const auto& [i, _] : m) out.push_back(i);
    return out;
  };
  auto common = indices(k_in);
  // The layers may be sparse, for example 0, 2 and 5, but all four port sets must carry exactly
  // the same indices.
  if (indices(v_in) != common || indices(k_out) != common || indices(v_out) != common)
    return std::unexpected(GenAiConfigImportError::missing(
        "actual sparse key/value graph ports do not have identical layer indices"));
  if (common.empty())
    return std::unexpected(GenAiConfigImportError::missing("at least one actual decoder key/value graph-port pair"));

  KvStatePorts out;
  // Layers ascend. Each layer checks key input/output, value input/output and key/value dtypes.
  // That makes comparing the key with the first layer's dtype enough to hold all cache ports to
  // one dtype.
  for (auto i : common) {
    const GraphPort& k = *k_in[i];
    const GraphPort& v = *v_in[i];
    VANTRO_TRY(check_dtype_agreement(k, *k_out[i], "key cache input/output"));
    VANTRO_TRY(check_dtype_agreement(v, *v_out[i], "value cache input/output"));
    VANTRO_TRY(check_dtype_agreement(k, v, "key/value cache"));
    if (out.kv_inputs.empty()) {
      out.kv_dtype = k.dtype;
    } else if (k.dtype != out.kv_dtype) {
      return std::unexpected(GenAiConfigImportError::missing(
          fmt::format("all decoder key/value cache tensors must use one dtype: canonical dtype is {}, but '{}' is {}",
                      out.kv_dtype, k.name, k.dtype)));
    }
    // Names are appended per layer as key then value, so kv_inputs reads k0, v0, k1, v1, and so
    // on.
    out.kv_inputs.push_back(k.name);
    out.kv_inputs.push_back(v.name);
    out.kv_outputs.push_back(k_out[i]->name);
    out.kv_outputs.push_back(v_out[i]->name);
  }

  VANTRO_TRY_ASSIGN(std::string in_prefix, shared_state_prefix(past_key, past_value));
  VANTRO_TRY_ASSIGN(std::string out_prefix, shared_state_prefix(present_key, present_value));
  // Claimed cache names are skipped, so only the other ports under the state prefix count. For
  // example, with prefixes "past." and "present.", the input "past.conv" and the output
  // "present.conv" pair under suffix "conv".
  VANTRO_TRY_ASSIGN(auto fixed_in, collect_fixed_state_ports(graph.inputs, in_prefix, out.kv_inputs, "fixed-state inputs"));
  VANTRO_TRY_ASSIGN(auto fixed_out,
                    collect_fixed_state_ports(graph.outputs, out_prefix, out.kv_outputs, "fixed-state outputs"));
  // Both maps are sorted by suffix, so a lockstep walk of equal-sized maps proves the two suffix
  // sets are identical.
  bool paired = fixed_in.size() == fixed_out.size();
  for (auto a = fixed_in.begin(), b = fixed_out.begin(); paired && a != fixed_in.end(); ++a, ++b)
    paired = a->first == b->first;
  if (!paired)
    return std::unexpected(GenAiConfigImportError::missing(
        fmt::format("fixed-state input/output suffixes do not pair exactly (inputs: {}, outputs: {})",
                    quoted_list(fixed_in), quoted_list(fixed_out))));
  for (const auto& [suffix, in] : fixed_in) {
    // at() always finds the suffix here, because the suffix sets were just shown to be identical.
    const GraphPort& o = *fixed_out.at(suffix);
    VANTRO_TRY(check_dtype_agreement(*in, o, "fixed-state input/output"));
    if (!same_shape(*in, o))
      return std::unexpected(GenAiConfigImportError::missing(
          fmt::format("fixed-state pair '{}'/'{}' has different ONNX shapes", in->name, o.name)));
    // Pairs are recorded in suffix order.
    out.state_pairs.push_back(FixedStatePair{in->name, o.name});
  }
  return out;
}

}  // namespace vantro::genai_config
