/*
 * Drives an EAGLE-3 draft head model through ONNX Runtime IO binding. inspect_eagle3_head finds
 * the head's ports by fixed names and derives widths and dtypes from their static last dimensions.
 * load keeps those ports with a session and binding in a heap-held State. step turns float spans
 * into tensors of the head's activation dtype, runs one step through the shared heads helpers, and
 * returns one row each of draft logits and next hidden state. Unless stateless_kv is set, the KV
 * from each successful step replaces the retained KV and kv_length grows by the step's sequence
 * length; reset empties both.
 */
#include "vantro/ort/eagle3_head.hpp"

#include <fmt/format.h>

#include "vantro/ort/failure.hpp"
#include "mtp/head_kv.hpp"
#include "vantro/base/try.hpp"
#include "vantro/ort/binding.hpp"
#include "vantro/ort/memory.hpp"

namespace vantro::ort {

// Per-head mutable state kept behind a pointer, so moving an Eagle3Head moves only that pointer.
struct Eagle3Head::State {
  State(Session s, IoBinding b) : session(std::move(s)), binding(std::move(b)) {}
  Session session;
  IoBinding binding;
  Eagle3HeadPorts ports;
  // Retained KV keyed by input port name, replaced whole after each successful stateful step.
  heads::KvMap kv;
  // Positions held in kv. It stays 0 while stateless_kv is set, because step only assigns it
  // otherwise.
  std::uint64_t kv_length = 0;
  std::uint64_t batch = 1;
  // When true, step passes seq alone as the total length and never stores the returned KV.
  bool stateless_kv = false;
};

namespace {

// The static last dimension of a port, or none.
std::optional<std::uint64_t> last_dim(const IoInfo& port) {
  // Dims {1, -1, 4096} give 4096. A negative (dynamic) or missing last dimension gives none.
  if (port.dims.empty() || port.dims.back() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(port.dims.back());
}

// Converts widths and counts to the signed type that tensor shapes use.
std::int64_t dim(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

Eagle3HeadGeometry Eagle3HeadPorts::geometry() const {
  return Eagle3HeadGeometry{hidden,      fused_width, vocab,           kv.kv_heads,
                            kv.head_dim, kv.layers,   activation_type, kv.kv_element_type};
}

// Returns an empty optional rather than an error when any of the five required ports is missing,
// so a non-EAGLE-3 model can be told apart from a broken one. Ports that are present but malformed
// are errors.
Result<std::optional<Eagle3HeadPorts>> inspect_eagle3_head(const Session& session) {
  const IoInfo* embeds = heads::find_input(session, "inputs_embeds");
  const IoInfo* fused = heads::find_input(session, "fused_hidden");
  const IoInfo* recycled = heads::find_input(session, "recycled_hidden");
  const IoInfo* logits = heads::find_output(session, "draft_logits");
  const IoInfo* next = heads::find_output(session, "next_hidden");
  if (!embeds || !fused || !recycled || !logits || !next) return std::optional<Eagle3HeadPorts>();
  // The dtype of inputs_embeds is the reference that every other activation port must match.
  const auto type = embeds->element_type;
  for (const IoInfo* port : {embeds, fused, recycled, logits, next}) {
    const auto t = port->element_type;
    if (t != TensorElementType::Float32 && t != TensorElementType::Float16 && t != TensorElementType::BFloat16) {
      return invalid(fmt::format("chained proposer tensor '{}' must be Float32, Float16, or BFloat16, got {}",
                                 port->name, element_type_name(t)));
    }
    if (t != type) {
      return invalid(fmt::format("chained proposer activation tensors must share one dtype; '{}' is {}, expected {}",
                                 port->name, element_type_name(t), element_type_name(type)));
    }
  }
  Eagle3HeadPorts ports;
  const auto hidden = last_dim(*embeds);
  if (!hidden || *hidden == 0) return invalid("inputs_embeds must have a static hidden dimension");
  // Comparing optionals also rejects a dynamic width on recycled_hidden or next_hidden, since none
  // never equals a set value.
  if (last_dim(*recycled) != hidden || last_dim(*next) != hidden) {
    return invalid("EAGLE-3 inputs_embeds, recycled_hidden, and next_hidden widths must match");
  }
  const auto fused_width = last_dim(*fused);
  if (!fused_width || *fused_width == 0) return invalid("fused_hidden must have a static last dimension");
  const auto vocab = last_dim(*logits);
  if (!vocab || *vocab == 0) return invalid("draft_logits must have a static vocabulary dimension");
  // KV ports are gathered under the EAGLE-3 naming, then summarized into the head, head_dim, layer
  // and dtype fields used by geometry.
  VANTRO_TRY_ASSIGN(ports.kv_ports, heads::collect_head_kv_ports(session, heads::kEagle3));
  ports.kv = heads::kv_geometry(ports.kv_ports);
  ports.hidden = *hidden;
  ports.fused_width = *fused_width;
  ports.vocab = *vocab;
  ports.activation_type = type;
  ports.inputs_embeds = embeds->name;
  ports.fused_hidden = fused->name;
  ports.recycled_hidden = recycled->name;
  ports.draft_logits = logits->name;
  ports.next_hidden = next->name;
  // attention_mask and position_ids are optional. Whether they are present decides which control
  // tensors step builds.
  if (const IoInfo* mask = heads::find_input(session, "attention_mask")) ports.attention_mask = mask->name;
  if (const IoInfo* positions = heads::find_input(session, "position_ids")) ports.position_ids = positions->name;
  return std::optional<Eagle3HeadPorts>(std::move(ports));
}

// A probe that returns geometry only. Inspection errors come back through the guard, and a
// non-EAGLE-3 model yields an empty optional.
Result<std::optional<Eagle3HeadGeometry>> probe_eagle3_head(const Session& session) {
  return base::guard(failure_to_error, [&]() -> Result<std::optional<Eagle3HeadGeometry>> {
    VANTRO_TRY_ASSIGN(auto ports, inspect_eagle3_head(session));
    if (!ports) return std::optional<Eagle3HeadGeometry>();
    return std::optional<Eagle3HeadGeometry>(ports->geometry());
  });
}

// These members are defined here, where State is a complete type, because unique_ptr<State> needs
// that to destroy or move-assign its target.
Eagle3Head::Eagle3Head(std::unique_ptr<State> state) : state_(std::move(state)) {}
Eagle3Head::Eagle3Head(Eagle3Head&&) noexcept = default;
Eagle3Head& Eagle3Head::operator=(Eagle3Head&&) noexcept = default;
Eagle3Head::~Eagle3Head() = default;

// Unlike inspection, a model missing the required ports is an error here. batch is stored and
// becomes the leading dimension of every input tensor.
Result<Eagle3Head> Eagle3Head::load(Session session, std::uint64_t batch, bool stateless_kv) {
  return base::guard(failure_to_error, [&]() -> Result<Eagle3Head> {
    VANTRO_TRY_ASSIGN(auto ports, inspect_eagle3_head(session));
    if (!ports) {
      return invalid(
          "model is not an EAGLE-3 head (needs inputs_embeds, fused_hidden, recycled_hidden, draft_logits, and "
          "next_hidden)");
    }
    VANTRO_TRY_ASSIGN(auto binding, IoBinding::create(session));
    auto state = std::make_unique<State>(std::move(session), std::move(binding));
    state->ports = std::move(*ports);
    state->batch = batch;
    state->stateless_kv = stateless_kv;
    return Eagle3Head(std::move(state));
  });
}

// seq is the length of inputs_embeds divided by hidden. With hidden 4096 and 8192 floats, seq is
// 2, recycled_hidden must hold 8192 values, and fused_hidden must hold 2 * fused_width.
Result<Eagle3StepOutput> Eagle3Head::step(std::span<const float> inputs_embeds, std::span<const float> fused_hidden,
                                          std::span<const float> recycled_hidden, std::uint64_t start) {
  return base::guard(failure_to_error, [&]() -> Result<Eagle3StepOutput> {
    State& s = *state_;
    const auto& p = s.ports;
    const std::uint64_t e = inputs_embeds.size();
    if (e == 0 || p.hidden == 0 || e % p.hidden != 0) {
      return invalid(fmt::format("inputs_embeds length {} must be a non-zero multiple of hidden {}", e, p.hidden));
    }
    const std::uint64_t seq = e / p.hidden;
    if (recycled_hidden.size() != e) return invalid("recycled_hidden length must match inputs_embeds length");
    std::uint64_t fused_len = 0;
    // The expected fused length is an overflow-checked product, so a huge fused_width cannot wrap
    // into a false match.
    if (__builtin_mul_overflow(p.fused_width, seq, &fused_len) || fused_hidden.size() != fused_len) {
      return invalid(fmt::format("fused_hidden length {} != sequence {} * fused hidden {}", fused_hidden.size(), seq,
                                 p.fused_width));
    }
    // Each span is converted to the head's activation dtype and shaped [batch, seq, width].
    VANTRO_TRY_ASSIGN(auto embeds,
                      OrtTensor::from_f32_as(inputs_embeds, {dim(s.batch), dim(seq), dim(p.hidden)}, p.activation_type));
    VANTRO_TRY_ASSIGN(auto fused, OrtTensor::from_f32_as(fused_hidden, {dim(s.batch), dim(seq), dim(p.fused_width)},
                                                         p.activation_type));
    VANTRO_TRY_ASSIGN(auto recycled, OrtTensor::from_f32_as(recycled_hidden, {dim(s.batch), dim(seq), dim(p.hidden)},
                                                            p.activation_type));
    // total is the attention length: seq alone when stateless, otherwise the retained kv_length
    // plus seq, checked for overflow.
    std::uint64_t total = seq;
    if (!s.stateless_kv && __builtin_add_overflow(s.kv_length, seq, &total)) {
      return invalid("EAGLE-3 KV length overflow");
    }
    // Builds mask and position controls only for ports the model has, from batch, seq, total and
    // the caller's start.
    VANTRO_TRY_ASSIGN(auto controls, heads::step_controls(p.attention_mask.has_value(), p.position_ids.has_value(),
                                                          s.batch, seq, total, start));

    const heads::HeadStepInputs inputs{
        {{p.inputs_embeds, &embeds}, {p.fused_hidden, &fused}, {p.recycled_hidden, &recycled}},
        p.attention_mask,
        p.position_ids};
    // s.kv is passed in along with the KV ports. The returned next_kv is committed only further
    // below.
    VANTRO_TRY_ASSIGN(auto run, heads::run_head_step(s.session, s.binding, inputs, controls, p.kv_ports, s.kv,
                                                     s.stateless_kv, heads::kEagle3));
    std::optional<std::vector<float>> logits;
    std::optional<std::vector<float>> next_hidden;
    // Only one row of each output is returned, taken by heads::last_row_f32 at the vocab or hidden
    // width.
    if (auto it = run.named.find(p.draft_logits); it != run.named.end()) {
      VANTRO_TRY_ASSIGN(auto row, heads::last_row_f32(it->second, p.vocab));
      logits = std::move(row);
    }
    if (auto it = run.named.find(p.next_hidden); it != run.named.end()) {
      VANTRO_TRY_ASSIGN(auto row, heads::last_row_f32(it->second, p.hidden));
      next_hidden = std::move(row);
    }
    // The KV is kept only once both outputs are present, so a failed step leaves the head as it was.
    if (!logits) return invalid("EAGLE-3 head did not produce draft_logits");
    if (!next_hidden) return invalid("EAGLE-3 head did not produce next_hidden");
    // In stateless mode the returned KV is dropped, so kv_length stays 0.
    if (!s.stateless_kv) {
      s.kv = std::move(run.next_kv);
      s.kv_length = total;
    }
    return Eagle3StepOutput{std::move(*logits), std::move(*next_hidden)};
  });
}

// Drops the retained KV and its length. Ports, session and binding are kept, so the next step
// starts from an empty context.
void Eagle3Head::reset() {
  state_->kv.clear();
  state_->kv_length = 0;
}

const Eagle3HeadPorts& Eagle3Head::ports() const { return state_->ports; }
std::uint64_t Eagle3Head::hidden() const { return state_->ports.hidden; }
std::uint64_t Eagle3Head::fused_width() const { return state_->ports.fused_width; }
std::uint64_t Eagle3Head::vocab() const { return state_->ports.vocab; }
TensorElementType Eagle3Head::activation_type() const { return state_->ports.activation_type; }
TensorElementType Eagle3Head::kv_element_type() const { return state_->ports.kv.kv_element_type; }
bool Eagle3Head::stateless_kv() const { return state_->stateless_kv; }
std::uint64_t Eagle3Head::kv_length() const { return state_->kv_length; }
// Returns null when no KV is retained for that input, for example after reset.
std::shared_ptr<const OrtTensor> Eagle3Head::retained_kv(const std::string& input_name) const {
  auto it = state_->kv.find(input_name);
  return it == state_->kv.end() ? nullptr : it->second;
}

}  // namespace vantro::ort
