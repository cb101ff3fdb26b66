// Decoders whose graph writes its own fixed-capacity KV cache at an index input: the session owns
// the cache buffers and binds them as input and output of every run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantro/ort/binding.hpp"
#include "vantro/ort/decoder_abi.hpp"
#include "vantro/ort/error.hpp"
#include "vantro/ort/kv_abi.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::ort {

class StaticCacheSession {
 public:
  static Result<StaticCacheSession> create(Session session, std::uint64_t batch, const DecoderAbi* abi);
  StaticCacheSession(StaticCacheSession&&) noexcept = default;
  ~StaticCacheSession() = default;

  // One token per row at the current length.
  Result<OrtTensor> step(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions);
  // n tokens per row written from position 0 (replaces what the cache held).
  Result<OrtTensor> step_batch(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions);
  Status rewind(std::uint64_t new_length);

  std::uint64_t length() const { return length_; }
  std::uint64_t capacity() const { return capacity_; }
  bool handle_swap() const { return handle_swap_; }
  const std::string& logits_output() const { return logits_output_; }
  const std::vector<StaticCacheEntry>& entries() const { return entries_; }

 private:
  StaticCacheSession(Session session, IoBinding binding) : session_(std::move(session)), binding_(std::move(binding)) {}
  Status run_step(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions, std::uint64_t n,
                  std::uint64_t start);
  Status bind_and_run(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions, std::uint64_t n,
                      std::uint64_t start);
  Result<OrtTensor> read_logits();

  Session session_;
  IoBinding binding_;
  std::vector<StaticCacheEntry> entries_;
  std::string logits_output_;
  std::string token_input_;
  std::string write_indices_input_;
  std::string kv_sequence_length_input_;
  std::optional<std::string> position_ids_input_;
  std::uint64_t layers_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint64_t kv_width_ = 0;
  TensorElementType kv_element_type_ = TensorElementType::Float32;
  bool requires_position_ids_ = false;
  std::uint64_t batch_ = 0;
  std::uint64_t length_ = 0;
  bool handle_swap_ = false;
};

}  // namespace vantro::ort
