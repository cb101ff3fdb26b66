/*
 * Turns a stream of annotation entries into typed model and node settings. accept drops keys
 * outside the "orvik." prefix, parses model-scope and path-scope entries at once against a key
 * table, and defers NodeRef entries. finish must come last: it binds each deferred reference to a
 * registered path or a name, resolves device votes, then copies the rank-winning values into
 * ModelAnnotations. Values live in store_, keyed by target and key, where a later entry replaces
 * an earlier one only with a strictly higher source rank. devices_ keeps every rank's device vote
 * so that conflicts can be seen.
 */
#include "strake/annotations.hpp"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "vantro/base/utf8.hpp"

namespace strake {
namespace {

// accept skips entries whose key lacks this prefix, and reports no diagnostic for them.
constexpr std::string_view kPrefix = "orvik.";

enum class ValueKind { String, Boolean, Integer, Tokens };

// One accepted key: how its value is parsed and, for Tokens, the exact case-sensitive spellings
// allowed.
struct KeySpec {
  std::string_view key;
  ValueKind kind;
  std::vector<std::string_view> tokens;
};

// Keys valid for node targets. A key found only in the other table is Unrecognized at that scope,
// so orvik.device at model level and orvik.version on a node both get that diagnostic.
const std::vector<KeySpec>& node_keys() {
  static const std::vector<KeySpec> keys = {
      {"orvik.device", ValueKind::String, {}},
      {"orvik.device.strength", ValueKind::Tokens, {"prefer", "force"}},
      {"orvik.memory.pin", ValueKind::Boolean, {}},
      {"orvik.memory.priority", ValueKind::Tokens, {"high", "low", "normal"}},
      {"orvik.scheduling.cuda_graph", ValueKind::Boolean, {}},
      {"orvik.scheduling.overlap", ValueKind::Boolean, {}},
      {"orvik.group", ValueKind::String, {}},
      {"orvik.layer", ValueKind::Integer, {}},
      {"orvik.offloadable", ValueKind::Boolean, {}},
      {"orvik.kernel", ValueKind::String, {}},
  };
  return keys;
}

const std::vector<KeySpec>& model_keys() {
  static const std::vector<KeySpec> keys = {
      {"orvik.model.num_layers", ValueKind::Integer, {}},
      {"orvik.model.layer_pattern", ValueKind::String, {}},
      {"orvik.model.architecture", ValueKind::String, {}},
      {"orvik.memory.arena_gpu_mb", ValueKind::Integer, {}},
      {"orvik.memory.arena_cpu_mb", ValueKind::Integer, {}},
      {"orvik.memory.prefetch", ValueKind::String, {}},
      {"orvik.version", ValueKind::String, {}},
  };
  return keys;
}

// Code points treated as white space when trimming integer values: 0x09 to 0x0D, space, NEL, the
// no-break spaces, the separators listed, and the range 0x2000 to 0x200A handled by the default
// branch.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Trims by whole characters. A side whose end character is incomplete stops trimming, so a
// trailing space cut short by a missing byte stays in place and the number parse then fails.
std::string_view trim_unicode_space(std::string_view s) {
  // Leading.
  for (;;) {
    std::size_t i = 0;
    if (s.empty()) return s;
    auto scan = vantro::utf8::scan_char(s);
    if (!scan.complete) break;
    char32_t c = vantro::utf8::next(s, i);
    if (!is_unicode_space(c)) break;
    s.remove_prefix(i);
  }
  // Trailing: step back over at most four bytes to the start of the last character.
  for (;;) {
    if (s.empty()) return s;
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && !vantro::utf8::is_boundary(s, start)) --start;
    std::string_view last = s.substr(start);
    auto scan = vantro::utf8::scan_char(last);
    // A last character that is incomplete, or whose valid length differs from the bytes found,
    // ends trimming; broken bytes are never dropped.
    if (!scan.complete || scan.valid != last.size()) break;
    std::size_t i = 0;
    if (!is_unicode_space(vantro::utf8::next(last, i))) break;
    s.remove_suffix(last.size());
  }
  return s;
}

// Accepts one optional sign and then digits that must be consumed completely, so "", "-" and "7x"
// give nullopt. The magnitude is read unsigned, which accepts no sign, so "+-7" also fails.
std::optional<std::int64_t> parse_integer(std::string_view raw) {
  std::string_view s = trim_unicode_space(raw);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    // 9223372036854775808 is allowed only when negative and maps straight to the minimum, because
    // negating it as int64 would overflow.
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  // Positive values stop at 9223372036854775807; one more gives nullopt and, in parse, a Malformed
  // diagnostic.
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Fills the expected field of a Malformed diagnostic. Token lists are compared against the two
// exact table lists. String gives empty text, but String values never fail to parse.
std::string expected_text(const KeySpec& spec) {
  switch (spec.kind) {
    case ValueKind::Boolean: return "a boolean (\"true\" or \"false\")";
    case ValueKind::Integer: return "an integer";
    case ValueKind::Tokens:
      if (spec.tokens == std::vector<std::string_view>{"prefer", "force"}) return "one of: prefer, force";
      if (spec.tokens == std::vector<std::string_view>{"high", "low", "normal"}) return "one of: high, low, normal";
      return "one of a fixed set of tokens";
    case ValueKind::String: return "";
  }
  return "";
}

}  // namespace

// Uses the name when present, else a placeholder built from the kind word and index: an unnamed
// node 2 gives "<node:2>", and an unnamed attribute 4, element 1 gives "<attribute:4>[1]".
std::string LocationSegment::text() const {
  const char* kind_word = kind == Kind::Node ? "node" : "attribute";
  std::string base = name.empty() ? fmt::format("<{}:{}>", kind_word, index) : name;
  if (kind == Kind::AttributeElement) return fmt::format("{}[{}]", base, element);
  return base;
}

LocationPath new_location(std::string node_name, std::uint64_t index) {
  return {LocationSegment{LocationSegment::Kind::Node, std::move(node_name), index, 0}};
}

void push_node_segment(LocationPath& path, std::string node_name, std::uint64_t index) {
  path.push_back({LocationSegment::Kind::Node, std::move(node_name), index, 0});
}

void push_location_segment(LocationPath& path, std::string attribute, std::uint64_t index,
                           std::optional<std::uint64_t> element) {
  path.push_back({element ? LocationSegment::Kind::AttributeElement : LocationSegment::Kind::Attribute,
                  std::move(attribute), index, element.value_or(0)});
}

// Distinct paths can share a text: two nodes named "x" at indices 0 and 9 both join to "x". accept
// records such a case as ambiguous.
std::string join_location(const LocationPath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '/';
    out += path[i].text();
  }
  return out;
}

