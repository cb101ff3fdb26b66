// The bare decoder's generation workflow.
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "decoder_workflow/contracts.hpp"
#include "vantro/base/try.hpp"
#include "vantro/metadata/decoder_workflow.hpp"

namespace vantro::metadata {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Error = DecoderAuthoringError;

// seed_for treats every input whose name starts with this prefix as a state seed. The first seed
// is named exactly the prefix, and later ones get ".1", ".2" and so on.
constexpr std::string_view kSeedPrefix = "package.state_seed";

// substr clamps to the string's length, so a string shorter than the prefix simply compares
// unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Gathers the pieces of one workflow spec while author() wires it. Every map is keyed by port or
// value name, so repeating a declaration overwrites it. invoke_inputs maps decoder ports to the
// workflow values they read, and invoke_outputs maps decoder outputs to the values they write.
struct Builder {
  std::vector<WorkflowCarry> carries;
  std::map<std::string, TensorContract> port_contracts;
  std::map<std::string, WorkflowInput> inputs;
  std::map<std::string, WorkflowStateCell> state;
  std::map<std::string, StateGroupContract> state_groups;
  StringMap invoke_inputs, invoke_outputs;
  std::map<std::string, TensorContract> decoder_inputs, decoder_outputs;
  std::map<std::string, PortRole> port_roles;

  // A contract supplied by the caller in ctx.port_contracts wins over the built-in default for
  // that port.
  TensorContract contract_or(const std::string& port, const TensorContract& fallback) const {
    auto it = port_contracts.find(port);
    return it == port_contracts.end() ? fallback : it->second;
  }

  // Request inputs keep the caller's name and carry a runtime role tagged "1.0".
  void declare_request_input(const std::string& name, TensorContract c, RuntimeInputRole role, bool required,
                             std::optional<LiteralValue> def) {
    inputs[name] = WorkflowInput{std::move(c), RuntimeRole{"1.0", role}, RequestSource{}, required, std::move(def),
                                 std::nullopt, false};
  }
  // Package inputs are optional literals labelled "package.<name>"; the label is returned so
  // callers can seed state from it.
  std::string declare_package_input(std::string_view name, TensorContract c, LiteralValue def) {
    std::string label = fmt::format("package.{}", name);
    inputs[label] =
        WorkflowInput{std::move(c), OpaqueRole{}, LiteralSource{}, false, std::move(def), std::nullopt, false};
    return label;
  }
  // Creates a workflow-managed state cell <name> that starts from the literal input
  // "package.<name>".
  void declare_package_state(const std::string& name, const TensorContract& c, LiteralValue def) {
    std::string label = declare_package_input(name, c, std::move(def));
    state[name] = WorkflowStateCell{c,
                                    WorkflowStateClass::Semantic,
                                    WorkflowStateScope::Invocation,
                                    label,
                                    InvariantShape{},
                                    StateManagement::Workflow,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt};
  }
  // Declares a required input labelled "application.<sanitized port>", registers the port on the
  // decoder and wires the port to read that input.
  void declare_application_input(const std::string& port, const TensorContract& c, PortRole role) {
    std::string label = fmt::format("application.{}", sanitize_value_name(port));
    inputs[label] = WorkflowInput{c, OpaqueRole{}, ApplicationSource{port}, true, std::nullopt, std::nullopt, true};
    add_component_input(port, c, role);
    invoke_inputs[port] = label;
  }
  void add_component_input(const std::string& port, const TensorContract& c, std::optional<PortRole> role) {
    decoder_inputs[port] = c;
    if (role) port_roles[port] = *role;
  }
  void add_component_output(const std::string& port, const TensorContract& c, std::optional<PortRole> role) {
    decoder_outputs[port] = c;
    if (role) port_roles[port] = *role;
  }

