// Lossless f32 KV payloads and the disk tier that keeps them in "VRKV0001" spill files, one file
// per chunk key in a private directory removed with the store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantro::kv {

struct KvLayerPayload {
  std::vector<float> key;    // [num_kv_heads, num_tokens, head_dim]
  std::vector<float> value;
  friend bool operator==(const KvLayerPayload&, const KvLayerPayload&) = default;
};

struct KvSpillPayload {
  std::vector<KvLayerPayload> layers;
  std::uint64_t num_tokens = 0;
  std::uint64_t num_layers = 0;
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;
  friend bool operator==(const KvSpillPayload&, const KvSpillPayload&) = default;

  // Layers match num_layers (at most kMaxSpillLayers) and every buffer holds
  // num_tokens * num_kv_heads * head_dim values.
  bool well_formed() const;
  // 4 x the number of key and value elements (saturating).
  std::uint64_t byte_size() const;
};

inline constexpr char kSpillMagic[8] = {'V', 'R', 'K', 'V', '0', '0', '0', '1'};
inline constexpr std::uint64_t kSpillHeaderBytes = 41;
// The most layers a payload may have: the page table's limit for a model. A zero-token payload
// has no body, so the file's size cannot bound its layer count.
inline constexpr std::uint64_t kMaxSpillLayers = std::uint64_t{1} << 20;

// The cold-payload interface of the tiered connector, keyed by an opaque chunk identity.
template <class Key>
class ColdPayloadStore {
 public:
  virtual ~ColdPayloadStore() = default;
  virtual std::expected<void, std::string> spill(const Key& key, const KvSpillPayload& payload) = 0;
  virtual std::expected<KvSpillPayload, std::string> load(const Key& key) = 0;
  virtual void remove(const Key& key) = 0;
  virtual std::uint64_t spilled_count() const = 0;
};

// Writes and reads one spill file (used by the store; exposed for format tests).
std::expected<void, std::string> write_spill_file(const std::filesystem::path& path, const KvSpillPayload& payload);
std::expected<KvSpillPayload, std::string> read_spill_file(const std::filesystem::path& path);

// Creates root (and parents) and a fresh private directory in it: mode 0700, refused if it exists.
std::expected<std::filesystem::path, std::string> create_private_spill_directory(const std::filesystem::path& root);

template <class Key, class Hash>
class SpillFileStore final : public ColdPayloadStore<Key> {
 public:
  static std::expected<SpillFileStore, std::string> create(const std::filesystem::path& root) {
    auto dir = create_private_spill_directory(root);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return SpillFileStore(std::move(*dir));
  }
  SpillFileStore(SpillFileStore&& other) noexcept
      : directory_(std::move(other.directory_)), files_(std::move(other.files_)),
        next_file_number_(other.next_file_number_), spilled_(other.spilled_) {
    other.directory_.clear();
  }
  SpillFileStore& operator=(SpillFileStore&&) = delete;
  ~SpillFileStore() override {
    if (directory_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(directory_, ec);
  }

  std::expected<void, std::string> spill(const Key& key, const KvSpillPayload& payload) override {
    if (!payload.well_formed()) return std::unexpected(std::string("refusing to spill malformed KV payload"));
    auto it = files_.find(key);
    if (it == files_.end()) {
      it = files_.emplace(key, directory_ / (std::to_string(next_file_number_) + ".kv")).first;
      ++next_file_number_;
    }
    if (auto w = write_spill_file(it->second, payload); !w) return w;
    ++spilled_;
    return {};
  }
  std::expected<KvSpillPayload, std::string> load(const Key& key) override {
    auto it = files_.find(key);
    if (it == files_.end()) return std::unexpected(std::string("cold payload not found"));
    return read_spill_file(it->second);
  }
  void remove(const Key& key) override {
    auto it = files_.find(key);
    if (it == files_.end()) return;
    std::error_code ec;
    std::filesystem::remove(it->second, ec);
    files_.erase(it);
  }
  std::uint64_t spilled_count() const override { return spilled_; }
  const std::filesystem::path& directory() const { return directory_; }

 private:
  explicit SpillFileStore(std::filesystem::path dir) : directory_(std::move(dir)) {}
  std::filesystem::path directory_;
  std::unordered_map<Key, std::filesystem::path, Hash> files_;
  std::uint64_t next_file_number_ = 0;
  std::uint64_t spilled_ = 0;
};

}  // namespace vantro::kv
