// A map from 64-bit keys built of expression or state ids to small values, for the caches that
// the lexer reads on every step: one array of slots with linear probing, grown at half full.
// Entries are never removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "vantro/base/hash.hpp"

namespace vexil {

template <class V>
class IdMap {
  static_assert(std::is_trivially_copyable_v<V>);

 public:
  // The value of `key`, or null; valid until the next insertion.
  const V* find(std::uint64_t key) const {
    if (key == kEmpty) return has_empty_key_ ? &empty_key_value_ : nullptr;
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (s.key == kEmpty) return nullptr;
    }
  }
  // Sets the value of `key`, replacing an earlier one.
  void put(std::uint64_t key, V value) {
    if (key == kEmpty) {
      has_empty_key_ = true;
      empty_key_value_ = value;
      return;
    }
    if (2 * (used_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = mix(key) & mask;
    while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & mask;
    if (slots_[i].key == kEmpty) ++used_;
    slots_[i] = Slot{key, value};
  }
  std::size_t size() const { return used_ + (has_empty_key_ ? 1 : 0); }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t key = kEmpty;
    V value{};
  };
  static std::size_t mix(std::uint64_t k) { return static_cast<std::size_t>(vantro::base::hash_mix(k)); }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.key == kEmpty) continue;
      std::size_t i = mix(s.key) & mask;
      while (slots_[i].key != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  bool has_empty_key_ = false;
  V empty_key_value_{};
};

}  // namespace vexil