  // The seed input of a state cell of contract `k`: an existing seed of an identical contract, or
  // a new one named after the number of seeds so far.
  std::string seed_for(const TensorContract& k) {
    std::size_t count = 0;
    for (const auto& [name, input] : inputs) {
      if (!starts_with(name, kSeedPrefix)) continue;
      if (input.contract == k) return name;
      ++count;
    }
    // Example: with seeds "package.state_seed" and "package.state_seed.1" present and neither
    // matching k, the new seed is "package.state_seed.2".
    std::string name = count == 0 ? std::string(kSeedPrefix) : fmt::format("{}.{}", kSeedPrefix, count);
    LiteralValue def;
    // The default literal follows the dtype family: false for bool, integer 0 for any int/uint
    // type, and 0.0 for everything else.
    if (k.dtype == "bool") {
      def = ScalarValue(false);
    } else if (starts_with(k.dtype, "int") || starts_with(k.dtype, "uint")) {
      def = ScalarValue(std::int64_t{0});
    } else {
      def = ScalarValue(0.0);
    }
    inputs[name] = WorkflowInput{k, OpaqueRole{}, LiteralSource{}, false, std::move(def), std::nullopt, false};
    return name;
  }

  // Each pair becomes a runtime-managed cell "<cls>.<i>" seeded by a shared seed input. The cell
  // is aliased to the decoder's input and output ports and carried from "body.<cell>" into the
  // next iteration. The group contract is then written under the name cls.
  void author_state_seeds(const std::string& cls, StateKind kind, const DecoderAbi& abi, const Pairs& pairs,
                          bool key_value) {
    std::map<std::string, StatePortAlias> aliases;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto& [in, out] = pairs[i];
      std::string cell = fmt::format("{}.{}", cls, i);
      TensorContract k = contract_or(in, authoring::kv_contract());
      std::string seed = seed_for(k);
      state[cell] = WorkflowStateCell{k,
                                      WorkflowStateClass::Semantic,
                                      WorkflowStateScope::Invocation,
                                      seed,
                                      InvariantShape{},
                                      StateManagement::Runtime,
                                      StateReleaseBoundary::Invocation,
                                      cls,
                                      std::nullopt};
      StatePortAlias alias;
      alias.input = in;
      alias.output = out;
      alias.access = StatePortAccess::ReadWrite;
      // Roles follow index parity. Example: four pairs give Key, Value, Key, Value with layers 0,
      // 0, 1, 1. Without key_value, no role is set and the layer is the index itself.
      if (key_value) alias.role = i % 2 == 0 ? StatePortRole::Key : StatePortRole::Value;
      alias.layer = key_value ? i / 2 : i;
      aliases[cell] = std::move(alias);
      add_component_input(in, contract_or(in, authoring::kv_contract()), std::nullopt);
      add_component_output(out, contract_or(out, authoring::kv_contract()), std::nullopt);
      // The decoder reads the cell and writes "body.<cell>", and the carry below copies that value
      // back into the cell for the next iteration.
      invoke_inputs[in] = cell;
      std::string next = fmt::format("body.{}", cell);
      invoke_outputs[out] = next;
      carries.push_back(WorkflowCarry{cell, std::nullopt, next});
    }
    StateGroupContract g;
    g.kind = kind;
    // Axis 2 is kv_sequence in kv_contract's order (batch, kv_heads, kv_sequence, head_dim);
    // recurrent state gets no sequence axis.
    if (kind != StateKind::Recurrent) g.sequence_axis = 2;
    // The layout is head-major unless the ABI holds the named seq-major layout; any other
    // alternative in the variant also falls back to head-major.
    const bool seq_major = abi.kv_layout && std::holds_alternative<KvNamedLayout>(*abi.kv_layout) &&
                           std::get<KvNamedLayout>(*abi.kv_layout) == KvNamedLayout::SeqMajorBsnh;
    g.layout = seq_major ? "seq_major_bsnh" : "head_major_bnsh";
    // Only the full-attention group gets indexed scatter. It is driven by the "cache_lengths"
    // state and "package.capacity" input that author() declares when a static cache exists.
    if (kind == StateKind::FullAttention && abi.static_cache) {
      IndexedScatterUpdate u;
      u.write_indices = "cache_lengths";
      u.capacity = "package.capacity";
      u.write_indices_ports["decoder"] = abi.static_cache->write_indices_input;
      u.kv_length_ports["decoder"] = abi.static_cache->kv_sequence_length_input;
      g.update = std::move(u);
      g.logical_lengths = "cache_lengths";
    }
    // "decoder" must match the component name author() registers, just as the scatter port maps
    // above do.
    g.ports["decoder"] = std::move(aliases);
    g.capabilities.snapshot = true;
    g.capabilities.fork = true;
    g.reuse = StateReuse{true, true};
    // Only full attention inherits the ABI's aliasing; other kinds, or a missing ABI value, become
    // Forbidden.
    g.aliasing = kind == StateKind::FullAttention && abi.aliasing ? *abi.aliasing : StateAliasing::Forbidden;
    state_groups[cls] = std::move(g);
  }
};

