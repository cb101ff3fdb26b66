// A trie over token ids whose nodes may carry the pages holding the KV of exactly that prefix.
// The cache holds one page reference per published page; it never frees anything by itself.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantro/kv/page_table.hpp"

namespace vantro::kv {

// Hash of token ids keyed once per process, so child maps are not open to crafted collisions.
struct TokenHash {
  std::size_t operator()(std::uint32_t token) const noexcept;
};

struct PrefixNode {
  std::vector<std::uint32_t> pages;
  std::unordered_map<std::uint32_t, std::unique_ptr<PrefixNode>, TokenHash> children;
  std::uint64_t pins = 0;
};

struct PrefixMatch {
  std::vector<std::uint32_t> pages;
  std::uint64_t matched = 0;
};

class PrefixCache {
 public:
  PrefixCache();
  ~PrefixCache();
  PrefixCache(PrefixCache&&) noexcept;
  PrefixCache& operator=(PrefixCache&&) noexcept;

  // Stores pages at the node of `tokens` without taking references; returns (pages, token count).
  std::pair<std::vector<std::uint32_t>, std::uint64_t> insert(std::span<const std::uint32_t> tokens,
                                                              std::span<const std::uint32_t> pages);
  std::pair<std::vector<std::uint32_t>, std::uint64_t> publish(std::span<const std::uint32_t> tokens,
                                                               std::span<const std::uint32_t> pages,
                                                               PageTable& table);
  // Longest published prefix: pins its node and retains its pages.
  PrefixMatch acquire(std::span<const std::uint32_t> tokens, PageTable& table);
  std::vector<std::uint32_t> release(std::span<const std::uint32_t> tokens, std::uint64_t matched, PageTable& table);
  PrefixMatch peek(std::span<const std::uint32_t> tokens) const;
  std::vector<std::uint32_t> take(std::span<const std::uint32_t> tokens);

  // Pins of the node reached by exactly `tokens` (0 when absent).
  std::uint64_t pins(std::span<const std::uint32_t> tokens) const;

 private:
  const PrefixNode* walk(std::span<const std::uint32_t> tokens) const;
  PrefixNode* walk(std::span<const std::uint32_t> tokens);

  std::unique_ptr<PrefixNode> root_;
};

}  // namespace vantro::kv
