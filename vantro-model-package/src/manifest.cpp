/*
 * Tells the document layer how to read each package record from JSON: which keys are required,
 * optional or defaulted, and that keys not declared are kept in the record's extra_keys. The parse
 * functions hand raw bytes, or an already parsed value, to the document reader together with these
 * descriptions. ComponentReference gets its own reader, which tries an inline object before a
 * string reference. check_manifest_schema_version accepts only "<major>.<minor>" text with major
 * 1. Each PackageError factory sets the kind plus only the fields that kind uses, and display()
 * turns those fields into one message.
 */
#include "vantro/package/manifest.hpp"

#include <fmt/format.h>

#include <limits>

#include "vantro/base/try.hpp"
#include "vantro/document/record.hpp"

namespace vantro::package {

namespace doc = vantro::document;

// The layout is read from the text "portable" or "installed". The description is a function-local
// static, so it is built once, on the first call.
const doc::EnumDesc<PackageLayout>& document_description(std::type_identity<PackageLayout>) {
  static const doc::EnumDesc<PackageLayout> d(
      "PackageLayout", {{"portable", PackageLayout::Portable}, {"installed", PackageLayout::Installed}});
  return d;
}

// Only model_file is required. A missing session_options or provider_options becomes an empty map,
// so later code can loop over them without checking whether they were present.
const doc::RecordDesc<ExecutorInfo>& document_description(std::type_identity<ExecutorInfo>) {
  static const auto d = [] {
    doc::RecordDesc<ExecutorInfo> r("ExecutorInfo");
    r.optional("schema_version", &ExecutorInfo::schema_version)
        .required("model_file", &ExecutorInfo::model_file)
        .optional("genai_config", &ExecutorInfo::genai_config)
        .optional("inference_metadata", &ExecutorInfo::inference_metadata)
        .optional("tokenizer", &ExecutorInfo::tokenizer)
        .defaulted("session_options", &ExecutorInfo::session_options, std::map<std::string, std::string>{})
        .defaulted("provider_options", &ExecutorInfo::provider_options, std::map<std::string, std::string>{})
        .mapping_only();
    // Keys not declared in the chain above are kept in extra_keys, in document order.
    doc::keep_unknown_in(r, &ExecutorInfo::extra_keys);
    return r;
  }();
  return d;
}

// executor_info is kept as raw JSON values. This lets the variant resolver choose the "mavo" or
// "ort" entry later and read it either as an inline object or as a path string.
const doc::RecordDesc<Variant>& document_description(std::type_identity<Variant>) {
  static const auto d = [] {
    doc::RecordDesc<Variant> r("Variant");
    r.required("variant_directory", &Variant::variant_directory)
        .optional("ep", &Variant::ep)
        .optional("device", &Variant::device)
        .optional("compatibility_string", &Variant::compatibility_string)
        .defaulted("executor_info", &Variant::executor_info, OrderedMap<JsonAny>{})
        .defaulted("additional_metadata", &Variant::additional_metadata, OrderedMap<JsonAny>{})
        .mapping_only();
    doc::keep_unknown_in(r, &Variant::extra_keys);
    return r;
  }();
  return d;
}

// variants is an ordered map. Variant selection walks it in document order and takes the first
// match, so the order of the variants in the file affects which one is chosen.
const doc::RecordDesc<Component>& document_description(std::type_identity<Component>) {
  static const auto d = [] {
    doc::RecordDesc<Component> r("Component");
    r.required("component_name", &Component::component_name)
        .required("variants", &Component::variants)
        .defaulted("additional_metadata", &Component::additional_metadata, OrderedMap<JsonAny>{})
        .mapping_only();
    doc::keep_unknown_in(r, &Component::extra_keys);
    return r;
  }();
  return d;
}

}  // namespace vantro::package

namespace vantro::document {

// Untagged: an object read as an inline component, else a string reference.
template <>
struct Reader<package::ComponentReference> {
  // Each shape that does not fit yields nullopt. An object that fails to read as a Component gives
  // nullopt just as a number or list does, so the Component's own read error is not passed up from
  // here. For example, "components/text" becomes a string reference, and a complete object becomes
  // an inline component.
  static std::expected<package::ComponentReference, ReadError> read(Ctx& c, const FieldOptions&) {
    using Out = std::expected<std::optional<package::ComponentReference>, ReadError>;
    return read_untagged<package::ComponentReference>(c, "ComponentReference", [](const Value& v, Syntax syntax) -> Out {
      if (v.kind() == Value::Kind::Map) {
        auto component = read_from_value<package::Component>(v, syntax);
        if (!component) return std::nullopt;
        return package::ComponentReference{std::move(*component)};
      }
      if (v.is_string()) return package::ComponentReference{std::string(v.text())};
      return std::nullopt;
    });
  }
};

}  // namespace vantro::document

