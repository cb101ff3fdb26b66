/*
 * Describes how adapter bundle JSON maps onto JsonBundle and JsonTarget records. It parses bundle
 * text with the generic document reader, using those descriptions.
 */
#include "vantro/pipeline/adapter_bundle.hpp"

#include "vantro/document/record.hpp"

namespace vantro::pipeline {

// A target object must carry both 'a' and 'b'. Any other keys in it are ignored rather than
// rejected.
const document::RecordDesc<JsonTarget>& document_description(std::type_identity<JsonTarget>) {
  static const auto d = document::RecordDesc<JsonTarget>("JsonTarget")
                            .required("a", &JsonTarget::a)
                            .required("b", &JsonTarget::b)
                            .skip_unknown();
  return d;
}

const document::RecordDesc<JsonBundle>& document_description(std::type_identity<JsonBundle>) {
  static const auto d =
      document::RecordDesc<JsonBundle>("JsonBundle").required("targets", &JsonBundle::targets).skip_unknown();
  return d;
}

// Reader failures come back unchanged as ReadError, and nothing here checks the sizes of a or b.
std::expected<JsonBundle, document::ReadError> parse_adapter_bundle(std::string_view text) {
  return document::read_json<JsonBundle>(text);
}

}  // namespace vantro::pipeline
