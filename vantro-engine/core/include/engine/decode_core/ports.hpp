// The decode core's view of the subsystems it drives: the decoder graph session, the runner of a
// past/present decode session, the paged KV cache, its materialization and the scheduler. Each is
// a small table of operations so that the engine plugs in the real ones and tests plug in fakes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantro/ort/session.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::engine::core {

using SequenceId = std::uint64_t;
using NamedInputs = std::span<const std::pair<std::string, const ort::OrtTensor*>>;

// A decoder graph: its input and output descriptions and one run with named inputs, returning
// every output in output order.
class GraphSession {
 public:
  virtual ~GraphSession() = default;
  virtual const std::vector<ort::IoInfo>& inputs() const = 0;
  virtual const std::vector<ort::IoInfo>& outputs() const = 0;
  virtual ort::Result<std::vector<ort::OrtTensor>> run(NamedInputs inputs) const = 0;
};

// An ONNX Runtime session as a decoder graph.
class OrtGraphSession final : public GraphSession {
 public:
  explicit OrtGraphSession(ort::Session session) : session_(std::move(session)) {}
  const std::vector<ort::IoInfo>& inputs() const override { return session_.inputs(); }
  const std::vector<ort::IoInfo>& outputs() const override { return session_.outputs(); }
  ort::Result<std::vector<ort::OrtTensor>> run(NamedInputs inputs) const override { return session_.run(inputs); }
  const ort::Session& session() const { return session_; }

 private:
  ort::Session session_;
};

// A decode session that owns its KV and binds its own inputs (the past/present runner).
class DecodeRunner {
 public:
  virtual ~DecodeRunner() = default;
  // Positions the runner holds.
  virtual std::uint64_t length() const = 0;
  // The most positions it can ever hold; none: it grows.
  virtual std::optional<std::uint64_t> capacity() const { return std::nullopt; }
  // One step; the logits of every fed position.
  virtual ort::Result<ort::OrtTensor> step_logits(std::span<const std::int64_t> input_ids,
                                                  std::span<const std::int64_t> attention_mask,
                                                  std::span<const std::int64_t> position_ids) = 0;
  // One step with the argmax of the last position taken on the device.
  virtual ort::Result<TokenId> step_and_sample(std::span<const std::int64_t> input_ids,
                                               std::span<const std::int64_t> attention_mask,
                                               std::span<const std::int64_t> position_ids) = 0;
  virtual ort::Status rewind(std::uint64_t target) = 0;
  // (past input name, tensor) in pair order.
  virtual ort::Result<std::vector<std::pair<std::string, ort::OrtTensor>>> export_kv() const = 0;
  virtual ort::Status import_kv(std::uint64_t length, std::vector<std::pair<std::string, ort::OrtTensor>> tensors) = 0;
};

// A failure of the paged KV cache or of its materialization, as its display text.
struct KvFailure {
  std::string text;
};
using KvStatus = std::expected<void, KvFailure>;

// The sequence operations of the paged KV cache that a forward pass uses.
class KvSequences {
 public:
  virtual ~KvSequences() = default;
  virtual KvStatus append_tokens(SequenceId seq, std::uint64_t n) = 0;
  virtual KvStatus slide_window_with_sinks(SequenceId seq, std::uint64_t window, std::uint64_t sinks) = 0;
  // Cuts a sequence back to `length` tokens (a speculative rollback); sequences that keep no page
  // bookkeeping have nothing to cut.
  virtual KvStatus truncate(SequenceId seq, std::uint64_t length) {
    (void)seq;
    (void)length;
    return {};
  }
};

// Writes present KV rows of a step into a sequence's pages (the paged KV materialization).
class KvMaterialization {
 public:
  virtual ~KvMaterialization() = default;
  // `rows` rows starting at row `first_row` of the step's present KV outputs.
  virtual KvStatus mirror_present_kv_into_pages(SequenceId seq, const GraphSession& session,
                                                std::span<const ort::OrtTensor> outputs, std::uint64_t first_row,
                                                std::uint64_t rows) = 0;
};

// The scheduler's account of committed tokens.
class TokenScheduler {
 public:
  virtual ~TokenScheduler() = default;
  virtual void record_generated_token(SequenceId seq) = 0;
};

}  // namespace vantro::engine::core
