// What the MTP and EAGLE-3 heads share: their KV port discovery, past binding, the step's
// small input tensors and last-row reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantro/ort/binding.hpp"
#include "vantro/ort/mtp_head.hpp"

namespace vantro::ort::heads {

// The head kind as it appears in messages ("MTP", "EAGLE-3") and its allowed KV element types.
struct HeadKind {
  const char* label;
  bool allow_bf16_kv;
};
inline constexpr HeadKind kMtp{"MTP", true};
inline constexpr HeadKind kEagle3{"EAGLE-3", false};

using KvMap = std::map<std::string, std::shared_ptr<OrtTensor>>;

// The present outputs (containing "present" and "key" or "value") paired with the first input of
// the same KV suffix; outputs without such an input are skipped.
Result<std::vector<HeadKvPort>> collect_head_kv_ports(const Session& session, HeadKind kind);
HeadKvGeometry kv_geometry(std::span<const HeadKvPort> ports);
// The first input whose name matches `expected` by `port_name_matches`, or null.
const IoInfo* find_input(const Session& session, const char* expected);
const IoInfo* find_output(const Session& session, const char* expected);

// Binds each port's retained past (unless stateless) or a new empty past kept in `keep`.
Status bind_head_past_kv(IoBinding& binding, std::span<const HeadKvPort> ports, const KvMap& retained,
                         bool stateless_kv, HeadKind kind, std::vector<OrtTensor>& keep);

// The step's own inputs (port name and tensor), with the controls under the graph's mask and
// position ports when it has them.
struct HeadStepInputs {
  std::vector<std::pair<std::string, const OrtTensor*>> named;
  const std::optional<std::string>& attention_mask_port;
  const std::optional<std::string>& position_ids_port;
};
struct StepControls;
// A step's outputs: the present KV keyed by its past input, every other output by name.
struct HeadStepOutputs {
  KvMap next_kv;
  std::map<std::string, OrtTensor> named;
};
// Binds the inputs, the controls and the past KV (`bind_head_past_kv`), runs the head with every
// output on the host and sorts the outputs.
Result<HeadStepOutputs> run_head_step(const Session& session, IoBinding& binding, const HeadStepInputs& inputs,
                                      const StepControls& controls, std::span<const HeadKvPort> kv_ports,
                                      const KvMap& retained, bool stateless_kv, HeadKind kind);

// The mask of `total` ones per row and positions start.. per row; each only when the graph has it.
struct StepControls {
  std::optional<OrtTensor> attention_mask;
  std::optional<OrtTensor> position_ids;
};
Result<StepControls> step_controls(bool has_mask, bool has_positions, std::uint64_t batch, std::uint64_t seq,
                                   std::uint64_t total, std::uint64_t start);

// The last `width` values of a tensor widened to f32 (empty when both are 0).
Result<std::vector<float>> last_row_f32(const OrtTensor& tensor, std::uint64_t width);

}  // namespace vantro::ort::heads
