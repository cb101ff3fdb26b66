// The KV connector interface (chunk keys, locations, store and fetch) with the null connector and
// the built-in tiered connector: an accounted hot tier, in-memory cold payloads and an optional
// disk tier. Futures complete on their first poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <variant>
#include <vector>

#include "vantro/kv/local_tiered_config.hpp"
#include "vantro/kv/page_table.hpp"
#include "vantro/kv/prefix_cache.hpp"
#include "vantro/kv/spill.hpp"

namespace vantro::kv {

// Equality compares every field, including the scope variant. A Session scope never equals a
// Shared scope, even when the other fields match.
struct KvChunkKey {
  struct Session { std::uint64_t id; friend bool operator==(const Session&, const Session&) = default; };
  struct Shared { std::string domain; friend bool operator==(const Shared&, const Shared&) = default; };
  std::string model;
  std::variant<Session, Shared> scope;
  std::pair<std::uint64_t, std::uint64_t> layout;
  std::uint64_t prefix_hash = 0;
  std::uint32_t chunk_index = 0;
  std::uint32_t num_tokens = 0;
  friend bool operator==(const KvChunkKey&, const KvChunkKey&) = default;
};

// This hash and the defaulted operator== together key the unordered containers of the tiered
// connector, so keys that compare equal must hash the same.
struct KvChunkKeyHash {
  std::size_t operator()(const KvChunkKey& key) const noexcept;
};

struct KvChunk {
  std::vector<std::uint32_t> tokens;
  std::uint64_t prefix_hash = 0;
  std::uint32_t chunk_index = 0;
};

struct ConnectorError {
  struct NotFound {};
  struct Backend { std::string message; };
  struct Unsupported { const char* what; };
  std::variant<NotFound, Backend, Unsupported> value;
  std::string display() const;
  // This is a shorthand for the Backend alternative, used where a connector forwards a text error.
  static ConnectorError backend(std::string m) { return {Backend{std::move(m)}}; }
};

// Cuts tokens into chunks with a rolling FNV-1a hash over every token so far. The hash names a
// chunk to stores outside the process, so its values never change.
std::expected<std::vector<KvChunk>, ConnectorError> chunk_tokens(std::span<const std::uint32_t> tokens,
                                                                 std::size_t chunk_size);

struct KvStoreOptions {
  std::optional<std::chrono::nanoseconds> ttl;
  bool write_back = true;
  bool evictable = true;
  std::uint8_t eviction_class = 0;
};

struct KvLocation {
  struct Hot { std::vector<std::uint32_t> page_ids; };
  struct Cold { double estimated_cost; std::uint64_t bytes; };
  struct Disk { double estimated_cost; std::uint64_t bytes; };
  struct Remote { std::string locator; double estimated_cost; std::uint64_t bytes; };
  std::variant<Hot, Cold, Disk, Remote> value;
  double estimated_cost() const;
};

struct KvFetchResult {
  KvChunkKey key;
  std::vector<std::uint32_t> tokens;  // the chunk's tokens as stored, for the caller to compare
  std::vector<std::uint32_t> page_ids;
  KvSpillPayload payload;
  std::chrono::nanoseconds elapsed{0};
};

struct KvFetchOptions {
  std::uint32_t flag = 1;
  std::optional<std::uint64_t> reference;
};

struct ConnectorCapabilities {
  std::vector<std::uint8_t> tiers;
  std::uint64_t limit = 0;
  bool flag0 = false, flag1 = false, flag2 = false;
};

// A future that is ready on its first poll.
template <class T>
class KvFuture {
 public:
  // Together with the T and std::unexpected overloads, this lets an implementation return a plain
  // value, an error or a whole expected directly as a future.
  KvFuture(std::expected<T, ConnectorError> value) : value_(std::move(value)) {}
  KvFuture(T value) : value_(std::move(value)) {}
  KvFuture(std::unexpected<ConnectorError> error) : value_(std::move(error)) {}
  // The first poll moves the result out and every later poll returns nullopt.
  std::optional<std::expected<T, ConnectorError>> poll() {
    if (taken_) return std::nullopt;
    taken_ = true;
    return std::move(value_);
  }
  // get neither checks nor sets taken_. Both get and poll move value_ out, so a future is read
  // once, through only one of them.
  std::expected<T, ConnectorError> get() { return std::move(value_); }

