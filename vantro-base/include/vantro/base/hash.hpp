// Hashing for in-process tables: one mixing step, one finaliser, and the byte-string and word
// hashes built from them. Values may differ between builds; nothing written to a file or sent to
// another process may depend on them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

namespace vantro::base {

// The state every hash starts from.
inline constexpr std::uint64_t kHashSeed = 0xCBF29CE484222325ull;

// Folds `word` into the running hash `h`; the order of the words matters.
constexpr std::uint64_t hash_combine(std::uint64_t h, std::uint64_t word) {
  return std::rotl((h ^ word) * 0xBF58476D1CE4E5B9ull, 29);
}

// Spreads every bit of `h` over the whole word (the splitmix64 finaliser): ends a run of
// hash_combine, or hashes one integer key on its own.
constexpr std::uint64_t hash_mix(std::uint64_t h) {
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

// Hash of a byte string, eight bytes a step.
inline std::uint64_t hash_bytes(std::string_view s) {
  std::uint64_t h = kHashSeed ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, s.data() + i, 8);
    h = hash_combine(h, chunk);
  }
  if (i < s.size()) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, s.data() + i, s.size() - i);
    h = hash_combine(h, chunk);
  }
  return hash_mix(h);
}

// Hash of a sequence of integers (each widened to 64 bits), its length included.
template <class Words>
constexpr std::uint64_t hash_words(const Words& words) {
  std::uint64_t h = kHashSeed ^ static_cast<std::uint64_t>(std::size(words));
  for (const auto w : words) h = hash_combine(h, static_cast<std::uint64_t>(w));
  return hash_mix(h);
}

// A hash built field by field: `Hasher().add(a).add_bytes(name).finish()`.
class Hasher {
 public:
  constexpr Hasher() = default;
  constexpr explicit Hasher(std::uint64_t seed) : h_(seed) {}
  constexpr Hasher& add(std::uint64_t word) {
    h_ = hash_combine(h_, word);
    return *this;
  }
  Hasher& add_bytes(std::string_view s) { return add(hash_bytes(s)); }
  constexpr std::uint64_t finish() const { return hash_mix(h_); }

 private:
  std::uint64_t h_ = kHashSeed;
};

}  // namespace vantro::base
