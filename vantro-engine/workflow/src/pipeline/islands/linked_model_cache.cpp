/*
 * Builds and reuses on-disk cache entries that hold a model file next to links to its external
 * initializer files. prepare_linked_model keys each entry by a SipHash13 of the model bytes and,
 * for each link, its name, normalized source path, size and source device, inode and modification
 * time. An existing entry is verified before reuse. Otherwise the entry is assembled in a
 * per-process staging directory using hard links with a symbolic-link fallback, the model is
 * written and fsynced, and the directory is published with one rename. If another writer's rename
 * wins, the staging copy is removed and that entry is verified instead.
 */
#include "pipeline/islands/linked_model_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>

#include "pipeline/values/engine_failure.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::islands {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kModelFile = "model.onnx";
constexpr std::string_view kStagingPrefix = ".staging-";
// How many staging directory names are tried before giving up.
constexpr unsigned kStagingAttempts = 1024;
constexpr mode_t kDirectoryMode = 0700;

// A process-wide counter keeps staging names distinct within one process even when the timestamps
// are equal.
std::atomic<std::uint64_t> g_staging_counter{0};

std::error_code last_error() { return {errno, std::generic_category()}; }

EngineError io_error(std::error_code ec, std::string context) {
  return EngineError::message(ec.message()).with_context(std::move(context));
}

std::string path_text(const fs::path& p) { return p.string(); }

// Collects base-10 digits least significant first and then reverses them; for example, 120 gathers
// "021" and returns "120".
std::string decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return {out.rbegin(), out.rend()};
}

// Feeds a path component by component, so that repeated separators and "." do not count.
void write_path(SipHash13& hash, const fs::path& path) {
  // Each kept component is followed by a NUL, so "ab/c" and "a/bc" hash differently, and the total
  // fed byte count ends the path. Example: "/a//./b" feeds "/", "a\0" and "b\0", so fed is 5.
  std::uint64_t fed = 0;
  auto feed = [&](std::string_view bytes) {
    hash.write(bytes);
    fed += bytes.size();
  };
  if (path.has_root_directory()) feed("/");
  for (const auto& part : path.relative_path()) {
    const auto& text = part.native();
    if (text.empty() || text == ".") continue;
    feed(text);
    feed(std::string_view("\0", 1));
  }
  hash.write_u64(fed);
}

// A single file name: not empty, no separator, not "." or "..".
bool plain_file_name(std::string_view name) {
  // NUL bytes are rejected as well as separators.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The first name that is not a plain file name stops the check with an error.
std::expected<void, EngineError> check_file_names(std::span<const LinkedExternalInitializer> links) {
  for (const auto& link : links) {
    if (!plain_file_name(link.file_name)) {
      return std::unexpected(EngineError::message(
          fmt::format("linked external initializer file name '{}' is not a plain file name", link.file_name)));
    }
  }
  return {};
}

// Creates `dir` and its missing parents with owner-only permissions.
std::expected<void, EngineError> make_directories(const fs::path& dir) {
  // Builds the path one prefix at a time. An existing prefix is accepted only if it is a
  // directory, and directories that already exist keep their current permissions.
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), kDirectoryMode) == 0) continue;
    const auto ec = last_error();
    struct stat st {};
    if (ec.value() == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(io_error(ec, fmt::format("failed to create linked-model cache directory {}", path_text(current))));
  }
  return {};
}

void remove_quietly(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// Removes the staging directories of processes that no longer exist.
void remove_stale_staging(const fs::path& root) {
  DIR* listing = ::opendir(root.c_str());
  if (!listing) return;
  std::vector<std::string> stale;
  while (const auto* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (!name.starts_with(kStagingPrefix)) continue;
    auto rest = name.substr(kStagingPrefix.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || end == rest.data() || *end != '-' || pid <= 0 || pid == ::getpid()) continue;
    // Only ESRCH, meaning no such process, marks an entry stale; a process that exists but cannot
    // be signalled keeps its directory.
    if (::kill(pid, 0) != 0 && errno == ESRCH) stale.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : stale) remove_quietly(root / name);
}

std::expected<void, EngineError> write_model(const fs::path& path, std::string_view bytes) {
  // The file is owner-only and truncated if it already exists.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(last_error(), fmt::format("failed to write {}", path_text(path))));
  std::size_t done = 0;
  // Partial writes are continued and EINTR is retried until every byte is written.
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(io_error(ec, fmt::format("failed to write {}", path_text(path))));
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync runs before close, so the contents reach the disk before the caller publishes the entry
  // by rename.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    return std::unexpected(io_error(last_error(), fmt::format("failed to write {}", path_text(path))));
  }
  return {};
}

