// Normalizers: rewrite the text of a NormalizedString in place, keeping its alignments.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <variant>
#include <vector>

#include "lexmint/byte_level.hpp"
#include "lexmint/error.hpp"
#include "lexmint/normalized_string.hpp"
#include "lexmint/replace.hpp"

namespace lexmint {

struct NormalizerWrapper;

namespace normalizers {

struct BertNormalizer {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  std::optional<bool> strip_accents;  // unset: follows `lowercase`
  bool lowercase = true;
  void normalize(NormalizedString& n) const;
  bool operator==(const BertNormalizer&) const = default;
};

struct Strip {
  bool strip_left = true;
  bool strip_right = true;
  void normalize(NormalizedString& n) const { n.strip(strip_left, strip_right); }
  bool operator==(const Strip&) const = default;
};

struct StripAccents {
  void normalize(NormalizedString& n) const;
  bool operator==(const StripAccents&) const = default;
};
struct NFC {
  void normalize(NormalizedString& n) const { n.nfc(); }
  bool operator==(const NFC&) const = default;
};
struct NFD {
  void normalize(NormalizedString& n) const { n.nfd(); }
  bool operator==(const NFD&) const = default;
};
struct NFKC {
  void normalize(NormalizedString& n) const { n.nfkc(); }
  bool operator==(const NFKC&) const = default;
};
struct NFKD {
  void normalize(NormalizedString& n) const { n.nfkd(); }
  bool operator==(const NFKD&) const = default;
};

struct Sequence {
  std::vector<NormalizerWrapper> normalizers;
  Result<void> normalize(NormalizedString& n) const;
};

struct Lowercase {
  void normalize(NormalizedString& n) const { n.lowercase(); }
  bool operator==(const Lowercase&) const = default;
};

struct Nmt {
  void normalize(NormalizedString& n) const;
  bool operator==(const Nmt&) const = default;
};

// A precompiled character map: a double-array trie from byte keys to replacement strings.
class Precompiled {
 public:
  const std::vector<std::uint8_t>& precompiled_charsmap() const { return charsmap_; }
  const std::string& normalized_blob() const { return blob_; }
  const std::vector<std::uint32_t>& trie() const { return units_; }

  void normalize(NormalizedString& n) const;
  // Replacement of the shortest key that is a prefix of `piece`, or nothing.
  std::optional<std::string_view> transform(std::string_view piece) const;

 private:
  friend Result<Precompiled> precompiled_from_charsmap(std::vector<std::uint8_t> bytes);
  std::vector<std::uint8_t> charsmap_;
  std::string blob_;
  std::vector<std::uint32_t> units_;
};

// Parses a charsmap; any malformation gives "Cannot parse precompiled_charsmap".
Result<Precompiled> precompiled_from_charsmap(std::vector<std::uint8_t> bytes);

struct Prepend {
  std::string prepend;
  void normalize(NormalizedString& n) const {
    if (!n.is_empty()) n.prepend(prepend);
  }
  bool operator==(const Prepend&) const = default;
};

}  // namespace normalizers

struct NormalizerWrapper {
  using Kind = std::variant<normalizers::BertNormalizer, normalizers::Strip, normalizers::StripAccents,
                            normalizers::NFC, normalizers::NFD, normalizers::NFKC, normalizers::NFKD,
                            normalizers::Sequence, normalizers::Lowercase, normalizers::Nmt,
                            normalizers::Precompiled, Replace, normalizers::Prepend, ByteLevel>;
  Kind kind;

  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, NormalizerWrapper> && std::is_constructible_v<Kind, T>)
  NormalizerWrapper(T k) : kind(std::move(k)) {}  // NOLINT: implicit from every kind

  // Applies the normalizer in place; only Replace (alone or in a Sequence) can fail.
  Result<void> normalize(NormalizedString& n) const;
};

}  // namespace lexmint
