// The linked-model cache: the cost of a miss (key, staging, links, model write, publication) and of
// a hit (key and verification), against writing the model bytes to a file with fsync.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_harness.hpp"
#include "pipeline/islands/linked_model_cache.hpp"

namespace fs = std::filesystem;
using namespace vantro;
using namespace vantro::engine::islands;

int main() {
  // The directory name carries the process id, and any leftover directory of that name is cleared
  // first.
  const auto dir = fs::temp_directory_path() / fmt::format("vantro-linked-bench-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "weights");
  std::vector<LinkedExternalInitializer> links;
  for (int i = 0; i < 4; ++i) {
    const auto path = dir / "weights" / fmt::format("w{}.bin", i);
    // Four 1 MiB weight files are written, each filled with a single letter.
    std::ofstream(path, std::ios::binary) << std::string(1 << 20, static_cast<char>('a' + i));
    links.push_back({fmt::format("island0_c{}_external_0", i), path, 1u << 20});
  }
  LinkedModelCache cache;
  // The cache root is inside the temp directory, so the final remove_all clears it too.
  cache.root_setting = (dir / "cache").string();

  for (const std::size_t model_size : {std::size_t{64} << 10, std::size_t{4} << 20}) {
    std::string bytes(model_size, 'm');
    long serial = 0;
    const int repeats = 5;
    const long iterations = 20;
    // Every miss fuses "another" model: the first bytes carry a serial number.
    const double miss = bench::best_seconds_per_iteration(repeats, iterations, [&] {
      // A 16-digit zero-padded serial, e.g. 3 gives "0000000000000003", overwrites the first bytes
      // so every miss sees new bytes. The hit loop then reuses the last-tagged bytes, which the
      // last miss already cached.
      const auto tag = fmt::format("{:016}", serial++);
      bytes.replace(0, tag.size(), tag);
      auto path = prepare_linked_model(bytes, links, cache);
      if (!path) std::abort();
    });
    const double hit = bench::best_seconds_per_iteration(repeats, iterations, [&] {
      auto path = prepare_linked_model(bytes, links, cache);
      if (!path) std::abort();
    });
    const auto plain_path = dir / "plain.onnx";
    const double plain = bench::best_seconds_per_iteration(repeats, iterations, [&] {
      // The baseline writes the same bytes to one file with fsync, with no links, staging or key.
      const int fd = ::open(plain_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
        std::abort();
      }
      ::close(fd);
    });
    const auto name = fmt::format("model_{}KiB_4_links", model_size >> 10);
    // All three figures are microseconds per iteration.
    bench::Report("linked_cache", "miss_" + name, miss * 1e6, "us").baseline("write_fsync", plain * 1e6).print();
    bench::Report("linked_cache", "hit_" + name, hit * 1e6, "us").baseline("write_fsync", plain * 1e6).print();
  }
  fs::remove_all(dir);
  return 0;
}
