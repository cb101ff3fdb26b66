// Fakes for the decode core's tests: a deterministic decoder graph (generic step), a past/present
// runner over the same function, a paged KV cache, a scheduler and a tokenizer. The model's next
// token depends on every token of the context and its position, so a wrong past shows in the ids.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/decode_core/decode_core.hpp"
#include "pipeline/workflow/turn_transaction.hpp"
#include "engine/decode_core/participant.hpp"
#include "engine/decode_core/ports.hpp"

namespace vantro::engine::core::test {

using ort::IoInfo;
using ort::OrtTensor;
using ort::TensorElementType;

// Sets VANTRO_ORT_LIB_DIR once, during static initialization, before any test body runs. The last
// argument of 0 keeps a value already present in the environment, so a caller's runtime folder
// wins over the test one. The stored value is always true.
inline const bool kRuntimeDir = [] {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  return true;
}();

// Turns an error into a thrown std::runtime_error carrying its text. EngineError is read through
// to_string; any other error type must provide display().
template <class E>
[[noreturn]] void fail_with(const E& e) {
  if constexpr (std::is_same_v<E, EngineError>) {
    throw std::runtime_error(e.to_string());
  } else {
    throw std::runtime_error(std::string(e.display()));
  }
}

// Unwraps a result for a test that cannot continue without it: an error is thrown through
// fail_with, and for void results nothing is returned.
template <class T, class E>
T ok(std::expected<T, E> r) {
  if (!r) fail_with(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline std::string text_of(const EngineError& e) { return e.to_string(); }

// A hosted invocation whose output ports bind values of the same names in its own environment.
struct HostedCall {
  // Each listed output port is bound to a value of the same name, so after the call the test reads
  // the result from env under the port's name.
  HostedCall(std::string_view contract, std::initializer_list<std::string> ports) {
    for (const auto& port : ports) outputs.emplace(port, port);
    invocation = HostedInvocation{contract, "decoder", &inputs, &outputs, &env, nullptr};
  }
  // The invocation holds pointers to this object's own inputs, outputs and env. A copy would still
  // point at the original, so copying is deleted, and with it the implicit move.
  HostedCall(const HostedCall&) = delete;
  // Looks a value up in the call's environment and throws with the name when it was never bound,
  // instead of dereferencing a null pointer.
  const OrtTensor& at(std::string_view name) const {
    const auto* value = env.get(name);
    if (!value) throw std::runtime_error(fmt::format("no value '{}'", name));
    return *value;
  }
  PortBindings inputs;
  PortBindings outputs;
  ValueEnv env;
  HostedInvocation invocation;
};

// A turn transaction that binds no session.
inline workflow::TurnTransaction test_turn(std::uint64_t n = 1) {
  // Uses n as both the baseline id and the transaction id, binds no session, and publishes in
  // CommitOnly mode.
  return workflow::TurnTransaction(std::nullopt, workflow::TurnBaselineId{n}, workflow::TurnTransactionId{n},
                                   metadata::WorkflowPublicationMode::CommitOnly);
}

// Vocabulary size of the fake model: every logits row has 11 entries.
inline constexpr std::int64_t kVocab = 11;

// The logits row after a context: a single peak at a token that mixes every context token with
// its position.
inline std::vector<float> model_row(const std::vector<std::int64_t>& context) {
  std::int64_t mix = 3;
  // Folds each token and its index into mix modulo 1009. For context {2}: mix = (3*31 + 2*7 + 0) %
  // 1009 = 107.
  for (std::size_t i = 0; i < context.size(); ++i) mix = (mix * 31 + context[i] * 7 + static_cast<std::int64_t>(i)) % 1009;
  std::vector<float> row(kVocab);
  // Because 5 and 11 are coprime, (v*5 + mix) % 11 takes each value 0 to 10 exactly once, so
  // exactly one entry reaches the peak of 10 * 0.25 = 2.5. With mix 107 (107 % 11 = 8), v = 7
  // gives (35 + 8) % 11 = 10.
  for (std::int64_t v = 0; v < kVocab; ++v) row[v] = static_cast<float>((v * 5 + mix) % kVocab) * 0.25f;
  return row;
}

// Returns the index of the single peak of model_row, so for context {2} it returns 7. Since the
// peak is unique, the tie order of max_element never matters.
inline TokenId model_argmax(const std::vector<std::int64_t>& context) {
  const auto row = model_row(context);
  return static_cast<TokenId>(std::max_element(row.begin(), row.end()) - row.begin());
}

// Graph layout of the fake decoder.
struct FakeGraphOptions {
  // Adds the past_key input and the present_key output, and makes run() carry the context through
  // them.
  bool kv = true;
  bool kv_value = false;  // a value port beside the key one, holding the same data
  // Adds a position_ids input, which run() records in position_log.
  bool positions = true;
  // Declares input_ids as Int32 rather than Int64; run() accepts both element types.
  bool int32_tokens = false;
  // Adds the state_in input and the state_out output, which a caller feeds back on the next run.
  bool loop_state = false;
  std::vector<IoInfo> extra_inputs = {};
  // Hidden-state outputs [1, seq, 2]: output k at a position holds {context length there, k}.
  std::vector<std::string> hidden_outputs = {};
};

// The KV holds each past token as one float per position: shape [1, 1, seq, 1]. The graph checks
// that the past it is given and the attention mask agree, then returns logits for every fed
// position and the present KV (past + new).
class FakeGraph final : public GraphSession {
 public:
  // Builds the declared inputs and outputs from the options, with -1 on the axes that change
  // between calls. The outputs are pushed in the same order in which run() returns its tensors
  // (logits, present_key, present_value, state_out, hidden outputs), so the position of a result
  // matches its IoInfo.
  explicit FakeGraph(FakeGraphOptions options = {}) : options_(std::move(options)) {
    inputs_.push_back({"input_ids", options_.int32_tokens ? TensorElementType::Int32 : TensorElementType::Int64, {1, -1}});
    inputs_.push_back({"attention_mask", TensorElementType::Int64, {1, -1}});
    if (options_.positions) inputs_.push_back({"position_ids", TensorElementType::Int64, {1, -1}});
    if (options_.kv) inputs_.push_back({"past_key", TensorElementType::Float32, {-1, 1, -1, 1}});
    if (options_.kv && options_.kv_value) inputs_.push_back({"past_value", TensorElementType::Float32, {-1, 1, -1, 1}});
    if (options_.loop_state) inputs_.push_back({"state_in", TensorElementType::Float32, {-1, 2}});
    for (const auto& extra : options_.extra_inputs) inputs_.push_back(extra);
    outputs_.push_back({"logits", TensorElementType::Float32, {1, -1, kVocab}});
    if (options_.kv) outputs_.push_back({"present_key", TensorElementType::Float32, {-1, 1, -1, 1}});
    if (options_.kv && options_.kv_value) {
      outputs_.push_back({"present_value", TensorElementType::Float32, {-1, 1, -1, 1}});
    }
    if (options_.loop_state) outputs_.push_back({"state_out", TensorElementType::Float32, {-1, 2}});
    for (const auto& name : options_.hidden_outputs) outputs_.push_back({name, TensorElementType::Float32, {1, -1, 2}});
  }

  const std::vector<IoInfo>& inputs() const override { return inputs_; }
  const std::vector<IoInfo>& outputs() const override { return outputs_; }

  // Decodes the fed ids, rebuilds the past from past_key, and checks that the mask covers past
  // plus new tokens. It then returns one logits row per new token and the present KV. For example,
  // with past {4, 9} and ids {1}, the mask must have length 3, the logits have shape [1, 1, 11],
  // and present_key is {4, 9, 1} with shape [1, 1, 3, 1].
  ort::Result<std::vector<OrtTensor>> run(NamedInputs named) const override {
    // The counter moves before the failure check, so runs that fail through fail_with are counted
    // too.
    ++runs;
    std::map<std::string, const OrtTensor*> in;
    for (const auto& [name, tensor] : named) in[name] = tensor;
    // This is the member fail_with, not the helper template. When it is set, every run fails with
    // its text before any input is read or logged.
    if (fail_with) return std::unexpected(ort::OrtError::runtime(1, *fail_with));
    std::vector<std::int64_t> ids;
    const auto* id_tensor = in.at("input_ids");
    if (id_tensor->element_type() == TensorElementType::Int32) {
      const auto bytes = id_tensor->to_raw_bytes().value();
      // Reads the Int32 ids four bytes at a time in host byte order; a trailing group shorter than
      // four bytes is skipped.
      for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::int32_t v = 0;
        std::memcpy(&v, bytes.data() + i, 4);
        ids.push_back(v);
      }
    } else {
      ids = id_tensor->to_vec_i64().value();
    }
    // Every run that gets past fail_with is logged here, including runs that are later rejected by
    // the checks below.
    fed.push_back(ids);
    std::vector<std::int64_t> past;
    if (options_.kv) {
      const auto values = in.at("past_key")->to_vec_f32().value();
      // Each past token is stored in the KV as one float, so casting back gives the ids that were
      // fed before.
      for (float f : values) past.push_back(static_cast<std::int64_t>(f));
      // With a value port, the value tensor must hold exactly the same floats as the key tensor,
      // or the run fails.
      if (options_.kv_value && in.at("past_value")->to_vec_f32().value() != values) {
        return std::unexpected(ort::OrtError::invalid_argument("past key and value differ"));
      }
    }
    const auto mask = in.at("attention_mask")->to_vec_i64().value();
    // A mask that does not span past + new positions means the caller passed an inconsistent past,
    // so the run fails instead of producing logits.
    if (mask.size() != past.size() + ids.size()) {
      return std::unexpected(ort::OrtError::invalid_argument(
          fmt::format("mask {} for past {} and {} new", mask.size(), past.size(), ids.size())));
    }
    if (options_.positions) position_log.push_back(in.at("position_ids")->to_vec_i64().value());
    // Positions and loop state are logged only once the mask check has passed.
    if (options_.loop_state) state_log.push_back(in.at("state_in")->to_vec_f32().value());
    std::vector<float> logits;
    std::vector<std::int64_t> context = past;
    for (const auto id : ids) {
      context.push_back(id);
      // Each row sees the context only up to and including its own token, just as a causal
      // decoder's per-position logits would.
      const auto row = row_fn ? row_fn(context) : model_row(context);
      logits.insert(logits.end(), row.begin(), row.end());
    }
    std::vector<OrtTensor> out;
    out.push_back(OrtTensor::from_vec_f32(std::move(logits), {1, static_cast<std::int64_t>(ids.size()), kVocab}).value());
    if (options_.kv) {
      // The present KV is the full context, past followed by new tokens, so feeding it back as the
      // next past keeps the model's input unchanged.
      std::vector<float> present(context.begin(), context.end());
      const std::vector<std::int64_t> shape{1, 1, static_cast<std::int64_t>(context.size()), 1};
      out.push_back(OrtTensor::from_vec_f32(present, shape).value());
      if (options_.kv_value) out.push_back(OrtTensor::from_vec_f32(std::move(present), shape).value());
    }
    if (options_.loop_state) {
      // The loop state is {runs, new token count}. On the third run over two tokens, for example,
      // state_out is {3, 2}.
      out.push_back(OrtTensor::from_vec_f32({static_cast<float>(runs), static_cast<float>(ids.size())}, {1, 2}).value());
    }
    for (std::size_t k = 0; k < options_.hidden_outputs.size(); ++k) {
      std::vector<float> hidden;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        // Position i of hidden output k holds {past length + i + 1, k}. With a past of 2 and three
        // new tokens, the first components are 3, 4 and 5.
        hidden.push_back(static_cast<float>(past.size() + i + 1));
        hidden.push_back(static_cast<float>(k));
      }
      out.push_back(OrtTensor::from_vec_f32(std::move(hidden), {1, static_cast<std::int64_t>(ids.size()), 2}).value());
    }
    return out;
  }

  // Maps the decoder roles to the same port names the constructor declared, so a single set of
  // options selects both the graph layout and the port map that matches it.
  DecoderPorts ports() const {
    DecoderPorts p;
    p.token_input = "input_ids";
    p.attention_mask_input = "attention_mask";
    if (options_.positions) p.position_ids_input = "position_ids";
    p.logits_output = "logits";
    if (options_.kv) p.kv_pairs = {{"past_key", "present_key"}};
    if (options_.kv && options_.kv_value) p.kv_pairs.emplace_back("past_value", "present_value");
    if (options_.loop_state) p.state_pairs = {{"state_in", "state_out"}};
    return p;
  }

  // Replaces model_row when set (a second decoder, e.g. a draft that disagrees at chosen points).
  std::function<std::vector<float>(const std::vector<std::int64_t>&)> row_fn;
  // These members are mutable because run() is const but has to count and log every call.
  mutable int runs = 0;
  mutable std::vector<std::vector<std::int64_t>> fed;
  mutable std::vector<std::vector<std::int64_t>> position_log;
  mutable std::vector<std::vector<float>> state_log;
  std::optional<std::string> fail_with;

 private:
  FakeGraphOptions options_;
  std::vector<IoInfo> inputs_;
  std::vector<IoInfo> outputs_;
};

// A past/present runner over the same model function; it keeps the context as its KV.
class FakeRunner final : public DecodeRunner {
 public:
  // The runner's KV is its context vector, so the past length is simply the number of tokens in
  // it.
  std::uint64_t length() const override { return context.size(); }
  // Validates the step, then appends the ids one at a time and collects a row per id, matching
  // FakeGraph's per-position logits for the same context.
  ort::Result<OrtTensor> step_logits(std::span<const std::int64_t> ids, std::span<const std::int64_t> mask,
                                     std::span<const std::int64_t> positions) override {
    if (auto checked = check(ids, mask, positions); !checked) return std::unexpected(std::move(checked.error()));
    std::vector<float> logits;
    for (const auto id : ids) {
      context.push_back(id);
      const auto row = model_row(context);
      logits.insert(logits.end(), row.begin(), row.end());
    }
    return OrtTensor::from_vec_f32(std::move(logits), {1, static_cast<std::int64_t>(ids.size()), kVocab});
  }
  // Appends every id first and returns the argmax after the whole context. greedy_steps counts
  // only the calls that pass the check.
  ort::Result<TokenId> step_and_sample(std::span<const std::int64_t> ids, std::span<const std::int64_t> mask,
                                       std::span<const std::int64_t> positions) override {
    if (auto checked = check(ids, mask, positions); !checked) return std::unexpected(std::move(checked.error()));
    ++greedy_steps;
    context.insert(context.end(), ids.begin(), ids.end());
    return model_argmax(context);
  }
  // Every requested target is recorded, including rejected ones. A target beyond the current
  // length fails; otherwise the context is cut down to the target.
  ort::Status rewind(std::uint64_t target) override {
    rewinds.push_back(target);
    if (target > context.size()) return std::unexpected(ort::OrtError::invalid_argument("rewind past the end"));
    context.resize(target);
    return {};
  }
  // Export returns no tensors and import accepts anything and changes nothing, because this
  // runner's KV lives only in its context.
  ort::Result<std::vector<std::pair<std::string, OrtTensor>>> export_kv() const override {
    return std::vector<std::pair<std::string, OrtTensor>>{};
  }
  ort::Status import_kv(std::uint64_t, std::vector<std::pair<std::string, OrtTensor>>) override { return {}; }

