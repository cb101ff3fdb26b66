/*
 * Maps a decoder graph's inputs and outputs onto the roles the decode loop feeds and reads.
 * resolve_decoder_io_ports takes one of two paths. With a declared io block, resolve_declared
 * claims every port the block already assigns, infers only the token or embeddings input and the
 * logits output from unclaimed ports, checks each declared name, pairs the KV and loop-state ports
 * and validates the position record. Without a block, resolve_by_shape infers roles from shapes
 * alone and refuses graphs that have extra floating inputs of rank three or more. resolve_role
 * serves both paths and refuses whenever more than one port fits a shape rule.
 */
#include "decoder_ports.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/decode_core/decode_step.hpp"
#include "vantro/base/try.hpp"
#include "vantro/base/display.hpp"

namespace vantro::engine::load {
namespace {

using ort::IoInfo;
using Rule = std::function<bool(const IoInfo&)>;
using Claimed = std::set<std::string>;

// Builds the list of names shown in error messages about what the graph exposes.
std::string quoted_names(const std::vector<IoInfo>& ports) {
  std::vector<std::string> names;
  for (const auto& p : ports) names.push_back(p.name);
  return display::bracketed_names(names);
}

std::string dims_text(const std::vector<std::int64_t>& dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

bool has_port(const std::vector<IoInfo>& ports, const std::string& name) {
  for (const auto& p : ports) {
    if (p.name == name) return true;
  }
  return false;
}

const IoInfo* find_port(const std::vector<IoInfo>& ports, const std::string& name) {
  for (const auto& p : ports) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// A rank-1 or rank-2 input fits the token rule, and only a rank-3 input fits the embeddings rule.
// Shape inference relies on these ranks and nothing else.
bool token_rule(const IoInfo& p) { return p.dims.size() == 1 || p.dims.size() == 2; }
bool embeds_rule(const IoInfo& p) { return p.dims.size() == 3; }
// Logits need rank 1 to 3 and a last dimension other than zero, so a negative (dynamic) last
// dimension still fits.
bool logits_rule(const IoInfo& p) { return !p.dims.empty() && p.dims.size() <= 3 && p.dims.back() != 0; }

// One role among `ports`: the declared name checked, or the single unclaimed port the rule fits.
std::expected<std::optional<std::string>, std::string> resolve_role(const std::vector<IoInfo>& ports,
                                                                    const Claimed& claimed,
                                                                    const std::optional<std::string>& declared,
                                                                    std::string_view label, const Rule& rule) {
  // A declared name wins outright and is only checked for presence; the claimed set and the rule
  // are not consulted.
  if (declared) {
    if (has_port(ports, *declared)) return declared;
    return std::unexpected(fmt::format("{} declares port '{}', but the graph exposes {}", label, *declared,
                                       quoted_names(ports)));
  }
  std::vector<const IoInfo*> matches;
  for (const auto& p : ports) {
    // Claimed ports are skipped. For example, a declared rank-2 attention mask is not also counted
    // as a token-input candidate.
    if (!claimed.contains(p.name) && rule(p)) matches.push_back(&p);
  }
  // Finding no match is not an error here: the result is an empty optional, and each caller
  // decides whether the role is required.
  if (matches.empty()) return std::optional<std::string>();
  if (matches.size() == 1) return std::optional<std::string>(matches.front()->name);
  // Two or more matches are refused rather than guessed. Each candidate is listed as (name, type,
  // dims), as in ("ids", Int64, [1, -1]).
  std::vector<std::string> shown;
  for (const auto* p : matches) {
    shown.push_back(fmt::format("(\"{}\", {}, {})", p->name, ort::element_type_name(p->element_type), dims_text(p->dims)));
  }
  return std::unexpected(fmt::format(
      "cannot resolve {} from tensor shape because {} ports match: [{}]; declare the port's role in "
      "pipeline.workflow.components.<component>.ports.roles",
      label, matches.size(), fmt::join(shown, ", ")));
}

constexpr std::string_view kLogitsUnresolved =
    "cannot resolve logits_output from tensor shape; declare the port's role in "
    "pipeline.workflow.components.<component>.ports.roles";

std::expected<void, std::string> check_declared(const std::vector<IoInfo>& ports, const std::optional<std::string>& name,
                                                std::string_view label, std::string_view direction) {
  // An absent declaration passes; only a declared name that the graph lacks fails.
  if (!name || has_port(ports, *name)) return {};
  return std::unexpected(fmt::format("{} declares {} '{}' but the graph does not expose it; graph {}s: {}", label,
                                     direction, *name, direction, quoted_names(ports)));
}

// These four types are the only ones accepted for state that starts as zeros; the state-pair error
// lists the same set.
bool zero_initializable(ort::TensorElementType t) {
  using T = ort::TensorElementType;
  return t == T::Float32 || t == T::Float16 || t == T::BFloat16 || t == T::Int64;
}

std::expected<void, std::string> check_state_pair(const PortCatalogue& ports, const metadata::LoopStatePair& pair,
                                                  std::set<std::string>& seen_in, std::set<std::string>& seen_out,
                                                  const std::set<std::string>& kv_ports) {
  const auto& in = pair.input;
  const auto& out = pair.output;
  // An absent init or update is accepted. When present, only "zeros" and "replace" pass.
  if (pair.init && *pair.init != "zeros") {
    return std::unexpected(fmt::format("state pair '{}'=>'{}' declares unsupported init '{}'; supported initializers: zeros",
                                       in, out, *pair.init));
  }
  if (pair.update && *pair.update != "replace") {
    return std::unexpected(fmt::format("state pair '{}'=>'{}' declares unsupported update '{}'; supported updates: replace",
                                       in, out, *pair.update));
  }
  // seen_in and seen_out are shared by every pair in one resolution. insert().second is false on a
  // repeat, so a name that a second pair reuses is refused.
  if (!seen_in.insert(in).second) return std::unexpected(fmt::format("state_pairs declares input '{}' more than once", in));
  if (!seen_out.insert(out).second) return std::unexpected(fmt::format("state_pairs declares output '{}' more than once", out));
  // kv_ports holds both sides of every KV pair, so a state pair that touches any KV input or
  // output is refused.
  if (kv_ports.contains(in) || kv_ports.contains(out)) {
    return std::unexpected(fmt::format(
        "state pair '{}'=>'{}' overlaps declared KV ports; fixed replace-state and KV cache ports must be separate", in, out));
  }
  const auto* input = find_port(ports.inputs, in);
  if (!input) {
    return std::unexpected(fmt::format("state_pairs declares input '{}' but the graph does not expose it; graph inputs: {}",
                                       in, quoted_names(ports.inputs)));
  }
  const auto* output = find_port(ports.outputs, out);
  if (!output) {
    return std::unexpected(fmt::format("state_pairs declares output '{}' but the graph does not expose it; graph outputs: {}",
                                       out, quoted_names(ports.outputs)));
  }
  if (input->element_type != output->element_type) {
    return std::unexpected(fmt::format("state pair '{}'=>'{}' has incompatible dtypes: input {}, output {}; replace-state "
                                       "ports must match",
                                       in, out, ort::element_type_name(input->element_type),
                                       ort::element_type_name(output->element_type)));
  }
  // Ranks must be equal. On each axis, a mismatch counts only when both sides are positive:
  // [1,-1,64] against [1,8,64] matches, but [1,8,64] against [1,4,64] does not.
  bool shapes_match = input->dims.size() == output->dims.size();
  for (std::size_t i = 0; shapes_match && i < input->dims.size(); ++i) {
    if (input->dims[i] > 0 && output->dims[i] > 0 && input->dims[i] != output->dims[i]) shapes_match = false;
  }
  if (!shapes_match) {
    return std::unexpected(fmt::format("state pair '{}'=>'{}' has incompatible shapes: input {}, output {}; replace-state "
                                       "ports must match",
                                       in, out, dims_text(input->dims), dims_text(output->dims)));
  }
  // Two scalars pass the shape comparison above, so scalar state is refused separately here.
  if (input->dims.empty()) {
    return std::unexpected(
        fmt::format("state input '{}' has scalar shape; loop-carried state requires at least a batch axis", in));
  }
  // Axis 0 may be dynamic, but every later axis must be a fixed positive size. For example,
  // [-1,4,64] passes and [1,-1,64] is refused.
  for (std::size_t i = 1; i < input->dims.size(); ++i) {
    if (input->dims[i] <= 0) {
      return std::unexpected(
          fmt::format("state input '{}' has dynamic or invalid non-batch shape {}", in, dims_text(input->dims)));
    }
  }
  if (!zero_initializable(input->element_type)) {
    return std::unexpected(fmt::format("state input '{}' has unsupported zero-initialization dtype {}; supported dtypes: "
                                       "Float32, Float16, BFloat16, Int64",
                                       in, ort::element_type_name(input->element_type)));
  }
  return {};
}

std::expected<ResolvedDecoderPorts, std::string> resolve_declared(const PortCatalogue& ports,
                                                                  const metadata::DecoderAbi& io,
                                                                  const std::optional<PositionsDeclaration>& positions) {
  // Every input the block assigns is claimed before inference, so shape matching sees only ports
  // with no declared role.
  Claimed claimed_in;
  for (const auto* name : {&io.attention_mask_input, &io.position_ids_input, &io.encoder_hidden_states_input,
                           &io.audio_features_input}) {
    if (*name) claimed_in.insert(**name);
  }
  if (io.kv_inputs) claimed_in.insert(io.kv_inputs->begin(), io.kv_inputs->end());
  if (io.cross_kv_inputs) claimed_in.insert(io.cross_kv_inputs->begin(), io.cross_kv_inputs->end());
  if (io.state_pairs) {
    for (const auto& pair : *io.state_pairs) claimed_in.insert(pair.input);
  }
  // Optional inputs are claimed by name as well, which keeps them out of shape inference.
  for (const auto& [name, spec] : io.optional_inputs) claimed_in.insert(name);

  ResolvedDecoderPorts r;
  // The sequence source decides which input is required: the embeddings input for InputsEmbeds,
  // otherwise the token input. The other input is copied as declared without inference.
  if (io.sequence_source == metadata::SequenceInputKind::InputsEmbeds) {
    r.token_input = io.token_input;
    VANTRO_TRY_ASSIGN(auto embeds,
                      resolve_role(ports.inputs, claimed_in, io.inputs_embeds_input, "inputs_embeds_input", embeds_rule));
    if (!embeds) return std::unexpected(std::string("cannot resolve decoder embedding input from tensor shape; declare inputs_embeds_input"));
    r.inputs_embeds_input = std::move(embeds);
  } else {
    VANTRO_TRY_ASSIGN(auto token, resolve_role(ports.inputs, claimed_in, io.token_input, "token_input", token_rule));
    if (!token) return std::unexpected(std::string("cannot resolve decoder token input from tensor shape; declare token_input"));
    r.token_input = std::move(token);
    r.inputs_embeds_input = io.inputs_embeds_input;
  }

  // Outputs are claimed the same way, so hidden, KV and state outputs cannot be taken for logits.
  Claimed claimed_out;
  if (io.hidden_output) claimed_out.insert(*io.hidden_output);
  if (io.kv_outputs) claimed_out.insert(io.kv_outputs->begin(), io.kv_outputs->end());
  if (io.state_pairs) {
    for (const auto& pair : *io.state_pairs) claimed_out.insert(pair.output);
  }
  VANTRO_TRY_ASSIGN(auto logits,
                    resolve_role(ports.outputs, claimed_out, io.logits_output, "logits_output", logits_rule));
  if (!logits) return std::unexpected(std::string(kLogitsUnresolved));
  r.logits_output = std::move(*logits);

  // These presence checks also cover the token or embeddings input that was copied from the
  // declaration without going through resolve_role.
  const std::pair<const std::optional<std::string>*, std::string_view> declared_inputs[] = {
      {&io.token_input, "io.token_input"},
      {&io.inputs_embeds_input, "io.inputs_embeds_input"},
      {&io.attention_mask_input, "io.attention_mask_input"},
      {&io.position_ids_input, "io.position_ids_input"},
      {&io.encoder_hidden_states_input, "io.encoder_hidden_states_input"}};
  for (const auto& [name, label] : declared_inputs) {
    VANTRO_TRY(check_declared(ports.inputs, *name, label, "input"));
  }
  // logits_output was already checked in resolve_role when it was declared; hidden_output is
  // checked only here.
  for (const auto& [name, label] : {std::pair{&io.logits_output, "io.logits_output"}, std::pair{&io.hidden_output, "io.hidden_output"}}) {
    VANTRO_TRY(check_declared(ports.outputs, *name, label, "output"));
  }

  // KV ports pair by position, so both lists must be present and of equal length. Two inputs with
  // one output are refused, for example.
  if (io.kv_inputs.has_value() != io.kv_outputs.has_value()) {
    return std::unexpected(std::string("io.kv_inputs and io.kv_outputs must be declared together (positional KV pairing)"));
  }
  std::set<std::string> kv_ports;
  if (io.kv_inputs) {
    if (io.kv_inputs->size() != io.kv_outputs->size()) {
      return std::unexpected(fmt::format("io.kv_inputs ({}) and io.kv_outputs ({}) must have equal length for positional pairing",
                                         io.kv_inputs->size(), io.kv_outputs->size()));
    }
    for (const auto& name : *io.kv_inputs) {
      VANTRO_TRY(check_declared(ports.inputs, name, "io.kv_inputs", "input"));
    }
    for (const auto& name : *io.kv_outputs) {
      VANTRO_TRY(check_declared(ports.outputs, name, "io.kv_outputs", "output"));
    }
    // Pair i joins kv_inputs[i] with kv_outputs[i]. kv_ports collects both sides for the
    // state-pair overlap check, so it must be filled before the state pairs run.
    for (std::size_t i = 0; i < io.kv_inputs->size(); ++i) {
      r.kv_pairs.emplace_back((*io.kv_inputs)[i], (*io.kv_outputs)[i]);
      kv_ports.insert((*io.kv_inputs)[i]);
      kv_ports.insert((*io.kv_outputs)[i]);
    }
  }
  // State pairs are checked in declaration order, and each is appended only after it passes.
  if (io.state_pairs) {
    std::set<std::string> seen_in, seen_out;
    for (const auto& pair : *io.state_pairs) {
      VANTRO_TRY(check_state_pair(ports, pair, seen_in, seen_out, kv_ports));
      r.state_pairs.emplace_back(pair.input, pair.output);
    }
  }
  // With no position record, this returns the declared position_ids_input unchanged; its presence
  // was checked above.
  VANTRO_TRY_ASSIGN(auto position, resolve_position_input(ports.inputs, io.position_ids_input, positions));
  r.position_ids_input = std::move(position);
  r.attention_mask_input = io.attention_mask_input;
  r.hidden_output = io.hidden_output;
  // Lists the static cache's inputs in order (write index, valid length, key caches, value
  // caches), so that first_unfed_input counts them as fed.
  if (const auto& cache = io.static_cache) {
    r.static_cache_inputs = {cache->write_indices_input, cache->kv_sequence_length_input};
    for (const auto* names : {&cache->key_cache_inputs, &cache->value_cache_inputs}) {
      r.static_cache_inputs.insert(r.static_cache_inputs.end(), names->begin(), names->end());
    }
  }
  return r;
}

std::expected<ResolvedDecoderPorts, std::string> resolve_by_shape(const PortCatalogue& ports) {
  ResolvedDecoderPorts r;
  // Both candidates are inferred with nothing claimed. If a graph has two rank-2 inputs, such as
  // token ids and an attention mask, the token rule fails as ambiguous.
  VANTRO_TRY_ASSIGN(auto token, resolve_role(ports.inputs, {}, std::nullopt, "token_input", token_rule));
  VANTRO_TRY_ASSIGN(auto embeds, resolve_role(ports.inputs, {}, std::nullopt, "inputs_embeds_input", embeds_rule));
  if (!token && !embeds) {
    return std::unexpected(std::string(
        "cannot resolve token_input or inputs_embeds_input from tensor shape; declare the port's role in "
        "pipeline.workflow.components.<component>.ports.roles"));
  }
  VANTRO_TRY_ASSIGN(auto logits, resolve_role(ports.outputs, {}, std::nullopt, "logits_output", logits_rule));
  if (!logits) return std::unexpected(std::string(kLogitsUnresolved));
  using T = ort::TensorElementType;
  // Any floating input of rank three or more, other than the inferred embeddings input, is taken
  // as state that shape alone cannot pair with an output, so the graph is refused.
  for (const auto& p : ports.inputs) {
    const bool floating = p.element_type == T::Float32 || p.element_type == T::Float16 || p.element_type == T::BFloat16;
    if (floating && p.dims.size() >= 3 && p.name != embeds.value_or("")) {
      return std::unexpected(std::string(
          "decoder exposes stateful floating-point inputs that cannot be paired unambiguously by shape; declare "
          "kv_inputs and kv_outputs (or state_pairs)"));
    }
  }
  // This path resolves no KV or state pairs and no mask or position input, so first_unfed_input
  // will report any further graph input.
  r.token_input = std::move(token);
  r.inputs_embeds_input = std::move(embeds);
  r.logits_output = std::move(*logits);
  return r;
}

}  // namespace

std::expected<ResolvedDecoderPorts, std::string> resolve_decoder_io_ports(
    const PortCatalogue& ports, const std::optional<metadata::DecoderAbi>& io,
    const std::optional<PositionsDeclaration>& positions) {
  // A declared block takes precedence. Without one, shape inference has no position_ids_input to
  // check a record against, so a record is refused.
  if (io) return resolve_declared(ports, *io, positions);
  if (positions) {
    return std::unexpected(
        std::string("pipeline.positions requires an explicit decoder io block so its position input can be validated"));
  }
  return resolve_by_shape(ports);
}

std::expected<std::optional<std::string>, std::string> resolve_position_input(
    const std::vector<ort::IoInfo>& inputs, const std::optional<std::string>& position_ids_input,
    const std::optional<PositionsDeclaration>& positions) {
  if (!positions) return position_ids_input;
  const auto& p = *positions;
  // Checks the record itself first (rank, agreement with the io block, labels, sections, dtype,
  // continuation), then the graph port's presence, type and shape.
  if (p.rank == 0) return std::unexpected(std::string("pipeline.positions.rank must be at least 1"));
  // Different names in the record and the io block are refused; an io block without
  // position_ids_input accepts the record's input.
  if (position_ids_input && *position_ids_input != p.input) {
    return std::unexpected(fmt::format(
        "pipeline.positions.input '{}' does not match decoder io.position_ids_input '{}'; declare the same graph port in "
        "both metadata sections",
        p.input, *position_ids_input));
  }
  // For example, rank 3 with labels ["t","h"] is refused, and the two labels are listed quoted.
  if (p.axis_labels && p.axis_labels->size() != p.rank) {
    std::vector<std::string> labels;
    for (const auto& label : *p.axis_labels) labels.push_back(fmt::format("\"{}\"", label));
    return std::unexpected(fmt::format(
        "pipeline.positions declares rank {} but {} axis labels [{}]; provide exactly one label per position axis", p.rank,
        p.axis_labels->size(), fmt::join(labels, ", ")));
  }
  // A zero section size is refused; the count and sum of sections are not compared with the rank
  // here.
  if (p.sections && std::find(p.sections->begin(), p.sections->end(), 0u) != p.sections->end()) {
    return std::unexpected(std::string("pipeline.positions.sections must contain only positive section sizes"));
  }
  if (p.dtype && *p.dtype != "int64") {
    return std::unexpected(fmt::format(
        "pipeline.positions declares dtype '{}', but the engine currently supports generated position tensors only as "
        "int64",
        *p.dtype));
  }
  if (p.continuation && *p.continuation != "linear_increment" && *p.continuation != "carry_max" &&
      *p.continuation != "from_grid") {
    return std::unexpected(fmt::format(
        "pipeline.positions declares unsupported continuation '{}'; supported continuations: linear_increment, "
        "carry_max, from_grid",
        *p.continuation));
  }
  const IoInfo* input = find_port(inputs, p.input);
  if (!input) {
    return std::unexpected(fmt::format(
        "pipeline.positions declares input '{}' but the decoder graph does not expose it; graph inputs: {}", p.input,
        quoted_names(inputs)));
  }
  if (input->element_type != ort::TensorElementType::Int64) {
    return std::unexpected(
        fmt::format("input '{}' must be Int64, got {}", input->name, ort::element_type_name(input->element_type)));
  }
  // The shape check against the rank is left to core::check_position_input_shape, and its error is
  // reduced to plain text.
  if (auto shape = core::check_position_input_shape(*input, p.rank); !shape) {
    return std::unexpected(shape.error().plain());
  }
  return p.input;
}

std::optional<std::string> first_unfed_input(const std::vector<ort::IoInfo>& inputs, const ResolvedDecoderPorts& ports) {
  // An input counts as fed if a resolved role, a static-cache binding or the input side of a KV or
  // state pair names it; pair outputs are not consulted.
  const auto fed = [&](const std::string& name) {
    for (const auto* role : {&ports.token_input, &ports.inputs_embeds_input, &ports.attention_mask_input,
                             &ports.position_ids_input}) {
      // An unset optional compares unequal to any string, so an unset role feeds nothing.
      if (*role == name) return true;
    }
    if (std::find(ports.static_cache_inputs.begin(), ports.static_cache_inputs.end(), name) !=
        ports.static_cache_inputs.end()) {
      return true;
    }
    for (const auto* pairs : {&ports.kv_pairs, &ports.state_pairs}) {
      for (const auto& pair : *pairs) {
        if (pair.first == name) return true;
      }
    }
    return false;
  };
  for (const auto& input : inputs) {
    // Returns the first unfed input in graph order; nullopt means every input is covered.
    if (!fed(input.name)) return input.name;
  }
  return std::nullopt;
}

}  // namespace vantro::engine::load