// Picks the model or node key table by whether a target is given, then validates and records one
// entry. Unknown keys and unparsable values become diagnostics at `location`, and the entry is
// dropped.
void AnnotationBuilder::parse(const std::optional<AnnotationTarget>& target, const std::string& location,
                              const AnnotationEntry& e) {
  const auto& table = target ? node_keys() : model_keys();
  const KeySpec* spec = nullptr;
  for (const auto& k : table)
    if (k.key == e.key) spec = &k;
  if (!spec) {
    diagnostics_.push_back({AnnotationDiagnostic::Kind::Unrecognized, location, e.key, {}, {}, {}, 0, 0});
    return;
  }
  std::optional<AnnotationValue> value;
  switch (spec->kind) {
    case ValueKind::String:
      value = AnnotationValue{AnnotationValue::Kind::String, e.value, false, 0};
      break;
    case ValueKind::Boolean: {
      // Booleans are case-insensitive in ASCII, so "TRUE" passes, but they are not trimmed, so "
      // true" is Malformed.
      std::string lower = e.value;
      for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (lower == "true" || lower == "false") value = AnnotationValue{AnnotationValue::Kind::Boolean, {}, lower == "true", 0};
      break;
    }
    // Only integers get white-space trimming, through parse_integer.
    case ValueKind::Integer:
      if (auto v = parse_integer(e.value)) value = AnnotationValue{AnnotationValue::Kind::Integer, {}, false, *v};
      break;
    // Tokens compare exactly, so "Force" is rejected.
    case ValueKind::Tokens:
      for (auto t : spec->tokens)
        if (t == e.value) value = AnnotationValue{AnnotationValue::Kind::Token, e.value, false, 0};
      break;
  }
  if (!value) {
    diagnostics_.push_back({AnnotationDiagnostic::Kind::Malformed, location, e.key, e.value, expected_text(*spec), {}, 0, 0});
    return;
  }
  // Device votes are recorded per source before the rank check below, so every rank's vote
  // survives for conflict detection. Within one rank, a later entry overwrites the earlier one.
  if (target) {
    if (e.key == "orvik.device") devices_[*target][e.source].device = value->text;
    if (e.key == "orvik.device.strength") devices_[*target][e.source].forced = value->text == "force";
  }
  auto key = std::make_pair(target, e.key);
  auto it = store_.find(key);
  // An existing value of equal or higher rank wins. With two rank 2 entries the first stays; a
  // rank 3 entry would replace it.
  if (it != store_.end() && it->second.rank >= e.source) return;
  store_.insert_or_assign(std::move(key), Stored{std::move(*value), e.source});
}