std::expected<std::string, EngineError> read_file(const fs::path& path) {
  auto failed = [&] { return std::unexpected(io_error(last_error(), fmt::format("failed to read {}", path_text(path)))); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto error = failed();
    ::close(fd);
    return error;
  }
  // The buffer starts at the size fstat reports. Example: for a 10-byte file the first read fills
  // all 10 bytes, the buffer then grows to 4106, the next read returns 0, and the result is
  // trimmed back to 10.
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (true) {
    if (done == bytes.size()) bytes.resize(bytes.size() + 4096);  // the file grew
    const auto n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = failed();
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

// True for any path that stat can reach, whatever its type.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- SipHash-1-3 ----------------------------------------------------------------------------------

void SipHash13::compress(std::uint64_t m) {
  // Mixes one 64-bit word into the state: it is XOR'd into v3_ before a single round and into v0_
  // after it.
  v3_ ^= m;
  v0_ += v1_;
  v1_ = std::rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = std::rotl(v0_, 32);
  v2_ += v3_;
  v3_ = std::rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = std::rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = std::rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = std::rotl(v2_, 32);
  v0_ ^= m;
}

// Packs bytes into 64-bit words least significant byte first and compresses each full word.
// length_ counts every byte written, and its low three bits place the next byte within tail_.
void SipHash13::write(std::string_view bytes) {
  // Whole words while no partial word is pending.
  while (length_ % 8 == 0 && bytes.size() >= 8) {
    std::uint64_t word = 0;
    // Assembles the word from byte 7 down to byte 0, so byte 0 ends up as the lowest byte.
    for (int i = 7; i >= 0; --i) word = (word << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    compress(word);
    length_ += 8;
    bytes.remove_prefix(8);
  }
  // Leftover bytes go into tail_. Example: with 3 bytes pending, a 6-byte write fills shifts 24 to
  // 56, compresses once length_ reaches 8, and starts a new tail with the last byte.
  for (unsigned char byte : bytes) {
    tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ % 8));
    length_ += 1;
    if (length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
}

void SipHash13::write_u64(std::uint64_t value) {
  char bytes[8];
  // Emits the value least significant byte first, the same order write packs into words.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  write(std::string_view(bytes, 8));
}

std::uint64_t SipHash13::finish() const {
  // Works on a copy so the hasher can keep taking data after a finish.
  SipHash13 s = *this;
  // The low eight bits of the total length go in the top byte, above the pending tail bytes. For
  // example, 11 bytes written puts 0x0B above the 3 pending bytes.
  const std::uint64_t b = (length_ << 56) | tail_;
  s.compress(b);
  s.v2_ ^= 0xFF;
  for (int i = 0; i < 3; ++i) {
    s.v0_ += s.v1_;
    s.v1_ = std::rotl(s.v1_, 13);
    s.v1_ ^= s.v0_;
    s.v0_ = std::rotl(s.v0_, 32);
    s.v2_ += s.v3_;
    s.v3_ = std::rotl(s.v3_, 16);
    s.v3_ ^= s.v2_;
    s.v0_ += s.v3_;
    s.v3_ = std::rotl(s.v3_, 21);
    s.v3_ ^= s.v0_;
    s.v2_ += s.v1_;
    s.v1_ = std::rotl(s.v1_, 17);
    s.v1_ ^= s.v2_;
    s.v2_ = std::rotl(s.v2_, 32);
  }
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

// ---- Cache ----------------------------------------------------------------------------------------

LinkOperations system_link_operations() {
  LinkOperations ops;
  // Each operation returns an empty error_code on success and the current errno otherwise.
  ops.hard_link = [](const fs::path& source, const fs::path& link) {
    return ::link(source.c_str(), link.c_str()) == 0 ? std::error_code{} : last_error();
  };
  ops.symbolic_link = [](const fs::path& target, const fs::path& link) {
    return ::symlink(target.c_str(), link.c_str()) == 0 ? std::error_code{} : last_error();
  };
  return ops;
}

LinkedModelCache LinkedModelCache::from_config(const runtime_config::RuntimeConfig& config) {
  LinkedModelCache cache;
  cache.root_setting = config.linked_model_cache;
  // An empty setting is treated as unset, so the default root is used.
  if (cache.root_setting && cache.root_setting->empty()) cache.root_setting.reset();
  return cache;
}

std::expected<fs::path, EngineError> linked_model_cache_root(const LinkedModelCache& cache) {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::unexpected(io_error(ec, "failed to read the current directory"));
  // A relative setting is resolved against the current directory; an absolute one replaces it,
  // because path division by an absolute path yields that path.
  if (cache.root_setting) return cwd / *cache.root_setting;
  return cwd / "target" / "vantro-linked";
}

// Always 16 lowercase hex digits with zero padding; for example, 0xabc becomes "0000000000000abc".
std::string linked_model_key_text(std::uint64_t key) { return fmt::format("{:016x}", key); }

std::expected<std::uint64_t, EngineError> linked_model_cache_key(std::string_view model_bytes,
                                                                 std::span<const LinkedExternalInitializer> links) {
  SipHash13 hash;
  // The model size comes before the model bytes, so model and link data cannot run into each
  // other.
  hash.write_u64(model_bytes.size());
  hash.write(model_bytes);
  for (const auto& link : links) {
    hash.write(link.file_name);
    // A 0xFF byte ends the file name before the source path.
    hash.write(std::string_view("\xFF", 1));
    write_path(hash, link.source_path);
    hash.write_u64(link.size);
    struct stat st {};
    // A source that cannot be stat'ed fails the key instead of being hashed without identity.
    if (::stat(link.source_path.c_str(), &st) != 0) {
      return std::unexpected(io_error(last_error(), fmt::format("failed to read linked external initializer {}",
                                                                path_text(link.source_path))));
    }
    const auto device = static_cast<std::int64_t>(static_cast<std::int32_t>(st.st_dev));
    hash.write_u64(static_cast<std::uint64_t>(device));
    hash.write_u64(static_cast<std::uint64_t>(st.st_ino));
    // The modification time is part of the key, so touching a source file leads to a new entry.
    hash.write_u64(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    hash.write_u64(static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  }
  return hash.finish();
}

std::expected<void, EngineError> verify_linked_model_entry(std::string_view model_bytes,
                                                           std::span<const LinkedExternalInitializer> links,
                                                           const fs::path& entry) {
  // Each linked file must have the recorded size and share the source's device and inode. Because
  // stat follows links, both hard links and symbolic links pass. The stored model must then match
  // the bytes exactly.
  return base::guard(values::engine_failure, [&]() -> std::expected<void, EngineError> {
    VANTRO_TRY(check_file_names(links));
    for (const auto& link : links) {
      const auto linked = entry / link.file_name;
      struct stat st {};
      if (::stat(linked.c_str(), &st) != 0) {
        return std::unexpected(io_error(last_error(), fmt::format("failed to read {}", path_text(linked))));
      }
      if (static_cast<std::uint64_t>(st.st_size) != link.size) {
        return std::unexpected(EngineError::message(
            fmt::format("linked external initializer '{}' changed size", path_text(link.source_path))));
      }
      // The entry must reach the source file itself, not a file of the same size.
      struct stat source {};
      if (::stat(link.source_path.c_str(), &source) != 0 || source.st_dev != st.st_dev || source.st_ino != st.st_ino) {
        return std::unexpected(EngineError::message(fmt::format(
            "linked external initializer '{}' is not linked to its source file", path_text(link.source_path))));
      }
    }
    const auto model = entry / kModelFile;
    VANTRO_TRY_ASSIGN(auto stored, read_file(model));
    if (stored != model_bytes) {
      return std::unexpected(EngineError::message(fmt::format("linked model cache collision at {}", path_text(model))));
    }
    return {};
  });
}

std::expected<fs::path, EngineError> prepare_linked_model(std::string_view model_bytes,
                                                          std::span<const LinkedExternalInitializer> links,
                                                          const LinkedModelCache& cache) {
  return base::guard(values::engine_failure, [&]() -> std::expected<fs::path, EngineError> {
    VANTRO_TRY(check_file_names(links));
    VANTRO_TRY_ASSIGN(const auto key, linked_model_cache_key(model_bytes, links));
    VANTRO_TRY_ASSIGN(const auto root, linked_model_cache_root(cache));
    const auto entry = root / linked_model_key_text(key);
    // An existing entry is only verified, never rebuilt; if verification fails, the error is
    // returned.
    if (path_exists(entry)) {
      VANTRO_TRY(verify_linked_model_entry(model_bytes, links, entry));
      return entry / kModelFile;
    }
    // The root is created and stale staging directories are swept before a new one is allocated.
    VANTRO_TRY(make_directories(root));
    remove_stale_staging(root);

    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) return std::unexpected(EngineError::static_message("system clock is before the Unix epoch"));
    // Wall-clock time in nanoseconds, widened to 128 bits so the multiplication cannot overflow.
    const auto nanos = static_cast<unsigned __int128>(now.tv_sec) * 1'000'000'000u + static_cast<unsigned>(now.tv_nsec);
    const auto stamp = decimal(nanos);

    std::optional<fs::path> staging;
    // Names combine pid, timestamp and counter. EEXIST moves on to the next counter value, and any
    // other mkdir error stops immediately.
    for (unsigned attempt = 0; attempt < kStagingAttempts; ++attempt) {
      const auto counter = g_staging_counter.fetch_add(1);
      auto candidate = root / fmt::format("{}{}-{}-{}", kStagingPrefix, ::getpid(), stamp, counter);
      if (::mkdir(candidate.c_str(), kDirectoryMode) == 0) {
        staging = std::move(candidate);
        break;
      }
      const auto ec = last_error();
      if (ec.value() != EEXIST) {
        return std::unexpected(
            io_error(ec, fmt::format("failed to create linked-model staging directory {}", path_text(candidate))));
      }
    }
    if (!staging) {
      return std::unexpected(EngineError::message(
          fmt::format("could not allocate a linked-model staging directory under {}", path_text(root))));
    }

    for (const auto& link : links) {
      const auto target = *staging / link.file_name;
      // A successful hard link moves on to the next file. Otherwise a symbolic link is tried, and
      // if that also fails the staging directory is removed.
      if (!cache.links.hard_link(link.source_path, target)) continue;
      if (const auto ec = cache.links.symbolic_link(link.source_path, target)) {
        remove_quietly(*staging);
        return std::unexpected(io_error(ec, fmt::format("failed to link {} to {}", path_text(target),
                                                        path_text(link.source_path))));
      }
    }
    if (auto written = write_model(*staging / kModelFile, model_bytes); !written) {
      remove_quietly(*staging);
      return std::unexpected(std::move(written.error()));
    }
    // Publishing renames the whole staging directory onto the entry path, returning the model path
    // inside it.
    if (::rename(staging->c_str(), entry.c_str()) == 0) return entry / kModelFile;
    const auto rename_error = last_error();
    // If the rename failed and no entry exists, the failure is real, so staging is removed and the
    // rename error is returned.
    if (!path_exists(entry)) {
      remove_quietly(*staging);
      return std::unexpected(io_error(rename_error, fmt::format("failed to publish linked model {}", path_text(entry))));
    }
    // Another writer published first: drop ours and accept theirs once verified.
    std::error_code removal;
    // If the staging copy cannot be removed, the call fails even though a published entry exists.
    fs::remove_all(*staging, removal);
    if (removal) {
      return std::unexpected(io_error(removal, fmt::format("failed to remove {}", path_text(*staging))));
    }
    VANTRO_TRY(verify_linked_model_entry(model_bytes, links, entry));
    return entry / kModelFile;
  });
}

}  // namespace vantro::engine::islands
