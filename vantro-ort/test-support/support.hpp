// Helpers shared by the tests of the runtime binding, the decode sessions and model loading:
// temporary directories, child processes with their own environment, and paths of fixtures.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vantro/ort/error.hpp"

extern char** environ;

namespace vantro::ort::test {

// The value of a result that a test expects to succeed; a failure throws its text into the test.
template <typename T>
T ok(std::expected<T, OrtError> r) {
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

inline std::string fixture(const std::string& name) { return std::string(VANTRO_FIXTURES_DIR) + "/ort/" + name; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantro-ort-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path make_dir(const std::string& relative) const {
    auto p = path_ / relative;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ChildResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline bool is_child_process() { return std::getenv("VANTRO_TEST_CHILD") != nullptr; }

// True once the process set-up has pointed the loader at the pip package's runtime (a test child
// keeps the environment its scenario gives it).
extern const bool kRuntimeConfigured;

// Runs the tests matching `filter` of this executable in a fresh process whose environment is
// ours without the binding's settings, plus `env`.
inline ChildResult run_child(const std::string& filter, const std::map<std::string, std::string>& env) {
  TempDir dir;
  const auto out_path = dir.path() / "out";
  const auto err_path = dir.path() / "err";
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    const auto key = kv.substr(0, kv.find('='));
    if (key.starts_with("VANTRO_") || key == "CONDA_PREFIX" || key == "VIRTUAL_ENV" || key == "LD_LIBRARY_PATH" ||
        key.starts_with("GTEST_")) {
      continue;
    }
    entries.push_back(kv);
  }
  entries.push_back("VANTRO_TEST_CHILD=1");
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<char*> argv{self.data(), filter_arg.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

// The text a child printed between "<<<name" and ">>>" lines.
inline std::string child_value(const std::string& out, const std::string& name) {
  const auto open = "<<<" + name + "\n";
  const auto start = out.find(open);
  if (start == std::string::npos) return "<missing " + name + ">";
  const auto body = start + open.size();
  const auto end = out.find("\n>>>", body);
  return out.substr(body, end - body);
}

inline void child_print(const std::string& name, const std::string& value) {
  std::printf("<<<%s\n%s\n>>>\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

}  // namespace vantro::ort::test

