/*
 * Writes and reads KV payloads as spill files. Each file has a header with a magic tag, four
 * 64-bit dimensions and a dtype byte, followed by each layer's key floats and then its value
 * floats. The writer always creates a new owner-only file and syncs both the file and its
 * directory. The reader checks the header dimensions against the file size before allocating, so a
 * corrupt header returns an error instead of requesting a huge buffer. Directory creation gives
 * each caller a newly made directory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "vantro/kv/spill.hpp"
#include "vantro/base/saturating.hpp"
#include "vantro/base/try.hpp"

// Dimensions and floats are copied in host byte order, so the on-disk layout is little-endian only
// because this assertion holds.
static_assert(std::endian::native == std::endian::little, "spill files are written in native little-endian order");

namespace vantro::kv {
namespace {

std::string os_error(int err) { return std::strerror(err); }

// Owns one descriptor and closes it at scope exit, so every early return closes the file; copying
// is deleted so only one object ever closes it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Loops over partial writes and retries calls interrupted by a signal.
std::expected<void, std::string> write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Exact read; an early end of file is an I/O error.
std::expected<void, std::string> read_exact(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (r == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return {};
}

// Fsyncs the directory so a newly created file's name survives a crash along with its data.
std::expected<void, std::string> sync_directory(const std::filesystem::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return std::unexpected(os_error(errno));
  if (::fsync(d.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Gives directories made by one process in the same nanosecond distinct names.
std::atomic<std::uint64_t> g_store_counter{0};

}  // namespace

// Requires the layer count to match num_layers and stay within kMaxSpillLayers, and each layer's
// key and value to hold exactly tokens × heads × head_dim floats. For example, 4 tokens, 2 heads
// and dim 8 give 64. A product that overflows 64 bits fails.
bool KvSpillPayload::well_formed() const {
  if (layers.size() != num_layers || num_layers > kMaxSpillLayers) return false;
  std::uint64_t n;
  if (__builtin_mul_overflow(num_tokens, num_kv_heads, &n) || __builtin_mul_overflow(n, head_dim, &n)) return false;
  for (const auto& l : layers)
    if (l.key.size() != n || l.value.size() != n) return false;
  return true;
}

std::uint64_t KvSpillPayload::byte_size() const {
  std::uint64_t elements = 0;
  for (const auto& l : layers) elements += l.key.size() + l.value.size();
  // Four bytes per f32 element, capped at the 64-bit maximum instead of wrapping.
  return base::saturating_mul(elements, 4);
}

std::expected<void, std::string> write_spill_file(const std::filesystem::path& path, const KvSpillPayload& payload) {
  // A fresh file each time: never follow a link planted at the name, never write through another
  // file's handle.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  // O_EXCL fails if anything appears at the name between unlink and open; mode 0600 limits the
  // file to its owner.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  char header[kSpillHeaderBytes];
  std::memcpy(header, kSpillMagic, 8);
  const std::uint64_t fields[4] = {payload.num_tokens, payload.num_layers, payload.num_kv_heads, payload.head_dim};
  std::memcpy(header + 8, fields, sizeof fields);
  header[40] = 0;  // dtype f32
  if (auto w = write_all(fd.get(), header, sizeof header); !w) return w;
  for (const auto& layer : payload.layers) {
    if (auto w = write_all(fd.get(), layer.key.data(), layer.key.size() * 4); !w) return w;
    if (auto w = write_all(fd.get(), layer.value.data(), layer.value.size() * 4); !w) return w;
  }
  // The file's data is synced before its directory entry.
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return sync_directory(path.parent_path());
}

namespace {

std::expected<KvSpillPayload, std::string> read_spill_fd(int fd) {
  char magic[8];
  VANTRO_TRY(read_exact(fd, magic, 8));
  if (std::memcmp(magic, kSpillMagic, 8) != 0) return std::unexpected(std::string("invalid KV spill file header"));
  std::uint64_t fields[4];
  VANTRO_TRY(read_exact(fd, fields, sizeof fields));
  std::uint8_t dtype;
  VANTRO_TRY(read_exact(fd, &dtype, 1));
  if (dtype != 0) return std::unexpected(std::string("unsupported KV spill dtype"));
  KvSpillPayload p;
  p.num_tokens = fields[0];
  p.num_layers = fields[1];
  p.num_kv_heads = fields[2];
  p.head_dim = fields[3];
  std::uint64_t n, body;
  if (__builtin_mul_overflow(p.num_tokens, p.num_kv_heads, &n) || __builtin_mul_overflow(n, p.head_dim, &n))
    return std::unexpected(std::string("KV spill dimensions overflow"));
  // The body is two float arrays per layer at 4 bytes each, so 8 bytes per element: 64 elements
  // over 2 layers is 1024 bytes. Every product is overflow-checked before the size comparison.
  if (__builtin_mul_overflow(n, 8, &body) || __builtin_mul_overflow(body, p.num_layers, &body) ||
      body > std::numeric_limits<std::uint64_t>::max() - kSpillHeaderBytes)
    return std::unexpected(std::string("KV spill dimensions overflow"));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Matching the exact size before resizing any vector bounds the allocation by the file's real
  // length.
  if (size > kSpillHeaderBytes + body) return std::unexpected(std::string("KV spill file has trailing bytes"));
  if (size < kSpillHeaderBytes + body) return std::unexpected(std::string("failed to fill whole buffer"));
  // The file's size bounds every count but the layers of an empty body: those meet the limit.
  if (p.num_layers > kMaxSpillLayers)
    return std::unexpected(
        fmt::format("KV spill file declares {} layers, more than the limit of {}", p.num_layers, kMaxSpillLayers));
  p.layers.resize(p.num_layers);
  for (auto& layer : p.layers) {
    layer.key.resize(n);
    layer.value.resize(n);
    VANTRO_TRY(read_exact(fd, layer.key.data(), n * 4));
    VANTRO_TRY(read_exact(fd, layer.value.data(), n * 4));
  }
  // A final one-byte read catches data appended after fstat.
  char extra;
  const ssize_t more = ::read(fd, &extra, 1);
  if (more < 0) return std::unexpected(os_error(errno));
  if (more > 0) return std::unexpected(std::string("KV spill file has trailing bytes"));
  return p;
}

}  // namespace

std::expected<KvSpillPayload, std::string> read_spill_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the final path component is a symbolic link.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  // A body that matches a large file can still exceed free memory: that is an error, not a throw.
  try {
    return read_spill_fd(fd.get());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory reading KV spill file"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("out of memory reading KV spill file"));
  }
}

// Creates root if needed, then a new directory named from the pid, wall-clock nanoseconds, a
// process counter and 64 random bits. mkdir fails if the name exists, so an existing directory is
// never reused, and mode 0700 limits it to the owner.
std::expected<std::filesystem::path, std::string> create_private_spill_directory(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(ec.message());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::random_device rd;
  const std::uint64_t salt = (static_cast<std::uint64_t>(rd()) << 32) | rd();
  const auto dir = root / fmt::format("vantro-kv-{}-{}-{}-{:016x}", ::getpid(), nanos, g_store_counter.fetch_add(1),
                                      salt);
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
  return dir;
}

}  // namespace vantro::kv
