// The raw-document pass over the generic tree, before the typed read.
#include <fmt/format.h>

#include <array>
#include <functional>

#include "vantro/metadata/contracts.hpp"
#include "vantro/metadata/load.hpp"

namespace vantro::metadata {

namespace {

using G = document::YamlGeneric;
using Finding = std::optional<MetadataLoadError>;

// Limits recursion depth in walk, and nodes below this depth are not examined by the walk-based
// checks.
constexpr std::size_t kWalkDepthLimit = 256;

// Follows the first child through nested tags to the tagged value, and a tag with no children is
// returned as it is.
const G& untag(const G& v) {
  const G* p = &v;
  while (p->kind == G::Kind::Tagged && !p->items.empty()) p = &p->items[0];
  return *p;
}

// The value of a string key of a mapping (tags looked through on both sides), or null.
const G* get(const G& map, std::string_view key) {
  const G& m = untag(map);
  if (m.kind != G::Kind::Map) return nullptr;
  for (const auto& [k, v] : m.entries) {
    const G& kk = untag(k);
    if (kk.kind == G::Kind::String && kk.text == key) return &untag(v);
  }
  return nullptr;
}
// Follows the keys from root. Any missing key or non-mapping step gives null; for example, keys
// pipeline and workflow on {pipeline: {workflow: ...}} yield the workflow node.
const G* get_path(const G& root, std::initializer_list<std::string_view> keys) {
  const G* p = &root;
  for (auto k : keys) {
    p = get(*p, k);
    if (!p) return nullptr;
  }
  return p;
}
// Does not untag by itself, because values reached through get are already untagged and list_holds
// untags each item before calling it.
bool is_string(const G* v, std::string_view s) { return v && v->kind == G::Kind::String && v->text == s; }
// A key written with an explicit null value counts as absent here, unlike a bare get check, which
// only tests presence.
bool present_not_null(const G* v) { return v && v->kind != G::Kind::Null; }
bool list_holds(const G* v, std::string_view s) {
  if (!v || v->kind != G::Kind::Seq) return false;
  for (const auto& item : v->items)
    if (is_string(&untag(item), s)) return true;
  return false;
}

// A non-string key prints as '?' in location strings.
std::string key_text(const G& key) {
  const G& k = untag(key);
  return k.kind == G::Kind::String ? k.text : "?";
}
// The root location is empty, so a top-level key gets no leading dot; for example, child("a", "b")
// is a.b and element("a.b", 2) is a.b[2].
std::string child(const std::string& loc, const std::string& key) { return loc.empty() ? key : loc + "." + key; }
std::string element(const std::string& loc, std::size_t i) { return fmt::format("{}[{}]", loc, i); }

// Pre-order walk into untagged lists and mappings; `visit` returns a finding to stop the walk.
using Visit = std::function<Finding(const G& node, const std::string& loc)>;
// Depth starts at 0 on the starting node, so nodes at depth 256 are still visited. Past that
// depth, a subtree gives no finding rather than an error.
Finding walk(const G& node, const std::string& loc, const Visit& visit, std::size_t depth = 0) {
  if (depth > kWalkDepthLimit) return std::nullopt;
  if (auto f = visit(node, loc)) return f;
  if (node.kind == G::Kind::Map) {
    for (const auto& [k, v] : node.entries)
      if (auto f = walk(v, child(loc, key_text(k)), visit, depth + 1)) return f;
  } else if (node.kind == G::Kind::Seq) {
    for (std::size_t i = 0; i < node.items.size(); ++i)
      if (auto f = walk(node.items[i], element(loc, i), visit, depth + 1)) return f;
  }
  return std::nullopt;
}

Finding parse(std::string message) { return MetadataLoadError::parse(std::move(message)); }
// Turns the message from require_schema_feature, if there is one, into a parse finding; nullopt
// means the version allows the feature.
Finding gate(const SchemaVersion& v, SchemaFeature f, const std::string& loc) {
  if (auto m = require_schema_feature(v, f, loc)) return parse(std::move(*m));
  return std::nullopt;
}
// Builds the message for a field that the version mandates, and is called only when v is at or
// above the feature's minimum.
Finding required(const std::string& loc, const SchemaVersion& v, SchemaFeature f, std::string_view hint) {
  return parse(fmt::format("{} is required in authored schema version {}; {} begin at schema version {}. {}.", loc,
                           schema_version_text(v), schema_feature_description(f),
                           schema_version_text(schema_feature_minimum(f)), hint));
}

// A mapping counts as a tensor contract only if it has dtype and every one of its keys is a string
// from kContractKeys. Any other key makes it not a contract, and the walk still continues into its
// children.
Finding check_tensor_contract_shapes(const G& root) {
  static constexpr std::array<std::string_view, 6> kContractKeys{"rank", "dtype", "shape",
                                                                 "padding", "optional", "batch_layout"};
  return walk(root, "", [](const G& node, const std::string& loc) -> Finding {
    if (node.kind != G::Kind::Map || !get(node, "dtype")) return std::nullopt;
    for (const auto& [k, v] : node.entries) {
      const G& kk = untag(k);
      if (kk.kind != G::Kind::String) return std::nullopt;
      if (std::find(kContractKeys.begin(), kContractKeys.end(), kk.text) == kContractKeys.end()) return std::nullopt;
    }
    const std::string where = loc.empty() ? "<root>" : loc;
    // rank is checked before shape, so a contract that has rank but no shape reports rank.
    if (get(node, "rank"))
      return parse(fmt::format(
          "tensor contract at `{}` declares retired field `rank`; remove it and provide required `shape` explicitly. "
          "The tensor rank is `shape.len()`, `shape: []` is scalar, and use `Any` for each independently "
          "unconstrained dimension",
          where));
    if (!get(node, "shape"))
      return parse(fmt::format(
          "tensor contract at `{}` is missing required `shape`; provide the complete shape because its length is the "
          "tensor rank. Use `shape: []` for a scalar or `Any` for each independently unconstrained dimension",
          where));
    return std::nullopt;
  });
}

// An absent or null schema_version defaults to 1.0 without a range check. A parsable version
// outside kSupportedSchemaVersions gives an UnsupportedSchema error, to which
// load_inference_metadata_file later adds the file path.
std::expected<SchemaVersion, MetadataLoadError> authored_version(const G& root) {
  const G* v = get(root, "schema_version");
  if (!v || v->kind == G::Kind::Null) return SchemaVersion{1, 0};
  if (v->kind != G::Kind::String)
    return std::unexpected(MetadataLoadError::parse(fmt::format(
        "schema_version must be a quoted string such as '{}'. This document writes it unquoted, so it reads as a "
        "number rather than a version, and '1.10' and '1.1' would be the same document",
        schema_version_text(kSupportedSchemaVersions.maximum))));
  auto parsed = parse_schema_version(v->text);
  if (!parsed) return std::unexpected(MetadataLoadError::parse(std::move(parsed).error()));
  if (*parsed < kSupportedSchemaVersions.minimum || *parsed > kSupportedSchemaVersions.maximum)
    return std::unexpected(MetadataLoadError::unsupported_schema({*parsed, kSupportedSchemaVersions, {}}));
  return *parsed;
}

// Below the TransactionPublication minimum, a non-null publication_mode is refused through gate.
// At or above that minimum, the field must be present and non-null. With no workflow, nothing is
// checked.
Finding check_publication_mode(const G& root, const SchemaVersion& v) {
  const G* workflow = get_path(root, {"pipeline", "workflow"});
  if (!workflow) return std::nullopt;
  const std::string loc = "pipeline.workflow.publication_mode";
  const G* mode = get(*workflow, "publication_mode");
  if (v < schema_feature_minimum(SchemaFeature::TransactionPublication)) {
    if (present_not_null(mode)) return gate(v, SchemaFeature::TransactionPublication, loc);
    return std::nullopt;
  }
  if (!present_not_null(mode))
    return required(loc, v, SchemaFeature::TransactionPublication,
                    "Declare `publication_mode: commit_only` or `publication_mode: provisional_revisions`");
  return std::nullopt;
}

// Outputs are checked in map order, and the first finding stops the loop. Before the
// OutputFamilies minimum, even an explicit null family is refused because only presence is tested;
// from the minimum on, a null family counts as missing.
Finding check_output_families(const G& root, const SchemaVersion& v) {
  const G* outputs = get_path(root, {"pipeline", "workflow", "outputs"});
  if (!outputs || outputs->kind != G::Kind::Map) return std::nullopt;
  const bool allowed = !(v < schema_feature_minimum(SchemaFeature::OutputFamilies));
  for (const auto& [k, out] : outputs->entries) {
    const std::string loc = fmt::format("pipeline.workflow.outputs.{}.family", key_text(k));
    const G* family = get(out, "family");
    if (!allowed && family) return gate(v, SchemaFeature::OutputFamilies, loc);
    if (allowed && !present_not_null(family))
      return required(loc, v, SchemaFeature::OutputFamilies,
                      "Declare exactly one of `{ kind: materialized }`, `{ kind: events }`, or `{ kind: revisions, "
                      "version: \"1\" }`");
  }
  return std::nullopt;
}

// Walks every emit step under steps, including nested ones. A stream key and the finalize and
// retract modes require OutputFamilies, and other modes pass. If gate allows the stream, the mode
// is still checked.
Finding check_emit_step_features(const G& root, const SchemaVersion& v) {
  const G* steps = get_path(root, {"pipeline", "workflow", "steps"});
  if (!steps) return std::nullopt;
  return walk(*steps, "pipeline.workflow.steps", [&](const G& node, const std::string& loc) -> Finding {
    if (node.kind != G::Kind::Map || !is_string(get(node, "kind"), "emit")) return std::nullopt;
    if (get(node, "stream"))
      if (auto f = gate(v, SchemaFeature::OutputFamilies, loc + ".stream")) return f;
    const G* mode = get(node, "mode");
    if (is_string(mode, "finalize") || is_string(mode, "retract"))
      return gate(v, SchemaFeature::OutputFamilies, loc + ".mode");
    return std::nullopt;
  });
}

// Any one sign is enough: the group kind, the properties kind, any of ratio, record_format or
// recurrence among the properties, or a port alias under ports.<component>.<alias> with a
// compressed-attention role.
bool declares_compressed_attention(const G& group) {
  if (is_string(get(group, "kind"), "compressed_attention")) return true;
  if (const G* props = get(group, "properties"); props && props->kind == G::Kind::Map) {
    if (is_string(get(*props, "kind"), "compressed_attention") || get(*props, "ratio") ||
        get(*props, "record_format") || get(*props, "recurrence"))
      return true;
  }
  if (const G* ports = get(group, "ports"); ports && ports->kind == G::Kind::Map) {
    for (const auto& [ck, component] : ports->entries) {
      const G& c = untag(component);
      if (c.kind != G::Kind::Map) continue;
      for (const auto& [ak, alias] : c.entries)
        if (port_has_compressed_attention_role(alias)) return true;
    }
  }
  return false;
}

// Only groups that declare compressed attention are gated, and the first offending group in map
// order is reported.
Finding check_compressed_attention_groups(const G& root, const SchemaVersion& v) {
  const G* groups = get_path(root, {"pipeline", "workflow", "serving", "state_service", "groups"});
  if (!groups || groups->kind != G::Kind::Map) return std::nullopt;
  for (const auto& [k, group] : groups->entries)
    if (declares_compressed_attention(group))
      if (auto f = gate(v, SchemaFeature::CompressedAttentionGroups,
                        "pipeline.workflow.serving.state_service.groups." + key_text(k)))
        return f;
  return std::nullopt;
}

// Refuses, at any depth and under any schema version, a mapping whose capabilities list contains
// streaming_emit.
Finding check_streaming_emit_capability(const G& root) {
  return walk(root, "", [](const G& node, const std::string& loc) -> Finding {
    if (node.kind != G::Kind::Map) return std::nullopt;
    for (const auto& [k, v] : node.entries) {
      if (!is_string(&untag(k), "capabilities") || !list_holds(&untag(v), "streaming_emit")) continue;
      return parse(fmt::format(
          "`{}` declares retired capability `streaming_emit`. Remove it and select the workflow output's canonical "
          "`family`: `events` for ordered occurrences or `revisions` with an exact protocol version for replaceable "
          "output. `typed_emit` remains the capability for workflow output publication.",
          child(loc, "capabilities")));
    }
    return std::nullopt;
  });
}

// A token_packed mapping that carries offsets or owner is refused, and one with neither passes.
// Doubled braces in the message are fmt escapes for literal braces.
Finding check_token_packed_ownership(const G& root) {
  return walk(root, "", [](const G& node, const std::string& loc) -> Finding {
    if (node.kind != G::Kind::Map || !is_string(get(node, "kind"), "token_packed")) return std::nullopt;
    const bool offsets = get(node, "offsets") != nullptr, owner = get(node, "owner") != nullptr;
    if (!offsets && !owner) return std::nullopt;
    // With both keys present, the message's surrounding backticks render this as `offsets` and
    // `owner`.
    std::string names = offsets && owner ? "offsets` and `owner" : offsets ? "offsets" : "owner";
    return parse(fmt::format(
        "the `token_packed` batch layout{} declares `{}` directly, which is the retired flat spelling of ownership. "
        "A packed axis now declares `levels`, an ownership chain innermost first, because an item can itself be a "
        "group. The flat pair is the one-level case: replace `offsets: <o>, owner: <w>` with `levels: [{{ offsets: "
        "<o>, owner: <w> }}]`, and add an outer entry if the items are themselves grouped. An emitted level also "
        "states `extent`. This spelling is not read, and no document is converted for you.",
        loc.empty() ? std::string() : fmt::format(" at `{}`", loc), names));
  });
}

// The order of checks decides which message appears when several retired keys exist:
// runtime_configurable first, then profiles, then the two capability lists.
Finding check_retired_batching_keys(const G& root) {
  if (get_path(root, {"model", "runtime_configurable", "continuous_batching"}))
    return parse(
        "`model.runtime_configurable.continuous_batching` is retired. Remove it: whether a resolved graph/backend "
        "can share a forward is derived structurally, while enabling and sizing batches is deployment policy. For an "
        "encoder component, declare `batch_capacity` only when grouped execution is semantically equivalent to solo "
        "execution.");
  if (const G* profiles = get(root, "profiles"); profiles && profiles->kind == G::Kind::Map) {
    for (const auto& [k, profile] : profiles->entries)
      if (get(profile, "batch_invariance"))
        return parse(fmt::format(
            "`profiles.{}.batch_invariance` is retired. Grouping correctness belongs to the component that executes "
            "the grouped call: declare `batch_capacity` when grouped and solo results are equivalent, and omit "
            "`batch_capacity` when padding or co-batching changes the answer. Keep validity provenance in "
            "`TensorContract.padding` or the profile's decoding lengths binding.",
            key_text(k)));
  }
  auto continuous = [](std::string_view where) {
    return parse(fmt::format(
        "`{}` contains retired capability `continuous_batching`. Remove it: continuous batching is an optimization, "
        "not a correctness requirement. Typed workflow/state contracts and the resolved backend determine "
        "feasibility; deployment policy decides whether and how much to batch.",
        where));
  };
  // A required_capabilities list that holds continuous_batching gets this specific message here,
  // before check_retired_capability_lists refuses the whole list.
  if (list_holds(get(root, "required_capabilities"), "continuous_batching"))
    return continuous("required_capabilities");
  if (list_holds(get_path(root, {"pipeline", "workflow", "manifest", "capabilities"}), "continuous_batching"))
    return continuous("pipeline.workflow.manifest.capabilities");
  return std::nullopt;
}

// Runs after the batching check, so it reports only the lists that do not mention
// continuous_batching.
Finding check_retired_capability_lists(const G& root) {
  if (get(root, "required_capabilities"))
    return parse(
        "`required_capabilities` is retired. Core SSA, shape, state, output, and validation semantics are selected "
        "by `schema_version`, not negotiated flags. Declare an optional semantic module only at its typed "
        "identity/version surface (for example `package.tool_protocol`, a component contract/adapter ABI, or "
        "`speculative`). Runtime optimizations such as batching are never package requirements.");
  if (get_path(root, {"pipeline", "workflow", "manifest", "capabilities"}))
    return parse(
        "`pipeline.workflow.manifest.capabilities` is retired. The typed workflow itself defines core conformance; "
        "remove this duplicate list. Declare optional semantic extensions at their owning identity/version field, "
        "never as a workflow flag.");
  return std::nullopt;
}

}  // namespace

// Returns the first finding, or nullopt if there is none. model.io, tokens and the tensor contract
// shapes are checked before schema_version is read, so they are reported even when the version is
// malformed or unsupported. The version-gated checks follow, and the remaining checks ignore the
// version.
std::optional<MetadataLoadError> check_retired_keys(const document::YamlGeneric& root) {
  // A model.io key with an explicit null value is tolerated, while tokens below is refused as soon
  // as it is present.
  if (present_not_null(get_path(root, {"model", "io"})))
    return parse(
        "this package declares the retired `model.io` block, which is no longer a way to state a graph ABI. A single "
        "decoder is declared exactly like every other pipeline: a `pipeline.workflow` with one ONNX component whose "
        "ports carry roles, a state_service group owning its KV cache, and a generation loop. Convert the package "
        "once, offline, with `migrate_model_io <package-dir>`.");
  if (get(root, "tokens"))
    return parse(
        "top-level `tokens` is retired. Put numeric package/model ids in `package.tokenizer.special_tokens` "
        "(`eos_token_id` is a list); keep token strings, added-token mappings, and chat templates only in "
        "tokenizer.json/tokenizer_config.json. A workflow termination component consumes the resolved numeric values "
        "but does not own them.");
  if (auto f = check_tensor_contract_shapes(root)) return f;
  auto version = authored_version(root);
  // A bad schema_version is returned as the finding itself, so its parse or unsupported-schema
  // kind passes through unchanged.
  if (!version) return std::move(version).error();
  if (auto f = check_publication_mode(root, *version)) return f;
  if (auto f = check_output_families(root, *version)) return f;
  if (auto f = check_emit_step_features(root, *version)) return f;
  if (auto f = check_compressed_attention_groups(root, *version)) return f;
  if (auto f = check_streaming_emit_capability(root)) return f;
  if (auto f = check_token_packed_ownership(root)) return f;
  if (auto f = check_retired_batching_keys(root)) return f;
  return check_retired_capability_lists(root);
}

}  // namespace vantro::metadata
