/*
 * Holds a lazily filled, type-erased shared value: get_or_fill runs its filler at most once per
 * cell across threads. A copy gets its own fresh cell, pre-filled only if the source was already
 * filled, so copies never see each other's later fills.
 */
#include "vantro/metadata/decoder_state.hpp"

namespace vantro::metadata {

DecoderStateSlot::DecoderStateSlot(const DecoderStateSlot& other) : cell_(std::make_shared<Cell>()) {
  if (other.filled()) {
    cell_->value = other.cell_->value;
    // Uses up the once flag with a no-op, so a later get_or_fill on the copy returns the copied
    // value instead of calling fill.
    std::call_once(cell_->once, [] {});
    cell_->filled.store(true, std::memory_order_release);
  }
}

DecoderStateSlot& DecoderStateSlot::operator=(const DecoderStateSlot& other) {
  if (this != &other) *this = DecoderStateSlot(other);
  return *this;
}

bool DecoderStateSlot::filled() const { return cell_ && cell_->filled.load(std::memory_order_acquire); }

std::shared_ptr<const void> DecoderStateSlot::get_or_fill(const std::function<std::shared_ptr<const void>()>& fill) const {
  std::call_once(cell_->once, [&] {
    cell_->value = fill();
    cell_->filled.store(true, std::memory_order_release);
  });
  return cell_->value;
}

}  // namespace vantro::metadata
