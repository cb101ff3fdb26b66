/*
 * create resolves the KV pairs and the token, mask, position and logits ports, and maps each
 * output index to its KV pair or to the logits. step checks the inputs, reserves shared capacity
 * and sends eligible single-token shared steps to capture; otherwise run_standard_step binds ids,
 * mask, pasts and outputs, runs, and keeps each present as the next past. Once every present of a
 * step has grown by exactly its tokens, later steps bind views over pooled host buffers as outputs
 * until a run refuses them. All-ones masks are bound as views of a growing ones tensor rather than
 * copied.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "dynamic/state.hpp"
#include "vantro/ort/failure.hpp"
#include "vantro/ort/profile.hpp"

namespace vantro::ort {
namespace {

using decode::StepInputs;

// Both hints name the configuration path where a port's role is declared, for when shape inference
// finds no port.
const char* kTokenHint =
    "cannot resolve token_input from tensor shape; give the port the token_ids role in "
    "pipeline.workflow.components.<component>.ports.roles";
const char* kLogitsHint =
    "cannot resolve logits_output from tensor shape; give the port the logits role in "
    "pipeline.workflow.components.<component>.ports.roles";

std::string name_list(std::span<const PortInfo> ports) {
  std::vector<std::string> names;
  for (const auto& p : ports) names.push_back(p.name);
  return fmt::format("[{}]", fmt::join(names, ", "));
}

// Formats ambiguous candidates as (name, element type, shape) for the error that lists them.
std::string triple_list(const std::vector<const PortInfo*>& ports) {
  std::vector<std::string> items;
  for (const auto* p : ports) {
    items.push_back(fmt::format("({}, {}, {})", p->name, element_type_name(p->element_type), shape_display(p->dims)));
  }
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// The declared port, or the one undeclared port passing `shape_ok`, or none.
Result<std::optional<std::string>> resolve_role(const char* role, std::span<const PortInfo> ports,
                                                const std::optional<std::string>& declared,
                                                const std::set<std::string>& excluded,
                                                const std::function<bool(const PortInfo&)>& shape_ok) {
  // A declared port only has to exist; it is returned even when it is excluded or its shape would
  // not pass shape_ok.
  if (declared) {
    const bool exists = std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.name == *declared; });
    if (!exists) {
      return invalid(fmt::format("{} declares port '{}', but the graph exposes {}", role, *declared, name_list(ports)));
    }
    return declared;
  }
  // Without a shape test a role is found only by declaration, as for the mask and the position
  // ids.
  if (!shape_ok) return std::optional<std::string>();
  std::vector<const PortInfo*> candidates;
  for (const auto& p : ports) {
    if (!excluded.contains(p.name) && shape_ok(p)) candidates.push_back(&p);
  }
  if (candidates.empty()) return std::optional<std::string>();
  // Inference needs exactly one match: two undeclared rank-2 inputs for token_input, for example,
  // fail rather than one of them being picked.
  if (candidates.size() > 1) {
    return invalid(fmt::format(
        "cannot resolve {} from tensor shape because {} ports match: {}; declare the port's role in "
        "pipeline.workflow.components.<component>.ports.roles",
        role, candidates.size(), triple_list(candidates)));
  }
  return std::optional<std::string>(candidates.front()->name);
}

struct RolePorts {
  std::string token_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_ids_input;
  std::string logits_output;
};

Result<RolePorts> resolve_ports(const Session& session, const std::vector<DecodeKvPair>& kv_pairs,
                                const DecoderAbi* abi) {
  const auto& inputs = session.inputs();
  const auto& outputs = session.outputs();
  const DecoderAbi empty;
  const DecoderAbi& a = abi ? *abi : empty;
  // Declared roles other than token and logits, and every KV port, are kept out of shape inference
  // so none of them can be chosen as the token or logits port.
  std::set<std::string> excluded;
  for (const auto* name : {&a.inputs_embeds_input, &a.attention_mask_input, &a.position_ids_input, &a.hidden_output}) {
    if (*name) excluded.insert(**name);
  }
  for (const auto& pair : kv_pairs) {
    excluded.insert(pair.input_name);
    excluded.insert(pair.output_name);
  }
  // Token candidates have rank 1 or 2; logits candidates have rank 1 to 3 and a last dimension
  // other than 0.
  auto token_shape = [](const PortInfo& p) { return p.dims.size() == 1 || p.dims.size() == 2; };
  auto logits_shape = [](const PortInfo& p) { return !p.dims.empty() && p.dims.size() <= 3 && p.dims.back() != 0; };
  VANTRO_TRY_ASSIGN(auto token, resolve_role("token_input", inputs, a.token_input, excluded, token_shape));
  if (!token) return invalid(kTokenHint);
  VANTRO_TRY_ASSIGN(auto mask, resolve_role("attention_mask_input", inputs, a.attention_mask_input, excluded, nullptr));
  VANTRO_TRY_ASSIGN(auto positions,
                    resolve_role("position_ids_input", inputs, a.position_ids_input, excluded, nullptr));
  VANTRO_TRY_ASSIGN(auto logits, resolve_role("logits_output", outputs, a.logits_output, excluded, logits_shape));
  if (!logits) return invalid(kLogitsHint);

  // Every port of rank 3 or more must be claimed by a resolved role, a KV pair, or a declared
  // role, cross KV, optional or state port; any other such input or output fails creation, while
  // unclaimed ports of lower rank are allowed.
  std::set<std::string> claimed = {*token, *logits};
  for (const auto* name : {&mask, &positions}) {
    if (*name) claimed.insert(**name);
  }
  for (const auto& pair : kv_pairs) {
    claimed.insert(pair.input_name);
    claimed.insert(pair.output_name);
  }
  for (const auto* name : {&a.token_input, &a.inputs_embeds_input, &a.attention_mask_input, &a.position_ids_input,
                           &a.logits_output, &a.hidden_output}) {
    if (*name) claimed.insert(**name);
  }
  claimed.insert(a.cross_kv_inputs.begin(), a.cross_kv_inputs.end());
  claimed.insert(a.optional_inputs.begin(), a.optional_inputs.end());
  for (const auto& [in, out] : a.state_pairs) {
    claimed.insert(in);
    claimed.insert(out);
  }
  auto unclaimed = [&](const std::vector<PortInfo>& ports) {
    std::vector<std::string> names;
    for (const auto& p : ports) {
      if (p.dims.size() >= 3 && !claimed.contains(p.name)) names.push_back(p.name);
    }
    return names;
  };
  const auto loose_in = unclaimed(inputs);
  const auto loose_out = unclaimed(outputs);
  if (!loose_in.empty() || !loose_out.empty()) {
    return invalid(fmt::format(
        "cannot resolve decoder state from tensor shapes (inputs: [{}], outputs: [{}]); give a hidden/auxiliary "
        "output the hidden_states port role, or bind the per-layer buffers in a "
        "pipeline.workflow.serving.state_service group",
        fmt::join(loose_in, ", "), fmt::join(loose_out, ", ")));
  }
  return RolePorts{std::move(*token), std::move(mask), std::move(positions), std::move(*logits)};
}

bool debug_shapes_enabled() {
  // Read once per process; setting or clearing the variable later has no effect.
  static const bool enabled = std::getenv("VANTRO_ORT_DEBUG_SHAPES") != nullptr;
  return enabled;
}

// Writes one line per step to stderr; past[0] is the first pair's current past shape, or empty
// before its first step.
void print_debug_shapes(const DecodeSession::State& s, StepInputs in) {
  std::string past;
  if (s.kv_pairs.empty()) {
    past = "<no kv pairs>";
  } else if (auto it = s.past_kv.find(s.kv_pairs.front().input_name); it == s.past_kv.end()) {
    past = "empty";
  } else {
    past = shape_display(it->second->shape());
  }
  std::fputs(fmt::format("ort_debug_shapes: seq_len={} mask_total_len={} past[0]={} mode={}\n", in.ids.size(),
                         in.mask.size(), past, kv_binding_mode_name(s.mode))
                 .c_str(),
             stderr);
}

template <typename T>
T finish_span(ProfileSpan span, T value) {
  std::move(span).finish();
  return value;
}

// `tensor` as the past of pair `p`: its holder is reused unless a caller still shares the previous
// past, which then stays with that caller.
void set_past(DecodeSession::State& s, std::size_t p, OrtTensor tensor) {
  auto& held = s.past_kv[s.kv_pairs[p].input_name];
  // A first past finds the null holder that operator[] just created and takes the make_shared
  // branch.
  if (held && held.use_count() == 1) {
    *held = std::move(tensor);
  } else {
    held = std::make_shared<OrtTensor>(std::move(tensor));
  }
}

// Runtime-allocated present outputs become the next pasts; returns the logits if any. When every
// present had its past's shape grown by the step's tokens, later steps write the presents in place.
std::optional<OrtTensor> rebind_present_outputs(DecodeSession::State& s, std::vector<OrtTensor> outputs) {
  std::optional<OrtTensor> logits;
  // With graph capture enabled this stays false, so in-place presents never engage there. Each
  // present is compared with the shape note_present_shapes expected and with its past's declared
  // element type: a past [1, 8, 10, 64] and a 3-token step expect [1, 8, 13, 64].
  bool shapes_follow = !s.graph_capture_enabled();
  for (std::size_t i = 0; i < outputs.size() && i < s.output_pair.size(); ++i) {
    if (const auto p = s.output_pair[i]; p >= 0) {
      const auto pair = static_cast<std::size_t>(p);
      shapes_follow = shapes_follow && outputs[i].shape() == s.present_shapes[pair] &&
                      outputs[i].element_type() == s.kv_pairs[pair].input_port.element_type;
      set_past(s, pair, std::move(outputs[i]));
    } else if (i == s.logits_index) {
      logits.emplace(std::move(outputs[i]));
    }
  }
  s.presents_in_place = shapes_follow;
  return logits;
}

// Each pair's present shape for a step of `n` tokens: its bound past's, `n` longer on the sequence axis.
Status note_present_shapes(DecodeSession::State& s, std::uint64_t n) {
  // Reads bound_pasts, so it must follow bind_past_kv_inputs in the same step. A pair whose
  // sequence axis is beyond its past's rank keeps the past's shape, and a sum above INT64_MAX
  // fails the step. A first step of 5 tokens over an empty past [1, 8, 0, 64] gives [1, 8, 5, 64].
  s.present_shapes.resize(s.kv_pairs.size());
  for (std::size_t p = 0; p < s.kv_pairs.size(); ++p) {
    auto& shape = s.present_shapes[p];
    shape = s.bound_pasts[p]->shape();
    const auto axis = s.kv_pairs[p].seq_axis;
    if (axis >= shape.size()) continue;
    const auto past = static_cast<std::uint64_t>(shape[axis]);
    std::uint64_t grown = 0;
    if (__builtin_add_overflow(past, n, &grown) || grown > static_cast<std::uint64_t>(INT64_MAX)) {
      return invalid("decode length overflow");
    }
    shape[axis] = static_cast<std::int64_t>(grown);
  }
  return {};
}

// A host buffer of at least `count` elements from `slots` that no tensor but the pool holds. When
// both are held, the one `current` does not view is dropped from the pool (its holders keep its
// memory) and replaced. Growth is geometric, so a decode grows a buffer a logarithmic number of times.
// Buffers are mapped: only the elements a step writes become resident, and a buffer outgrown or left
// at the end of the session goes back to the system instead of staying in the heap.
Result<std::shared_ptr<OrtTensor>> free_buffer(std::array<std::shared_ptr<OrtTensor>, 2>& slots, std::uint64_t count,
                                               TensorElementType type, const OrtTensor* current) {
  std::shared_ptr<OrtTensor>* pick = nullptr;
  for (auto& slot : slots) {
    // A slot is free when it is empty or held by the pool alone; a free slot of the right type and
    // size is reused as it is.
    const bool free = !slot || slot.use_count() == 1;
    if (free && slot && slot->element_type() == type && slot->element_count() >= count) return slot;
    if (free && !pick) pick = &slot;
  }
  // When neither slot is free, the one backing current, which this step binds as the past input,
  // is kept, so the present is never written over its own input.
  if (!pick) {
    const auto* alias = current ? std::get_if<OrtTensor::Alias>(&current->storage()) : nullptr;
    pick = alias && alias->owner == slots[0] ? &slots[1] : &slots[0];
  }
  const std::uint64_t held = *pick && (*pick)->element_type() == type ? (*pick)->element_count() : 0;
  pick->reset();
  const auto limit = static_cast<std::uint64_t>(INT64_MAX);
  // The new size is the larger of count plus a quarter and the held size plus a half, or exactly
  // count when that is below count or above INT64_MAX: count 1000 with 800 held of the same type
  // gives max(1250, 1200) = 1250.
  const std::uint64_t wanted = std::max(count + count / 4, held + held / 2);
  const std::uint64_t capacity = wanted < count || wanted > limit ? count : wanted;
  VANTRO_TRY_ASSIGN(auto fresh, OrtTensor::allocate_mapped({static_cast<std::int64_t>(capacity)}, type));
  *pick = std::make_shared<OrtTensor>(std::move(fresh));
  return *pick;
}

// The step's presents as views of the exact present shapes over free pool buffers.
Status make_present_views(DecodeSession::State& s) {
  // Needs present_shapes from note_present_shapes. Each pair's past is passed as current so its
  // buffer is not the one replaced; the view handles are kept in pair order for fetching the other
  // outputs when the logits are not in place.
  const auto pairs = s.kv_pairs.size();
  s.present_views.resize(pairs);
  for (auto& view : s.present_views) view.reset();
  s.present_buffers.resize(pairs);
  s.present_handles.clear();
  for (std::size_t p = 0; p < pairs; ++p) {
    VANTRO_TRY_ASSIGN(const auto count, checked_element_count(s.present_shapes[p]));
    VANTRO_TRY_ASSIGN(auto buffer,
                      free_buffer(s.present_buffers[p], count, s.kv_pairs[p].input_port.element_type, s.bound_pasts[p]));
    VANTRO_TRY_ASSIGN(auto view, OrtTensor::alias(std::move(buffer), s.present_shapes[p]));
    s.present_views[p].emplace(std::move(view));
    s.present_handles.push_back(s.present_views[p]->value());
  }
  return {};
}

// The step's logits as a view of the shape the runtime gave a step of as many tokens.
Status make_logits_view(DecodeSession::State& s) {
  // Called only when logits_shape is set and the step has logits_tokens tokens; passing no current
  // lets either pooled buffer be replaced.
  s.logits_view.reset();
  VANTRO_TRY_ASSIGN(const auto count, checked_element_count(*s.logits_shape));
  VANTRO_TRY_ASSIGN(auto buffer, free_buffer(s.logits_buffers, count, s.logits_type, nullptr));
  VANTRO_TRY_ASSIGN(auto view, OrtTensor::alias(std::move(buffer), *s.logits_shape));
  s.logits_view.emplace(std::move(view));
  return {};
}

// Runtime-allocated logits of a step of `tokens` tokens: their shape is the one later steps of as
// many tokens write in place.
void note_logits_shape(DecodeSession::State& s, const std::optional<OrtTensor>& logits, std::uint64_t tokens) {
  // A 1-token step giving [1, 1, V] logits lets later 1-token steps write their logits into a view
  // of that shape, while a 4-token step still gets runtime-allocated logits and records its own
  // shape in place of it.
  if (!logits) return;
  s.logits_shape = logits->shape();
  s.logits_type = logits->element_type();
  s.logits_tokens = tokens;
}

// After a run with in-place presents: the views become the pasts; returns the logits, from the
// in-place view or else fetched from the binding.
Result<std::optional<OrtTensor>> take_in_place_presents(DecodeSession::State& s, bool logits_in_place,
                                                        std::uint64_t tokens) {
  std::optional<OrtTensor> logits;
  if (logits_in_place) {
    // Moving from an optional leaves it engaged, so the view is reset explicitly.
    logits = std::move(s.logits_view);
    s.logits_view.reset();
  } else {
    // Here the logits were runtime-allocated, and their shape is recorded for later steps.
    VANTRO_TRY_ASSIGN(auto values, s.binding.output_values(s.present_handles));
    if (s.logits_index < values.size() && values[s.logits_index]) logits.emplace(std::move(*values[s.logits_index]));
    note_logits_shape(s, logits, tokens);
  }
  // Each view becomes its pair's past, so the next step's present goes into the pool's other
  // buffer or into a grown one.
  for (std::size_t p = 0; p < s.present_views.size(); ++p) {
    set_past(s, p, std::move(*s.present_views[p]));
    s.present_views[p].reset();
  }
  return logits;
}

// The process's runs of ones: every run handed out stays, so a view never dangles; a request
// longer than the longest run adds one of at least twice its length. Never destroyed: an engine
// may still be computing with a view while the process exits.
struct OnesRuns {
  // Runs are only appended, each longer than the last, so back() is the longest; the mutex guards
  // the list for callers on any thread.
  std::mutex mutex;
  std::vector<std::pair<std::unique_ptr<std::int64_t[]>, std::size_t>> runs;
};

OnesRuns& ones_runs() {
  static auto* runs = new OnesRuns();
  return *runs;
}

// True when `values` lies inside one of the runs handed out by all_ones_mask.
bool is_ones_view(std::span<const std::int64_t> values) {
  // Pointers are ordered with std::less_equal, which is total even across separate arrays, and the
  // view must fit inside one run: a run of 256 at B holds a 100-element view at B + 156 but not at
  // B + 157.
  auto& store = ones_runs();
  std::lock_guard lock(store.mutex);
  const auto* first = values.data();
  return std::any_of(store.runs.begin(), store.runs.end(), [&](const auto& run) {
    const std::int64_t* begin = run.first.get();
    return std::less_equal<>()(begin, first) && values.size() <= run.second &&
           std::less_equal<>()(first, begin + (run.second - values.size()));
  });
}

}  // namespace

Result<std::span<const std::int64_t>> all_ones_mask(std::size_t count) {
  return base::guard(failure_to_error, [&]() -> Result<std::span<const std::int64_t>> {
    auto& store = ones_runs();
    std::lock_guard lock(store.mutex);
    // A new run is added only when count exceeds the longest; its length is the largest of count,
    // twice the longest (count when doubling would overflow) and 256. Counts 300 and then 400 make
    // runs of 300 and 600.
    if (store.runs.empty() || store.runs.back().second < count) {
      const std::size_t longest = store.runs.empty() ? 0 : store.runs.back().second;
      const std::size_t length = std::max<std::size_t>({count, longest > SIZE_MAX / 2 ? count : 2 * longest, 256});
      auto run = std::make_unique_for_overwrite<std::int64_t[]>(length);
      std::fill(run.get(), run.get() + length, std::int64_t{1});
      store.runs.emplace_back(std::move(run), length);
    }
    return std::span<const std::int64_t>(store.runs.back().first.get(), count);
  });
}

const char* kv_binding_mode_name(KvBindingMode mode) {
  return mode == KvBindingMode::SharedBuffer ? "SharedBuffer" : "ZeroCopyRebind";
}

bool DecodeSession::State::graph_capture_enabled() const { return session.graph_capture_enabled(); }

// Releases the graph id if one was ever assigned, whether or not a graph was recorded under it.
DecodeSession::State::~State() {
  if (graph_id) decode::release_captured_graph(session, *graph_id);
}

namespace decode {

// The first pair with this present name, or null.
const DecodeKvPair* pair_for_output(const DecodeSession::State& s, const std::string& output) {
  auto it = std::find_if(s.kv_pairs.begin(), s.kv_pairs.end(), [&](const auto& p) { return p.output_name == output; });
  return it == s.kv_pairs.end() ? nullptr : &*it;
}

// In shared mode each pair's past holder is its shared buffer; a missing one fails the binding.
Result<const OrtTensor*> shared_buffer(const DecodeSession::State& s, const DecodeKvPair& pair) {
  auto it = s.past_kv.find(pair.input_name);
  if (it == s.past_kv.end()) return invalid(fmt::format("missing shared KV buffer for '{}'", pair.input_name));
  return it->second.get();
}

Status bind_step_inputs(DecodeSession::State& s, const OrtTensor& ids, const OrtTensor& mask,
                        const OrtTensor& positions) {
  // The role inputs were resolved from the session's inputs, so each exists.
  VANTRO_TRY(s.binding.bind_input(s.token_input, ids));
  if (s.attention_mask_input) VANTRO_TRY(s.binding.bind_input(*s.attention_mask_input, mask));
  if (s.position_ids_input) VANTRO_TRY(s.binding.bind_input(*s.position_ids_input, positions));
  return {};
}

Status bind_past_kv_inputs(DecodeSession::State& s, std::vector<OrtTensor>& keep) {
  // Empty pasts are made only on the first step; `keep` holds them until the run.
  if (s.past_kv.size() < s.kv_pairs.size()) keep.reserve(keep.size() + s.kv_pairs.size());
  // bound_pasts follows kv_pairs order and is what note_present_shapes and make_present_views
  // read.
  s.bound_pasts.clear();
  for (const auto& pair : s.kv_pairs) {
    if (auto it = s.past_kv.find(pair.input_name); it != s.past_kv.end()) {
      VANTRO_TRY(s.binding.bind_input(pair.input_name, *it->second));
      s.bound_pasts.push_back(it->second.get());
    } else {
      VANTRO_TRY_ASSIGN(auto empty, empty_past_tensor(pair.input_port));
      keep.push_back(std::move(empty));
      VANTRO_TRY(s.binding.bind_input(pair.input_name, keep.back()));
      s.bound_pasts.push_back(&keep.back());
    }
  }
  return {};
}

// The declared element type of an integer input; an absent input keeps Int64.
Result<TensorElementType> integer_input_type(const Session& session, const std::optional<std::string>& name) {
  if (!name) return TensorElementType::Int64;
  const auto& inputs = session.inputs();
  const auto it = std::find_if(inputs.begin(), inputs.end(), [&](const IoInfo& i) { return i.name == *name; });
  if (it == inputs.end()) return TensorElementType::Int64;
  if (it->element_type != TensorElementType::Int64 && it->element_type != TensorElementType::Int32) {
    return invalid(fmt::format("input '{}' must be Int64 or Int32, got {}", *name, element_type_name(it->element_type)));
  }
  return it->element_type;
}

// Step values as a tensor of the input's element type; Int32 values are range-checked.
Result<OrtTensor> integer_input(std::string_view name, TensorElementType type, std::span<const std::int64_t> values,
                                std::vector<std::int64_t> shape) {
  // Int64 values are wrapped as given; Int32 values are narrowed into fresh bytes, and the step
  // fails when a value is out of range.
  if (type == TensorElementType::Int64) return OrtTensor::from_i64_slice(values, std::move(shape));
  auto bytes = i64_to_i32_bytes(values);
  if (!bytes) return invalid(fmt::format("Int32 input '{}' cannot hold the value {}", name, bytes.error()));
  return OrtTensor::from_raw_bytes(std::move(*bytes), std::move(shape), TensorElementType::Int32);
}

// `values` as a [1, n] tensor of the input's type in `slot`: an Int64 slot's own host tensor is
// written over when it has that shape, else replaced. Only this session holds the slot's tensor, and
// the binding reads it only during a run.
Result<const OrtTensor*> step_tensor(std::optional<OrtTensor>& slot, std::string_view name, TensorElementType type,
                                     std::span<const std::int64_t> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  // While single tokens are decoded, the same [1, 1] Int64 host tensor is rewritten each step; a
  // 5-token step, or an Int32 input, builds a new tensor instead.
  if (type == TensorElementType::Int64 && slot && slot->element_type() == TensorElementType::Int64 &&
      slot->shape().size() == 2 && slot->shape()[0] == 1 && slot->shape()[1] == n &&
      std::holds_alternative<OrtTensor::HostI64>(slot->storage()) && slot->element_count() == values.size()) {
    VANTRO_TRY(slot->write_i64_prefix(values));
    return &*slot;
  }
  VANTRO_TRY_ASSIGN(auto fresh, integer_input(name, type, values, {1, n}));
  slot.emplace(std::move(fresh));
  return &*slot;
}

// The step's attention mask: a view of the session's ones when it is all ones (the usual mask, so
// a step does not copy a mask as long as the context), else a tensor of its values. A view from
// all_ones_mask is known to be ones without reading it.
Result<OrtTensor> step_mask(DecodeSession::State& s, std::span<const std::int64_t> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  // Only Int64 masks are bound as ones views; an empty mask, or one of another type, is always
  // converted. A view from all_ones_mask skips the scan of every value.
  const bool ones = s.mask_type == TensorElementType::Int64 && !values.empty() &&
                    (is_ones_view(values) ||
                     std::all_of(values.begin(), values.end(), [](std::int64_t v) { return v == 1; }));
  if (!ones) return integer_input(s.attention_mask_input.value_or(""), s.mask_type, values, {1, n});
  if (!s.mask_ones || s.mask_ones->element_count() < values.size()) {
    const auto held = s.mask_ones ? s.mask_ones->element_count() : 0;
    // The ones tensor grows to the largest of n, twice its size and 256, so 300 after 256 gives
    // 512; a replaced tensor lives on in any view still holding it.
    const auto capacity = std::max<std::uint64_t>({values.size(), held * 2, 256});
    VANTRO_TRY_ASSIGN(auto grown, OrtTensor::from_vec_i64(std::vector<std::int64_t>(capacity, 1),
                                                          {static_cast<std::int64_t>(capacity)}));
    s.mask_ones = std::make_shared<OrtTensor>(std::move(grown));
  }
  return OrtTensor::alias(s.mask_ones, {1, n});
}

// Used by both binding modes and by the capture fallback. The step tensors and the mask are built
// before any binding, so a conversion error leaves the binding as it was.
Result<StepOutput> run_standard_step(DecodeSession::State& s, StepInputs in) {
  VANTRO_TRY_ASSIGN(const OrtTensor* ids, step_tensor(s.step_ids, s.token_input, s.token_type, in.ids));
  VANTRO_TRY_ASSIGN(auto mask, step_mask(s, in.mask));
  VANTRO_TRY_ASSIGN(const OrtTensor* positions,
                    step_tensor(s.step_positions, s.position_ids_input.value_or(""), s.position_type, in.positions));
  if (debug_shapes_enabled()) print_debug_shapes(s, in);

  const bool shared = s.mode == KvBindingMode::SharedBuffer;
  std::vector<OrtTensor> empties;
  std::vector<const capi::OrtValue*> buffer_handles;
  bool in_place = false;
  bool logits_in_place = false;
  const std::uint64_t tokens = in.ids.size();
  const auto& names = s.session.output_names();
  {
    auto span = ProfileSpan::start("ort.bind_inputs");
    // Binding a name again replaces its value, and this step binds every input and output, so the
    // rebinding form skips the clear.
    if (shared || s.graph_capture_enabled()) VANTRO_TRY(s.binding.clear());
    // This path rebinds every input and output, so a capture step after it must bind in full
    // again.
    s.captured = false;
    VANTRO_TRY(bind_step_inputs(s, *ids, mask, *positions));
    VANTRO_TRY(bind_past_kv_inputs(s, empties));
    // The CPU memory description is created once and reused by every later step.
    if (!s.cpu_memory) {
      VANTRO_TRY_ASSIGN(auto memory, MemoryInfo::cpu());
      s.cpu_memory.emplace(std::move(memory));
    }
    const auto& cpu = *s.cpu_memory;
    if (!shared) {
      // Comes after bind_past_kv_inputs, which sets the bound pasts these shapes grow from.
      VANTRO_TRY(note_present_shapes(s, tokens));
      // In place needs the previous step's presents to have matched, no earlier refusal and no
      // graph capture.
      in_place = s.presents_in_place && !s.in_place_refused && !s.graph_capture_enabled();
      if (in_place) VANTRO_TRY(make_present_views(s));
      // Logits go in place only for a step with as many tokens as the step that recorded their
      // shape.
      logits_in_place = in_place && s.logits_shape && s.logits_tokens == tokens;
      if (logits_in_place) VANTRO_TRY(make_logits_view(s));
    }
    // Each output goes to its shared buffer in shared mode, to its present view or the logits view
    // when in place, and otherwise to runtime-allocated CPU memory.
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto p = i < s.output_pair.size() ? s.output_pair[i] : -1;
      if (p >= 0 && shared) {
        VANTRO_TRY_ASSIGN(const OrtTensor* buffer, shared_buffer(s, s.kv_pairs[static_cast<std::size_t>(p)]));
        VANTRO_TRY(s.binding.bind_output(names[i], *buffer));
        buffer_handles.push_back(buffer->value());
      } else if (p >= 0 && in_place) {
        VANTRO_TRY(s.binding.bind_output(names[i], *s.present_views[static_cast<std::size_t>(p)]));
      } else if (i == s.logits_index && logits_in_place) {
        VANTRO_TRY(s.binding.bind_output(names[i], *s.logits_view));
      } else {
        VANTRO_TRY(s.binding.bind_output_to_device(names[i], cpu));
      }
    }
    std::move(span).finish();
  }
  {
    auto span = ProfileSpan::start("ort.session_run");
    auto run_once = [&]() -> Status {
      // Sessions with graph capture enabled run with graph id -1 on this path, and a setup failure
      // is returned like any run failure.
      if (s.graph_capture_enabled() && !s.capture_disabled) {
        auto r = s.session.run_with_binding_graph(s.binding, -1);
        if (r.kind != GraphRunResult::Kind::Success) return fail(std::move(*r.error));
        return {};
      }
      return s.session.run_with_binding(s.binding);
    };
    Status run = run_once();
    if (!run && in_place) {
      // The in-place outputs' shapes were inferred from the pasts and earlier logits; a graph that
      // sizes an output otherwise gets runtime-allocated outputs from now on. The pasts are
      // untouched, so the step runs again.
      in_place = false;
      logits_in_place = false;
      s.presents_in_place = false;
      s.in_place_refused = true;
      for (auto& view : s.present_views) view.reset();
      s.logits_view.reset();
      // Only present and logits outputs were bound to views, so they alone go back to runtime CPU
      // allocation before the retry.
      for (std::size_t i = 0; i < names.size(); ++i) {
        const bool pair_output = i < s.output_pair.size() && s.output_pair[i] >= 0;
        if (pair_output || i == s.logits_index) VANTRO_TRY(s.binding.bind_output_to_device(names[i], *s.cpu_memory));
      }
      run = run_once();
    }
    std::move(span).finish();
    VANTRO_TRY(run);
  }
  std::optional<OrtTensor> logits;
  {
    auto span = ProfileSpan::start("ort.extract_outputs");
    // Shared presents were written into the buffers that stay bound as pasts, so only the logits
    // are taken out.
    if (shared) {
      VANTRO_TRY_ASSIGN(auto values, s.binding.output_values(buffer_handles));
      if (s.logits_index < values.size() && values[s.logits_index]) logits.emplace(std::move(*values[s.logits_index]));
    } else if (in_place) {
      VANTRO_TRY_ASSIGN(logits, take_in_place_presents(s, logits_in_place, tokens));
    } else {
      VANTRO_TRY_ASSIGN(auto outputs, s.binding.output_tensors());
      // These presents were runtime-allocated; they become the next pasts and decide whether the
      // next step may go in place.
      logits = rebind_present_outputs(s, std::move(outputs));
      note_logits_shape(s, logits, tokens);
    }
    std::move(span).finish();
  }
  // The length advances even when the logits are missing; step then rewinds it before returning
  // the error.
  if (__builtin_add_overflow(s.length, in.ids.size(), &s.length)) return invalid("decode length overflow");
  if (!logits) return invalid("model did not produce logits");
  return StepOutput{std::move(*logits)};
}

}  // namespace decode

DecodeSession::DecodeSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
DecodeSession::DecodeSession(DecodeSession&&) noexcept = default;
DecodeSession& DecodeSession::operator=(DecodeSession&&) noexcept = default;
DecodeSession::~DecodeSession() = default;

Result<DecodeSession> DecodeSession::create(Session session, const DecodeSessionOptions& options,
                                            const DecoderAbi* abi) {
  return base::guard(failure_to_error, [&]() -> Result<DecodeSession> {
    // KV pairs are resolved first, since resolve_ports excludes and claims their names.
    VANTRO_TRY_ASSIGN(auto pairs, resolve_kv_pairs({session.inputs(), session.outputs()}, abi));
    VANTRO_TRY_ASSIGN(auto roles, resolve_ports(session, pairs, abi));
    VANTRO_TRY_ASSIGN(auto binding, IoBinding::create(session));
    auto state = std::make_unique<State>(session, std::move(binding));
    state->kv_pairs = std::move(pairs);
    state->token_input = std::move(roles.token_input);
    state->attention_mask_input = std::move(roles.attention_mask_input);
    state->position_ids_input = std::move(roles.position_ids_input);
    state->logits_output = std::move(roles.logits_output);
    const auto& outputs = state->session.output_names();
    // output_pair maps each output index to its KV pair, or -1; when two pairs name the same
    // present, the later wins. logits_index starts at outputs.size(), meaning none, and
    // resolve_ports has already checked that the logits output exists.
    state->output_pair.assign(outputs.size(), -1);
    state->logits_index = outputs.size();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      for (std::size_t p = 0; p < state->kv_pairs.size(); ++p) {
        if (state->kv_pairs[p].output_name == outputs[i]) state->output_pair[i] = static_cast<std::ptrdiff_t>(p);
      }
      if (outputs[i] == state->logits_output) state->logits_index = i;
    }
    // Token, mask and position inputs keep their declared Int64 or Int32 type, and step values are
    // converted to it.
    VANTRO_TRY_ASSIGN(state->token_type, decode::integer_input_type(state->session, state->token_input));
    VANTRO_TRY_ASSIGN(state->mask_type, decode::integer_input_type(state->session, state->attention_mask_input));
    VANTRO_TRY_ASSIGN(state->position_type, decode::integer_input_type(state->session, state->position_ids_input));
    if (options.shared_buffer) {
      // Shared-buffer mode needs max_length to size the buffers; without shared_buffer, max_length
      // is not read.
      if (!options.max_length) return invalid("DecodeSession shared-buffer mode requires max_length");
      state->mode = KvBindingMode::SharedBuffer;
      VANTRO_TRY(decode::allocate_shared_kv_buffers(*state, options.batch_size, *options.max_length));
      state->max_length = options.max_length;
    }
    return DecodeSession(std::move(state));
  });
}

Result<StepOutput> DecodeSession::step(std::span<const std::int64_t> input_ids,
                                       std::span<const std::int64_t> attention_mask,
                                       std::span<const std::int64_t> position_ids,
                                       std::optional<TokenSelectRequest> select) {
  return base::guard(failure_to_error, [&]() -> Result<StepOutput> {
    State& s = *state_;
    // Empty steps, and position ids of a different length than the ids, are refused before any
    // binding.
    if (input_ids.empty()) return invalid("decode step requires at least one input id");
    if (position_ids.size() != input_ids.size()) return invalid("position_ids length must match input_ids length");
    const StepInputs in{input_ids, attention_mask, position_ids};
    if (s.mode == KvBindingMode::SharedBuffer) {
      std::uint64_t needed = 0;
      if (__builtin_add_overflow(s.length, input_ids.size(), &needed)) return invalid("decode length overflow");
      // Reserved before the run so the shared buffers hold the step's new positions; a sum that
      // overflows fails first.
      VANTRO_TRY(reserve_kv_capacity(needed));
      // Capture takes only single-token steps after the first, with capture enabled and not
      // disabled by an earlier fallback; a step at length 0 always runs the standard path.
      if (input_ids.size() == 1 && s.graph_capture_enabled() && !s.capture_disabled && s.length != 0) {
        return decode::run_capture_step(s, in, select);
      }
    }
    const auto before = s.length;
    auto out = decode::run_standard_step(s, in);
    if (!out && s.length != before) {
      // The KV advanced without logits: take it back so the caller can retry the step.
      (void)rewind(before);
    }
    return out;
  });
}

Result<TokenId> DecodeSession::step_and_sample(std::span<const std::int64_t> input_ids,
                                               std::span<const std::int64_t> attention_mask,
                                               std::span<const std::int64_t> position_ids) {
  // Greedy is requested so that a captured step returns its token directly; logits from the
  // standard path are reduced by argmax here, giving the same greedy choice.
  VANTRO_TRY_ASSIGN(auto out, step(input_ids, attention_mask, position_ids, TokenSelectRequest{true}));
  if (auto* token = std::get_if<TokenId>(&out.value)) return *token;
  auto span = ProfileSpan::start("ort.sampling");
  auto token = argmax_last_row(std::get<OrtTensor>(out.value));
  std::move(span).finish();
  return token;
}

Result<OrtTensor> DecodeSession::step_logits(std::span<const std::int64_t> input_ids,
                                             std::span<const std::int64_t> attention_mask,
                                             std::span<const std::int64_t> position_ids) {
  VANTRO_TRY_ASSIGN(auto out, step(input_ids, attention_mask, position_ids));
  // Without a select request neither path produces a token, so this only guards the variant.
  if (out.is_token()) return invalid("step produced a token id");
  return std::move(std::get<OrtTensor>(out.value));
}

KvBindingMode DecodeSession::mode() const { return state_->mode; }
std::uint64_t DecodeSession::length() const { return state_->length; }
std::uint64_t DecodeSession::capacity() const { return state_->capacity; }
const std::vector<DecodeKvPair>& DecodeSession::kv_pairs() const { return state_->kv_pairs; }
const std::string& DecodeSession::token_input() const { return state_->token_input; }
const std::optional<std::string>& DecodeSession::attention_mask_input() const { return state_->attention_mask_input; }
const std::optional<std::string>& DecodeSession::position_ids_input() const { return state_->position_ids_input; }
const std::string& DecodeSession::logits_output() const { return state_->logits_output; }
// The holder is shared with the caller. In ZeroCopyRebind mode set_past gives later pasts a new
// holder while the caller holds this one, so its contents stay; in shared mode it is the buffer
// that later steps write into.
std::shared_ptr<const OrtTensor> DecodeSession::past_kv(const std::string& input_name) const {
  auto it = state_->past_kv.find(input_name);
  return it == state_->past_kv.end() ? nullptr : it->second;
}
std::optional<std::uint32_t> DecodeSession::graph_id() const { return state_->graph_id; }
bool DecodeSession::captured() const { return state_->captured; }
bool DecodeSession::capture_disabled() const { return state_->capture_disabled; }

}  // namespace vantro::ort