// Pairs inputs and outputs by position. An absent list counts as zero, so both absent give no
// pairs, while 3 inputs against 2 outputs give count_mismatch(3, 2).
std::expected<Pairs, Error> pair_state_ports(const std::optional<std::vector<std::string>>& ins,
                                             const std::optional<std::vector<std::string>>& outs,
                                             std::string_view cls) {
  const std::size_t ni = ins ? ins->size() : 0;
  const std::size_t no = outs ? outs->size() : 0;
  if (ni != no) return std::unexpected(Error::count_mismatch(ni, no, cls));
  Pairs pairs;
  for (std::size_t i = 0; i < ni; ++i) pairs.emplace_back((*ins)[i], (*outs)[i]);
  return pairs;
}

// The last dot-separated component of a normalized KV name.
std::string_view last_component(std::string_view n) {
  // Example: "0.key" gives "key", and a name with no dot is returned whole.
  auto dot = n.rfind('.');
  return dot == std::string_view::npos ? n : n.substr(dot + 1);
}

// Key/value roles follow index parity: a pair whose names are recognisable KV port names must
// name the same tensor on both sides, and a "key"/"value" suffix must sit at the matching parity.
std::expected<void, Error> check_interleaved(const Pairs& pairs, std::string_view cls) {
  // Example: ("past.0.key", "present.0.key") at index 0 normalises to "0.key" on both sides and
  // passes, but the same pair at index 1 fails. Names without a known prefix normalise to nullopt
  // and skip both checks.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto a = normalize_kv_port_name(pairs[i].first);
    auto b = normalize_kv_port_name(pairs[i].second);
    bool ok = true;
    // Both sides are recognised but name different tensors, such as past.0.key paired with
    // present.0.value.
    if (a && b && *a != *b) ok = false;
    for (const auto* n : {&a, &b}) {
      if (!*n) continue;
      std::string_view last = last_component(**n);
      if ((last == "key" && i % 2 != 0) || (last == "value" && i % 2 != 1)) ok = false;
    }
    if (!ok) return std::unexpected(Error::kv_not_interleaved(cls, i, pairs[i].first, pairs[i].second));
  }
  return {};
}

