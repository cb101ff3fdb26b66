/*
 * Adapts two session kinds to the decode core's DecodeRunner interface. SessionRunner forwards
 * every call to a past/present DecodeSession. StaticCacheRunner wraps a fixed-capacity
 * StaticCacheSession: it splits a multi-token feed after the prompt into one run per token and
 * refuses KV export and import. open_decode_runner maps the core's DecoderPorts onto a DecoderAbi.
 * runner_serves_outputs decides from a session's outputs whether the forwarding runner keeps
 * everything the decoder produces.
 */
#include "runner.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/errors/component_errors.hpp"
#include "vantro/ort/decode_session.hpp"
#include "vantro/ort/static_cache_session.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::load {
namespace {

// Every method forwards to the decode session unchanged; capacity is not overridden here.
class SessionRunner final : public core::DecodeRunner {
 public:
  explicit SessionRunner(ort::DecodeSession session) : session_(std::move(session)) {}
  std::uint64_t length() const override { return session_.length(); }
  ort::Result<ort::OrtTensor> step_logits(std::span<const std::int64_t> ids, std::span<const std::int64_t> mask,
                                          std::span<const std::int64_t> positions) override {
    return session_.step_logits(ids, mask, positions);
  }
  ort::Result<TokenId> step_and_sample(std::span<const std::int64_t> ids, std::span<const std::int64_t> mask,
                                       std::span<const std::int64_t> positions) override {
    return session_.step_and_sample(ids, mask, positions);
  }
  ort::Status rewind(std::uint64_t target) override { return session_.rewind(target); }
  ort::Result<std::vector<std::pair<std::string, ort::OrtTensor>>> export_kv() const override {
    return session_.export_kv();
  }
  ort::Status import_kv(std::uint64_t length, std::vector<std::pair<std::string, ort::OrtTensor>> tensors) override {
    return session_.import_kv(length, std::move(tensors));
  }

 private:
  ort::DecodeSession session_;
};

// A static-cache session as a runner. The prompt from position 0 is one batched write; tokens fed
// after that are written one run each, and the last logits row of every run is kept, so every fed
// position has its row whatever the graph returns for a batched write.
class StaticCacheRunner final : public core::DecodeRunner {
 public:
  explicit StaticCacheRunner(ort::StaticCacheSession session) : session_(std::move(session)) {}
  std::uint64_t length() const override { return session_.length(); }
  std::optional<std::uint64_t> capacity() const override { return session_.capacity(); }
  ort::Result<ort::OrtTensor> step_logits(std::span<const std::int64_t> ids, std::span<const std::int64_t>,
                                          std::span<const std::int64_t> positions) override {
    // An empty feed is refused before the session is touched.
    if (ids.empty()) return std::unexpected(ort::OrtError::invalid_argument("static-cache step needs a token"));
    if (positions.size() != ids.size()) {
      return std::unexpected(ort::OrtError::invalid_argument("position_ids length must match input_ids length"));
    }
    // Case choice: an empty cache takes the whole feed as one batched prompt write, and a single
    // token takes one run. E.g. length 0 with 5 ids goes to step_batch, length 5 with 1 id goes to
    // step, and length 5 with 3 ids goes to step_each.
    if (session_.length() == 0 || ids.size() == 1) {
      return session_.length() == 0 ? session_.step_batch(ids, positions) : session_.step(ids, positions);
    }
    const auto start = session_.length();
    auto rows = step_each(ids, positions);
    // The cache is rewound to its length before the feed. Rewind's own result is ignored, so the
    // step error is what the caller sees.
    if (!rows) (void)session_.rewind(start);  // nothing of a failed feed stays in the cache
    return rows;
  }
  ort::Result<TokenId> step_and_sample(std::span<const std::int64_t> ids, std::span<const std::int64_t> mask,
                                       std::span<const std::int64_t> positions) override {
    VANTRO_TRY_ASSIGN(const auto logits, step_logits(ids, mask, positions));
    const auto& shape = logits.shape();
    // Checks that a last row exists before argmax: the last dimension must be at least 1 and no
    // larger than the element count.
    if (shape.empty() || shape.back() < 1 || static_cast<std::uint64_t>(shape.back()) > logits.element_count()) {
      return std::unexpected(ort::OrtError::invalid_argument(
          fmt::format("static-cache logits shape {} has no last row", ort::shape_display(shape))));
    }
    return ort::argmax_last_row(logits);
  }
  ort::Status rewind(std::uint64_t target) override { return session_.rewind(target); }
  // The cache buffers are the graph's own fixed-capacity layout, not past/present KV.
  ort::Result<std::vector<std::pair<std::string, ort::OrtTensor>>> export_kv() const override {
    return std::unexpected(ort::OrtError::invalid_argument("a static-cache session does not export its KV"));
  }
  ort::Status import_kv(std::uint64_t, std::vector<std::pair<std::string, ort::OrtTensor>>) override {
    return std::unexpected(ort::OrtError::invalid_argument("a static-cache session does not import KV"));
  }

