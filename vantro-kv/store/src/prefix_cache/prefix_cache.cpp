/*
 * Keeps a trie of token sequences whose nodes may carry a list of page ids and a pin count, and
 * ties those pages' reference counts in a PageTable to pinning. publish retains each page and then
 * stores the list at the node for the full token path. acquire uses peek to find the deepest node
 * along the path that holds pages, pins it and retains its pages, and release undoes one such pin.
 * The walk helpers find the node for an exact path, and take empties a node's list and clears its
 * pins. Child maps hash tokens with a per-process random key.
 */
#include "vantro/kv/prefix_cache.hpp"

#include <random>

#include "vantro/base/hash.hpp"

namespace vantro::kv {
namespace {

std::uint64_t process_key() {
  // Computed once per process on first use; a function-local static is initialized thread-safely,
  // so every TokenHash call in the process sees the same key.
  static const std::uint64_t key = [] {
    std::random_device rd;
    // Two random_device draws fill the high and low halves, and the fixed constant is mixed into
    // the result.
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
  }();
  return key;
}

// Frees a subtree without recursion: deep tries come from long prompts.
void destroy(std::unique_ptr<PrefixNode> root) {
  // Each popped node's children are moved onto the stack before the node goes out of scope, so
  // every node destroyed here holds only null child pointers and its destructor does not recurse.
  std::vector<std::unique_ptr<PrefixNode>> stack;
  if (root) stack.push_back(std::move(root));
  while (!stack.empty()) {
    std::unique_ptr<PrefixNode> node = std::move(stack.back());
    stack.pop_back();
    for (auto& [token, child] : node->children) stack.push_back(std::move(child));
  }
}

}  // namespace

std::size_t TokenHash::operator()(std::uint32_t token) const noexcept {
  // The process key is XORed in before mixing, so bucket placement of tokens differs from one
  // process to the next.
  return static_cast<std::size_t>(base::hash_mix(token ^ process_key()));
}

PrefixCache::PrefixCache() : root_(std::make_unique<PrefixNode>()) {}
PrefixCache::~PrefixCache() { destroy(std::move(root_)); }
PrefixCache::PrefixCache(PrefixCache&& other) noexcept : root_(std::move(other.root_)) {
  // The moved-from cache gets a fresh empty root, so its walk, insert and destructor still find a
  // valid root.
  other.root_ = std::make_unique<PrefixNode>();
}
PrefixCache& PrefixCache::operator=(PrefixCache&& other) noexcept {
  if (this != &other) {
    // The old trie goes through destroy rather than a plain assignment, which keeps its teardown
    // iterative.
    destroy(std::move(root_));
    root_ = std::move(other.root_);
    other.root_ = std::make_unique<PrefixNode>();
  }
  return *this;
}

const PrefixNode* PrefixCache::walk(std::span<const std::uint32_t> tokens) const {
  const PrefixNode* node = root_.get();
  for (std::uint32_t t : tokens) {
    auto it = node->children.find(t);
    // A token without a child means the exact path is absent; no partial match is reported. An
    // empty span returns the root.
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

PrefixNode* PrefixCache::walk(std::span<const std::uint32_t> tokens) {
  // Reuses the const walk; casting away const is valid because every node is owned non-const
  // through root_.
  return const_cast<PrefixNode*>(std::as_const(*this).walk(tokens));
}

std::pair<std::vector<std::uint32_t>, std::uint64_t> PrefixCache::insert(std::span<const std::uint32_t> tokens,
                                                                         std::span<const std::uint32_t> pages) {
  PrefixNode* node = root_.get();
  for (std::uint32_t t : tokens) {
    // operator[] inserts an empty slot for a new token, which the next line fills with a node.
    auto& child = node->children[t];
    if (!child) child = std::make_unique<PrefixNode>();
    node = child.get();
  }
  // Replaces any list already stored at this node; the pin count is left as it was.
  node->pages.assign(pages.begin(), pages.end());
  // Returns a copy of the stored pages and the token count as the match depth.
  return {node->pages, tokens.size()};
}

std::pair<std::vector<std::uint32_t>, std::uint64_t> PrefixCache::publish(std::span<const std::uint32_t> tokens,
                                                                          std::span<const std::uint32_t> pages,
                                                                          PageTable& table) {
  // Each page gets one extra table reference before it is stored, so the cache holds its own
  // reference to every page it publishes.
  for (std::uint32_t p : pages) table.retain(p);
  return insert(tokens, pages);
}

PrefixMatch PrefixCache::peek(std::span<const std::uint32_t> tokens) const {
  PrefixMatch best;
  const PrefixNode* node = root_.get();
  std::uint64_t depth = 0;
  const PrefixNode* best_node = nullptr;
  for (std::uint32_t t : tokens) {
    auto it = node->children.find(t);
    if (it == node->children.end()) break;
    node = it->second.get();
    ++depth;
    // Only nodes carrying pages count as matches. With pages stored at depths 2 and 5, tokens that
    // match 4 deep give matched = 2, and tokens that match 6 deep give matched = 5.
    if (!node->pages.empty()) {
      best_node = node;
      best.matched = depth;
    }
  }
  // Pages are copied once, from the deepest matching node after the loop, rather than at every
  // candidate.
  if (best_node) best.pages = best_node->pages;
  return best;
}

PrefixMatch PrefixCache::acquire(std::span<const std::uint32_t> tokens, PageTable& table) {
  PrefixMatch best = peek(tokens);
  // No match means nothing is pinned or retained.
  if (best.matched == 0) return best;
  // peek found a node at depth matched along these same tokens, so this walk cannot return null.
  walk(tokens.first(best.matched))->pins += 1;
  for (std::uint32_t p : best.pages) table.retain(p);
  return best;
}

std::vector<std::uint32_t> PrefixCache::release(std::span<const std::uint32_t> tokens, std::uint64_t matched,
                                                PageTable& table) {
  // A depth of zero or one longer than the tokens is refused; first() needs matched <= size.
  if (matched == 0 || matched > tokens.size()) return {};
  PrefixNode* node = walk(tokens.first(matched));
  if (!node) return {};
  // Calls after the pin count reaches zero leave the table untouched but still return the node's
  // page list.
  if (node->pins > 0) {
    node->pins -= 1;
    for (std::uint32_t p : node->pages) table.release(p);
  }
  return node->pages;
}

std::vector<std::uint32_t> PrefixCache::take(std::span<const std::uint32_t> tokens) {
  PrefixNode* node = walk(tokens);
  if (!node) return {};
  node->pins = 0;
  // exchange leaves the node with an empty list, so peek no longer treats it as a match; the node
  // itself stays in the trie.
  return std::exchange(node->pages, {});
}

std::uint64_t PrefixCache::pins(std::span<const std::uint32_t> tokens) const {
  const PrefixNode* node = walk(tokens);
  // An absent path reads as zero pins.
  return node ? node->pins : 0;
}

}  // namespace vantro::kv
