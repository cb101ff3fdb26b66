/*
 * Connects prompt prefix reuse to an external KV connector that stores fixed-size chunks of tokens
 * with their KV payloads. create checks and normalises the settings, and key_of gives each chunk a
 * key from the model name, the scope (one shared domain, or the session), the layout and the
 * chunk's hash and index. lookup_candidates does the work that probe_prefix and extend_prefix
 * share: it splits the prompt after the part already reused and asks the connector about all full
 * chunks in one batch call. probe_prefix only counts the chunks that would be worth importing.
 * extend_prefix also fetches and checks them. store_chunks writes the full chunks of a finished
 * sequence back. Every connector failure is logged as a warning and treated as a miss, so a broken
 * connector never fails a request.
 */
#include "engine/connector_bridge/connector_bridge.hpp"

#include <cmath>

#include <fmt/format.h>

#include "vantro/base/diagnostics.hpp"
#include "vantro/base/strings.hpp"

namespace vantro::engine::connector_bridge {
namespace {

// Connector futures are ready on their first poll; one that is not is reported as a backend error.
template <class T>
std::expected<T, kv::ConnectorError> run(kv::KvFuture<T> future) {
  // Polls the future once. A poll that is not ready becomes a backend ConnectorError; otherwise
  // the completed future's result, whether a value or the connector's own error, is returned as it
  // is.
  auto polled = future.poll();
  if (!polled) return std::unexpected(kv::ConnectorError::backend("connector future did not complete"));
  return std::move(*polled);
}

void warn(std::string_view message, std::vector<diag::Field> fields) {
  diag::warn(kEventTarget, message, std::move(fields));
}

}  // namespace

// Holds a kv::NullConnector but does not set active_; only create sets active_ to true, which is
// what lets lookups and stores run.
ConnectorBridge::ConnectorBridge() : connector_(std::make_shared<kv::NullConnector>()) {}

std::expected<ConnectorBridge, EngineError> ConnectorBridge::create(std::shared_ptr<kv::KvConnector> connector,
                                                                    std::string model_name,
                                                                    std::optional<std::string> shared_domain,
                                                                    std::uint64_t chunk_size,
                                                                    std::pair<std::uint64_t, std::uint64_t> layout,
                                                                    std::uint8_t eviction_class,
                                                                    double recompute_cost_per_token) {
  // Only a domain that is present but empty is refused. An absent domain is allowed and gives
  // every chunk a per-session scope in key_of.
  if (shared_domain && shared_domain->empty()) {
    return std::unexpected(EngineError::message(
        "KV connector shared isolation domain must be non-empty; use session isolation or configure an explicit "
        "tenancy/reuse domain"));
  }
  if (!connector) return std::unexpected(EngineError::message("KV connector bridge needs a connector"));
  ConnectorBridge bridge;
  bridge.connector_ = std::move(connector);
  bridge.model_name_ = std::move(model_name);
  bridge.shared_domain_ = std::move(shared_domain);
  // chunk_size_ is later used as a divisor and modulus in lookup_candidates, so 0 is raised to 1.
  bridge.chunk_size_ = std::max<std::uint64_t>(chunk_size, 1);
  bridge.layout_ = layout;
  bridge.eviction_class_ = eviction_class;
  // NaN and negative rates become 0. At rate 0, worth_importing passes only chunks whose cost is
  // 0, such as hot locations.
  bridge.recompute_cost_per_token_ =
      std::isnan(recompute_cost_per_token) ? 0.0 : std::max(recompute_cost_per_token, 0.0);
  bridge.active_ = true;
  return bridge;
}

// Two sessions produce the same key for the same chunk only when a shared domain is configured;
// without one the session id keeps their keys apart.
kv::KvChunkKey ConnectorBridge::key_of(std::uint64_t session, const kv::KvChunk& chunk) const {
  kv::KvChunkKey key;
  key.model = model_name_;
  if (shared_domain_) key.scope = kv::KvChunkKey::Shared{*shared_domain_};
  else key.scope = kv::KvChunkKey::Session{session};
  key.layout = layout_;
  key.prefix_hash = chunk.prefix_hash;
  key.chunk_index = chunk.chunk_index;
  // The token count is narrowed to 32 bits to fit the key.
  key.num_tokens = static_cast<std::uint32_t>(chunk.tokens.size());
  return key;
}

// Imports a chunk only if recomputing it would cost at least as much as loading it. Example: at
// 0.5 per token, a 256-token chunk is worth 128, so a cold location with estimated cost 128 is
// imported and one with cost 129 is not. A hot location always counts as cost 0.
bool ConnectorBridge::worth_importing(const kv::KvLocation& location, std::uint64_t tokens) const {
  const double cost = std::holds_alternative<kv::KvLocation::Hot>(location.value) ? 0.0 : location.estimated_cost();
  return recompute_cost_per_token_ * static_cast<double>(tokens) >= cost;
}

std::optional<ConnectorBridge::Candidates> ConnectorBridge::lookup_candidates(std::uint64_t session,
                                                                              std::span<const std::uint32_t> prompt,
                                                                              std::uint64_t reused,
                                                                              std::string_view failure_event) {
  // Returns nothing when the connector is inactive, when the whole prompt is already reused, or
  // when reuse stops inside a chunk, because a lookup can only start at a chunk boundary.
  if (!active_ || reused >= prompt.size() || reused % chunk_size_ != 0) return std::nullopt;
  auto chunked = kv::chunk_tokens(prompt, chunk_size_);
  if (!chunked) {
    warn(failure_event, {{"error", chunked.error().display()}});
    return std::nullopt;
  }
  // With chunk_size_ 256 and 512 reused tokens, the lookup starts at chunk 2.
  const auto first = reused / chunk_size_;
  if (first >= chunked->size()) return std::nullopt;
  Candidates c;
  std::vector<std::vector<std::uint32_t>> tokens;
  for (std::size_t i = first; i < chunked->size(); ++i) {
    auto& chunk = (*chunked)[i];
    // A chunk shorter than chunk_size_ is skipped before anything is added to keys, tokens or
    // chunks. That keeps the three lists aligned by index, which the walks in extend_prefix and
    // probe_prefix rely on.
    if (chunk.tokens.size() != chunk_size_) continue;
    c.keys.push_back(key_of(session, chunk));
    tokens.push_back(chunk.tokens);
    c.chunks.push_back(std::move(chunk));
  }
  // Keys are counted even when the batch call later fails.
  counters_.keys_looked_up += c.keys.size();
  if (c.keys.empty()) return std::nullopt;
  // The local copy of the shared pointer keeps the connector alive for the length of the call.
  auto connector = connector_;
  auto answers = run(connector->lookup_batch_matching(c.keys, tokens));
  if (!answers) {
    warn(failure_event, {{"error", answers.error().display()}});
    return std::nullopt;
  }
  // answers holds a single batch result. Callers read front(), and its entries line up with keys
  // and chunks by index.
  c.answers.push_back(std::move(*answers));
  return c;
}

PrefixExtension ConnectorBridge::extend_prefix(std::uint64_t session, std::span<const std::uint32_t> prompt,
                                               std::uint64_t reused, std::uint64_t max_tokens,
                                               std::uint32_t fetch_flag,
                                               std::optional<std::uint64_t> fetch_reference) {
  PrefixExtension out;
  auto candidates =
      lookup_candidates(session, prompt, reused, "KV connector lookup_batch failed; not extending prefix");
  if (!candidates) return out;
  auto connector = connector_;
  const auto& answers = candidates->answers.front();
  std::uint64_t position = reused;
  // Every exit from this loop is a break, so the imported chunks always form one unbroken run that
  // starts right after the reused tokens.
  for (std::size_t i = 0; i < std::min(answers.size(), candidates->chunks.size()); ++i) {
    const auto& chunk = candidates->chunks[i];
    const auto length = static_cast<std::uint64_t>(chunk.tokens.size());
    // The budget applies to whole chunks. With max_tokens 600 and 256-token chunks, two chunks
    // (512 tokens) are imported, and the third is refused because it would reach 768.
    if (out.tokens + length > max_tokens) break;
    if (!answers[i] || !worth_importing(*answers[i], length)) break;
    auto fetched = run(connector->fetch(candidates->keys[i], kv::KvFetchOptions{fetch_flag, fetch_reference}));
    if (!fetched) {
      warn("KV connector fetch failed; ending prefix extension", {{"error", fetched.error().display()}});
      break;
    }
    // The key names a 64-bit hash of the whole prefix; the stored tokens decide.
    if (fetched->tokens != chunk.tokens) {
      warn("KV connector fetch returned another prompt's chunk; ending prefix extension",
           {{"chunk_index", std::to_string(chunk.chunk_index)}});
      break;
    }
    if (!fetched->payload.well_formed() || fetched->payload.num_tokens != length) {
      warn("KV connector fetch returned mismatched payload; ending prefix extension", {});
      break;
    }
    // position starts at reused and grows by each chunk's length, recording where in the prompt
    // each payload belongs.
    out.chunks.push_back({std::move(fetched->payload), position, length});
    ++out.chunk_hits;
    out.tokens += length;
    position += length;
  }
  counters_.chunk_hits += out.chunk_hits;
  counters_.hit_tokens += out.tokens;
  // Only this path adds to imported_tokens. probe_prefix counts hits without importing them.
  counters_.imported_tokens += out.tokens;
  return out;
}

PrefixProbe ConnectorBridge::probe_prefix(std::uint64_t session, std::span<const std::uint32_t> prompt,
                                          std::uint64_t reused) {
  PrefixProbe out;
  auto candidates = lookup_candidates(session, prompt, reused, "KV connector lookup_batch failed; recomputing prefix");
  if (!candidates) return out;
  const auto& answers = candidates->answers.front();
  // Uses the same stopping rule as extend_prefix but fetches nothing and has no token budget, so
  // it can report more than an import would actually bring in.
  for (std::size_t i = 0; i < std::min(answers.size(), candidates->chunks.size()); ++i) {
    const auto length = static_cast<std::uint64_t>(candidates->chunks[i].tokens.size());
    if (!answers[i] || !worth_importing(*answers[i], length)) break;
    ++out.chunk_hits;
    out.tokens += length;
  }
  counters_.chunk_hits += out.chunk_hits;
  counters_.hit_tokens += out.tokens;
  if (out.tokens != 0) {
    diag::info(kEventTarget, "KV connector could extend prefix reuse; import deferred",
               {{"chunk_hits", std::to_string(out.chunk_hits)}, {"would_extend_tokens", std::to_string(out.tokens)}});
  }
  return out;
}

void ConnectorBridge::store_chunks(std::uint64_t session, std::span<const std::uint32_t> tokens,
                                   std::uint64_t token_count, std::uint64_t kv_length,
                                   std::span<const kv_bridge::ExportedLayer> layers, kv_bridge::KvGeometry geometry) {
  if (!active_) return;
  // Only tokens that are both in the token span and covered by the exported KV can be stored.
  const auto n = std::min({token_count, kv_length, static_cast<std::uint64_t>(tokens.size())});
  // Fewer tokens than one chunk means there is nothing full to store.
  if (n < chunk_size_) return;
  auto chunked = kv::chunk_tokens(tokens.first(n), chunk_size_);
  if (!chunked) {
    warn("KV connector extract failed; chunk not cached externally",
         {{"error", chunked.error().display()}, {"chunk_start", "0"}, {"num_tokens", std::to_string(n)}});
    return;
  }
  auto connector = connector_;
  std::uint64_t start = 0;
  for (auto& chunk : *chunked) {
    const auto length = static_cast<std::uint64_t>(chunk.tokens.size());
    // start advances for every chunk, including skipped ones, so each chunk's payload is cut at
    // its true offset. After two 256-token chunks, the next one starts at 512.
    const auto chunk_start = start;
    start += length;
    if (length < chunk_size_) continue;
    auto payload = kv_bridge::collect_chunk_payload(layers, geometry, chunk_start, length);
    if (!payload) {
      warn("KV connector extract failed; chunk not cached externally",
           {{"error", payload.error().to_string()},
            {"chunk_start", std::to_string(chunk_start)},
            {"num_tokens", std::to_string(length)}});
      continue;
    }
    kv::KvStoreRequest request;
    request.key = key_of(session, chunk);
    request.tokens = std::move(chunk.tokens);
    request.payload = std::move(*payload);
    request.options = kv::KvStoreOptions{std::nullopt, true, true, eviction_class_};
    // A failed extract or store skips only that chunk; the chunks after it are still tried.
    if (auto stored = run(connector->store(std::move(request))); !stored) {
      warn("KV connector store failed; chunk not cached externally", {{"error", stored.error().display()}});
      continue;
    }
    ++counters_.chunks_stored;
  }
}

// The model directory is resolved to a canonical path if possible, otherwise to an absolute path,
// and otherwise used as given. This lets the same directory named in different ways produce the
// same key name.
std::string model_key_name(const std::filesystem::path& model_dir) {
  std::error_code ec;
  auto absolute = std::filesystem::weakly_canonical(model_dir, ec);
  if (ec) absolute = std::filesystem::absolute(model_dir, ec);
  if (ec) absolute = model_dir;
  // lexically_normal keeps a trailing separator, as in "/a/b/". The loop that follows strips it
  // but leaves a lone "/" alone.
  auto text = strings::lossy_utf8(absolute.lexically_normal().string());
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // An empty path falls back to a fixed name, so the key's model field is never empty.
  return text.empty() ? std::string("vantro-model") : text;
}

std::expected<ConnectorBridge, EngineError> build_kv_connector(const std::optional<KvConnectorConfig>& config,
                                                               const std::filesystem::path& model_dir,
                                                               const kv_bridge::KvPortPairs* pairs) {
  // Without a config, the bridge is the default one over kv::NullConnector.
  if (!config) return ConnectorBridge();
  // Only the kv::LocalTieredConfig part of the config reaches the connector. The model name, chunk
  // size, domain, eviction class and cost go to the bridge.
  auto connector = kv::LocalTiered::create(static_cast<const kv::LocalTieredConfig&>(*config));
  if (!connector) {
    return std::unexpected(
        EngineError::message(fmt::format("failed to build LocalTiered KV connector: {}", connector.error().display())));
  }
  auto name = config->model_name ? *config->model_name : model_key_name(model_dir);
  // A chunk size of 0 in the config means the default of 256.
  const auto chunk_size = config->chunk_size == 0 ? 256 : config->chunk_size;
  // The layout's second value is the number of layers when there are at least two, and 1
  // otherwise.
  const std::uint64_t w = pairs && pairs->num_layers >= 2 ? pairs->num_layers : 1;
  return ConnectorBridge::create(std::move(*connector), std::move(name), config->shared_domain, chunk_size, {0, w},
                                 config->eviction_class, config->recompute_cost_per_token);
}

}  // namespace vantro::engine::connector_bridge
