// Derivatives by a byte, cached per (expression, byte), and the next-byte summary.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "vexil/expr_set.hpp"
#include "vexil/id_map.hpp"

namespace vexil {

// Keeps derivative results in an IdMap with 64-bit keys, so a repeated request can be answered
// from the map. The two scratch vectors hold no state between calls, only reserved capacity.
class DerivCache {
 public:
  ExprRef derivative(ExprSet& set, ExprRef e, std::uint8_t byte);
  std::uint64_t num_deriv() const { return num_deriv_; }

 private:
  IdMap<ExprRef> map_;
  std::uint64_t num_deriv_ = 0;
  std::vector<ExprRef> stack_, need_;  // scratch of `derivative`, kept for their capacity
};

// Packed as tag (bits 0-7), first byte (8-15), second byte (16-23).
class NextByte {
 public:
  // The values are fixed because the tag is stored in the low byte of bits_. Forced and OpenWith
  // carry byte1, OpenWithTwo carries byte1 and byte2, and the other tags leave both bytes zero.
  enum class Tag : std::uint8_t { Forced = 0, ForcedEnd = 1, Open = 2, OpenWith = 3, OpenWithTwo = 4, Dead = 5 };
  static constexpr NextByte forced(std::uint8_t b) { return NextByte(Tag::Forced, b, 0); }
  static constexpr NextByte forced_end() { return NextByte(Tag::ForcedEnd, 0, 0); }
  static constexpr NextByte open() { return NextByte(Tag::Open, 0, 0); }
  static constexpr NextByte open_with(std::uint8_t b) { return NextByte(Tag::OpenWith, b, 0); }
  static constexpr NextByte open_with_two(std::uint8_t a, std::uint8_t b) { return NextByte(Tag::OpenWithTwo, a, b); }
  static constexpr NextByte dead() { return NextByte(Tag::Dead, 0, 0); }

  constexpr Tag tag() const { return static_cast<Tag>(bits_ & 0xFF); }
  constexpr std::uint8_t byte1() const { return static_cast<std::uint8_t>(bits_ >> 8); }
  constexpr std::uint8_t byte2() const { return static_cast<std::uint8_t>(bits_ >> 16); }
  constexpr std::uint32_t bits() const { return bits_; }
  static NextByte combine(NextByte a, NextByte b);
  bool operator==(const NextByte& o) const;

 private:
  // Example: open_with_two(0x41, 0x42) packs 4 | 0x4100 | 0x420000 = 0x424104, and tag(), byte1()
  // and byte2() read back 4, 0x41 and 0x42. Unused byte fields are zero, so values with the same
  // tag and bytes have equal bits_.
  constexpr NextByte(Tag t, std::uint8_t a, std::uint8_t b)
      : bits_(static_cast<std::uint32_t>(t) | (std::uint32_t{a} << 8) | (std::uint32_t{b} << 16)) {}
  std::uint32_t bits_;
};

NextByte next_byte_simple(const ExprSet& set, ExprRef e);

// Stores each summary as its packed 32-bit NextByte value in an unordered map with 32-bit keys.
class NextByteCache {
 public:
  NextByte next_byte(const ExprSet& set, ExprRef e);

 private:
  std::unordered_map<std::uint32_t, NextByte> map_;
};

}  // namespace vexil
