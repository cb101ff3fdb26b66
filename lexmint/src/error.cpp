/*
 * Gives each error kind a display name, and builds an error's debug text from that name and its
 * argument.
 */
#include "lexmint/error.hpp"

namespace lexmint {

// Most names add an "Error" suffix to the kind, while some kinds keep the bare name. A value
// outside the listed enumerators falls through the switch to "Unknown".
std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::Tokenizer: return "TokenizerError";
    case ErrorKind::Regex: return "RegexError";
    case ErrorKind::NormalizedString: return "NormalizedStringError";
    case ErrorKind::PreTokenizedString: return "PreTokenizedStringError";
    case ErrorKind::PreTokenizer: return "PreTokenizerError";
    case ErrorKind::AddedVocabulary: return "AddedVocabularyError";
    case ErrorKind::Precompiled: return "PrecompiledError";
    case ErrorKind::TemplateProcessing: return "TemplateProcessingError";
    case ErrorKind::MissingUnkToken: return "MissingUnkToken";
    case ErrorKind::BadMerges: return "BadMerges";
    case ErrorKind::MergeTokenOutOfVocabulary: return "MergeTokenOutOfVocabulary";
    case ErrorKind::UnkTokenOutOfVocabulary: return "UnkTokenOutOfVocabulary";
    case ErrorKind::InvalidDropout: return "InvalidDropout";
    case ErrorKind::EmptyVocabulary: return "EmptyVocabulary";
    case ErrorKind::UnkIdNotInVocabulary: return "UnkIdNotInVocabulary";
    case ErrorKind::MissingUnkId: return "MissingUnkId";
    case ErrorKind::InvalidStride: return "InvalidStride";
    case ErrorKind::SecondSequenceNotProvided: return "SecondSequenceNotProvided";
    case ErrorKind::SequenceTooShort: return "SequenceTooShort";
    case ErrorKind::StrideTooLarge: return "StrideTooLarge";
    case ErrorKind::MaxLengthBelowAddedTokens: return "MaxLengthBelowAddedTokens";
    case ErrorKind::PaddingTooLong: return "PaddingTooLong";
    case ErrorKind::PaddingOutOfMemory: return "PaddingOutOfMemory";
  }
  return "Unknown";
}

// The argument is added in parentheses only when it is non-empty: InvalidStride with "x" gives
// "InvalidStride(x)".
std::string Error::debug() const {
  std::string out(kind_name(kind));
  if (!argument.empty()) {
    out += '(';
    out += argument;
    out += ')';
  }
  return out;
}

}  // namespace lexmint
