/*
 * Decides once per process whether the parallel paths run, from the LEXMINT_PARALLELISM variable.
 * Parallelism is on when the variable is unset or not valid UTF-8. It is off when the value is
 * empty or is one of the listed false words, compared without regard to ASCII case.
 */
#include "lexmint/parallelism.hpp"

#include <cstdlib>
#include <string>

#include "lexmint/unicode.hpp"

namespace lexmint {

bool parallelism_from_value(const char* value) {
  if (value == nullptr) return true;
  std::string v(value);
  if (!unicode::is_valid_utf8(v)) return true;
  for (char& c : v) {
    // Only ASCII letters are lowercased, so "OFF" and "False" match but other scripts are left as
    // they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(v.empty() || v == "0" || v == "f" || v == "n" || v == "no" || v == "off" || v == "false");
}

bool parallelism_enabled() {
  // The function-local static reads the environment on the first call only; later changes to the
  // variable are not seen.
  static const bool enabled = parallelism_from_value(std::getenv("LEXMINT_PARALLELISM"));
  return enabled;
}

}  // namespace lexmint
