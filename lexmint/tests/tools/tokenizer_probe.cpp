// tokenizer-probe TOKENIZER_JSON
//
// Reads the tokenizer file, then for each line of standard input (a JSON string) prints one JSON
// line {"ids": [...], "offsets": [[s,e],...], "decoded": "..."}: the ids that prompt encoding gives
// (special tokens added), their byte offsets, and the ids decoded back to text. When the file does
// not read, prints the reader's error text and exits 2; a line that is not a JSON string, or an
// input the tokenizer cannot encode, ends the run with a message on standard error and exit 1.
#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "lexmint/reader/tokenizer_file.hpp"
#include "vantro/document/json.hpp"

namespace {

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

int run(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tokenizer-probe TOKENIZER_JSON < lines\n");
    return 1;
  }
  auto tokenizer = lexmint::reader::read_tokenizer_file(argv[1]);
  if (!tokenizer) {
    std::printf("%s\n", tokenizer.error().reader_text().c_str());
    return 2;
  }
  std::string line;
  std::size_t number = 0;
  while (std::getline(std::cin, line)) {
    ++number;
    auto value = vantro::document::parse_json(line);
    if (!value || !value->is_string()) {
      std::fprintf(stderr, "line %zu: expected one JSON string per line\n", number);
      return 1;
    }
    std::string text(value->text());
    auto ids = lexmint::encode_prompt(*tokenizer, text);
    if (!ids) {
      std::fprintf(stderr, "line %zu: %s\n", number, ids.error().display().c_str());
      return 1;
    }
    // The offsets of the encoding that gave these ids (prompt encoding may drop special tokens).
    auto with_special = tokenizer->encode(text, true);
    auto encoding = with_special && with_special->ids() == *ids ? with_special : tokenizer->encode(text, false);
    if (!encoding) {
      std::fprintf(stderr, "line %zu: %s\n", number, encoding.error().display().c_str());
      return 1;
    }
    auto decoded = lexmint::decode_token_ids(*tokenizer, *ids);
    if (!decoded) {
      std::fprintf(stderr, "line %zu: %s\n", number, decoded.error().display().c_str());
      return 1;
    }
    std::string out = "{\"ids\": [";
    for (std::size_t i = 0; i < ids->size(); ++i) out += fmt::format("{}{}", i ? ", " : "", (*ids)[i]);
    out += "], \"offsets\": [";
    const auto& offsets = encoding->offsets();
    for (std::size_t i = 0; i < offsets.size(); ++i)
      out += fmt::format("{}[{}, {}]", i ? ", " : "", offsets[i].first, offsets[i].second);
    out += "], \"decoded\": " + json_string(*decoded) + "}";
    std::printf("%s\n", out.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tokenizer-probe: %s\n", e.what());
    return 1;
  }
}
