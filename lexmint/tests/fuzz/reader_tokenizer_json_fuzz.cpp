// Fuzz target: arbitrary bytes as a tokenizer file; what reads must also encode and decode.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lexmint/reader/tokenizer_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokenizer = lexmint::reader::read_tokenizer_json(text);
  if (!tokenizer) {
    (void)tokenizer.error().reader_text();
    return 0;
  }
  auto ids = lexmint::encode_prompt(*tokenizer, "Hello, w\xC3\xB6rld! 12 <s>");
  if (ids) (void)lexmint::decode_token_ids(*tokenizer, *ids);
  return 0;
}