  std::vector<std::int64_t> context;
  std::vector<std::uint64_t> rewinds;
  int greedy_steps = 0;
  std::optional<std::string> fail_with;

 private:
  // An input is accepted when the mask covers context + ids, there is one position per id, and the
  // first position equals the current length. For a context of 3 and two new ids, that means a
  // mask of 5 and positions {3, 4}.
  ort::Status check(std::span<const std::int64_t> ids, std::span<const std::int64_t> mask,
                    std::span<const std::int64_t> positions) const {
    if (fail_with) return std::unexpected(ort::OrtError::runtime(1, *fail_with));
    if (mask.size() != context.size() + ids.size() || positions.size() != ids.size() ||
        positions.front() != static_cast<std::int64_t>(context.size())) {
      return std::unexpected(ort::OrtError::invalid_argument("runner inputs out of step"));
    }
    return {};
  }
};

// Tracks only a length per sequence. Each fail_* option makes its own call fail before anything is
// recorded or changed.
class FakeKv final : public KvSequences {
 public:
  KvStatus append_tokens(SequenceId seq, std::uint64_t n) override {
    if (fail_append) return std::unexpected(KvFailure{*fail_append});
    // Appending to an unseen sequence starts it from 0, because map's operator[] inserts a zero
    // length first.
    lengths[seq] += n;
    appends.push_back(n);
    return {};
  }
  KvStatus slide_window_with_sinks(SequenceId seq, std::uint64_t window, std::uint64_t sinks) override {
    if (fail_slide) return std::unexpected(KvFailure{*fail_slide});
    // Slides are only recorded as {seq, window, sinks}; lengths are left unchanged.
    slides.push_back({seq, window, sinks});
    return {};
  }
  KvStatus truncate(SequenceId seq, std::uint64_t length) override {
    if (fail_truncate) return std::unexpected(KvFailure{*fail_truncate});
    // Truncating never grows a sequence: a length at or below the current one shortens it, and a
    // longer one leaves it as it is.
    if (lengths[seq] > length) lengths[seq] = length;
    return {};
  }
  std::map<SequenceId, std::uint64_t> lengths;
  std::vector<std::uint64_t> appends;
  std::vector<std::array<std::uint64_t, 3>> slides;
  std::optional<std::string> fail_append;
  std::optional<std::string> fail_slide;
  std::optional<std::string> fail_truncate;
};

class FakeScheduler final : public TokenScheduler {
 public:
  // Counts the generated tokens per sequence, starting from zero.
  void record_generated_token(SequenceId seq) override { ++recorded[seq]; }
  std::map<SequenceId, int> recorded;
};

// Token i decodes to "<i>"; ids in `failing` fail.
class FakeTokenizer final : public values::TokenTextDecoder {
 public:
  // Concatenates the text of each id, using texts when an entry exists and "<id>" otherwise; ids
  // {1, 2} with texts[2] = "b" give "<1>b". Any id in failing makes the whole call fail, even
  // after earlier ids have been decoded.
  std::expected<std::string, ort::OrtError> decode_token_ids(std::span<const TokenId> ids) const override {
    std::string out;
    for (const auto id : ids) {
      if (failing.count(id)) return std::unexpected(ort::OrtError::tokenizer(fmt::format("no text for {}", id)));
      out += texts.count(id) ? texts.at(id) : fmt::format("<{}>", id);
    }
    return out;
  }
  std::set<TokenId> failing;
  std::map<TokenId, std::string> texts;
};

// The engine side of an abort over the fake: a generic participant without KV materialization is
// restored by dropping its past and replaying the baseline history; a runner is rewound.
class FakeTurnEngine final : public TurnEngine {
 public:
  // A target session is always reported; whether a draft session exists is decided by
  // draft_session.
  bool has_target_session() const override { return true; }
  bool has_draft_session() const override { return draft_session; }
  // Restores either the draft or the target participant to cursor. When draft is true, state.draft
  // is dereferenced, so it must be set. The tokens and the resulting cursor are written to the
  // matching side of the state.
  std::expected<void, EngineError> rewind_kv_participant(bool draft, DecoderState& state, std::uint64_t cursor,
                                                         std::vector<TokenId> tokens,
                                                         const ParticipantSnapshot& snapshot) override {
    if (fail) return std::unexpected(EngineError::message("pages gone"));
    auto& p = draft ? *state.draft : state.target;
    VANTRO_TRY(rewind_decoder_state(p, cursor, snapshot));
    // A generic participant keeps no KV that can be rewound, so its cached past is dropped and its
    // cursor goes back to 0.
    if (!p.runner) {
      p.cached_kv.clear();
      p.kv_len = 0;
      cursor = 0;  // replayed from the start by the next forward pass
    }
    if (draft) {
      state.draft_tokens = std::move(tokens);
      state.draft_cursor = cursor;
    } else {
      state.tokens = std::move(tokens);
      state.cursor = cursor;
    }
    return {};
  }
  // These counters are only stored, so that tests can read what the engine reported.
  void set_speculative_counters(const SpeculativeCounters& c) override { speculative = c; }
  void set_connector_counters(const ConnectorCounters& c) override { connector = c; }
  bool draft_session = false;
  bool fail = false;
  SpeculativeCounters speculative{};
  ConnectorCounters connector{};
};

class FakeTransaction final : public TurnTransaction {
 public:
  // Always succeeds with the same fixed text, so a test can recognise exactly which abort was
  // reported.
  std::expected<std::string, EngineError> abort_to_baseline() override { return std::string("AbortToBaseline(7)"); }
};

}  // namespace vantro::engine::core::test
