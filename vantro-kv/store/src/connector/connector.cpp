/*
 * Provides the shared pieces of the KV connector layer. It turns connector errors into messages,
 * reads a cost from each location kind, hashes chunk keys with a per-process key, splits a token
 * stream into fixed-size chunks with a running prefix hash, and spells a chunk key out as a token
 * sequence for the prefix trie. NullConnector follows: its lookups always miss, its fetch always
 * reports NotFound, and its store, pin, unpin and evict succeed without doing anything.
 */
#include <fmt/format.h>

#include <limits>

#include "vantro/base/hash.hpp"
#include "vantro/kv/connector.hpp"
#include "vantro/kv/prefix_cache.hpp"

namespace vantro::kv {

std::string ConnectorError::display() const {
  // NotFound and Backend are tested first; any other alternative is read as Unsupported through
  // std::get.
  if (std::holds_alternative<NotFound>(value)) return "KV not found for the requested key";
  if (const auto* b = std::get_if<Backend>(&value)) return fmt::format("connector backend error: {}", b->message);
  return fmt::format("operation not supported by this connector: {}", std::get<Unsupported>(value).what);
}

double KvLocation::estimated_cost() const {
  struct V {
    double operator()(const Hot&) const { return 0.0; }
    double operator()(const Cold& c) const { return c.estimated_cost; }
    double operator()(const Disk& d) const { return d.estimated_cost; }
    double operator()(const Remote& r) const { return r.estimated_cost; }
  };
  return std::visit(V{}, value);
}

std::size_t KvChunkKeyHash::operator()(const KvChunkKey& k) const noexcept {
  TokenHash mix;  // keyed per process
  base::Hasher h;
  h.add_bytes(k.model);
  // TokenHash only takes 32-bit inputs, so fold splits each 64-bit field into its low and high
  // halves and passes each half through the keyed mix before it reaches the hasher.
  auto fold = [&](std::uint64_t v) {
    h.add(mix(static_cast<std::uint32_t>(v))).add(mix(static_cast<std::uint32_t>(v >> 32)));
  };
  // The leading 0 or 1 separates the two scope kinds, so a session id and a domain hash that
  // happen to be the same number still feed different streams.
  if (const auto* s = std::get_if<KvChunkKey::Session>(&k.scope)) {
    fold(0);
    fold(s->id);
  } else {
    fold(1);
    fold(base::hash_bytes(std::get<KvChunkKey::Shared>(k.scope).domain));
  }
  fold(k.layout.first);
  fold(k.layout.second);
  fold(k.prefix_hash);
  fold(k.chunk_index);
  fold(k.num_tokens);
  return h.finish();
}

std::expected<std::vector<KvChunk>, ConnectorError> chunk_tokens(std::span<const std::uint32_t> tokens,
                                                                 std::size_t chunk_size) {
  if (chunk_size == 0) return std::unexpected(ConnectorError::backend("chunk_size must be greater than zero"));
  std::vector<KvChunk> out;
  // The hash is seeded once and never reset between chunks, so each chunk's prefix_hash covers
  // every token from the start of the stream through that chunk's end, and equal prefixes give
  // equal hashes.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // Chunks are cut every chunk_size tokens, with a shorter last one: 10 tokens with chunk_size 4
  // give chunks of 4, 4 and 2 at indexes 0, 1 and 2. An empty span gives an empty vector.
  for (std::size_t start = 0, index = 0; start < tokens.size(); start += chunk_size, ++index) {
    KvChunk chunk;
    const std::size_t end = std::min(tokens.size(), start + chunk_size);
    chunk.tokens.assign(tokens.begin() + static_cast<long>(start), tokens.begin() + static_cast<long>(end));
    // Each token is fed as four bytes, lowest first, with an xor and a multiply per byte in FNV-1a
    // style.
    for (std::uint32_t t : chunk.tokens) {
      for (int b = 0; b < 4; ++b) {
        hash ^= (t >> (8 * b)) & 0xFF;
        hash *= 0x100000001b3ull;
      }
    }
    chunk.prefix_hash = hash;
    chunk.chunk_index = static_cast<std::uint32_t>(index);
    out.push_back(std::move(chunk));
  }
  return out;
}

// Every string byte becomes a value from 0 to 255, and 256 marks the end of a string, so a domain
// or model name cannot run into the field after it. Session keys open with 0 and the id's high and
// low halves. Shared keys open with 1 and the domain bytes.
std::vector<std::uint32_t> synthetic_tokens(const KvChunkKey& key) {
  std::vector<std::uint32_t> out;
  if (const auto* s = std::get_if<KvChunkKey::Session>(&key.scope)) {
    out = {0, static_cast<std::uint32_t>(s->id >> 32), static_cast<std::uint32_t>(s->id)};
  } else {
    out.push_back(1);
    for (unsigned char c : std::get<KvChunkKey::Shared>(key.scope).domain) out.push_back(c);
  }
  out.push_back(256);
  for (unsigned char c : key.model) out.push_back(c);
  out.push_back(256);
  out.push_back(static_cast<std::uint32_t>(key.layout.first));
  out.push_back(static_cast<std::uint32_t>(key.layout.second));
  out.push_back(key.chunk_index);
  out.push_back(static_cast<std::uint32_t>(key.prefix_hash >> 32));
  out.push_back(static_cast<std::uint32_t>(key.prefix_hash));
  out.push_back(key.num_tokens);
  return out;
}

// ---- Null connector -------------------------------------------------------------------------------

KvFuture<std::optional<KvLocation>> NullConnector::lookup(const KvChunkKey&) { return std::optional<KvLocation>{}; }
// The batch variants answer with one empty optional per key, so the result stays aligned with the
// input.
KvFuture<std::vector<std::optional<KvLocation>>> NullConnector::lookup_batch(const std::vector<KvChunkKey>& keys) {
  return std::vector<std::optional<KvLocation>>(keys.size());
}
KvFuture<std::vector<std::optional<KvLocation>>> NullConnector::lookup_batch_matching(
    const std::vector<KvChunkKey>& keys, const std::vector<std::vector<std::uint32_t>>&) {
  return std::vector<std::optional<KvLocation>>(keys.size());
}
KvFuture<std::monostate> NullConnector::store(KvStoreRequest) { return std::monostate{}; }
KvFuture<KvFetchResult> NullConnector::fetch(const KvChunkKey&, const KvFetchOptions&) {
  return std::unexpected(ConnectorError{ConnectorError::NotFound{}});
}
KvFuture<std::monostate> NullConnector::pin(const KvChunkKey&) { return std::monostate{}; }
KvFuture<std::monostate> NullConnector::unpin(const KvChunkKey&) { return std::monostate{}; }
KvFuture<std::monostate> NullConnector::evict(const KvChunkKey&) { return std::monostate{}; }
KvFuture<std::optional<std::string>> NullConnector::health_check() { return std::optional<std::string>{}; }
ConnectorCapabilities NullConnector::capabilities() const {
  return {{0}, std::numeric_limits<std::uint64_t>::max(), false, false, false};
}

}  // namespace vantro::kv
