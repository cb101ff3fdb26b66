/*
 * Finds which component of a workflow spec acts as the decoder and recovers that component's
 * port-level ABI. single_component_invocation counts the invocable components and marks a decoder
 * when exactly one component takes token ids or embeddings and also emits logits or carries
 * KV-role state aliases. derive_decoder_abi uses unique_port_with_role to pick one port for each
 * input and output role. It then walks every serving state group that aliases the component and
 * sorts its writable aliases into flat KV lists, cross-attention lists, a static scatter cache or
 * loop-state pairs. It also merges the groups' aliasing policies into one value. When w.serving is
 * absent, no state is derived and ownership reports Shared.
 */
#include "vantro/metadata/decoder_abi.hpp"

namespace vantro::metadata {

namespace {

// Returns true as soon as any port of the component carries one of the listed roles; a component
// with no roles yields false.
bool has_role(const WorkflowComponent& c, std::initializer_list<PortRole> roles) {
  for (const auto& [port, role] : c.ports.roles)
    if (std::find(roles.begin(), roles.end(), role) != roles.end()) return true;
  return false;
}

// Lets a component count as a decoder through its cache state even without a logits port. Only
// aliases that carry an explicit key, value, combined or compressed-KV role count; aliases with no
// role are skipped.
bool aliased_with_kv_role(const WorkflowSpecWire& w, const std::string& component) {
  if (!w.serving) return false;
  for (const auto& [name, group] : w.serving->state_service.groups) {
    auto ports = group.ports.find(component);
    if (ports == group.ports.end()) continue;
    for (const auto& [alias_name, alias] : ports->second)
      if (alias.role && (*alias.role == StatePortRole::Key || *alias.role == StatePortRole::Value ||
                         *alias.role == StatePortRole::Combined || *alias.role == StatePortRole::CompressedKv))
        return true;
  }
  return false;
}

// An alias contributes to the ABI only if it can be written back and names an output port;
// derive_decoder_abi ignores read-only aliases and aliases without an output.
bool usable(const StatePortAlias& a) { return a.access != StatePortAccess::ReadOnly && a.output.has_value(); }

// Maps an empty collection to nullopt, so ABI fields built with it are either absent or hold at
// least one element.
template <class T>
std::optional<std::vector<T>> nonempty(std::vector<T> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Example: components {decoder (ONNX), token_policy (binding)} give component_count 1, so the
// cardinality is One. single_component and decoder_component both become "decoder", and the single
// component is a decoder.
GraphCardinality single_component_invocation(const WorkflowSpecWire& w) {
  GraphCardinality g;
  std::optional<std::string> first, decoder;
  std::size_t decoders = 0;
  for (const auto& [name, c] : w.components) {
    // Binding components are left out of the count, such as the token policy that author() builds.
    if (std::holds_alternative<BindingImplementation>(c.implementation)) continue;
    // The post-increment records the name of the first counted component in map order; it is used
    // only when that component turns out to be the only one.
    if (g.component_count++ == 0) first = name;
    if (!has_role(c, {PortRole::TokenIds, PortRole::InputsEmbeds})) continue;
    // If two components qualify, decoders reaches 2 and decoder_component stays unset, so an
    // ambiguous graph reports no decoder at all.
    if (has_role(c, {PortRole::Logits}) || aliased_with_kv_role(w, name)) {
      ++decoders;
      decoder = name;
    }
  }
  g.cardinality = g.component_count == 0 ? Cardinality::None : g.component_count == 1 ? Cardinality::One : Cardinality::Many;
  if (g.cardinality == Cardinality::One) g.single_component = first;
  if (decoders == 1) g.decoder_component = decoder;
  if (g.single_component) {
    // Compares two optionals, so this is true only when a unique decoder was found and it is the
    // single component.
    g.single_component_is_decoder = g.decoder_component == g.single_component;
    const auto& contract = w.components.at(*g.single_component).contract;
    // Requires an exact match with the contract id that author() writes; a missing contract gives
    // false.
    g.single_component_is_autoregressive = contract && contract->id == "vantro.autoregressive-decode";
  }
  return g;
}

// Example: roles {a: Logits, b: Logits} with only b declared returns "b". If both or neither are
// declared, it returns nullopt. A lone match is returned even when it is not declared.
std::optional<std::string> unique_port_with_role(const std::map<std::string, PortRole>& roles, PortRole role,
                                                 const std::map<std::string, TensorContract>& declared) {
  std::vector<std::string> ports;
  for (const auto& [port, r] : roles)
    if (r == role) ports.push_back(port);
  if (ports.empty()) return std::nullopt;
  if (ports.size() == 1) return ports[0];
  std::optional<std::string> kept;
  for (const auto& p : ports)
    if (declared.contains(p)) {
      // A second declared match makes the role ambiguous, so the result is nullopt rather than the
      // first match.
      if (kept) return std::nullopt;
      kept = p;
    }
  return kept;
}

std::optional<DecoderAbi> derive_decoder_abi(const WorkflowSpecWire& w, const std::string& component) {
  auto found = w.components.find(component);
  // An unknown component yields nullopt, which is different from an ABI whose fields are all
  // empty.
  if (found == w.components.end()) return std::nullopt;
  const ComponentPorts& ports = found->second.ports;
  DecoderAbi abi;
  // Ties between role-matching ports are broken against declared inputs for input roles and
  // against declared outputs for output roles.
  auto in = [&](PortRole r) { return unique_port_with_role(ports.roles, r, ports.inputs); };
  auto out = [&](PortRole r) { return unique_port_with_role(ports.roles, r, ports.outputs); };
  abi.token_input = in(PortRole::TokenIds);
  abi.inputs_embeds_input = in(PortRole::InputsEmbeds);
  abi.attention_mask_input = in(PortRole::AttentionMask);
  abi.position_ids_input = in(PortRole::PositionIds);
  abi.encoder_hidden_states_input = in(PortRole::EncoderHiddenStates);
  abi.audio_features_input = in(PortRole::AudioFeatures);
  abi.logits_output = out(PortRole::Logits);
  abi.hidden_output = out(PortRole::HiddenStates);
  // sequence_source is set only when exactly one of the two inputs exists; with both or neither it
  // stays unset, and author() then lets either input drive.
  if (abi.token_input && !abi.inputs_embeds_input) abi.sequence_source = SequenceInputKind::TokenIds;
  if (abi.inputs_embeds_input && !abi.token_input) abi.sequence_source = SequenceInputKind::InputsEmbeds;

  std::vector<std::string> kv_in, kv_out, cross_in, cross_out;
  std::vector<LoopStatePair> pairs;
  // layout_fixed makes the first attention group in group-name order decide kv_layout. owned
  // becomes true once any attention or compressed group has a usable alias.
  bool layout_fixed = false, owned = false;
  std::optional<StateAliasing> aliasing;
  if (w.serving)
    for (const auto& [name, group] : w.serving->state_service.groups) {
      auto aliases = group.ports.find(component);
      if (aliases == group.ports.end()) continue;
      // Holds pointers into w, which stay valid for this call; the order follows alias names, so
      // the KV lists below are in alias-name order.
      std::vector<const StatePortAlias*> use;
      for (const auto& [alias_name, alias] : aliases->second)
        if (usable(alias)) use.push_back(&alias);
      const bool attention = group.kind == StateKind::FullAttention || group.kind == StateKind::SlidingAttention ||
                             group.kind == StateKind::MultiLatentAttention;
      // Merges the aliasing policy even for groups with no usable alias. The first group sets the
      // value, and Forbidden is sticky. Required survives only if every group requires it, and any
      // other mix becomes Permitted. Example: Required then Permitted gives Permitted, and
      // Permitted then Forbidden gives Forbidden.
      if (attention || group.kind == StateKind::CompressedAttention) {
        if (!use.empty()) owned = true;
        if (!aliasing || *aliasing == StateAliasing::Forbidden || group.aliasing == StateAliasing::Forbidden)
          aliasing = aliasing && *aliasing == StateAliasing::Forbidden ? StateAliasing::Forbidden : group.aliasing;
        else if (*aliasing == StateAliasing::Required && group.aliasing == StateAliasing::Required)
          aliasing = StateAliasing::Required;
        else
          aliasing = StateAliasing::Permitted;
      }
      if (attention) {
        if (!layout_fixed) {
          layout_fixed = true;
          // An unrecognised layout string leaves kv_layout unset but still fixes it, so later
          // groups cannot set it.
          if (group.layout == "bnsh" || group.layout == "head_major_bnsh") abi.kv_layout = KvNamedLayout::HeadMajorBnsh;
          else if (group.layout == "bsnh" || group.layout == "seq_major_bsnh") abi.kv_layout = KvNamedLayout::SeqMajorBsnh;
        }
        // Only an IndexedScatterUpdate turns on the static-cache path; a missing update or any
        // other kind leaves scatter null.
        const auto* scatter = group.update ? std::get_if<IndexedScatterUpdate>(&*group.update) : nullptr;
        // Without scatter, every usable alias goes into the flat KV lists whatever its role;
        // author() later checks their key/value parity.
        if (!scatter) {
          for (const auto* a : use) {
            kv_in.push_back(a->input);
            kv_out.push_back(*a->output);
          }
          continue;
        }
        auto wi = scatter->write_indices_ports.find(component);
        auto kl = scatter->kv_length_ports.find(component);
        StaticCacheIoSpec cache;
        // In the scatter path only Key and Value aliases are kept; aliases with a combined role or
        // no role are dropped.
        for (const auto* a : use) {
          if (a->role == StatePortRole::Key) {
            cache.key_cache_inputs.push_back(a->input);
            cache.key_cache_outputs.push_back(*a->output);
          } else if (a->role == StatePortRole::Value) {
            cache.value_cache_inputs.push_back(a->input);
            cache.value_cache_outputs.push_back(*a->output);
          }
        }
        // If the component lacks a write-index or kv-length port, or keys are missing or outnumber
        // or underrun values, the whole group is skipped. Its aliases then go into neither
        // static_cache nor the KV lists.
        if (wi == scatter->write_indices_ports.end() || kl == scatter->kv_length_ports.end() ||
            cache.key_cache_inputs.empty() || cache.key_cache_inputs.size() != cache.value_cache_inputs.size())
          continue;
        cache.write_indices_input = wi->second;
        cache.kv_sequence_length_input = kl->second;
        // A later scatter group that passes the checks overwrites an earlier group's static_cache.
        abi.static_cache = std::move(cache);
      } else if (group.kind == StateKind::CompressedAttention) {
        // Compressed attention with an append update becomes loop-state pairs; under any other
        // update it is treated like ordinary KV.
        const bool append = group.update && std::holds_alternative<AppendUpdate>(*group.update);
        for (const auto* a : use) {
          if (append) {
            pairs.push_back({a->input, *a->output, std::nullopt, std::nullopt});
          } else {
            kv_in.push_back(a->input);
            kv_out.push_back(*a->output);
          }
        }
      } else if (group.kind == StateKind::Recurrent) {
        // Recurrent aliases become loop-state pairs, and their roles are ignored.
        for (const auto* a : use) pairs.push_back({a->input, *a->output, std::nullopt, std::nullopt});
      } else if (group.kind == StateKind::CrossAttention) {
        for (const auto* a : use) {
          cross_in.push_back(a->input);
          cross_out.push_back(*a->output);
        }
      }
    }
  // Lists that stayed empty become nullopt, so author() sees them as absent.
  abi.kv_inputs = nonempty(std::move(kv_in));
  abi.kv_outputs = nonempty(std::move(kv_out));
  abi.cross_kv_inputs = nonempty(std::move(cross_in));
  abi.cross_kv_outputs = nonempty(std::move(cross_out));
  abi.state_pairs = nonempty(std::move(pairs));
  // Shared whenever no attention or compressed group gave a usable alias, including when w.serving
  // is absent.
  abi.kv_ownership = owned ? KvOwnership::Owned : KvOwnership::Shared;
  // Stays nullopt when no attention or compressed group aliases this component.
  abi.aliasing = aliasing;
  return abi;
}

}  // namespace vantro::metadata
