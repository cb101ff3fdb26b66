// The switch that allows the pipeline's data-parallel paths (LEXMINT_PARALLELISM).
#pragma once

namespace lexmint {

// Whether the data-parallel paths may run. The environment variable is read once per process.
bool parallelism_enabled();

// The answer for one value of the variable (nullptr: unset). False for the empty value and "0",
// "f", "n", "no", "off", "false" in any ASCII case; true for everything else, including text that
// is not valid UTF-8.
bool parallelism_from_value(const char* value);

}  // namespace lexmint
