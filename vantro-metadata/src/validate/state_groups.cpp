// State service groups: checkpoint, layout and lengths, update discipline, per-layer aliases, the
// decode ABI, capabilities and aliases; the compressed-attention rules inside each group's turn and
// the per-layer aggregation across groups.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vantro/base/display.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/metadata/extension_registry.hpp"
#include "vantro/metadata/step_tree.hpp"
#include "vantro/metadata/workflow_checks.hpp"
#include "vantro/metadata/workflow_pass.hpp"

namespace vantro::metadata {

namespace {

// True only for an ONNX component that declares neither input nor output ports. Callers use it to
// skip port-name membership checks, because such a component has no declared port set to test
// names against.
bool portless_onnx(const WorkflowComponent& c) {
  return std::holds_alternative<OnnxImplementation>(c.implementation) && c.ports.inputs.empty() &&
         c.ports.outputs.empty();
}

// Any recurrence alternative other than InvariantShape counts as varying. Replace-updated and
// indexed_scatter-updated groups reject bound cells for which this returns true.
bool varying(const ShapeRecurrence& r) { return !std::holds_alternative<InvariantShape>(r); }

// Looks up the label by the enum's integer value, so the table must follow the enumerator
// declaration order. Any value at index 7 or above makes `at` throw std::out_of_range rather than
// read past the table.
std::string_view role_label(StatePortRole r) {
  static constexpr std::array<std::string_view, 7> k{"key",      "value",    "combined",  "compressedkv",
                                                     "compressioncarry", "indexkey", "indexcarry"};
  return k.at(static_cast<std::size_t>(r));
}

std::string optional_axis(std::optional<std::uint64_t> a) { return a ? fmt::format("Some({})", *a) : "None"; }

// Renders the map as {"k": "v", ...}. The separator is skipped while `s` is still just "{", so
// only the first entry gets no leading comma, and an empty map yields "{}".
std::string string_map_debug(const StringMap& m) {
  std::string s = "{";
  for (const auto& [k, v] : m) s += fmt::format("{}{}: {}", s.size() > 1 ? ", " : "", display::quoted(k), display::quoted(v));
  return s + "}";
}

// An absent update prints as Append, which matches how the checks treat a missing update as
// append. Any alternative other than Append or Replace is read as IndexedScatter; `std::get` would
// throw for any other alternative.
std::string update_display(const std::optional<StateUpdateWire>& u) {
  if (!u || std::holds_alternative<AppendUpdate>(*u)) return "Append";
  if (std::holds_alternative<ReplaceUpdate>(*u)) return "Replace";
  const auto& x = std::get<IndexedScatterUpdate>(*u);
  return fmt::format("IndexedScatter {{ write_indices: {}, capacity: {}, write_indices_ports: {}, kv_length_ports: {} }}",
                     display::quoted(x.write_indices), display::quoted(x.capacity),
                     string_map_debug(x.write_indices_ports), string_map_debug(x.kv_length_ports));
}

// Joins elements with ", " inside braces, for example the set {1, 3} becomes "{1, 3}". `brackets`
// below does the same with square brackets for ordered sequences.
template <class Set>
std::string braces(const Set& s) {
  std::string t;
  for (auto v : s) t += fmt::format("{}{}", t.empty() ? "" : ", ", v);
  return "{" + t + "}";
}
template <class Seq>
std::string brackets(const Seq& s) {
  std::string t;
  for (const auto& v : s) t += fmt::format("{}{}", t.empty() ? "" : ", ", v);
  return "[" + t + "]";
}

// Only RequestAligned and RequestExpanded layouts carry a batch axis. Every other layout yields
// nullopt, which disables the rank and axis-collision checks that depend on it.
std::optional<std::uint64_t> batch_axis(const TensorContract& c) {
  if (const auto* a = std::get_if<RequestAligned>(&c.batch_layout)) return a->axis;
  if (const auto* e = std::get_if<RequestExpanded>(&c.batch_layout)) return e->axis;
  return std::nullopt;
}

// Runs the compressed-attention rules for one group. A mismatch between kind and properties, in
// either direction, is reported once and ends the check, because the per-alias rules depend on
// interpreting those properties.
void compressed_attention_turn(const WorkflowSpecWire& w, const std::string& name, const StateGroupContract& g,
                               Findings& out) {
  const bool compressed = g.kind == StateKind::CompressedAttention;
  if (compressed && !g.properties) {
    out.push_back(fmt::format(
        "state service group '{}' has kind compressed_attention but declares no compressed_attention properties", name));
    return;
  }
  if (g.properties && !compressed) {
    out.push_back(fmt::format("state service group '{}' declares compressed_attention properties but its kind is '{}'",
                              name, display_name(g.kind)));
    return;
  }
  if (!compressed) return;
  // Assumes the properties variant holds CompressedAttentionProperties once the kind is
  // CompressedAttention. Any other alternative makes `std::get` throw instead of adding a finding.
  const auto& p = std::get<CompressedAttentionProperties>(*g.properties);
  if (p.record_format == CompressedRecordFormat::Fp4E2m1Block32)
    out.push_back(fmt::format("state service group '{}' declares fp4_e2m1_block32 as its compressed-KV record format; "
                              "FP4 is reserved for index_key records",
                              name));
  if (p.recurrence == CompressionRecurrence::MultiTokenPrediction)
    out.push_back(fmt::format("state service group '{}' declares multi_token_prediction compression recurrence, which "
                              "this contract does not define",
                              name));
  // Under IndexedScatter, both `append` and `replace` are false. As a result, every typed alias in
  // a scatter-updated compressed group fails the role/update pairing below.
  const bool append = !g.update || std::holds_alternative<AppendUpdate>(*g.update);
  const bool replace = g.update && std::holds_alternative<ReplaceUpdate>(*g.update);
  for (const auto& [component, aliases] : g.ports)
    for (const auto& [cell, alias] : aliases) {
      if (!alias.role) {
        out.push_back(fmt::format("compressed-attention state group '{}' component '{}' cell '{}' must declare a typed "
                                  "state role",
                                  name, component, cell));
        continue;
      }
      const StatePortRole r = *alias.role;
      // Record roles (CompressedKv, IndexKey) must pair with append, and carry roles
      // (CompressionCarry, IndexCarry) must pair with replace. For example, CompressedKv under
      // Replace is reported, and Key, Value or Combined roles are reported under any update.
      const bool record = r == StatePortRole::CompressedKv || r == StatePortRole::IndexKey;
      const bool carry = r == StatePortRole::CompressionCarry || r == StatePortRole::IndexCarry;
      if (!((append && record) || (replace && carry)))
        out.push_back(fmt::format("compressed-attention state group '{}' cell '{}' role '{}' is incompatible with update "
                                  "'{}'; record roles append and carry roles replace",
                                  name, cell, display_name(r), update_display(g.update)));
      if (!alias.layer)
        out.push_back(fmt::format("compressed-attention state group '{}' cell '{}' must declare its layer index", name,
                                  cell));
      // Cells missing from `w.state` are skipped here without a finding. The final loop in
      // `group_turn` reports unknown cells, so the same cell is not flagged twice.
      auto sc = w.state.find(cell);
      if (sc == w.state.end()) continue;
      const TensorContract& c = sc->second.contract;
      const auto axis = batch_axis(c);
      if (c.shape.empty())
        out.push_back(fmt::format("compressed-attention state group '{}' cell '{}' is scalar rank 0 and cannot carry "
                                  "row-scoped state; declare a request-aligned rank-1-or-higher tensor, or keep the "
                                  "scalar outside state_service",
                                  name, cell));
      // The batch axis must index into the shape. For example, axis 2 on a rank-2 shape is
      // reported, while axis 1 is accepted.
      if (axis && *axis >= c.shape.size())
        out.push_back(fmt::format("compressed-attention state group '{}' cell '{}' declares batch axis {} outside rank {}",
                                  name, cell, optional_axis(axis), c.shape.size()));
      if (append && axis == g.sequence_axis)
        out.push_back(fmt::format("compressed-attention state group '{}' cell '{}' uses axis {} for both request batch "
                                  "and record sequence; the axes must be distinct",
                                  name, cell, optional_axis(axis)));
    }
}

// Applies every per-group rule in a fixed order: checkpoint, layout, lengths, update discipline,
// compressed attention, per-layer aliases, decode ABI, capabilities, aliases. Findings accumulate
// and no check stops the ones after it.
void group_turn(const WorkflowSpecWire& w, const std::string& name, const StateGroupContract& g, Findings& out) {
  // Checkpoint adapter and version must resolve against the extension registry for the
  // StateCheckpointAdapter surface. The consumer capability supplies the refusal text used when
  // this runtime has no adapter.
  if (const auto& cp = g.checkpoint) {
    ConsumerCapability consumer{"portable state checkpoint adapters on every backend/profile",
                                ConsumerRefusal{"this runtime has no portable checkpoint adapter implementation",
                                                "omit checkpoint to keep this state runtime-private; do not use session "
                                                "snapshot/fork APIs as a portable checkpoint adapter"}};
    auto r = resolve_registered_extension(
        ExtensionSurface::StateCheckpointAdapter, cp->adapter, cp->version,
        fmt::format("pipeline.workflow.serving.state_service.groups.{}.checkpoint (state kind {})", name,
                    display_name(g.kind)),
        consumer,
        "Use an exact registered checkpoint adapter/version implemented by the selected runtime, or omit checkpoint to "
        "keep the state private.");
    if (!r) {
      // An out-of-memory registry error is rethrown as std::bad_alloc instead of becoming a
      // finding. All other resolution errors are recorded as text.
      if (r.error().kind == ExtensionRegistryError::Kind::OutOfMemory) throw std::bad_alloc();
      out.push_back(r.error().text());
    }
  }

  // A layout made only of Unicode whitespace counts as empty after trimming.
  if (strings::trim_unicode(g.layout).empty())
    out.push_back(fmt::format("state service group '{}' layout must not be empty", name));
  // `logical_lengths` must name an existing state cell that passes the integer-scalar contract
  // check. It must also have exactly rank one, one length per row, and be non-advisory so
  // checkpoint/replay restores it.
  if (g.logical_lengths) {
    const std::string& cell = *g.logical_lengths;
    if (auto c = w.state.find(cell); c == w.state.end()) {
      out.push_back(fmt::format("state service group '{}' references unknown logical_lengths state '{}'", name, cell));
    } else {
      check_integer_scalar_contract(c->second.contract,
                                    fmt::format("state service group '{}' logical_lengths state '{}'", name, cell), out);
      if (c->second.contract.shape.size() != 1)
        out.push_back(fmt::format("state service group '{}' logical_lengths state '{}' must be rank one with one value "
                                  "per row",
                                  name, cell));
      if (c->second.state_class == WorkflowStateClass::Advisory)
        out.push_back(fmt::format("state service group '{}' logical_lengths state '{}' must be semantic for "
                                  "checkpoint/replay",
                                  name, cell));
    }
  }
  // Only the presence of the name in `w.state` is checked here. Workflow inputs are not consulted
  // for `total_length`, unlike the scatter capacity below.
  if (g.total_length && !w.state.contains(*g.total_length))
    out.push_back(fmt::format("state service group '{}' total_length references value '{}' before definition", name,
                              *g.total_length));

  if (g.update) {
    // Visits every state cell whose `service_group` names this group, so the shape rules apply to
    // cells bound from the state side as well as those aliased through ports.
    auto bound_cells = [&](auto&& f) {
      for (const auto& [cell, sc] : w.state)
        if (sc.service_group == name) f(cell, sc);
    };
    // Replace means fixed-size state: it forbids a sequence axis and any varying bound cell.
    // Append and IndexedScatter both count as sequence updates and must declare a sequence_axis.
    if (std::holds_alternative<ReplaceUpdate>(*g.update)) {
      if (g.sequence_axis)
        out.push_back(
            fmt::format("state service group '{}' uses replace for fixed-size state but declares sequence_axis", name));
      bound_cells([&](const std::string& cell, const WorkflowStateCell& sc) {
        if (varying(sc.recurrence))
          out.push_back(fmt::format("workflow state '{}' binds replace-updated group '{}' but declares a varying shape; "
                                    "replacement state must remain fixed-size",
                                    cell, name));
      });
    } else if (!g.sequence_axis) {
      out.push_back(fmt::format("state service group '{}' uses a sequence update but declares no sequence_axis", name));
    }
    // Indexed scatter writes into a fixed-capacity buffer. It needs logical_lengths to know the
    // valid prefix, and a write_indices state cell that is an integer, rank one and semantic.
    if (const auto* x = std::get_if<IndexedScatterUpdate>(&*g.update)) {
      if (!g.logical_lengths)
        out.push_back(fmt::format("state service group '{}' declares an indexed_scatter update but no logical_lengths; "
                                  "the valid prefix of a fixed-capacity buffer is not derivable from its shape",
                                  name));
      if (auto c = w.state.find(x->write_indices); c == w.state.end()) {
        out.push_back(fmt::format("state service group '{}' references unknown write_indices state '{}'", name,
                                  x->write_indices));
      } else {
        check_integer_scalar_contract(
            c->second.contract, fmt::format("state service group '{}' write_indices state '{}'", name, x->write_indices),
            out);
        if (c->second.contract.shape.size() != 1)
          out.push_back(fmt::format("state service group '{}' write_indices state '{}' must be rank one with one "
                                    "destination per row",
                                    name, x->write_indices));
        if (c->second.state_class == WorkflowStateClass::Advisory)
          out.push_back(fmt::format("state service group '{}' write_indices state '{}' must be semantic: a write cursor "
                                    "that is not restored with its buffer would overwrite live positions",
                                    name, x->write_indices));
      }
      // Capacity is resolved from workflow inputs first, then from state. An input and a state
      // cell with the same name resolve to the input's contract.
      const TensorContract* capacity = nullptr;
      if (auto i = w.inputs.find(x->capacity); i != w.inputs.end())
        capacity = &i->second.contract;
      else if (auto c = w.state.find(x->capacity); c != w.state.end())
        capacity = &c->second.contract;
      if (!capacity)
        out.push_back(fmt::format("state service group '{}' capacity references value '{}' before definition", name,
                                  x->capacity));
      else
        check_integer_control_contract(*capacity, fmt::format("state service group '{}' capacity '{}'", name, x->capacity),
                                       out);
      // Each component named in `write_indices_ports` or `kv_length_ports` must exist. Unless it
      // is a portless ONNX component, the bound port must be one of its declared inputs.
      for (auto [what, ports] : {std::pair<std::string_view, const StringMap*>{"write_indices", &x->write_indices_ports},
                                 {"kv_length", &x->kv_length_ports}})
        for (const auto& [component, port] : *ports) {
          auto c = w.components.find(component);
          if (c == w.components.end())
            out.push_back(fmt::format("state service group '{}' binds {} to unknown component '{}'", name, what,
                                      component));
          else if (!portless_onnx(c->second) && !c->second.ports.inputs.contains(port))
            out.push_back(fmt::format("state service group '{}' component '{}' {} port '{}' is not a declared port", name,
                                      component, what, port));
        }
      // Every component aliased by the group needs a write_indices port. Components with any Key
      // or Value alias additionally need a kv_length port.
      for (const auto& [component, aliases] : g.ports) {
        if (!x->write_indices_ports.contains(component))
          out.push_back(fmt::format("state service group '{}' binds component '{}' to a fixed-capacity buffer but "
                                    "declares no write_indices port for it; destinations cannot be recovered from the "
                                    "step graph",
                                    name, component));
        const bool kv = std::any_of(aliases.begin(), aliases.end(), [](const auto& a) {
          return a.second.role == StatePortRole::Key || a.second.role == StatePortRole::Value;
        });
        if (kv && !x->kv_length_ports.contains(component))
          out.push_back(fmt::format("state service group '{}' gives component '{}' key/value cache ports but declares no "
                                    "kv_length port for it; the valid prefix of a capacity-sized buffer is not "
                                    "recoverable from its shape, so the cache ABI it advertises cannot be bound",
                                    name, component));
      }
      // The write_indices and logical_lengths cells may vary, since they carry cursor and length.
      // Every other bound cell must keep an invariant shape, because the capacity is constant.
      bound_cells([&](const std::string& cell, const WorkflowStateCell& sc) {
        if (cell != x->write_indices && cell != g.logical_lengths && varying(sc.recurrence))
          out.push_back(fmt::format("workflow state '{}' binds indexed_scatter group '{}' but declares a varying shape; "
                                    "a scattered buffer's capacity is constant, and its length is carried by "
                                    "logical_lengths",
                                    cell, name));
      });
    }
  }

  compressed_attention_turn(w, name, g, out);

  // CompressedAttention is deliberately absent here. Its layer rules run in
  // `compressed_attention_turn` and the cross-group pass, not in the key/value pairing below.
  const bool attention = g.kind == StateKind::FullAttention || g.kind == StateKind::SlidingAttention ||
                         g.kind == StateKind::MultiLatentAttention || g.kind == StateKind::CrossAttention;
  for (const auto& [component, aliases] : g.ports) {
    // Groups a component's typed aliases by role, keeping pointers into `aliases`, which stays
    // alive for the whole loop. Aliases without a role are left out of every per-layer check here.
    std::map<StatePortRole, std::vector<std::pair<const std::string*, const StatePortAlias*>>> by_role;
    for (const auto& [cell, alias] : aliases)
      if (alias.role) by_role[*alias.role].emplace_back(&cell, &alias);
    for (const auto& [role, list] : by_role) {
      // Only a role bound two or more times needs layer indices. A single alias per role may omit
      // its layer.
      if (list.size() < 2) continue;
      std::vector<std::string> unlayered;
      for (const auto& [cell, alias] : list)
        if (!alias->layer) unlayered.push_back(*cell);
      // When any alias of a repeated role lacks a layer, one finding lists them all. The
      // duplicate-layer scan is then skipped for that role, since it would dereference missing
      // layers.
      if (!unlayered.empty()) {
        std::string joined;
        for (const auto& c : unlayered) joined += (joined.empty() ? "" : ", ") + c;
        out.push_back(fmt::format("state service group '{}' binds {} '{}' ports for component '{}' but {} declare no "
                                  "layer; per-layer buffers are paired by position and label order is not layer order",
                                  name, list.size(), role_label(role), component, joined));
        continue;
      }
      // Reports every alias whose layer was already claimed by the same role. For example, three
      // Key aliases on layers 0, 3, 3 yield one finding, naming the second alias on layer 3.
      std::set<std::uint64_t> seen;
      for (const auto& [cell, alias] : list)
        if (!seen.insert(*alias->layer).second)
          out.push_back(fmt::format("state service group '{}' binds '{}' to layer {} for component '{}', which another "
                                    "'{}' port already claims; one buffer would shadow the other",
                                    name, *cell, *alias->layer, component, role_label(role)));
    }
    // For attention kinds, the Key and Value layer sets must be equal. For example, keys {0, 1, 2}
    // and values {0, 2} give missing value layers [1] and missing key layers []. Aliases without a
    // layer are ignored in this comparison.
    if (attention && (by_role.contains(StatePortRole::Key) || by_role.contains(StatePortRole::Value))) {
      std::set<std::uint64_t> keys, values;
      for (const auto& [cell, alias] : aliases) {
        if (!alias.layer) continue;
        if (alias.role == StatePortRole::Key) keys.insert(*alias.layer);
        if (alias.role == StatePortRole::Value) values.insert(*alias.layer);
      }
      if (keys != values) {
        std::vector<std::uint64_t> no_value, no_key;
        std::set_difference(keys.begin(), keys.end(), values.begin(), values.end(), std::back_inserter(no_value));
        std::set_difference(values.begin(), values.end(), keys.begin(), keys.end(), std::back_inserter(no_key));
        out.push_back(fmt::format("state service group '{}' component '{}' must bind exactly one key and one value "
                                  "alias for the same attention layers; key layers are {}, value layers are {}, missing "
                                  "value layers are {}, missing key layers are {}",
                                  name, component, braces(keys), braces(values), brackets(no_value), brackets(no_key)));
      }
    }
  }

  // The decode ABI check covers full, sliding, multi-latent and compressed attention, but not
  // cross-attention.
  const bool decode_kind = attention && g.kind != StateKind::CrossAttention;
  if (decode_kind || g.kind == StateKind::CompressedAttention) {
    const auto neural = std::count_if(w.components.begin(), w.components.end(), [](const auto& c) {
      return std::holds_alternative<OnnxImplementation>(c.second.implementation);
    });
    // Applies only when exactly one component in the whole workflow is ONNX. Each ONNX component
    // bound by this group must then map some port to TokenIds or InputsEmbeds; non-ONNX or unknown
    // components are skipped.
    if (neural == 1)
      for (const auto& [component, aliases] : g.ports) {
        auto c = w.components.find(component);
        if (c == w.components.end() || !std::holds_alternative<OnnxImplementation>(c->second.implementation)) continue;
        const auto& roles = c->second.ports.roles;
        const bool sequence = std::any_of(roles.begin(), roles.end(), [](const auto& r) {
          return r.second == PortRole::TokenIds || r.second == PortRole::InputsEmbeds;
        });
        if (!sequence)
          out.push_back(fmt::format(
              "state service group '{0}' gives component '{1}' attention state, and it is the only neural component in "
              "the workflow, so the package depends on resolving a decode ABI from it; it declares no token_ids or "
              "inputs_embeds role, which leaves that ABI empty and silently falls back to inferring ports from shapes. "
              "Add pipeline.workflow.components.{1}.ports.roles mapping the sequence port to token_ids (or "
              "inputs_embeds). Port contracts are optional and do not substitute: a graph states its port names and "
              "types, but not which one carries the sequence",
              name, component));
      }
  }

  // `w.serving` is dereferenced unchecked here. This is valid because `check_state_service_groups`
  // is the caller and returns early when serving is absent.
  for (const auto& cascade : g.capabilities.cascade)
    if (!w.serving->state_service.groups.contains(cascade))
      out.push_back(fmt::format("state service group '{}' cascades to unknown group '{}'", name, cascade));
  // The comparison is true only when rollback_positions is present and zero. An absent value
  // passes and means rollback is impossible.
  if (g.capabilities.rollback_positions == 0u)
    out.push_back(fmt::format("state service group '{}' rollback_positions must be greater than zero when present; omit "
                              "it to declare that rollback is impossible",
                              name));

  // Alias bookkeeping: the component must exist, and each aliased cell must exist and belong to
  // this group. Input and output names must be declared ports unless the component is portless
  // ONNX, and a read-write alias must declare an output.
  for (const auto& [component, aliases] : g.ports) {
    auto c = w.components.find(component);
    if (c == w.components.end()) {
      out.push_back(fmt::format("state service group '{}' binds unknown component '{}'", name, component));
      continue;
    }
    const bool portless = portless_onnx(c->second);
    for (const auto& [cell, alias] : aliases) {
      if (auto sc = w.state.find(cell); sc == w.state.end())
        out.push_back(fmt::format("state service group '{}' port alias references unknown state '{}'", name, cell));
      else if (sc->second.service_group != name)
        out.push_back(fmt::format("state service group '{}' port alias references state '{}' bound to another service "
                                  "group",
                                  name, cell));
      if (!portless && !c->second.ports.inputs.contains(alias.input))
        out.push_back(fmt::format("state service group '{}' component '{}' input alias '{}' is not a declared port", name,
                                  component, alias.input));
      if (!portless && alias.output && !c->second.ports.outputs.contains(*alias.output))
        out.push_back(fmt::format("state service group '{}' component '{}' output alias '{}' is not a declared port",
                                  name, component, *alias.output));
      if (!alias.output && alias.access == StatePortAccess::ReadWrite)
        out.push_back(fmt::format("state service group '{}' component '{}' read-write alias for input '{}' declares no "
                                  "output; only a read_only borrow may omit one",
                                  name, component, alias.input));
    }
  }
}

}  // namespace

// Does nothing without a serving section. Otherwise it runs `group_turn` for each group in name
// order, then gathers compressed-attention aliases across all groups by (component, layer) to
// check that their properties agree and that their roles are complete.
void check_state_service_groups(const WorkflowSpecWire& w, Findings& out) {
  if (!w.serving) return;
  const auto& groups = w.serving->state_service.groups;
  for (const auto& [name, g] : groups) group_turn(w, name, g, out);

  // Compressed-attention layers gathered across groups by (component, layer).
  struct Layer {
    // Holds the properties of the first group that claimed this layer, plus a role-to-cell map
    // built from every group that binds the layer.
    std::optional<StateGroupProperties> properties;
    std::map<StatePortRole, std::string> roles;
  };
  std::map<std::pair<std::string, std::uint64_t>, Layer> layers;
  for (const auto& [name, g] : groups) {
    if (g.kind != StateKind::CompressedAttention) continue;
    for (const auto& [component, aliases] : g.ports) {
      // Only read-write aliases that carry both a role and a layer take part. Read-only borrows
      // never count toward a layer's roles or its properties check.
      std::vector<std::pair<const std::string*, const StatePortAlias*>> taking;
      for (const auto& [cell, alias] : aliases)
        if (alias.access == StatePortAccess::ReadWrite && alias.role && alias.layer) taking.emplace_back(&cell, &alias);
      // Sorting by layer makes same-layer aliases adjacent. The `reported` marker then limits the
      // contradictory-properties finding to one per layer within a group's component. The stable
      // sort keeps the original alias order within a layer.
      std::stable_sort(taking.begin(), taking.end(),
                       [](const auto& a, const auto& b) { return *a.second->layer < *b.second->layer; });
      std::optional<std::uint64_t> reported;
      for (const auto& [cell, alias] : taking) {
        const std::uint64_t layer = *alias->layer;
        // `try_emplace` keeps the first group's properties for a (component, layer) key. Every
        // later group touching that key is compared against those properties.
        auto [it, fresh] = layers.try_emplace({component, layer}, Layer{g.properties, {}});
        if (!fresh && it->second.properties != g.properties && reported != layer) {
          out.push_back(fmt::format("compressed-attention layer {} for component '{}' has contradictory properties "
                                    "across state groups (including '{}')",
                                    layer, component, name));
          reported = layer;
        }
        // On a repeated role, the cell stored for it is replaced by the newer one, so a third
        // duplicate names the previous cell. For example, cells a, b, c with one role give "('a'
        // and 'b')" and then "('b' and 'c')".
        auto [slot, added] = it->second.roles.try_emplace(*alias->role, *cell);
        if (!added) {
          out.push_back(fmt::format("compressed-attention layer {} for component '{}' declares role '{}' more than once "
                                    "('{}' and '{}')",
                                    layer, component, display_name(*alias->role), slot->second, *cell));
          slot->second = *cell;
        }
      }
    }
  }
  // Layers whose first-seen properties are absent are skipped. Ratio4 requires index key and carry
  // roles on top of compressed KV and carry. Under any other ratio, an index role appears in the
  // unexpected list.
  for (const auto& [key, layer] : layers) {
    if (!layer.properties) continue;
    // Assumes the stored properties hold the CompressedAttentionProperties alternative; any other
    // alternative makes `std::get` throw.
    const auto ratio = std::get<CompressedAttentionProperties>(*layer.properties).ratio;
    std::vector<StatePortRole> required{StatePortRole::CompressedKv, StatePortRole::CompressionCarry};
    if (ratio == CompressionRatio::Ratio4) {
      required.push_back(StatePortRole::IndexKey);
      required.push_back(StatePortRole::IndexCarry);
    }
    std::vector<std::string_view> missing, unexpected;
    for (auto r : required)
      if (!layer.roles.contains(r)) missing.push_back(display_name(r));
    for (const auto& [r, cell] : layer.roles)
      if (std::find(required.begin(), required.end(), r) == required.end()) unexpected.push_back(display_name(r));
    if (!missing.empty() || !unexpected.empty())
      out.push_back(fmt::format("compressed-attention layer {} for component '{}' with ratio '{}' has incomplete roles; "
                                "missing {}, unexpected {}",
                                key.second, key.first, display_name(ratio), brackets(missing), brackets(unexpected)));
  }
}

}  // namespace vantro::metadata
