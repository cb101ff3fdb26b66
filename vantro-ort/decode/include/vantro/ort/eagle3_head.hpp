// EAGLE-3 draft head: a small graph that drafts from token embeddings, a fusion of target hidden
// states and its own recycled hidden state, returning the last position's draft logits and next
// hidden state, with its own KV retained between steps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantro/ort/error.hpp"
#include "vantro/ort/mtp_head.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::ort {

struct Eagle3HeadGeometry {
  std::uint64_t hidden = 0;
  std::uint64_t fused_width = 0;
  std::uint64_t vocab = 0;
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t layers = 0;
  TensorElementType activation_type = TensorElementType::Float32;
  TensorElementType kv_element_type = TensorElementType::Float32;
  bool operator==(const Eagle3HeadGeometry&) const = default;
};

struct Eagle3HeadPorts {
  std::vector<HeadKvPort> kv_ports;
  std::uint64_t hidden = 0;
  std::uint64_t fused_width = 0;
  std::uint64_t vocab = 0;
  HeadKvGeometry kv;
  TensorElementType activation_type = TensorElementType::Float32;
  std::string inputs_embeds;
  std::string fused_hidden;
  std::string recycled_hidden;
  std::string draft_logits;
  std::string next_hidden;
  std::optional<std::string> attention_mask;
  std::optional<std::string> position_ids;

  Eagle3HeadGeometry geometry() const;
};

// The EAGLE-3 ports of a graph; nothing when one of the five ports is missing.
Result<std::optional<Eagle3HeadPorts>> inspect_eagle3_head(const Session& session);
// The same inspection, keeping only the geometry.
Result<std::optional<Eagle3HeadGeometry>> probe_eagle3_head(const Session& session);

struct Eagle3StepOutput {
  std::vector<float> draft_logits;  // vocab values of the last position
  std::vector<float> next_hidden;   // hidden values of the last position
};

class Eagle3Head {
 public:
  static Result<Eagle3Head> load(Session session, std::uint64_t batch, bool stateless_kv);
  Eagle3Head(Eagle3Head&&) noexcept;
  Eagle3Head& operator=(Eagle3Head&&) noexcept;
  ~Eagle3Head();

  Result<Eagle3StepOutput> step(std::span<const float> inputs_embeds, std::span<const float> fused_hidden,
                                std::span<const float> recycled_hidden, std::uint64_t start);
  // Drops the retained KV.
  void reset();

  const Eagle3HeadPorts& ports() const;
  std::uint64_t hidden() const;
  std::uint64_t fused_width() const;
  std::uint64_t vocab() const;
  TensorElementType activation_type() const;
  TensorElementType kv_element_type() const;
  bool stateless_kv() const;
  std::uint64_t kv_length() const;
  std::shared_ptr<const OrtTensor> retained_kv(const std::string& input_name) const;

  struct State;

 private:
  explicit Eagle3Head(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vantro::ort
