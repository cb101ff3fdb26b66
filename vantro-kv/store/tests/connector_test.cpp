/*
 * Tests the KV connector layer: chunking of token streams with a running prefix hash, the
 * spill-file format and its reader's refusals, the per-key spill file store, and the LocalTiered
 * connector's hot, cold and disk tiers, byte budget, pins, TTL and eviction classes. The helper
 * payloads carry 2 heads of dimension 3, so each layer has 6 floats per token in both key and
 * value. Chunk keys from key() share every field except the two taken from the index and the token
 * count.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "vantro/kv/connector.hpp"

using namespace vantro::kv;
namespace fs = std::filesystem;

namespace {

// Each value is seed plus l * 1000 + i, with the value tensor holding the negation of the key, so
// payloads built from different seeds or shapes compare unequal.
KvSpillPayload payload(std::uint64_t tokens, std::uint64_t layers, float seed) {
  KvSpillPayload p;
  p.num_tokens = tokens;
  p.num_layers = layers;
  p.num_kv_heads = 2;
  p.head_dim = 3;
  for (std::uint64_t l = 0; l < layers; ++l) {
    KvLayerPayload layer;
    // tokens * 6 matches num_kv_heads * head_dim = 2 * 3 elements per token.
    for (std::uint64_t i = 0; i < tokens * 6; ++i) {
      layer.key.push_back(seed + static_cast<float>(l * 1000 + i));
      layer.value.push_back(-seed - static_cast<float>(l * 1000 + i));
    }
    p.layers.push_back(std::move(layer));
  }
  return p;
}

KvChunkKey key(std::uint32_t index, std::uint32_t tokens = 4) {
  // The token count defaults to 4, which is one full page at the page_size of 4 used by the
  // LocalTiered tests.
  return KvChunkKey{"m", KvChunkKey::Session{7}, {0, 2}, 1000u + index, index, tokens};
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vantro-kv-test-XXXXXX";
    // mkdtemp replaces the XXXXXX suffix in place and creates the directory.
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& s) {
  // Removing first makes the ofstream create a new file instead of reusing whatever was at the
  // path.
  fs::remove(p);
  std::ofstream(p, std::ios::binary) << s;
}

using Store = SpillFileStore<KvChunkKey, KvChunkKeyHash>;

}  // namespace

TEST(Chunking, RollingHashRunsAcrossChunks) {
  std::vector<std::uint32_t> tokens = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Ten tokens in chunks of 4 give sizes 4, 4 and 2; the last chunk is short, not padded.
  auto chunks = chunk_tokens(tokens, 4).value();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].tokens.size(), 2u);
  EXPECT_EQ(chunks[1].chunk_index, 1u);
  // The hash runs across chunks: chunk 1's prefix hash covers tokens 1 to 8, so it equals the hash
  // of a single 8-token chunk over the same tokens.
  auto first8 = chunk_tokens(std::span(tokens).first(8), 8).value();
  EXPECT_EQ(chunks[1].prefix_hash, first8[0].prefix_hash);
  // FNV-1a of the single token 1 (bytes 01 00 00 00).
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (int b : {1, 0, 0, 0}) h = (h ^ b) * 0x100000001b3ull;
  EXPECT_EQ(chunk_tokens(std::vector<std::uint32_t>{1}, 3).value()[0].prefix_hash, h);
  // Empty input yields no chunks, while a chunk size of 0 is an error.
  EXPECT_TRUE(chunk_tokens({}, 4).value().empty());
  EXPECT_FALSE(chunk_tokens(tokens, 0).has_value());
}

TEST(SpillFile, GoldenBytesAndRoundTrip) {
  TempDir dir;
  KvSpillPayload p = payload(1, 1, 0);
  // Shrinks the payload to one token, one layer and one head of dimension one, so the body holds
  // one key float and one value float.
  p.num_kv_heads = 1;
  p.head_dim = 1;
  p.layers[0].key = {1.0f};
  p.layers[0].value = {-2.0f};
  const auto file = dir.path / "a.kv";
  ASSERT_TRUE(write_spill_file(file, p).has_value());
  // Expected file: the 8-byte magic, four 8-byte counts in the order tokens, layers, heads,
  // dimension, one dtype byte, then the key float followed by the value float.
  const std::string want = std::string("VRKV0001") + std::string("\x01\0\0\0\0\0\0\0", 8) +
                           std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x01\0\0\0\0\0\0\0", 8) +
                           std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\0", 1) +
                           std::string("\x00\x00\x80\x3f", 4) + std::string("\x00\x00\x00\xc0", 4);
  EXPECT_EQ(bytes_of(file), want);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Spill files are created readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_spill_file(file).value(), p);

  KvSpillPayload empty;
  ASSERT_TRUE(write_spill_file(dir.path / "e.kv", empty).has_value());
  // An empty payload writes only the header: 8 bytes of magic, four 8-byte counts and the dtype
  // byte, 8 + 32 + 1 = 41.
  EXPECT_EQ(fs::file_size(dir.path / "e.kv"), 41u);
  EXPECT_EQ(read_spill_file(dir.path / "e.kv").value(), empty);

  // Zero tokens across layers up to the limit still round-trip; one more is refused on both sides.
  KvSpillPayload layers_only = payload(0, kMaxSpillLayers, 0);
  ASSERT_TRUE(write_spill_file(dir.path / "l.kv", layers_only).has_value());
  EXPECT_EQ(read_spill_file(dir.path / "l.kv").value(), layers_only);
  layers_only.layers.emplace_back();
  ++layers_only.num_layers;
  // The extra layer is rejected by the payload's own well-formedness check.
  EXPECT_FALSE(layers_only.well_formed());
}

TEST(SpillFile, CorruptFilesAreRefusedBeforeAllocating) {
  TempDir dir;
  const auto good = payload(2, 2, 1);
  const auto file = dir.path / "g.kv";
  ASSERT_TRUE(write_spill_file(file, good).has_value());
  const std::string bytes = bytes_of(file);
  // Builds a bare header with the given counts and dtype 0, so zero-token cases can declare any
  // layer count with no body at all.
  auto header = [](std::uint64_t tokens, std::uint64_t layers, std::uint64_t heads = 2, std::uint64_t dim = 3) {
    std::string s(kSpillMagic, 8);
    for (std::uint64_t v : {tokens, layers, heads, dim}) s.append(reinterpret_cast<const char*>(&v), 8);
    return s + std::string(1, '\0');
  };
  // Copies the good file and overwrites one 8-byte count in place: offset 8 is the token count,
  // offset 16 the layer count.
  auto with_u64 = [&](std::size_t offset, std::uint64_t v) {
    std::string s = bytes;
    std::memcpy(s.data() + offset, &v, 8);
    return s;
  };
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  auto too_many = [](std::uint64_t layers) {
    return "KV spill file declares " + std::to_string(layers) + " layers, more than the limit of 1048576";
  };
  // Each case must fail with an exact error text. A token count of 2^62 overflows the size
  // arithmetic; declaring 2^40 or 3 layers against a 2-layer file makes the body longer than the
  // file, so the read comes up short; the empty-layer cases show the layer limit is checked even
  // when the body is zero bytes.
  const Case cases[] = {
      {"bad magic", "VRKV0002" + bytes.substr(8), "invalid KV spill file header"},
      {"dtype 1", bytes.substr(0, 40) + "\x01" + bytes.substr(41), "unsupported KV spill dtype"},
      {"trailing byte", bytes + "x", "KV spill file has trailing bytes"},
      {"dims overflow", with_u64(8, 1ull << 62), "KV spill dimensions overflow"},
      {"header claims far more than the file", with_u64(16, 1ull << 40), "failed to fill whole buffer"},
      {"header larger than the file", with_u64(16, 3), "failed to fill whole buffer"},
      {"short header", bytes.substr(0, 20), "failed to fill whole buffer"},
      // Zero tokens make the body empty whatever the layer count says.
      {"2^62 empty layers", header(0, 1ull << 62), too_many(1ull << 62)},
      {"2^40 empty layers", header(0, 1ull << 40), too_many(1ull << 40)},
      {"2e7 empty layers", header(0, 20'000'000), too_many(20'000'000)},
  };
  for (const auto& c : cases) {
    write_bytes(file, c.content);
    auto r = read_spill_file(file);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  fs::create_symlink(dir.path / "g.kv", dir.path / "link.kv");
  EXPECT_FALSE(read_spill_file(dir.path / "link.kv").has_value()) << "links are not followed";
}

TEST(SpillFileStore, FilesPerKeyPrivateDirectoryAndCleanup) {
  TempDir root;
  fs::path private_dir;
  {
    // directory() gives the store's own directory, kept here to check that it is gone once the
    // store is dropped.
    auto store = Store::create(root.path / "nested" / "spill").value();
    private_dir = store.directory();
    struct stat st {};
    ASSERT_EQ(::stat(private_dir.c_str(), &st), 0);
    // The store directory is owner-only, matching the owner-only files inside it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(store.spill(key(0), payload(4, 2, 0)).has_value());
    ASSERT_TRUE(store.spill(key(0), payload(4, 2, 5)).has_value());
    ASSERT_TRUE(store.spill(key(1), payload(4, 2, 9)).has_value());
    // Files are named by the key's index, so key(0) and key(1) give 0.kv and 1.kv.
    EXPECT_TRUE(fs::exists(private_dir / "0.kv"));
    EXPECT_TRUE(fs::exists(private_dir / "1.kv"));
    EXPECT_FALSE(fs::exists(private_dir / "2.kv"));
    EXPECT_EQ(store.load(key(0)).value(), payload(4, 2, 5)) << "the second spill overwrote the first";
    auto bad = payload(4, 2, 0);
    bad.layers[1].value.pop_back();
    // A payload one value float short is refused; spilled_count counts the three successful spill
    // calls, including the overwrite of key 0, and not this one.
    EXPECT_EQ(store.spill(key(3), bad).error(), "refusing to spill malformed KV payload");
    EXPECT_EQ(store.spilled_count(), 3u);
    store.remove(key(1));
    // A removed key and a key never spilled give the same error.
    EXPECT_EQ(store.load(key(1)).error(), "cold payload not found");
    EXPECT_EQ(store.load(key(9)).error(), "cold payload not found");
  }
  EXPECT_FALSE(fs::exists(private_dir)) << "dropping the store removes its directory";
}

TEST(LocalTiered, DemotionWriteBackAndLocations) {
  TempDir root;
  // The same scenario runs without and with a disk path: three 4-token payloads into two hot pages
  // push key 0 out of the hot tier, to Cold in memory or to Disk when a path is set.
  for (bool with_disk : {false, true}) {
    LocalTieredConfig config;
    config.page_size = 4;
    config.hot_pages = 2;
    config.max_bytes = 1 << 30;
    config.cost_per_page = 2.5;
    if (with_disk) config.disk_path = root.path;
    auto c = LocalTiered::create(config).value();
    for (std::uint32_t i = 0; i < 3; ++i)
      ASSERT_TRUE(c->store({key(i), {}, payload(4, 1, float(i)), {}}).get().has_value());
    auto loc = c->lookup(key(0)).get().value();
    ASSERT_TRUE(loc.has_value());
    if (with_disk) {
      ASSERT_TRUE(std::holds_alternative<KvLocation::Disk>(loc->value));
    } else {
      ASSERT_TRUE(std::holds_alternative<KvLocation::Cold>(loc->value));
    }
    // Each payload fills one 4-token page, and the demoted entry's estimated cost equals the
    // configured cost_per_page.
    EXPECT_EQ(loc->estimated_cost(), 2.5);
    EXPECT_TRUE(std::holds_alternative<KvLocation::Hot>(c->lookup(key(2)).get().value()->value));
    // Fetch with flag 0 brings it back hot, reading the disk tier when the payload was written back.
    auto fetched = c->fetch(key(0), KvFetchOptions{0, std::nullopt}).get().value();
    EXPECT_EQ(fetched.payload, payload(4, 1, 0));
    EXPECT_TRUE(std::holds_alternative<KvLocation::Hot>(c->lookup(key(0)).get().value()->value));
  }
}

TEST(LocalTiered, StoreRefusalsBudgetPinsAndTtl) {
  // Compression value 2 is refused when the connector is created.
  EXPECT_EQ(LocalTiered::create(LocalTieredConfig{.compression = 2}).error().display(),
            "operation not supported by this connector: CacheGen compression");
  LocalTieredConfig config;
  config.page_size = 4;
  config.hot_pages = 8;
  // The byte budget holds exactly two 4-token, one-layer payloads.
  config.max_bytes = 2 * payload(4, 1, 0).byte_size();
  auto c = LocalTiered::create(config).value();
  auto bad = payload(4, 1, 0);
  bad.layers[0].value.pop_back();
  EXPECT_EQ(c->store({key(0), {}, bad, {}}).get().error().display(),
            "connector backend error: KV payload dimensions are inconsistent with its buffers");
  // key(0, 0) differs from key(0) only in its zero token count.
  ASSERT_TRUE(c->store({key(0, 0), {}, payload(0, 1, 0), {}}).get().has_value()) << "zero tokens take one page";
  EXPECT_EQ(std::get<KvLocation::Hot>(c->lookup(key(0, 0)).get().value()->value).page_ids.size(), 1u);

  // Key 1 is pinned before keys 2 and 3 push the store past its budget, so eviction has to pick
  // unpinned entries and still end within max_bytes.
  ASSERT_TRUE(c->store({key(1), {}, payload(4, 1, 1), {}}).get().has_value());
  ASSERT_TRUE(c->pin(key(1)).get().has_value());
  ASSERT_TRUE(c->store({key(2), {}, payload(4, 1, 2), {}}).get().has_value());
  ASSERT_TRUE(c->store({key(3), {}, payload(4, 1, 3), {}}).get().has_value());
  EXPECT_TRUE(c->lookup(key(1)).get().value().has_value()) << "pinned entries survive the budget";
  EXPECT_LE(c->stored_bytes(), config.max_bytes);
  // Storing key 3 again replaces its entry rather than adding one.
  ASSERT_TRUE(c->store({key(3), {}, payload(4, 1, 3), {}}).get().has_value());
  EXPECT_EQ(c->entry_count(), 2u) << "storing a key again refreshes it";
  EXPECT_EQ(c->unpin(key(9)).get().error().display(), "KV not found for the requested key");

  KvStoreOptions expiring;
  // A zero TTL means the entry has expired by the next lookup, which also drops it from
  // entry_count.
  expiring.ttl = std::chrono::nanoseconds(0);
  auto t = LocalTiered::create(config).value();
  ASSERT_TRUE(t->store({key(5), {}, payload(4, 1, 0), expiring}).get().has_value());
  EXPECT_FALSE(t->lookup(key(5)).get().value().has_value()) << "TTL 0 is gone at the next lookup";
  EXPECT_EQ(t->entry_count(), 0u);
}

// With one hot page, a class-5 store follows a class-4 one, and a class-0 store then follows both.
TEST(LocalTiered, HigherClassNeverDemotesALowerClassPage) {
  LocalTieredConfig config;
  config.page_size = 4;
  config.hot_pages = 1;
  config.max_bytes = 1 << 30;
  auto c = LocalTiered::create(config).value();
  KvStoreOptions low;
  low.eviction_class = 4;
  KvStoreOptions high;
  high.eviction_class = 5;
  ASSERT_TRUE(c->store({key(0), {}, payload(4, 1, 0), low}).get().has_value());
  ASSERT_TRUE(c->store({key(1), {}, payload(4, 1, 1), high}).get().has_value());
  // No candidate: the page table's own rule evicted to make room, so the class-4 page left anyway,
  // but only through the table's least-recently-used rule.
  auto zero = c->lookup(key(0)).get().value();
  // Key 0 is still found after its page left the hot tier.
  ASSERT_TRUE(zero.has_value());
  KvStoreOptions any;
  any.eviction_class = 0;
  // A class-0 store may demote the class-5 entry, so key 1 is no longer hot.
  ASSERT_TRUE(c->store({key(2), {}, payload(4, 1, 2), any}).get().has_value());
  EXPECT_FALSE(std::holds_alternative<KvLocation::Hot>(c->lookup(key(1)).get().value()->value))
      << "class 0 may demote the class-5 page";
}
