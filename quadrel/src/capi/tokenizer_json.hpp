// The token table of a tokenizer.json document as the C tokenizer reads it: the decoder decides
// how names map to bytes; added tokens win over vocabulary entries of the same id.
#pragma once

#include <string>
#include <vector>

#include "capi/capi_error.hpp"
#include "vantro/document/value.hpp"

namespace quadrel::capi {

// One byte string per token id (special tokens begin with 0xFF; unnamed ids are empty).
Result<std::vector<std::string>> read_tokenizer_json(const vantro::document::Value& root);

}  // namespace quadrel::capi
