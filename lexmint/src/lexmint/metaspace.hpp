// Metaspace: spaces become a visible replacement character, optionally prepended and split on;
// serves as pre-tokenizer and as decoder.
#pragma once

#include <string>
#include <vector>

#include "lexmint/error.hpp"
#include "lexmint/pre_tokenized_string.hpp"

namespace lexmint {

enum class PrependScheme { First, Never, Always };

class Metaspace {
 public:
  Metaspace(char32_t replacement, PrependScheme prepend_scheme, bool split);

  char32_t replacement() const { return replacement_; }
  const std::string& str_rep() const { return str_rep_; }
  PrependScheme prepend_scheme() const { return prepend_scheme_; }
  bool split() const { return split_; }

  Result<void> pre_tokenize(PreTokenizedString& pretokenized) const;
  // Decoder step: the replacement becomes a space (removed in the first token unless the scheme
  // is `never`); the list keeps its length.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const;

  bool operator==(const Metaspace&) const = default;

 private:
  char32_t replacement_;
  std::string str_rep_;
  PrependScheme prepend_scheme_;
  bool split_;
};

}  // namespace lexmint
