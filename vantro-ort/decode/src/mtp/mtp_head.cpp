/*
 * Inspects a session for an MTP head's ports and wraps it in a stateful MtpHead that runs one step
 * at a time and retains the present KV between steps. load validates the config and the ports from
 * inspect_mtp_head, then creates the reusable IoBinding. step shapes the f32 activations into the
 * graph's dtype, builds the controls, delegates to heads::run_head_step, checks the outputs, and
 * only then commits the next KV and kv_length. rewind and reset shrink or drop that retained KV.
 * With stateless_kv set, step never changes kv or kv_length.
 */
#include "vantro/ort/mtp_head.hpp"

#include <fmt/format.h>

#include <limits>

#include "vantro/ort/failure.hpp"
#include "mtp/head_kv.hpp"
#include "vantro/base/try.hpp"
#include "vantro/ort/binding.hpp"
#include "vantro/ort/memory.hpp"

namespace vantro::ort {

// Everything a step mutates sits behind the pimpl pointer. kv holds the retained tensors keyed by
// past input name. kv_length is the sequence length those tensors cover.
struct MtpHead::State {
  State(Session s, IoBinding b) : session(std::move(s)), binding(std::move(b)) {}
  Session session;
  IoBinding binding;
  MtpHeadPorts ports;
  heads::KvMap kv;
  std::uint64_t kv_length = 0;
  std::uint64_t batch = 1;
  // hidden_states must hold hc_mult times as many values as inputs_embeds.
  std::uint64_t hc_mult = 1;
  bool stateless_kv = false;
  // Selects a rank-4 [batch, seq, hc_mult, hidden] hidden_states shape instead of the rank-3
  // [batch, seq, hidden] one.
  bool bshc_layout = false;
};

namespace {

// These are the dtypes allowed for the embeds, hidden input, hidden output and optional state
// output.
bool activation_type(TensorElementType t) {
  return t == TensorElementType::Float32 || t == TensorElementType::Float16 || t == TensorElementType::BFloat16;
}

// Exact, case-sensitive match, unlike heads::find_input; used for the configured output names.
const IoInfo* find_exact(const std::vector<IoInfo>& ports, const std::string& name) {
  for (const auto& port : ports) {
    if (port.name == name) return &port;
  }
  return nullptr;
}

Result<const IoInfo*> find_mtp_state_output(const Session& session, const std::string& name) {
  const IoInfo* port = find_exact(session.outputs(), name);
  if (!port) return invalid(fmt::format("MTP recurrent state output '{}' was not found", name));
  return port;
}

std::int64_t dim(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

// A missing inputs_embeds or hidden_states input, or a missing named hidden output, yields an
// empty optional rather than an error, so load can report that the model is not an MTP head.
// Errors are kept for a head that is present but malformed.
Result<std::optional<MtpHeadPorts>> inspect_mtp_head(const Session& session, const std::string& hidden_output,
                                                     const std::optional<std::string>& state_output) {
  const IoInfo* embeds = heads::find_input(session, "inputs_embeds");
  const IoInfo* hidden_states = heads::find_input(session, "hidden_states");
  const IoInfo* output = find_exact(session.outputs(), hidden_output);
  if (!embeds || !hidden_states || !output) return std::optional<MtpHeadPorts>();
  // hidden is the last dim of inputs_embeds and must not be dynamic; 0 passes here, but every
  // later step then fails its hidden check.
  if (embeds->dims.empty() || embeds->dims.back() < 0) return invalid("inputs_embeds must have a static hidden dimension");
  MtpHeadPorts ports;
  ports.hidden = static_cast<std::uint64_t>(embeds->dims.back());
  const auto type = embeds->element_type;
  // All activation ports must share one dtype, and step converts its f32 inputs to that dtype.
  if (!activation_type(type) || hidden_states->element_type != type || output->element_type != type) {
    return invalid(fmt::format(
        "MTP activation inputs/output must share Float32, Float16, or BFloat16 dtype; got embeds={}, hidden={}, "
        "output={}",
        element_type_name(type), element_type_name(hidden_states->element_type),
        element_type_name(output->element_type)));
  }
  ports.activation_type = type;
  // A configured state output must exist under its exact name and match the activation dtype.
  if (state_output) {
    VANTRO_TRY_ASSIGN(const IoInfo* state, find_mtp_state_output(session, *state_output));
    if (state->element_type != type) {
      return invalid(fmt::format("MTP recurrent state output '{}' dtype {} does not match activation dtype {}",
                                 *state_output, element_type_name(state->element_type), element_type_name(type)));
    }
    ports.state_output = state->name;
  }
  // Collecting with kMtp admits BFloat16 past KV.
  VANTRO_TRY_ASSIGN(ports.kv_ports, heads::collect_head_kv_ports(session, heads::kMtp));
  ports.kv = heads::kv_geometry(ports.kv_ports);
  if (const IoInfo* mask = heads::find_input(session, "attention_mask")) ports.attention_mask = mask->name;
  if (const IoInfo* positions = heads::find_input(session, "position_ids")) ports.position_ids = positions->name;
  ports.inputs_embeds = embeds->name;
  ports.hidden_states = hidden_states->name;
  ports.hidden_output = output->name;
  // The rank is kept so load can check it against the configured layout.
  ports.hidden_states_rank = hidden_states->dims.size();
  return std::optional<MtpHeadPorts>(std::move(ports));
}

MtpHead::MtpHead(std::unique_ptr<State> state) : state_(std::move(state)) {}
MtpHead::MtpHead(MtpHead&&) noexcept = default;
MtpHead& MtpHead::operator=(MtpHead&&) noexcept = default;
MtpHead::~MtpHead() = default;

// hc_mult is checked before inspection, and the rank must be 4 with bshc_layout and 3 without. The
// session moves into State only after every check has passed.
Result<MtpHead> MtpHead::load(Session session, const MtpHeadConfig& config) {
  return base::guard(failure_to_error, [&]() -> Result<MtpHead> {
    if (config.hc_mult == 0) return invalid("MTP hc_mult must be greater than zero");
    VANTRO_TRY_ASSIGN(auto ports, inspect_mtp_head(session, config.hidden_output, config.state_output));
    if (!ports) {
      return invalid(
          "model is not an MTP head (needs inputs_embeds + hidden_states inputs and an MTP hidden output)");
    }
    const auto rank = ports->hidden_states_rank;
    if (config.bshc_layout && rank != 4) {
      return invalid(fmt::format("MTP hidden_states input must be rank 4 for BSHC, got rank {}", rank));
    }
    if (!config.bshc_layout && rank != 3) {
      return invalid(fmt::format("legacy MTP hidden_states input must be rank 3, got rank {}", rank));
    }
    VANTRO_TRY_ASSIGN(auto binding, IoBinding::create(session));
    auto state = std::make_unique<State>(std::move(session), std::move(binding));
    state->ports = std::move(*ports);
    state->batch = config.batch;
    state->hc_mult = config.hc_mult;
    state->stateless_kv = config.stateless_kv;
    state->bshc_layout = config.bshc_layout;
    return MtpHead(std::move(state));
  });
}

// For example, hidden 4, hc_mult 2 and 8 embed values give seq 2 and require 16 hidden_states
// values; with bshc_layout and batch 1 they are shaped [1,2,2,4].
Result<MtpStepOutput> MtpHead::step(std::span<const float> inputs_embeds, std::span<const float> hidden_states,
                                    std::uint64_t start) {
  return base::guard(failure_to_error, [&]() -> Result<MtpStepOutput> {
    State& s = *state_;
    const auto& p = s.ports;
    const std::uint64_t e = inputs_embeds.size();
    if (e == 0 || p.hidden == 0 || e % p.hidden != 0) {
      return invalid(fmt::format("inputs_embeds length {} must be a non-zero multiple of hidden {}", e, p.hidden));
    }
    std::uint64_t state_len = 0;
    // e * hc_mult is computed with an overflow check because it sets the required hidden_states
    // length.
    if (__builtin_mul_overflow(e, s.hc_mult, &state_len)) return invalid("MTP hidden state length overflow");
    if (hidden_states.size() != state_len) {
      return invalid(fmt::format("hidden_states length {} must equal inputs_embeds length {} * hc_mult {}",
                                 hidden_states.size(), e, s.hc_mult));
    }
    const std::uint64_t seq = e / p.hidden;
    VANTRO_TRY_ASSIGN(auto embeds,
                      OrtTensor::from_f32_as(inputs_embeds, {dim(s.batch), dim(seq), dim(p.hidden)}, p.activation_type));
    std::vector<std::int64_t> hs_shape = s.bshc_layout
                                             ? std::vector<std::int64_t>{dim(s.batch), dim(seq), dim(s.hc_mult), dim(p.hidden)}
                                             : std::vector<std::int64_t>{dim(s.batch), dim(seq), dim(p.hidden)};
    VANTRO_TRY_ASSIGN(auto hidden_in, OrtTensor::from_f32_as(hidden_states, std::move(hs_shape), p.activation_type));
    // total is the mask width: the retained length plus this step's tokens, or just seq when
    // stateless. For example, kv_length 5 and seq 2 give total 7.
    std::uint64_t total = seq;
    if (!s.stateless_kv && __builtin_add_overflow(s.kv_length, seq, &total)) {
      return invalid("MTP KV length overflow");
    }
    VANTRO_TRY_ASSIGN(auto controls, heads::step_controls(p.attention_mask.has_value(), p.position_ids.has_value(),
                                                          s.batch, seq, total, start));

    // The embeds and hidden-state tensors are passed by address, and they outlive run_head_step
    // because they are locals of this lambda.
    const heads::HeadStepInputs inputs{{{p.inputs_embeds, &embeds}, {p.hidden_states, &hidden_in}},
                                       p.attention_mask, p.position_ids};
    VANTRO_TRY_ASSIGN(auto run, heads::run_head_step(s.session, s.binding, inputs, controls, p.kv_ports, s.kv,
                                                     s.stateless_kv, heads::kMtp));
    std::optional<std::vector<float>> hidden;
    std::optional<std::vector<float>> state;
    if (auto it = run.named.find(p.hidden_output); it != run.named.end()) {
      VANTRO_TRY_ASSIGN(auto values, it->second.to_vec_f32_lossy());
      hidden = std::move(values);
    }
    if (p.state_output) {
      if (auto it = run.named.find(*p.state_output); it != run.named.end()) {
        VANTRO_TRY_ASSIGN(auto values, it->second.to_vec_f32_lossy());
        state = std::move(values);
      }
    }
    // The KV is kept only once the outputs check out, so a failed step leaves the head as it was.
    if (!hidden) return invalid(fmt::format("MTP head did not produce '{}'", p.hidden_output));
    // Without a state output, the hidden output doubles as the state, which is allowed only when
    // hc_mult is 1, so state_len equals e.
    if (!state) {
      if (s.hc_mult != 1) {
        return invalid(fmt::format("MTP head did not produce recurrent state '{}' for hc_mult {}",
                                   p.state_output.value_or("mtp_state"), s.hc_mult));
      }
      state = *hidden;
    }
    if (hidden->size() != e) return invalid(fmt::format("MTP hidden output length {} != expected {}", hidden->size(), e));
    if (state->size() != state_len) {
      return invalid(fmt::format("MTP state output length {} != expected {}", state->size(), state_len));
    }
    // The retained map is replaced wholesale by this step's present outputs, keyed by past input
    // name.
    if (!s.stateless_kv) {
      s.kv = std::move(run.next_kv);
      s.kv_length = total;
    }
    return MtpStepOutput{std::move(*hidden), std::move(*state)};
  });
}

// Drops all retained KV, so the next step binds empty pasts from position 0.
void MtpHead::reset() {
  state_->kv.clear();
  state_->kv_length = 0;
}

// length may not exceed kv_length. Stateless heads only move the counter, and length 0 is a reset.
// Otherwise each retained tensor is replaced by an offset-0 alias whose seq axis is set to length;
// for example, [1,7,64] rewound to 5 becomes [1,5,64].
Status MtpHead::rewind(std::uint64_t length) {
  return base::guard(failure_to_error, [&]() -> Status {
    State& s = *state_;
    if (s.kv_length < length) {
      return invalid(fmt::format("cannot rewind MTP cache from {} to larger length {}", s.kv_length, length));
    }
    if (s.stateless_kv) {
      s.kv_length = length;
      return {};
    }
    if (length == 0) {
      reset();
      return {};
    }
    heads::KvMap views;
    for (const auto& port : s.ports.kv_ports) {
      auto it = s.kv.find(port.input_name);
      if (it == s.kv.end()) return invalid(fmt::format("missing MTP KV tensor '{}'", port.input_name));
      auto shape = it->second->shape();
      if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return invalid("rewind length exceeds i64");
      }
      // An alias that starts at offset 0 and is shorter on the seq axis is a prefix of the stored
      // data only when every axis before seq_axis is 1, which the inner loop checks.
      if (port.seq_axis >= shape.size()) {
        return invalid(fmt::format("MTP KV input '{}' has unsupported shape {}", port.input_name, shape_display(shape)));
      }
      shape[port.seq_axis] = static_cast<std::int64_t>(length);
      for (std::size_t d = 0; d < port.seq_axis; ++d) {
        if (shape[d] != 1) return invalid("MTP KV rewind requires a leading batch of 1");
      }
      VANTRO_TRY_ASSIGN(auto view, OrtTensor::alias_at(it->second, 0, std::move(shape)));
      views[port.input_name] = std::make_shared<OrtTensor>(std::move(view));
    }
    // The map is swapped only after every port succeeds, so a failed rewind leaves kv and
    // kv_length unchanged.
    s.kv = std::move(views);
    s.kv_length = length;
    return {};
  });
}

const MtpHeadPorts& MtpHead::ports() const { return state_->ports; }
std::uint64_t MtpHead::hidden() const { return state_->ports.hidden; }
std::uint64_t MtpHead::hc_mult() const { return state_->hc_mult; }
bool MtpHead::stateless_kv() const { return state_->stateless_kv; }
std::uint64_t MtpHead::kv_length() const { return state_->kv_length; }
const HeadKvGeometry& MtpHead::kv_geometry() const { return state_->ports.kv; }
// Null when no tensor is retained under that input name, as after reset or in stateless mode.
std::shared_ptr<const OrtTensor> MtpHead::retained_kv(const std::string& input_name) const {
  auto it = state_->kv.find(input_name);
  return it == state_->kv.end() ? nullptr : it->second;
}

}  // namespace vantro::ort
