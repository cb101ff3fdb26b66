// Multi-token-prediction draft head: a small graph that turns token embeddings and the target's
// hidden states into the next hidden state (and optionally a recurrent state), with its own KV
// retained between steps, rewound as views and dropped on reset.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantro/ort/error.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::ort {

// One past-input / present-output KV pair of a draft head.
struct HeadKvPort {
  std::string input_name;
  std::string output_name;
  std::vector<std::int64_t> dims;  // declared past shape; negative for symbolic
  TensorElementType element_type = TensorElementType::Float32;
  std::size_t seq_axis = 0;  // rank - 2
  bool operator==(const HeadKvPort&) const = default;
};

// The KV geometry shared by both head kinds: from the first KV port (zeros without KV ports).
struct HeadKvGeometry {
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t layers = 0;
  TensorElementType kv_element_type = TensorElementType::Float32;
  bool operator==(const HeadKvGeometry&) const = default;
};

struct MtpHeadConfig {
  std::string hidden_output;
  std::optional<std::string> state_output;
  std::uint64_t batch = 1;
  std::uint64_t hc_mult = 1;  // hidden-state lanes per position; > 0
  bool stateless_kv = false;
  bool bshc_layout = false;  // hidden_states [batch, seq, hc_mult, hidden]; else [batch, seq, hidden]
};

struct MtpHeadPorts {
  std::vector<HeadKvPort> kv_ports;
  std::uint64_t hidden = 0;
  HeadKvGeometry kv;
  TensorElementType activation_type = TensorElementType::Float32;
  std::string inputs_embeds;
  std::string hidden_states;
  std::string hidden_output;
  std::optional<std::string> attention_mask;
  std::optional<std::string> position_ids;
  std::optional<std::string> state_output;
  std::size_t hidden_states_rank = 0;
};

// The MTP ports of a graph; nothing when it lacks inputs_embeds, hidden_states or the output.
Result<std::optional<MtpHeadPorts>> inspect_mtp_head(const Session& session, const std::string& hidden_output,
                                                     const std::optional<std::string>& state_output);

struct MtpStepOutput {
  std::vector<float> hidden;  // seq * hidden
  std::vector<float> state;   // seq * hidden * hc_mult
};

class MtpHead {
 public:
  static Result<MtpHead> load(Session session, const MtpHeadConfig& config);
  MtpHead(MtpHead&&) noexcept;
  MtpHead& operator=(MtpHead&&) noexcept;
  ~MtpHead();

  // Runs seq = inputs_embeds.size() / hidden positions starting at position `start`.
  Result<MtpStepOutput> step(std::span<const float> inputs_embeds, std::span<const float> hidden_states,
                             std::uint64_t start);
  // Drops the retained KV.
  void reset();
  // Keeps the first `length` positions of the retained KV as views.
  Status rewind(std::uint64_t length);

  const MtpHeadPorts& ports() const;
  std::uint64_t hidden() const;
  std::uint64_t hc_mult() const;
  bool stateless_kv() const;
  std::uint64_t kv_length() const;
  const HeadKvGeometry& kv_geometry() const;
  // The retained past tensor of a KV input, or null.
  std::shared_ptr<const OrtTensor> retained_kv(const std::string& input_name) const;

  struct State;

 private:
  explicit MtpHead(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vantro::ort