namespace vantro::package {

// layout defaults to portable. shared_assets maps keys of the form "sha256:<digest>" to paths
// relative to the package root; resolve_package_reference consults it. ModelPackage::open also
// rejects an empty components map.
const doc::RecordDesc<Manifest>& document_description(std::type_identity<Manifest>) {
  static const auto d = [] {
    doc::RecordDesc<Manifest> r("Manifest");
    r.required("schema_version", &Manifest::schema_version)
        .optional("package_name", &Manifest::package_name)
        .optional("package_version", &Manifest::package_version)
        .optional("description", &Manifest::description)
        .defaulted("layout", &Manifest::layout, PackageLayout::Portable)
        .required("components", &Manifest::components)
        .defaulted("shared_assets", &Manifest::shared_assets, std::map<std::string, std::string>{})
        .defaulted("additional_metadata", &Manifest::additional_metadata, OrderedMap<JsonAny>{})
        .mapping_only();
    doc::keep_unknown_in(r, &Manifest::extra_keys);
    return r;
  }();
  return d;
}

namespace {

// Optional "+", then one or more decimal digits fitting 64 bits.
std::optional<std::uint64_t> parse_version_number(std::string_view text) {
  // "+12" gives 12, while "", "+" and "1a" give nullopt. A sign is allowed only once, at the
  // front.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    // This tests for overflow before multiplying. With value 1844674407370955161, a digit of 5
    // passes and gives the maximum 18446744073709551615. A digit of 6 fails, because (max-6)/10 is
    // 1844674407370955160, which is less than value.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// These are thin wrappers over the document reader. Their ReadError is wrapped with the file path
// by read_package_json in package.cpp.
std::expected<Manifest, document::ReadError> parse_manifest(std::string_view bytes) {
  return document::read_json<Manifest>(bytes);
}
std::expected<Component, document::ReadError> parse_component(std::string_view bytes) {
  return document::read_json<Component>(bytes);
}
std::expected<ExecutorInfo, document::ReadError> parse_executor_info(std::string_view bytes) {
  return document::read_json<ExecutorInfo>(bytes);
}
std::expected<ExecutorInfo, document::ReadError> executor_info_from_json(const JsonAny& value) {
  return document::read_from_value<ExecutorInfo>(value, document::Syntax::Json);
}

// The text is split at the first dot. "1.0" and "+1.7" pass, "1" fails for lacking a dot, and
// "1.2.3" fails because "2.3" is not a number. The checks run in order (format, major, minor, then
// value), so "2.x" reports a non-numeric minor rather than an unsupported major. The minor number
// is checked only for being numeric.
PackageResult<void> check_manifest_schema_version(std::string_view version, std::string_view label) {
  const auto dot = version.find('.');
  if (dot == std::string_view::npos)
    return std::unexpected(PackageError::invalid(fmt::format("{} schema_version must be '<major>.<minor>'", label)));
  const auto major = parse_version_number(version.substr(0, dot));
  if (!major)
    return std::unexpected(PackageError::invalid(fmt::format("{} schema_version has a non-numeric major", label)));
  if (!parse_version_number(version.substr(dot + 1)))
    return std::unexpected(PackageError::invalid(fmt::format("{} schema_version has a non-numeric minor", label)));
  if (*major != 1)
    return std::unexpected(PackageError::invalid(
        fmt::format("unsupported {} schema major version {}; supported major is 1", label, *major)));
  return {};
}

// Fields a kind does not use stay at their defaults: empty strings, an empty error_code and no
// reader error.
PackageError PackageError::read(std::string path, std::error_code error) {
  PackageError e;
  e.kind_ = Kind::Read;
  e.subject_ = std::move(path);
  e.system_error_ = error;
  return e;
}
PackageError PackageError::json(std::string locator, document::ReadError error) {
  PackageError e;
  e.kind_ = Kind::Json;
  e.subject_ = std::move(locator);
  e.reader_error_ = std::move(error);
  return e;
}
PackageError PackageError::invalid(std::string message) {
  PackageError e;
  e.kind_ = Kind::Invalid;
  e.subject_ = std::move(message);
  return e;
}
PackageError PackageError::component_not_found(std::string component) {
  PackageError e;
  e.kind_ = Kind::ComponentNotFound;
  e.subject_ = std::move(component);
  return e;
}
PackageError PackageError::variant_not_found(std::string component, std::string variant) {
  PackageError e;
  e.kind_ = Kind::VariantNotFound;
  e.subject_ = std::move(component);
  e.detail_ = std::move(variant);
  return e;
}
PackageError PackageError::no_matching_variant(std::string component, std::string request) {
  PackageError e;
  e.kind_ = Kind::NoMatchingVariant;
  e.subject_ = std::move(component);
  e.detail_ = std::move(request);
  return e;
}
// subject() and detail() are empty for this kind.
PackageError PackageError::out_of_memory() {
  PackageError e;
  e.kind_ = Kind::OutOfMemory;
  return e;
}

// A Json error without a stored reader error shows empty text after the colon. The return after
// the switch covers a kind value outside the enumerators.
std::string PackageError::display() const {
  switch (kind_) {
    case Kind::Read:
      return fmt::format("failed to read {}: {}", subject_, system_error_.message());
    case Kind::Json:
      return fmt::format("invalid JSON in {}: {}", subject_, reader_error_ ? reader_error_->text() : std::string());
    case Kind::Invalid:
      return fmt::format("invalid model package: {}", subject_);
    case Kind::ComponentNotFound:
      return fmt::format("component '{}' was not found", subject_);
    case Kind::VariantNotFound:
      return fmt::format("variant '{}' was not found in component '{}'", detail_, subject_);
    case Kind::NoMatchingVariant:
      return fmt::format("no variant in component '{}' matches {}", subject_, detail_);
    case Kind::OutOfMemory:
      return "out of memory";
  }
  return {};
}

}  // namespace vantro::package