 private:
  // One run per token; the last logits row of each as one [1, n, vocabulary] tensor.
  ort::Result<ort::OrtTensor> step_each(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions) {
    std::vector<float> rows;
    std::int64_t width = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Each token runs alone with its own position, so the cache advances by one per run.
      VANTRO_TRY_ASSIGN(const auto logits, session_.step(ids.subspan(i, 1), positions.subspan(i, 1)));
      VANTRO_TRY_ASSIGN(const auto data, logits.to_vec_f32_lossy());
      const auto& shape = logits.shape();
      // The first run sets the row width, and every later run must match it, so the rows stack
      // into one tensor.
      if (shape.empty() || shape.back() < 1 || static_cast<std::size_t>(shape.back()) > data.size() ||
          (width != 0 && shape.back() != width)) {
        return std::unexpected(ort::OrtError::invalid_argument(
            fmt::format("static-cache logits shape {} has no last row", ort::shape_display(shape))));
      }
      width = shape.back();
      // The last `width` values are the last logits row; e.g. data of 4×V floats with width V
      // copies only the final V.
      rows.insert(rows.end(), data.end() - width, data.end());
    }
    // E.g. 3 tokens with a vocabulary of 32000 give shape [1, 3, 32000].
    return ort::OrtTensor::from_vec_f32(std::move(rows), {1, static_cast<std::int64_t>(ids.size()), width});
  }

  ort::StaticCacheSession session_;
};

}  // namespace

std::expected<std::unique_ptr<core::DecodeRunner>, EngineError> open_static_cache_runner(const ort::Session& session,
                                                                                        const ort::DecoderAbi& abi) {
  // The session is opened with batch 1.
  VANTRO_TRY_ASSIGN(auto opened, ort::StaticCacheSession::create(session, 1, &abi));
  return std::make_unique<StaticCacheRunner>(std::move(opened));
}

std::optional<std::uint64_t> static_cache_capacity(const ort::Session& session, const ort::DecoderAbi& abi) {
  auto resolved = ort::resolve_static_cache_abi({session.inputs(), session.outputs()}, &abi);
  // None both when resolution errors and when it resolves to nothing.
  if (!resolved || !*resolved) return std::nullopt;
  return (*resolved)->max_length;
}

std::expected<std::unique_ptr<core::DecodeRunner>, EngineError> open_decode_runner(
    const ort::Session& session, const core::DecoderPorts& ports, std::optional<std::uint64_t> max_len,
    bool shared_buffer) {
  ort::DecoderAbi abi;
  abi.token_input = ports.token_input;
  abi.attention_mask_input = ports.attention_mask_input;
  abi.position_ids_input = ports.position_ids_input;
  abi.logits_output = ports.logits_output;
  std::vector<std::string> inputs, outputs;
  // Past and present names go into two parallel lists in pair order, so the i-th KV input matches
  // the i-th KV output.
  for (const auto& [past, present] : ports.kv_pairs) {
    inputs.push_back(past);
    outputs.push_back(present);
  }
  abi.kv_inputs = std::move(inputs);
  abi.kv_outputs = std::move(outputs);
  ort::DecodeSessionOptions options;
  options.max_length = max_len;
  options.shared_buffer = shared_buffer;
  VANTRO_TRY_ASSIGN(auto decode, ort::DecodeSession::create(session, options, &abi));
  return std::make_unique<SessionRunner>(std::move(decode));
}

// Returns false as soon as any output of rank 3 or more is neither the logits nor a present KV
// name. E.g. a hidden-states output of shape [1, seq, 4096] that is not in kv_pairs gives false.
// Outputs of lower rank never block the runner.
bool runner_serves_outputs(std::span<const ort::IoInfo> outputs, const core::DecoderPorts& ports) {
  for (const auto& output : outputs) {
    if (output.dims.size() < 3 || output.name == ports.logits_output) continue;
    const auto kv = std::find_if(ports.kv_pairs.begin(), ports.kv_pairs.end(),
                                 [&](const auto& pair) { return pair.second == output.name; });
    if (kv == ports.kv_pairs.end()) return false;
  }
  return true;
}

}  // namespace vantro::engine::load
