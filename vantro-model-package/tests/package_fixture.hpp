// Packages written into a fresh temporary directory for one test.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vantro::package::testing {

// Owns a fresh directory under the system temporary path and deletes it with everything inside
// when destroyed; copying is disabled so two objects never delete the same tree.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantro-pkg-XXXXXX").string();
    // `mkdtemp` fills in the X characters of `pattern` in place, so the buffer holds the created
    // name afterwards; on failure the root stays empty.
    root_ = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
  }
  ~TempTree() {
    std::error_code ec;
    // An empty root means creation failed, so removal is skipped; the error code keeps a failed
    // removal from throwing in the destructor.
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(std::string_view rel) const { return root_ / rel; }

  // Parent folders are created first; the stream result is not checked, so a failed write only
  // shows up later as a missing or empty file.
  std::filesystem::path write(std::string_view rel, std::string_view content) const {
    auto p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path dir(std::string_view rel) const {
    auto p = path(rel);
    std::filesystem::create_directories(p);
    return p;
  }
  // `target` is used as written, so an absolute target gives a link that leads outside the tree
  // when needed.
  void link(std::string_view rel, const std::filesystem::path& target) const {
    auto p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace vantro::package::testing
