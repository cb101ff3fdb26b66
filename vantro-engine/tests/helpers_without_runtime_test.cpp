// Without ONNX Runtime, tests built on the shared helpers fail with the load error's text: every
// test runs to its verdict and the run ends with GoogleTest's summary, with no crash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Child {
  int status = 0;
  std::string out;
};

// Runs the tests matching `filter` of this executable with ONNX Runtime looked for in a folder
// that does not exist (and none of the caller's runtime or GoogleTest settings).
Child run_without_runtime(const std::string& filter, const fs::path& dir) {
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
  Child c;
  ::waitpid(pid, &c.status, 0);
  std::ifstream in(out_path);
  std::ostringstream s;
  s << in.rdbuf();
  c.out = s.str();
  return c;
}

}  // namespace

TEST(TestHelpers, WithoutOnnxRuntimeTheTestsFailWithTheLoadError) {
  char tmpl[] = "/tmp/vantro-no-runtime-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir(tmpl);
  // Tests whose helpers build tensors or load engines, or that read the host's last call, before
  // any check of their own.
  const Child c = run_without_runtime(
      "Batching.*:ConstrainedGenerate.*:HostDeviceOps.*:KvElements.*:SpeculativeCanonicalOutput.*:"
      "CandidateTreeSeam.*:WorkflowCommit.*",
      dir);
  fs::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(c.status)) << "the run was killed by signal " << WTERMSIG(c.status) << "\n" << c.out;
  EXPECT_EQ(WEXITSTATUS(c.status), 1) << c.out;
  EXPECT_NE(c.out.find(" ran."), std::string::npos) << "the run stopped before its summary:\n" << c.out;
  EXPECT_EQ(c.out.find("Sanitizer"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("runtime error:"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("Failed to load ONNX Runtime"), std::string::npos) << c.out;
}
