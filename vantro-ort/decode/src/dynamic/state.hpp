// The body of a DecodeSession and the operations its parts share (standard step, shared-buffer
// growth, graph capture).
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantro/ort/binding.hpp"
#include "vantro/ort/decode_session.hpp"
#include "vantro/ort/memory.hpp"

namespace vantro::ort {

inline constexpr const char* kDecodeTarget = "vantro_ort::decode::dynamic";

namespace decode {

// Tensors of a captured decode step; they stay bound at fixed addresses between replays.
struct CaptureState {
  OrtTensor token;
  OrtTensor position;
  OrtTensor mask;
  OrtTensor logits;
  std::uint64_t mask_capacity = 0;
  std::uint64_t valid_mask_length = 0;
  std::uint64_t vocab = 0;
};

// The three step input slices.
struct StepInputs {
  std::span<const std::int64_t> ids;
  std::span<const std::int64_t> mask;
  std::span<const std::int64_t> positions;
};

}  // namespace decode

struct DecodeSession::State {
  State(Session s, IoBinding b) : session(std::move(s)), binding(std::move(b)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  Session session;
  IoBinding binding;
  std::shared_ptr<Allocator> kv_allocator;
  std::vector<DecodeKvPair> kv_pairs;
  std::string token_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_ids_input;
  std::string logits_output;
  // The element types the graph declares for the token, mask and position inputs (Int64 or Int32).
  TensorElementType token_type = TensorElementType::Int64;
  TensorElementType mask_type = TensorElementType::Int64;
  TensorElementType position_type = TensorElementType::Int64;
  std::map<std::string, std::shared_ptr<OrtTensor>> past_kv;
  // Per session, not per step: for each session output the index of the KV pair it presents (or
  // -1), the logits output's index, and the host memory the unaliased outputs are bound to.
  std::vector<std::ptrdiff_t> output_pair;
  std::size_t logits_index = 0;
  std::optional<MemoryInfo> cpu_memory;
  // The pasts bound for the current step, in pair order.
  std::vector<const OrtTensor*> bound_pasts;
  // Rebinding form: once a step's presents had their pasts' shape grown by the step's tokens, the
  // presents are written into host buffers the session keeps, two per pair taken in turn and grown
  // geometrically, so a step neither allocates nor frees KV memory. A buffer that any past tensor
  // still views (the current past, or one a caller holds) is never written.
  bool presents_in_place = false;
  std::vector<std::array<std::shared_ptr<OrtTensor>, 2>> present_buffers;
  std::vector<std::vector<std::int64_t>> present_shapes;
  std::vector<std::optional<OrtTensor>> present_views;
  std::vector<const capi::OrtValue*> present_handles;
  // A run with in-place outputs failed: later steps take runtime-allocated outputs.
  bool in_place_refused = false;
  // Logits written in place beside the presents: once a step of `logits_tokens` tokens returned
  // runtime-allocated logits, later steps of that many tokens bind a view of their shape over one
  // of two host buffers, so no output is fetched back from the binding. A buffer whose logits a
  // caller still holds is not written.
  std::optional<std::vector<std::int64_t>> logits_shape;
  TensorElementType logits_type = TensorElementType::Float32;
  std::uint64_t logits_tokens = 0;
  std::array<std::shared_ptr<OrtTensor>, 2> logits_buffers;
  std::optional<OrtTensor> logits_view;
  // The last step's token and position tensors, written over when the next step has their shape.
  std::optional<OrtTensor> step_ids;
  std::optional<OrtTensor> step_positions;
  // Int64 ones, grown by doubling; an all-ones mask is bound as a view of its first elements.
  std::shared_ptr<OrtTensor> mask_ones;
  std::optional<std::uint64_t> max_length;
  std::uint64_t length = 0;
  std::uint64_t capacity = 0;
  KvBindingMode mode = KvBindingMode::ZeroCopyRebind;
  std::optional<decode::CaptureState> capture;
  std::optional<std::uint32_t> graph_id;
  bool captured = false;
  bool capture_disabled = false;

  bool graph_capture_enabled() const;
};

namespace decode {

// The pair whose present output is `output`, or null.
const DecodeKvPair* pair_for_output(const DecodeSession::State& s, const std::string& output);
// The shared buffer of a pair ("missing shared KV buffer for '{}'" when absent).
Result<const OrtTensor*> shared_buffer(const DecodeSession::State& s, const DecodeKvPair& pair);

// Binds the step tensors to the resolved role inputs.
Status bind_step_inputs(DecodeSession::State& s, const OrtTensor& ids, const OrtTensor& mask,
                        const OrtTensor& positions);
// Binds every pair's past (or a fresh empty past, kept alive in `keep`) and lists them in bound_pasts.
Status bind_past_kv_inputs(DecodeSession::State& s, std::vector<OrtTensor>& keep);
Result<StepOutput> run_standard_step(DecodeSession::State& s, StepInputs in);

// Shared buffers (allocation at construction; growth).
Status allocate_shared_kv_buffers(DecodeSession::State& s, std::uint64_t batch, std::uint64_t max_length);

// Graph capture.
std::uint32_t next_graph_id();
void release_captured_graph(const Session& session, std::uint32_t graph_id);
void invalidate_graph_capture(DecodeSession::State& s);
Result<StepOutput> run_capture_step(DecodeSession::State& s, StepInputs in, std::optional<TokenSelectRequest> select);

}  // namespace decode
}  // namespace vantro::ort
