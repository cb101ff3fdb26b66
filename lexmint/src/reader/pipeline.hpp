// The constructors of the tokenizer pipeline that the file reader calls, in one place. Each
// family reader builds its components only through these functions; the fallible ones return the
// pipeline's display text as the message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lexmint/byte_level.hpp"
#include "lexmint/decoders.hpp"
#include "lexmint/metaspace.hpp"
#include "lexmint/model.hpp"
#include "lexmint/normalizer.hpp"
#include "lexmint/pattern.hpp"
#include "lexmint/pre_tokenizer.hpp"
#include "lexmint/processors.hpp"
#include "reader/records.hpp"

namespace lexmint::reader::pipe {

using Normalizer = NormalizerWrapper;
using PreTokenizer = PreTokenizerWrapper;
using PostProcessor = PostProcessorWrapper;
using Decoder = DecoderWrapper;
using Model = ModelWrapper;

enum class PatternKind : std::uint8_t { String, Regex };
using Behavior = SplitDelimiterBehavior;
using Scheme = PrependScheme;

struct MetaspaceSettings {
  char32_t replacement = U'\u2581';
  Scheme scheme = Scheme::Always;
  bool split = true;
};

// Normalizers.
Normalizer simple_normalizer(std::size_t kind);  // a field-less kind by its tag index
R<Built<Normalizer>> replace_normalizer(PatternKind kind, std::string pattern, std::string content);
R<Built<Normalizer>> precompiled_normalizer(std::vector<std::uint8_t> charsmap);

// Pre-tokenizers.
PreTokenizer simple_pre_tokenizer(std::size_t kind);  // a field-less kind by its tag index
R<Built<PreTokenizer>> split_pre_tokenizer(PatternKind kind, std::string pattern, Behavior behavior, bool invert);
R<Built<PreTokenizer>> fixed_length_pre_tokenizer(std::uint64_t length);

// Post-processors.
R<PostProcessor> template_processing(processors::Template single, processors::Template pair,
                                     processors::SpecialTokens special_tokens);

// Shared by the pre-tokenizer and decoder.
Metaspace metaspace(MetaspaceSettings s);

R<Decoder> replace_decoder(PatternKind kind, std::string pattern, std::string content);

}  // namespace lexmint::reader::pipe
