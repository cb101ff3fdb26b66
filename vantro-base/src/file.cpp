/*
 * Reads files from disk. read_file_bytes loads a whole file through stdio. ReadOnlyFile opens a
 * regular file once, records its size at open time, and then serves positional reads or a shared
 * read-only mapping of that size. Non-regular files are rejected with a description of their kind.
 * file_shrank_while_read supplies an error code in a category of its own, for callers that get
 * fewer bytes than the recorded size.
 */
#include "vantro/base/file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>

namespace vantro::base {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Only called with a mode already known not to be a regular file; file types not listed fall
// through to "a special file".
std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

class FileReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vantro-file"; }
  std::string message(int) const override {
    return "the file became shorter while it was read: it was truncated or rewritten meanwhile; read it again once "
           "it is fully written";
  }
};

}  // namespace

// Value 1 is the only code used in this category, and message ignores the value, so any code in it
// reads the same.
std::error_code file_shrank_while_read() {
  static const FileReadCategory category;
  return {1, category};
}

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string bytes;
  char buffer[1 << 16];
  // Reads in 64 KiB chunks until fread returns 0, which happens both at end of file and on an
  // error; ferror then tells the two apart.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) bytes.append(buffer, n);
  // fread is not required to set errno, so a read failure is reported as EIO.
  if (std::ferror(file.get())) return std::unexpected(std::error_code(EIO, std::generic_category()));
  return bytes;
}

std::optional<std::string_view> non_regular_file_kind(const std::filesystem::path& path) {
  struct stat st {};
  // A path that cannot be stat'ed also gives nullopt, just like a regular file, so a kind is
  // returned only when it is known.
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return kind_of(st.st_mode);
}

std::string ReadOnlyFile::OpenError::text() const {
  if (kind.empty()) return code.message();
  return "it is " + std::string(kind) + ", not a regular file";
}

std::expected<ReadOnlyFile, ReadOnlyFile::OpenError> ReadOnlyFile::open(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // An OpenError carries either a code or a kind, and text() prefers the kind when it is
  // non-empty.
  if (fd < 0) return std::unexpected(OpenError{last_error(), {}});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is captured before close, which could overwrite errno.
    OpenError failed{last_error(), {}};
    ::close(fd);
    return std::unexpected(failed);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(OpenError{{}, kind_of(st.st_mode)});
  }
  // The size is read only once, here; later growth or shrinking of the file is not reflected in
  // size_ or in map.
  return ReadOnlyFile(fd, static_cast<std::uint64_t>(st.st_size));
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::error_code> ReadOnlyFile::read_at(std::uint64_t offset,
                                                                  std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // Stops with a short count before offset + done would exceed the range of off_t, which is the
    // offset type pread takes.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - done) break;
    // pread may return fewer bytes than asked, so the loop continues from where it stopped; an
    // EINTR retries the same read.
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Zero means end of file, so the result is the number of bytes read so far and may be less
    // than out.size().
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<MappedRegion, std::error_code> ReadOnlyFile::map() const {
  // mmap rejects a zero length, so an empty file maps to an empty region without a system call.
  if (size_ == 0) return MappedRegion();
  void* at = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, fd_, 0);
  if (at == MAP_FAILED) return std::unexpected(last_error());
  return MappedRegion(at, static_cast<std::size_t>(size_));
}

}  // namespace vantro::base