// Validates the ABI, then builds one ONNX decoder component and one binding token policy. A single
// loop decodes, picks a token, appends it to the "tokens" output and carries state until "active"
// fails or the iteration limit is reached.
std::expected<WorkflowSpecWire, Error> author(const DecoderAbi& abi, std::string_view artifact,
                                              const DecoderAuthoringContext& ctx) {
  using namespace authoring;
  // Absent source: either input may drive.
  const auto source = abi.sequence_source;
  const std::optional<std::string>* driving = nullptr;
  if (!source) {
    driving = abi.token_input ? &abi.token_input : &abi.inputs_embeds_input;
  } else if (*source == SequenceInputKind::TokenIds) {
    driving = &abi.token_input;
  } else {
    driving = &abi.inputs_embeds_input;
  }
  // A missing driving input is reported before a missing logits output.
  if (!*driving) return std::unexpected(Error::simple(Error::Kind::NoSequenceInput));
  if (!abi.logits_output) return std::unexpected(Error::simple(Error::Kind::NoLogitsOutput));
  // Only token-id-driven decoders can be authored. With no declared source and no token input,
  // embeddings would drive, so that case is rejected too.
  if ((source && *source == SequenceInputKind::InputsEmbeds) || (!source && !abi.token_input)) {
    return std::unexpected(Error::simple(Error::Kind::InputsEmbedsDriven));
  }
  // The checks above guarantee the token input is set here, so this dereference is safe.
  const std::string& token_input = *abi.token_input;

  Pairs kv;
  // Keys and values are interleaved as K0, V0, K1, V1, so the parity rules in check_interleaved
  // and author_state_seeds line up. Example: 2 key inputs, 1 value input and 2 of each output
  // report count_mismatch(3, 4).
  if (abi.static_cache) {
    const auto& sc = *abi.static_cache;
    const std::size_t n = sc.key_cache_inputs.size();
    if (sc.value_cache_inputs.size() != n || sc.key_cache_outputs.size() != n || sc.value_cache_outputs.size() != n) {
      return std::unexpected(Error::count_mismatch(n + sc.value_cache_inputs.size(),
                                                   sc.key_cache_outputs.size() + sc.value_cache_outputs.size(),
                                                   "static_cache"));
    }
    for (std::size_t i = 0; i < n; ++i) {
      kv.emplace_back(sc.key_cache_inputs[i], sc.key_cache_outputs[i]);
      kv.emplace_back(sc.value_cache_inputs[i], sc.value_cache_outputs[i]);
    }
  } else {
    // Flat KV lists are paired positionally in the order derive_decoder_abi produced them.
    VANTRO_TRY_ASSIGN(kv, pair_state_ports(abi.kv_inputs, abi.kv_outputs, "kv"));
  }
  VANTRO_TRY(check_interleaved(kv, abi.static_cache ? "static_cache" : "kv"));
  VANTRO_TRY_ASSIGN(Pairs cross, pair_state_ports(abi.cross_kv_inputs, abi.cross_kv_outputs, "cross_kv"));
  VANTRO_TRY(check_interleaved(cross, "cross_kv"));
  Pairs recurrent;
  // Recurrent pairs are already matched one to one, so they get neither the count nor the parity
  // check.
  if (abi.state_pairs) {
    for (const auto& p : *abi.state_pairs) recurrent.emplace_back(p.input, p.output);
  }

  Builder b;
  b.port_contracts = ctx.port_contracts;
  b.declare_request_input("request.input_ids", tokens_contract(), RuntimeInputRole::PromptTokens, true, std::nullopt);
  // Without a configured maximum this is 4096. The value also serves as the sequence capacity
  // further down.
  const auto max_len = static_cast<std::int64_t>(ctx.max_length.value_or(4096));
  b.declare_request_input("request.max_iterations", scalar_contract(), RuntimeInputRole::MaxIterations, false,
                          LiteralValue(ScalarValue(max_len)));

  b.add_component_input(token_input, b.contract_or(token_input, tokens_contract()), PortRole::TokenIds);
  b.invoke_inputs[token_input] = "request.input_ids";
  // The embeddings port is only declared when it differs from the token port. It always gets an
  // optional hidden contract; ctx.port_contracts is not consulted for it.
  if (abi.inputs_embeds_input && *abi.inputs_embeds_input != token_input) {
    TensorContract h = hidden_contract();
    h.optional = true;
    b.declare_application_input(*abi.inputs_embeds_input, h, PortRole::InputsEmbeds);
  }
  // Each optional input that the ABI found becomes a required application input, with its context
  // contract or the default paired with it here.
  const std::pair<const std::optional<std::string>*, std::pair<PortRole, TensorContract>> optional_inputs[] = {
      {&abi.attention_mask_input, {PortRole::AttentionMask, mask_contract()}},
      {&abi.position_ids_input, {PortRole::PositionIds, tokens_contract()}},
      {&abi.encoder_hidden_states_input, {PortRole::EncoderHiddenStates, hidden_contract()}},
      {&abi.audio_features_input, {PortRole::AudioFeatures, hidden_contract()}},
  };
  for (const auto& [port, rc] : optional_inputs) {
    if (*port) b.declare_application_input(**port, b.contract_or(**port, rc.second), rc.first);
  }
  // The same logits contract is reused for the policy's input, so both sides of "step.logits"
  // agree.
  const TensorContract logits = b.contract_or(*abi.logits_output, logits_contract());
  b.add_component_output(*abi.logits_output, logits, PortRole::Logits);
  b.invoke_outputs[*abi.logits_output] = "step.logits";
  if (abi.hidden_output) {
    // The hidden output always uses the default hidden contract and is written to "step.<sanitized
    // port>".
    b.add_component_output(*abi.hidden_output, hidden_contract(), PortRole::HiddenStates);
    b.invoke_outputs[*abi.hidden_output] = fmt::format("step.{}", sanitize_value_name(*abi.hidden_output));
  }

  // The class name becomes both the state-group name and the cell prefix, such as "decoder_kv.0".
  // Recurrent cells get no key/value roles.
  if (!kv.empty()) b.author_state_seeds("decoder_kv", StateKind::FullAttention, abi, kv, true);
  if (!cross.empty()) b.author_state_seeds("decoder_cross_kv", StateKind::CrossAttention, abi, cross, true);
  if (!recurrent.empty()) b.author_state_seeds("decoder_recurrent", StateKind::Recurrent, abi, recurrent, false);

  // cache_lengths starts at 0 and feeds both the write-index and the kv-length ports. The policy
  // writes "body.cache_lengths", which the carry feeds back into the next iteration.
  if (abi.static_cache) {
    b.declare_package_state("cache_lengths", per_row_integer_contract(), ScalarValue(std::int64_t{0}));
    b.declare_package_input("capacity", scalar_contract(), ScalarValue(std::int64_t{0}));
    for (const std::string* port : {&abi.static_cache->write_indices_input, &abi.static_cache->kv_sequence_length_input}) {
      b.add_component_input(*port, per_row_integer_contract(), std::nullopt);
      b.invoke_inputs[*port] = "cache_lengths";
    }
    b.carries.push_back(WorkflowCarry{"cache_lengths", std::nullopt, "body.cache_lengths"});
  }

  ComponentPorts policy_ports;
  policy_ports.inputs["logits"] = logits;
  policy_ports.outputs["token"] = tokens_contract();
  policy_ports.outputs["active"] = per_row_flag_contract();
  policy_ports.outputs["done"] = per_row_flag_contract();
  policy_ports.outputs["accepted_len"] = per_row_integer_contract();
  // Only with a static cache does the policy emit cache_lengths; this must match the extra output
  // that the choose step maps below.
  if (abi.static_cache) policy_ports.outputs["cache_lengths"] = per_row_integer_contract();

  // Per-row flags start as active true, done false and accepted_len 0. The policy rewrites them
  // every iteration through the body.* carries added below.
  b.declare_package_state("active", per_row_flag_contract(), ScalarValue(true));
  b.declare_package_state("done", per_row_flag_contract(), ScalarValue(false));
  b.declare_package_state("accepted_len", per_row_integer_contract(), ScalarValue(std::int64_t{0}));

  WorkflowSpecWire spec;
  WorkflowComponent decoder;
  decoder.implementation = OnnxImplementation{std::string(artifact)};
  decoder.ports = ComponentPorts{b.decoder_inputs, b.decoder_outputs, b.port_roles};
  decoder.contract = ComponentContract{"vantro.autoregressive-decode", "1.0", EquivalenceClass::Semantic, {}, {}};
  spec.components["decoder"] = std::move(decoder);
  WorkflowComponent policy;
  policy.implementation = BindingImplementation{};
  policy.ports = std::move(policy_ports);
  policy.contract = ComponentContract{"vantro.token-policy", "1.0", EquivalenceClass::Semantic, {}, {}};
  spec.components["token_policy"] = std::move(policy);

  for (const char* cell : {"active", "done", "accepted_len"}) {
    b.carries.push_back(WorkflowCarry{cell, std::nullopt, fmt::format("body.{}", cell)});
  }
  // The sequence cell starts from the prompt and takes step.token each iteration. Its bounded
  // shape ranges from 1 to package.sequence_capacity, the max_len default.
  b.carries.push_back(WorkflowCarry{"sequence", std::nullopt, "step.token"});
  b.declare_package_input("sequence_capacity", scalar_contract(), ScalarValue(max_len));
  b.state["sequence"] = WorkflowStateCell{tokens_contract(),
                                          WorkflowStateClass::Semantic,
                                          WorkflowStateScope::Invocation,
                                          "request.input_ids",
                                          BoundedShape{1, "package.sequence_capacity"},
                                          StateManagement::Workflow,
                                          std::nullopt,
                                          std::nullopt,
                                          std::nullopt};

  LoopStep loop;
  // The invoke maps are copied here, so all port wiring above must already be complete.
  InvokeStep decode{"decoder", b.invoke_inputs, b.invoke_outputs};
  // The policy reads step.logits written by decode, so decode has to come before choose in the
  // loop steps.
  InvokeStep choose{"token_policy",
                    {{"logits", "step.logits"}},
                    {{"token", "step.token"},
                     {"active", "body.active"},
                     {"done", "body.done"},
                     {"accepted_len", "body.accepted_len"}}};
  if (abi.static_cache) choose.outputs["cache_lengths"] = "body.cache_lengths";
  loop.steps.emplace_back(std::move(decode));
  loop.steps.emplace_back(std::move(choose));
  EmitStep emit;
  emit.mode = WorkflowEmitMode::Append;
  emit.output = "tokens";
  emit.value = "step.token";
  // Axis 1 is the sequence axis of tokens_contract, so each iteration's token is appended as a new
  // column of "tokens".
  emit.axis = 1;
  loop.steps.emplace_back(std::move(emit));
  loop.continue_when = "active";
  loop.max_iterations = "request.max_iterations";
  loop.termination = WorkflowLoopTermination::GenerationEos;
  loop.iteration = WorkflowLoopIteration{"loop.iteration", scalar_contract()};
  // The carries are moved into the loop last because the flag and sequence carries were appended
  // just above.
  loop.carried = std::move(b.carries);
  spec.steps.emplace_back(std::move(loop));

  spec.inputs = std::move(b.inputs);
  spec.state = std::move(b.state);
  spec.outputs["tokens"] = WorkflowOutputWire{tokens_contract(), WorkflowOutputRole::Tokens, MaterializedFamily{}, true,
                                              std::nullopt, OutputStage::PreAdapter, std::nullopt};
  // A decoder without KV or recurrent state has nothing for a state service to serve.
  if (!b.state_groups.empty()) {
    // The serving contract names the three per-row flag cells and hands over the state groups
    // built by author_state_seeds.
    spec.serving = ServingServiceContract{"active", "done", "accepted_len", StateServiceContract{std::move(b.state_groups)}};
  }
  spec.publication_mode = WorkflowPublicationMode::CommitOnly;
  spec.publication_mode_written = true;
  return spec;
}

}  // namespace

// Spaces and slashes become underscores and every other character is kept. Example: "model/embeds
// in" becomes "model_embeds_in".
std::string sanitize_value_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == ' ' || c == '/') c = '_';
  }
  return out;
}

// Lowercases ASCII letters, then strips the first matching prefix. Example: "Past.0.Key" becomes
// "0.key". An empty name, or one with none of the prefixes, gives nullopt.
std::optional<std::string> normalize_kv_port_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view prefix : {"past_key_values.", "present_key_values.", "past.", "present."}) {
    if (starts_with(lower, prefix)) return lower.substr(prefix.size());
  }
  return std::nullopt;
}

std::expected<WorkflowSpecWire, DecoderAuthoringError> author_decoder_workflow(const DecoderAbi& abi,
                                                                               std::string_view artifact,
                                                                               const DecoderAuthoringContext& context) {
  // Runs author() under base::guard with authoring::on_failure as the handler, so a Failure is
  // mapped into a DecoderAuthoringError.
  return base::guard(authoring::on_failure, [&] { return author(abi, artifact, context); });
}

}  // namespace vantro::metadata
