// The runtime-absent guard of a test executable: its tests that need ONNX Runtime, re-run in a
// child process that cannot find the runtime, must each fail with the load error's text, and the
// run must reach GoogleTest's summary with no crash and no sanitizer report.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vantro::engine::test_runtime {

namespace fs = std::filesystem;

inline constexpr std::string_view kLoadError = "Failed to load ONNX Runtime";

struct ChildRun {
  int status = 0;
  std::string out;
};

// Runs the tests of this executable matching `filter` with ONNX Runtime looked for in a folder
// that does not exist (and none of the caller's runtime or GoogleTest settings).
inline ChildRun run_without_runtime(const std::string& filter, const fs::path& dir) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    const std::string kv(*e);
    const std::string key = kv.substr(0, kv.find('='));
    if (key.starts_with("VANTRO_") || key.starts_with("GTEST_") || key == "CONDA_PREFIX" || key == "VIRTUAL_ENV" ||
        key == "LD_LIBRARY_PATH")
      continue;
    entries.push_back(kv);
  }
  entries.push_back("VANTRO_ORT_LIB_DIR=" + (dir / "no-runtime-here").string());
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<char*> argv{self.data(), filter_arg.data(), nullptr};
  const fs::path out_path = dir / "out";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ChildRun c;
  ::waitpid(pid, &c.status, 0);
  std::ifstream in(out_path);
  std::ostringstream s;
  s << in.rdbuf();
  c.out = s.str();
  return c;
}

// One test's part of a GoogleTest log: from its "[ RUN      ]" line up to the next test's.
struct TestLog {
  std::string name;
  std::string text;
  bool failed = false;
};

inline std::vector<TestLog> split_test_logs(const std::string& out) {
  constexpr std::string_view run = "[ RUN      ] ";
  std::vector<TestLog> logs;
  for (auto at = out.find(run); at != std::string::npos;) {
    const auto next = out.find(run, at + run.size());
    TestLog log;
    log.text = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
    log.name = log.text.substr(run.size(), log.text.find('\n') - run.size());
    log.failed = log.text.find("[  FAILED  ] " + log.name + " (") != std::string::npos;
    logs.push_back(std::move(log));
    at = next;
  }
  return logs;
}

// Re-runs the named suites without the runtime. Every suite must still exist here, and every test
// of them that fails must fail with the load error, not with an error of its own reading an
// absent value.
inline void expect_tests_fail_with_the_load_error(const std::vector<std::string>& suites) {
  std::string filter;
  for (const auto& suite : suites) filter += (filter.empty() ? "" : ":") + suite + ".*";
  char tmpl[] = "/tmp/vantro-no-runtime-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir(tmpl);
  const ChildRun c = run_without_runtime(filter, dir);
  fs::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(c.status)) << "the run was killed by signal " << WTERMSIG(c.status) << "\n" << c.out;
  EXPECT_EQ(WEXITSTATUS(c.status), 1) << c.out;
  EXPECT_NE(c.out.find(" ran."), std::string::npos) << "the run stopped before its summary:\n" << c.out;
  EXPECT_EQ(c.out.find("Sanitizer"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("runtime error:"), std::string::npos) << c.out;
  const auto logs = split_test_logs(c.out);
  for (const auto& suite : suites) {
    const bool present =
        std::any_of(logs.begin(), logs.end(), [&](const TestLog& log) { return log.name.starts_with(suite + "."); });
    EXPECT_TRUE(present) << "no test of suite " << suite << " ran in this executable";
  }
  for (const auto& log : logs) {
    if (log.failed) {
      EXPECT_NE(log.text.find(kLoadError), std::string::npos) << log.text;
    }
  }
}

}  // namespace vantro::engine::test_runtime