void AnnotationBuilder::accept(const AnnotationEntry& e) {
  if (e.key.compare(0, kPrefix.size(), kPrefix) != 0) return;
  switch (e.scope) {
    // NodeRefs wait for finish, because the path their text names may be registered by a later
    // NodePath entry.
    case AnnotationEntry::Scope::NodeRef:
      node_refs_.push_back(e);
      return;
    // Model and NamedModel entries share the nullopt target, so a named model's keys merge with
    // plain model keys and the name only labels diagnostics.
    case AnnotationEntry::Scope::Model:
      parse(std::nullopt, "", e);
      return;
    case AnnotationEntry::Scope::NamedModel:
      parse(std::nullopt, e.name, e);
      return;
    case AnnotationEntry::Scope::NodePath: {
      // The first path seen under a text is kept. A different path with the same text marks that
      // text ambiguous, so references to it bind by name.
      const std::string text = join_location(e.path);
      auto [it, inserted] = locations_.emplace(text, Located{e.path, false});
      if (!inserted && it->second.path != e.path) it->second.ambiguous = true;
      parse(AnnotationTarget::of_path(e.path), text, e);
      return;
    }
  }
}

// Must run after every accept. NodeRefs are parsed here, after all direct entries, so at equal
// rank a value already stored from a NodePath entry keeps precedence.
ModelAnnotations AnnotationBuilder::finish() && {
  for (const auto& e : node_refs_) {
    auto it = locations_.find(e.location_text);
    if (it != locations_.end() && !it->second.ambiguous) {
      parse(AnnotationTarget::of_path(it->second.path), e.location_text, e);
    } else {
      // An unknown or ambiguous text becomes a name target, kept separate from every path target.
      parse(AnnotationTarget::of_name(e.location_text), e.location_text, e);
    }
  }
  ModelAnnotations out;
  // votes iterate in ascending rank, so candidates are rank-ordered. A rank that has only a
  // strength vote and no device is left out.
  for (const auto& [target, votes] : devices_) {
    struct Candidate {
      std::uint8_t rank;
      std::string device;
      bool forced;
    };
    std::vector<Candidate> candidates;
    for (const auto& [rank, vote] : votes)
      if (vote.device) candidates.push_back({rank, *vote.device, vote.forced});
    if (candidates.empty()) continue;
    // Reports only the first disagreement per target: the lowest forced rank against the first
    // higher forced rank naming another device. Forced cpu at 1, cuda:0 at 2 and cuda:1 at 4 give
    // one Conflict with sources 1 and 2.
    const Candidate* first_forced = nullptr;
    for (const auto& c : candidates) {
      if (!c.forced) continue;
      if (!first_forced) {
        first_forced = &c;
      } else if (c.device != first_forced->device) {
        diagnostics_.push_back({AnnotationDiagnostic::Kind::Conflict, {}, {}, {}, {},
                                target.is_path ? join_location(target.path) : target.name, first_forced->rank, c.rank});
        break;
      }
    }
    // The winner is the greatest (forced, rank) pair, so any forced vote beats a preferred one.
    // Forced at rank 1 beats preferred at rank 5, and among forced votes the highest rank wins.
    const Candidate* winner = &candidates.front();
    for (const auto& c : candidates)
      if (std::make_pair(c.forced, c.rank) > std::make_pair(winner->forced, winner->rank)) winner = &c;
    auto& node = out.targets[target];
    node.device = winner->device;
    node.device_forced = winner->forced;
  }
  // Copies stored values into typed fields. The kind test on each branch agrees with the ValueKind
  // the key tables give that key.
  for (const auto& [key, stored] : store_) {
    const auto& [target, name] = key;
    const AnnotationValue& v = stored.value;
    const bool text = v.kind == AnnotationValue::Kind::String || v.kind == AnnotationValue::Kind::Token;
    const bool integer = v.kind == AnnotationValue::Kind::Integer;
    const bool boolean = v.kind == AnnotationValue::Kind::Boolean;
    if (!target) {
      if (text && name == "orvik.version") out.version = v.text;
      else if (text && name == "orvik.memory.prefetch") out.prefetch = v.text;
      else if (text && name == "orvik.model.architecture") out.architecture = v.text;
      else if (text && name == "orvik.model.layer_pattern") out.layer_pattern = v.text;
      else if (integer && name == "orvik.model.num_layers") out.num_layers = v.integer;
      else if (integer && name == "orvik.memory.arena_gpu_mb") out.arena_gpu_mb = v.integer;
      else if (integer && name == "orvik.memory.arena_cpu_mb") out.arena_cpu_mb = v.integer;
      continue;
    }
    // Device keys were settled by the vote above. The rank-winning stored device ignores forcing,
    // so it must not be used.
    if (name == "orvik.device" || name == "orvik.device.strength") continue;
    auto& node = out.targets[*target];
    if (text && name == "orvik.group") node.group = v.text;
    else if (text && name == "orvik.kernel") node.kernel = v.text;
    else if (text && name == "orvik.memory.priority") node.memory_priority = v.text;
    else if (integer && name == "orvik.layer") node.layer = v.integer;
    else if (boolean && name == "orvik.memory.pin") node.memory_pin = v.boolean;
    else if (boolean && name == "orvik.offloadable") node.offloadable = v.boolean;
    else if (boolean && name == "orvik.scheduling.overlap") node.overlap = v.boolean;
    else if (boolean && name == "orvik.scheduling.cuda_graph") node.cuda_graph = v.boolean;
  }
  // Diagnostics come in this order: those found during accept, then those from NodeRefs, then
  // conflicts.
  out.diagnostics = std::move(diagnostics_);
  return out;
}

void accept_annotation_entry(AnnotationBuilder& builder, const AnnotationEntry& entry) { builder.accept(entry); }

ModelAnnotations finish_annotations(AnnotationBuilder&& builder) { return std::move(builder).finish(); }

// True when two forced votes for one target named different devices.
bool has_conflicting_placement(const std::vector<AnnotationDiagnostic>& diagnostics) {
  for (const auto& d : diagnostics)
    if (d.kind == AnnotationDiagnostic::Kind::Conflict) return true;
  return false;
}

}  // namespace strake
