/*
 * Adapts a decode session to the decode core's runner interface. open_decode_runner copies the
 * decoder's port names into a decoder ABI, splitting the KV pairs into parallel past-input and
 * present-output lists. It creates the decode session with the given length limit and
 * shared-buffer option and wraps it in SessionRunner, whose methods all forward to that session.
 * runner_serves_outputs tells whether every output of a graph is one such a runner handles.
 */
#include "runner.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vantro/ort/decode_session.hpp"

namespace vantro::engine::load {
namespace {

// Owns the decode session; each override passes its arguments through unchanged and returns the
// session's result.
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

}  // namespace

std::expected<std::unique_ptr<core::DecodeRunner>, EngineError> open_decode_runner(
    const ort::Session& session, const core::DecoderPorts& ports, std::optional<std::uint64_t> max_len,
    bool shared_buffer) {
  ort::DecoderAbi abi;
  abi.token_input = ports.token_input;
  abi.attention_mask_input = ports.attention_mask_input;
  abi.position_ids_input = ports.position_ids_input;
  abi.logits_output = ports.logits_output;
  std::vector<std::string> inputs, outputs;
  // Pairs are split in order, so kv_inputs[i] and kv_outputs[i] stay the same layer's past and
  // present ports.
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

bool runner_serves_outputs(std::span<const ort::IoInfo> outputs, const core::DecoderPorts& ports) {
  for (const auto& output : outputs) {
    // Outputs of rank below three and the logits output are ignored. Every remaining output must
    // be some pair's present port, else the result is false: logits, present.0 and an extra rank-3
    // hidden output give false. An empty output list gives true.
    if (output.dims.size() < 3 || output.name == ports.logits_output) continue;
    const auto kv = std::find_if(ports.kv_pairs.begin(), ports.kv_pairs.end(),
                                 [&](const auto& pair) { return pair.second == output.name; });
    if (kv == ports.kv_pairs.end()) return false;
  }
  return true;
}

}  // namespace vantro::engine::load