 private:
  std::expected<T, ConnectorError> value_;
  bool taken_ = false;
};

struct KvStoreRequest {
  KvChunkKey key;
  std::vector<std::uint32_t> tokens;  // the chunk's own tokens, kept beside the payload
  KvSpillPayload payload;
  KvStoreOptions options;
};

class KvConnector {
 public:
  virtual ~KvConnector() = default;
  virtual KvFuture<std::optional<KvLocation>> lookup(const KvChunkKey& key) = 0;
  virtual KvFuture<std::vector<std::optional<KvLocation>>> lookup_batch(const std::vector<KvChunkKey>& keys) = 0;
  // Like lookup_batch, and an entry whose stored tokens differ from tokens[i] (a colliding prefix
  // hash) has no location. `tokens` has one list per key.
  virtual KvFuture<std::vector<std::optional<KvLocation>>> lookup_batch_matching(
      const std::vector<KvChunkKey>& keys, const std::vector<std::vector<std::uint32_t>>& tokens) = 0;
  // The request is taken by value so the payload and tokens can be moved into the connector's
  // storage.
  virtual KvFuture<std::monostate> store(KvStoreRequest request) = 0;
  virtual KvFuture<KvFetchResult> fetch(const KvChunkKey& key, const KvFetchOptions& options) = 0;
  virtual void promote(const KvChunkKey& key, bool skip) = 0;
  virtual KvFuture<std::monostate> pin(const KvChunkKey& key) = 0;
  virtual KvFuture<std::monostate> unpin(const KvChunkKey& key) = 0;
  virtual KvFuture<std::monostate> evict(const KvChunkKey& key) = 0;
  virtual KvFuture<std::optional<std::string>> health_check() = 0;
  virtual ConnectorCapabilities capabilities() const = 0;
};

class NullConnector final : public KvConnector {
 public:
  KvFuture<std::optional<KvLocation>> lookup(const KvChunkKey&) override;
  KvFuture<std::vector<std::optional<KvLocation>>> lookup_batch(const std::vector<KvChunkKey>& keys) override;
  KvFuture<std::vector<std::optional<KvLocation>>> lookup_batch_matching(
      const std::vector<KvChunkKey>& keys, const std::vector<std::vector<std::uint32_t>>& tokens) override;
  KvFuture<std::monostate> store(KvStoreRequest) override;
  KvFuture<KvFetchResult> fetch(const KvChunkKey&, const KvFetchOptions&) override;
  // There is nothing to promote in the null connector, so this has an empty body.
  void promote(const KvChunkKey&, bool) override {}
  KvFuture<std::monostate> pin(const KvChunkKey&) override;
  KvFuture<std::monostate> unpin(const KvChunkKey&) override;
  KvFuture<std::monostate> evict(const KvChunkKey&) override;
  KvFuture<std::optional<std::string>> health_check() override;
  ConnectorCapabilities capabilities() const override;
};

class LocalTiered final : public KvConnector {
 public:
  // The connector is returned in a shared_ptr, and config errors come back as a ConnectorError.
  static std::expected<std::shared_ptr<LocalTiered>, ConnectorError> create(LocalTieredConfig config);

  KvFuture<std::optional<KvLocation>> lookup(const KvChunkKey& key) override;
  KvFuture<std::vector<std::optional<KvLocation>>> lookup_batch(const std::vector<KvChunkKey>& keys) override;
  KvFuture<std::vector<std::optional<KvLocation>>> lookup_batch_matching(
      const std::vector<KvChunkKey>& keys, const std::vector<std::vector<std::uint32_t>>& tokens) override;
  KvFuture<std::monostate> store(KvStoreRequest request) override;
  KvFuture<KvFetchResult> fetch(const KvChunkKey& key, const KvFetchOptions& options) override;
  void promote(const KvChunkKey& key, bool skip) override;
  KvFuture<std::monostate> pin(const KvChunkKey& key) override;
  KvFuture<std::monostate> unpin(const KvChunkKey& key) override;
  KvFuture<std::monostate> evict(const KvChunkKey& key) override;
  KvFuture<std::optional<std::string>> health_check() override;
  ConnectorCapabilities capabilities() const override;

  // Summed sizes of the entries, and how many entries are held.
  std::uint64_t stored_bytes() const;
  std::size_t entry_count() const;

  // Each stored chunk keeps its hot page ids and the synthetic tokens of its key, used to index
  // prefix_. It also keeps the chunk's own tokens for the matching lookup and an optional
  // in-memory payload. bytes is the entry's accounted size, summed by stored_bytes.
  struct Entry {
    std::vector<std::uint32_t> pages;
    // These come from synthetic_tokens(key) and give the entry its place in prefix_.
    std::vector<std::uint32_t> synthetic;
    std::vector<std::uint32_t> tokens;
    // When this is empty, the chunk has no payload held in memory.
    std::optional<KvSpillPayload> payload;
    std::chrono::steady_clock::time_point stored;
    KvStoreOptions options;
    std::uint64_t bytes = 0;
    // This is drawn from next_order_, which only grows, so a lower value means an earlier
    // insertion.
    std::uint64_t order = 0;  // insertion order, for "first met" ties
  };

  LocalTiered(LocalTieredConfig config, PageTable table);

 private:
  using Store = SpillFileStore<KvChunkKey, KvChunkKeyHash>;

  // demote_one takes an eviction class, matching KvStoreOptions::eviction_class.
  std::expected<void, std::string> demote_one(std::uint8_t cls);
  std::uint64_t hot_in_use() const;
  bool page_hot(std::uint32_t page) const;
  std::expected<void, std::string> write_back();
  void enforce_budget();
  void remove_entry(const KvChunkKey& key);
  void expire(const KvChunkKey& key);
  std::optional<KvLocation> location(const Entry& e) const;
  std::expected<void, std::string> rehot(Entry& e, bool stop_on_no_room);

  LocalTieredConfig config_;
  // It is mutable so that const members such as stored_bytes, entry_count and capabilities can
  // lock it.
  mutable std::mutex mutex_;
  PageTable table_;
  PrefixCache prefix_;
  std::unordered_map<KvChunkKey, Entry, KvChunkKeyHash> entries_;
  // Pins live in their own set, apart from entries_, and are looked up through is_pinned.
  std::unordered_set<KvChunkKey, KvChunkKeyHash> pinned_;
  std::optional<Store> disk_;
  // This is the source of Entry::order. It is advanced once per stored entry.
  std::uint64_t next_order_ = 0;

  Entry* find(const KvChunkKey& key);
  bool is_pinned(const KvChunkKey& key) const;
};

// The synthetic token sequence of a key, used to index the tiered connector's prefix cache.
std::vector<std::uint32_t> synthetic_tokens(const KvChunkKey& key);

}  // namespace vantro::kv
