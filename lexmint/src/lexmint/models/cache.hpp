// A model's word cache: a map behind a reader-writer lock that is only ever tried, never waited
// for. A busy lock makes a lookup a miss and a store a no-op; entries are never evicted. Keys keep
// their hash, so a lookup hashes its text once and compares texts only when the hashes agree.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lexmint/vocab.hpp"

namespace lexmint {

inline constexpr std::size_t DEFAULT_CACHE_CAPACITY = 10000;
inline constexpr std::size_t MAX_CACHED_INPUT_LEN = 256;

template <typename V>
class Cache {
 public:
  explicit Cache(std::size_t capacity = DEFAULT_CACHE_CAPACITY) : capacity_(capacity) { map_.reserve(capacity); }
  // A copy starts empty with the same capacity.
  Cache(const Cache& other) : Cache(other.capacity_) {}
  Cache& operator=(const Cache& other) {
    if (this != &other) {
      std::unique_lock lock(mutex_);
      map_.clear();
      capacity_ = other.capacity_;
    }
    return *this;
  }

  std::optional<V> get(std::string_view key) const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    auto it = map_.find(KeyView::of(key));
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // Calls `f(const V&)` with the entry under the lock, without copying it; false on a miss.
  template <typename F>
  bool visit(std::string_view key, F&& f) const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    auto it = map_.find(KeyView::of(key));
    if (it == map_.end()) return false;
    f(it->second);
    return true;
  }

  // The key and value are copied only when the entry is stored.
  void set(std::string_view key, const V& value) {
    {
      std::shared_lock lock(mutex_, std::try_to_lock);
      if (!lock.owns_lock() || map_.size() >= capacity_) return;
    }
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || map_.size() >= capacity_) return;
    map_.insert_or_assign(Key{StringHash{}(key), std::string(key)}, value);
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
  }

 private:
  struct Key {
    std::size_t hash;
    std::string text;
  };
  struct KeyView {
    std::size_t hash;
    std::string_view text;
    static KeyView of(std::string_view text) { return {StringHash{}(text), text}; }
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const noexcept { return k.hash; }
    std::size_t operator()(const KeyView& k) const noexcept { return k.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
    }
  };

  std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<Key, V, KeyHash, KeyEqual> map_;
};

}  // namespace lexmint
