/*
 * Only checks that the import header compiles and the test binary runs.
 */
#include <gtest/gtest.h>
#include "vantro/genai_config/import.hpp"
TEST(Smoke, Builds) { SUCCEED(); }
