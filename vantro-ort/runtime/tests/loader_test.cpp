// Library discovery and loading; every environment scenario runs in its own process.
#include <gtest/gtest.h>

#include <filesystem>

#include "support.hpp"
#include "vantro/ort/api.hpp"
#include "vantro/ort/library.hpp"

namespace fs = std::filesystem;
using namespace vantro::ort;
using namespace vantro::ort::test;

namespace {

// Head and fix text of the error the tests expect when VANTRO_ORT_LIB or VANTRO_ORT_LIB_DIR is
// set. The general pair below is expected when neither is set.
const std::string kExplicitHead = "Failed to load ONNX Runtime from explicit runtime selection.\nAttempted:\n- ";
const std::string kExplicitFix =
    "\nFix: set VANTRO_ORT_LIB to the full ONNX Runtime library file, set VANTRO_ORT_LIB_DIR to its containing "
    "directory, or unset them and ensure the library is discoverable through PATH/LD_LIBRARY_PATH.";
const std::string kGeneralHead = "Failed to load ONNX Runtime.\nAttempted:\n- ";
const std::string kGeneralFix =
    "\nFix: set VANTRO_ORT_LIB to the full library path, set VANTRO_ORT_LIB_DIR to a directory containing "
    "libonnxruntime.so.1, activate the conda environment that contains ONNX Runtime, or rebuild so onnxruntime "
    "downloads ORT 1.29.0.";

// Builds the expected text for a library that loads but reports another API. It appears as one
// attempt line, after the source label.
std::string mismatch_text(const std::string& path, const std::string& source, const std::string& version,
                          const std::string& api) {
  return "ONNX Runtime API version mismatch: loaded " + path + " (" + source + "), ORT version " + version + ", API " +
         api +
         "; vantro was built against API 29 (ORT 1.29.x). Fix: set VANTRO_ORT_LIB to the full path of an ORT 1.29 "
         "library, set VANTRO_ORT_LIB_DIR to its containing directory, activate the conda environment that contains "
         "ORT 1.29 and put its library directory first on PATH/LD_LIBRARY_PATH, or rebuild so onnxruntime downloads "
         "ORT 1.29.0.";
}

// Splits an error into its attempt entries: the text between "\nAttempted:\n- " and "\nFix: ", cut
// at each "\n- ". A text without the Attempted marker yields no entries.
std::vector<std::string> attempt_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = text.find("\nAttempted:\n- ");
  if (pos == std::string::npos) return lines;
  // Skips the 14 characters of "\nAttempted:\n- ". If "\nFix: " is missing, end is npos and substr
  // takes the rest of the text.
  pos += 14;
  const auto end = text.find("\nFix: ", pos);
  const auto body = text.substr(pos, end - pos);
  std::size_t start = 0;
  while (true) {
    const auto sep = body.find("\n- ", start);
    lines.push_back(body.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    // Skips the 3 characters of "\n- ". For example "a (x)\n- b (y)" yields "a (x)" and "b (y)".
    start = sep + 3;
  }
  return lines;
}

// Copies the fake runtime built for the tests under the given name and returns the uncanonicalised
// path. Tests that expect a resolved path call fs::canonical themselves.
std::string copy_fake(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  fs::copy_file(VANTRO_FAKE_RUNTIME_LIB, dir / name, fs::copy_options::overwrite_existing);
  return (dir / name).string();
}

// The stderr line the tests expect after a load from an explicit setting or an environment prefix.
std::string announce_line(const std::string& version, const std::string& path, const std::string& source) {
  return "vantro: loaded ONNX Runtime support library " + version + " (API 29) from " + path + " (" + source +
         "); this does not select the decode backend\n";
}

// The child side: loads through ort_api() and prints what it saw.
TEST(LoaderChild, Load) {
  // Run directly by the test binary, this test only skips. Scenario::run starts it in a child
  // process with the scenario's environment.
  if (!is_child_process()) GTEST_SKIP() << "runs only as a child of a loader scenario";
  if (const char* site = std::getenv("VANTRO_TEST_SITE_PACKAGES")) set_interpreter_site_packages({site});
  // The first call does the discovery. Its status, error and the recorded library path, source and
  // version are printed as key/value pairs for the parent to read with child_value.
  auto first = ort_api();
  child_print("status", first ? "ok" : OrtError::kind_name(first.error().kind()));
  child_print("error", first ? "" : first.error().display());
  child_print("path", ort_library_path().value_or("<none>"));
  child_print("source", ort_library_source().value_or("<none>"));
  child_print("version", ort_library_version().value_or("<none>"));
  // Creates the library only after the first call has failed, so the second call shows whether the
  // result is cached.
  if (const char* create = std::getenv("VANTRO_TEST_CREATE_AFTER")) copy_fake(fs::path(create).parent_path(), fs::path(create).filename());
  auto second = ort_api();
  child_print("second", second ? "ok" : second.error().display());
}

struct Scenario {
  std::map<std::string, std::string> env;
  // Runs the child test in a fresh process with env as its environment, so the loader's
  // per-process state starts empty each time.
  ChildResult run() const { return run_child("LoaderChild.Load", env); }
};

class Loader : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(Loader, ExplicitFileFailsWithOneAttemptAndNoSearch) {
  // The conda copy would be found by a search, so a single attempt proves that an explicit file
  // setting disables the search.
  copy_fake(tmp.path() / "conda" / "lib", "libonnxruntime.so.1");
  const auto missing = (tmp.path() / "missing" / "libort.so").string();
  const auto r = Scenario{{{"VANTRO_ORT_LIB", missing}, {"CONDA_PREFIX", (tmp.path() / "conda").string()}}}.run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto error = child_value(r.out, "error");
  EXPECT_EQ(child_value(r.out, "status"), "RuntimeLibrary");
  EXPECT_TRUE(error.starts_with(kExplicitHead + "VANTRO_ORT_LIB: " + missing + " (")) << error;
  EXPECT_TRUE(error.ends_with(kExplicitFix)) << error;
  EXPECT_EQ(attempt_lines(error).size(), 1u) << error;
  EXPECT_EQ(child_value(r.out, "second"), error);  // the failure is kept, not retried
}

TEST_F(Loader, FailureIsKeptEvenWhenTheFileAppearsLater) {
  const auto later = (tmp.path() / "later" / "libonnxruntime.so.1").string();
  const auto r = Scenario{{{"VANTRO_ORT_LIB", later}, {"VANTRO_TEST_CREATE_AFTER", later}}}.run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Confirms the child did create the file, so the identical second message is not just a
  // missing-file repeat.
  ASSERT_TRUE(fs::exists(later));
  EXPECT_EQ(child_value(r.out, "second"), child_value(r.out, "error"));
}

TEST_F(Loader, ExplicitFileWinsOverExplicitDirectory) {
  const auto lib = copy_fake(tmp.path() / "a", "libcustom.so");
  // The directory does not exist, so a successful load shows the file setting was used and the
  // directory never tried.
  const auto r = Scenario{{{"VANTRO_ORT_LIB", lib}, {"VANTRO_ORT_LIB_DIR", (tmp.path() / "nowhere").string()}}}.run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(child_value(r.out, "status"), "ok");
  EXPECT_EQ(child_value(r.out, "source"), "VANTRO_ORT_LIB");
  // Compared with the whole of stderr, so the announce line must be the only output there. The
  // path in it is canonical.
  EXPECT_EQ(r.err, announce_line("1.29.0", fs::canonical(lib).string(), "VANTRO_ORT_LIB"));
}

TEST_F(Loader, ExplicitDirectoryTriesNamesInOrder) {
  const auto dir = tmp.path() / "only-third";
  // Only the third candidate name exists, so success shows that the first two misses do not stop
  // the search.
  const auto lib = copy_fake(dir, "libonnxruntime.so");
  auto r = Scenario{{{"VANTRO_ORT_LIB_DIR", dir.string()}}}.run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(child_value(r.out, "path"), fs::canonical(lib).string());
  EXPECT_EQ(child_value(r.out, "source"), "VANTRO_ORT_LIB_DIR");

  // With the file gone, all three names are tried and reported in the order .so.1, .so.1.29.0,
  // .so.
  fs::remove(lib);
  r = Scenario{{{"VANTRO_ORT_LIB_DIR", dir.string()}}}.run();
  const auto lines = attempt_lines(child_value(r.out, "error"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("VANTRO_ORT_LIB_DIR: " + (dir / "libonnxruntime.so.1").string() + " ("));
  EXPECT_TRUE(lines[1].starts_with("VANTRO_ORT_LIB_DIR: " + (dir / "libonnxruntime.so.1.29.0").string() + " ("));
  EXPECT_TRUE(lines[2].starts_with("VANTRO_ORT_LIB_DIR: " + (dir / "libonnxruntime.so").string() + " ("));
}

TEST_F(Loader, EnvironmentPrefixesAndTheirLabels) {
  // An empty CONDA_PREFIX counts as unset; the virtual environment's site-packages is searched.
  const auto capi = tmp.path() / "venv" / "lib" / "python3.11" / "site-packages" / "onnxruntime" / "capi";
  const auto lib = copy_fake(capi, "libonnxruntime.so.1.29.0");
  const auto r = Scenario{{{"CONDA_PREFIX", ""}, {"VIRTUAL_ENV", (tmp.path() / "venv").string()}}}.run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(child_value(r.out, "source"), "active Python virtual environment from VIRTUAL_ENV");
  EXPECT_EQ(r.err, announce_line("1.29.0", fs::canonical(lib).string(),
                                 "active Python virtual environment from VIRTUAL_ENV"));
}

TEST_F(Loader, SymlinkAndTargetCountAsOneAttempt) {
  const auto lib_dir = tmp.path() / "conda" / "lib";
  const auto target = copy_fake(lib_dir, "libonnxruntime.so.1.29.0");
  // A relative symlink under the first candidate name points at the versioned file, so two names
  // lead to one library.
  fs::create_symlink("libonnxruntime.so.1.29.0", lib_dir / "libonnxruntime.so.1");
  // v128 makes the fake report ORT 1.28.0 / API 28, so the attempt fails and its text is visible.
  auto env = std::map<std::string, std::string>{{"CONDA_PREFIX", (tmp.path() / "conda").string()},
                                                {"VANTRO_FAKE_ORT_MODE", "v128"}};
  auto r = Scenario{env}.run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto lines = attempt_lines(child_value(r.out, "error"));
  ASSERT_EQ(lines.size(), 4u) << child_value(r.out, "error");  // one conda attempt, three loader defaults
  EXPECT_EQ(lines[0], "active conda environment from CONDA_PREFIX: " +
                          mismatch_text(fs::canonical(target).string(), "active conda environment from CONDA_PREFIX",
                                        "1.28.0", "28"));

  // Without the mode the same setup loads, and the reported path is the symlink's resolved target.
  env.erase("VANTRO_FAKE_ORT_MODE");
  r = Scenario{env}.run();
  EXPECT_EQ(child_value(r.out, "path"), fs::canonical(target).string());
}

TEST_F(Loader, VersionMismatchNamesTheSupportedApi) {
  const auto lib = copy_fake(tmp.path(), "libonnxruntime.so.1");
  const auto canonical = fs::canonical(lib).string();
  // v128 reports version 1.28.0 with API 28. v200 reports 2.0.0, and its API appears as "unknown".
  for (const auto& [mode, api] : std::vector<std::pair<std::string, std::string>>{{"v128", "28"}, {"v200", "unknown"}}) {
    SCOPED_TRACE(mode);
    const auto r = Scenario{{{"VANTRO_ORT_LIB", lib}, {"VANTRO_FAKE_ORT_MODE", mode}}}.run();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(child_value(r.out, "error"),
              kExplicitHead + "VANTRO_ORT_LIB: " +
                  mismatch_text(canonical, "VANTRO_ORT_LIB", mode == "v128" ? "1.28.0" : "2.0.0", api) + kExplicitFix);
  }
}

TEST_F(Loader, BadLibrariesGiveTheirAttemptTexts) {
  const auto fake = copy_fake(tmp.path(), "libonnxruntime.so.1");
  struct Row {
    std::map<std::string, std::string> env;
    std::string line_prefix;
    std::string line_suffix;
  };
  // One library lacks the runtime's entry point. In the other, the fake returns a null OrtApiBase.
  // Each must give exactly one attempt line with its own wording.
  const std::vector<Row> rows = {
      {{{"VANTRO_ORT_LIB", VANTRO_NOT_RUNTIME_LIB}},
       std::string("VANTRO_ORT_LIB: ") + VANTRO_NOT_RUNTIME_LIB + " is not an ONNX Runtime library (",
       ")"},
      {{{"VANTRO_ORT_LIB", fake}, {"VANTRO_FAKE_ORT_MODE", "null_base"}},
       "VANTRO_ORT_LIB: " + fake + " returned a null OrtApiBase",
       "OrtApiBase"},
  };
  for (const auto& row : rows) {
    const auto r = Scenario{row.env}.run();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto lines = attempt_lines(child_value(r.out, "error"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(row.line_prefix)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(row.line_suffix)) << lines[0];
  }
}

TEST_F(Loader, NothingFoundListsTheLoaderDefaults) {
  // An empty environment map leaves only the loader's default search.
  const auto r = Scenario{{}}.run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto error = child_value(r.out, "error");
  EXPECT_TRUE(error.starts_with(kGeneralHead)) << error;
  EXPECT_TRUE(error.ends_with(kGeneralFix)) << error;
  const auto lines = attempt_lines(error);
  ASSERT_EQ(lines.size(), 3u) << error;
  for (std::size_t i = 0; i < 3; ++i) {
    // Default attempts use bare library names, in kOrtLibraryNames order.
    EXPECT_TRUE(lines[i].starts_with(std::string("dynamic loader default search path: ") + kOrtLibraryNames[i] + " ("))
        << lines[i];
  }
  // The second call repeats the first failure unchanged.
  EXPECT_EQ(child_value(r.out, "second"), error);
}

TEST_F(Loader, LoaderDefaultSearchIsSilentAndReportsTheFile) {
  const auto lib = copy_fake(tmp.path() / "ld", "libonnxruntime.so.1");
  const auto r = Scenario{{{"LD_LIBRARY_PATH", (tmp.path() / "ld").string()}}}.run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(child_value(r.out, "status"), "ok");
  EXPECT_EQ(child_value(r.out, "source"), "dynamic loader default search path");
  // The path is compared uncanonicalised, unlike the explicit and prefix sources.
  EXPECT_EQ(child_value(r.out, "path"), lib);
  // A load through the default search path prints no announce line.
  EXPECT_EQ(r.err.find("vantro: loaded"), std::string::npos) << r.err;
}

TEST_F(Loader, InterpreterSitePackagesNeedNoSetting) {
  const auto site = tmp.path() / "site-packages";
  const auto lib = copy_fake(site / "onnxruntime" / "capi", "libonnxruntime.so.1.29.0");
  // Handed to set_interpreter_site_packages in the child. No environment variable names the
  // location.
  const auto r = Scenario{{{"VANTRO_TEST_SITE_PACKAGES", site.string()}}}.run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(child_value(r.out, "source"), "Python interpreter site-packages");
  EXPECT_EQ(child_value(r.out, "path"), fs::canonical(lib).string());
}

TEST_F(Loader, BuildOutputFoldersAreNotSearched) {
  // A library in <cwd>/target/... must not be loaded just because of where the process stands.
  const auto target = tmp.path() / "target" / "release" / "build" / "ort-sys-1" / "out" / "onnxruntime" / "lib";
  copy_fake(target, "libonnxruntime.so.1");
  const auto cwd = fs::current_path();
  // The child inherits the working directory, so tmp must be current while it runs. The old
  // directory is restored before any ASSERT can return early.
  fs::current_path(tmp.path());
  const auto r = Scenario{{}}.run();
  fs::current_path(cwd);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(child_value(r.out, "status"), "RuntimeLibrary");
  EXPECT_EQ(child_value(r.out, "error").find("target"), std::string::npos);
}

TEST_F(Loader, TableRequestAfterALaterRefusalNamesTheLoadedLibrary) {
  const auto lib = copy_fake(tmp.path(), "libonnxruntime.so.1");
  // In flaky mode the library loads with a matching version, but the later table request is
  // refused.
  const auto r = Scenario{{{"VANTRO_ORT_LIB", lib}, {"VANTRO_FAKE_ORT_MODE", "flaky"}}}.run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(child_value(r.out, "status"), "ApiVersionMismatch");
  // This message has the Fix part on its own line and reports the matching version and API. It is
  // the bare mismatch text with no Attempted list.
  EXPECT_EQ(child_value(r.out, "error"),
            "ONNX Runtime API version mismatch: loaded " + fs::canonical(lib).string() +
                " (VANTRO_ORT_LIB), ORT version 1.29.0, API 29; vantro was built against API 29 (ORT 1.29.x).\nFix: "
                "set VANTRO_ORT_LIB to the full path of the ORT 1.29 library (for example a conda env's "
                "libonnxruntime.so.1), set VANTRO_ORT_LIB_DIR to its containing directory, activate that conda env "
                "and put its library directory first on PATH/LD_LIBRARY_PATH, or rebuild so onnxruntime downloads ORT "
                "1.29.0.");
}

TEST_F(Loader, RealRuntimeFromItsPipPackage) {
  // VANTRO_TEST_ORT_DIR holds a real ORT 1.29.0 runtime, which is found by name through the
  // directory setting.
  const auto r = Scenario{{{"VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR}}}.run();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(child_value(r.out, "status"), "ok");
  EXPECT_EQ(child_value(r.out, "version"), "1.29.0");
  const auto path = fs::canonical(fs::path(VANTRO_TEST_ORT_DIR) / "libonnxruntime.so.1.29.0").string();
  // Searched with find rather than compared, so other stderr output around the announce line is
  // allowed.
  EXPECT_NE(r.err.find(announce_line("1.29.0", path, "VANTRO_ORT_LIB_DIR")), std::string::npos) << r.err;
}

}  // namespace
