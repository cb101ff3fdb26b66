// The decoder state contract of a document, derived once and kept with the document.
//
// `InferenceMetadata` holds a `DecoderStateSlot`: empty when read, filled at most once (with a
// contract or none) by the first `resolved_decoder_state_contract` call, under a once guard so
// that concurrent first calls derive once and all see the same value. A copy of a document
// carries the filled value, or an empty slot when it was not filled yet. The contract's type and
// its derivation belong to the package loader, which passes them in.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vantro::metadata {

struct InferenceMetadata;

class DecoderStateSlot {
 public:
  DecoderStateSlot() : cell_(std::make_shared<Cell>()) {}
  DecoderStateSlot(const DecoderStateSlot& other);
  DecoderStateSlot& operator=(const DecoderStateSlot& other);
  DecoderStateSlot(DecoderStateSlot&&) noexcept = default;
  DecoderStateSlot& operator=(DecoderStateSlot&&) noexcept = default;
  // Not part of the document's content.
  friend bool operator==(const DecoderStateSlot&, const DecoderStateSlot&) { return true; }

  bool filled() const;

  // Runs `fill` once (later and concurrent callers wait for it and see its value); the slot then
  // holds what it returned (possibly null: none).
  std::shared_ptr<const void> get_or_fill(const std::function<std::shared_ptr<const void>()>& fill) const;

 private:
  struct Cell {
    std::once_flag once;
    std::shared_ptr<const void> value;
    std::atomic<bool> filled{false};
  };
  // Behind a pointer: a once guard cannot move.
  std::shared_ptr<Cell> cell_;
};

// The document's decoder state contract, derived on the first call: none when the document has no
// `pipeline`, otherwise what `derive` gives (none when it finds no single ONNX component). Every
// call on one document (and its copies made after the first call) returns the same object.
template <class Contract>
const Contract* resolved_decoder_state_contract(const InferenceMetadata& doc,
                                                const std::function<std::optional<Contract>(const InferenceMetadata&)>& derive);

}  // namespace vantro::metadata
