// Without ONNX Runtime, the tests whose helpers load engines fail with the load error's text.
#include "runtime_absent.hpp"

TEST(TestHelpers, WithoutOnnxRuntimeTheTestsFailWithTheLoadError) {
  vantro::engine::test_runtime::expect_tests_fail_with_the_load_error({"ConstrainedGenerate"});
}
