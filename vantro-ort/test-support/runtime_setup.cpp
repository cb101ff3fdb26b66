// Process set-up of every test executable of the folder: the suppression of lsan.supp (beside
// this file) built in, so that they run clean under LeakSanitizer without extra settings, and the
// pip package's runtime as the one to load unless a test runs as a loader scenario.
#include <cstdlib>

#include "support.hpp"

extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace vantro::ort::test {

const bool kRuntimeConfigured = [] {
  if (!is_child_process()) ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  return true;
}();

}  // namespace vantro::ort::test
