// A token registered on top of the model's vocabulary.
#pragma once

#include <string>

namespace lexmint {

struct AddedToken {
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;

  bool operator==(const AddedToken&) const = default;
};

}  // namespace lexmint
