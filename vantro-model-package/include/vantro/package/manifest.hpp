// Model package records: the manifest, components, variants and executor records, read from JSON
// through the document layer, and the package library's error.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "vantro/document/error.hpp"
#include "vantro/document/ordered_map.hpp"
#include "vantro/document/value.hpp"

namespace vantro::package {

using document::OrderedMap;
// Any JSON value, kept as read.
using JsonAny = document::Value;
// Unknown keys of a record with their values, in document order.
using ExtraKeys = OrderedMap<JsonAny>;

enum class PackageLayout : std::uint8_t { Portable, Installed };

struct ExecutorInfo {
  std::optional<std::string> schema_version;
  std::string model_file;
  std::optional<std::string> genai_config;
  std::optional<std::string> inference_metadata;
  std::optional<std::string> tokenizer;
  std::map<std::string, std::string> session_options;
  std::map<std::string, std::string> provider_options;
  ExtraKeys extra_keys;
};

struct Variant {
  std::string variant_directory;
  std::optional<std::string> ep;
  std::optional<std::string> device;
  std::optional<std::string> compatibility_string;
  OrderedMap<JsonAny> executor_info;
  OrderedMap<JsonAny> additional_metadata;
  ExtraKeys extra_keys;
};

struct Component {
  std::string component_name;
  OrderedMap<Variant> variants;
  OrderedMap<JsonAny> additional_metadata;
  ExtraKeys extra_keys;
};

// An inline component or a package reference to a component directory or file.
struct ComponentReference {
  std::variant<Component, std::string> value;
  const Component* inline_component() const { return std::get_if<Component>(&value); }
  const std::string* reference() const { return std::get_if<std::string>(&value); }
};

struct Manifest {
  std::string schema_version;
  std::optional<std::string> package_name;
  std::optional<std::string> package_version;
  std::optional<std::string> description;
  PackageLayout layout = PackageLayout::Portable;
  OrderedMap<ComponentReference> components;
  std::map<std::string, std::string> shared_assets;
  OrderedMap<JsonAny> additional_metadata;
  ExtraKeys extra_keys;
};

class PackageError {
 public:
  enum class Kind : std::uint8_t { Read, Json, Invalid, ComponentNotFound, VariantNotFound, NoMatchingVariant, OutOfMemory };

  static PackageError read(std::string path, std::error_code error);
  static PackageError json(std::string locator, document::ReadError error);
  static PackageError invalid(std::string message);
  static PackageError component_not_found(std::string component);
  static PackageError variant_not_found(std::string component, std::string variant);
  static PackageError no_matching_variant(std::string component, std::string request);
  static PackageError out_of_memory();

  Kind kind() const { return kind_; }
  // Read: the path; Json: the path or locator; Invalid: the message; lookups: the component.
  const std::string& subject() const { return subject_; }
  // VariantNotFound: the variant; NoMatchingVariant: the request's description.
  const std::string& detail() const { return detail_; }
  std::error_code system_error() const { return system_error_; }
  const std::optional<document::ReadError>& reader_error() const { return reader_error_; }

  std::string display() const;

 private:
  Kind kind_ = Kind::Invalid;
  std::string subject_;
  std::string detail_;
  std::error_code system_error_;
  std::optional<document::ReadError> reader_error_;
};

template <class T>
using PackageResult = std::expected<T, PackageError>;

std::expected<Manifest, document::ReadError> parse_manifest(std::string_view bytes);
std::expected<Component, document::ReadError> parse_component(std::string_view bytes);
std::expected<ExecutorInfo, document::ReadError> parse_executor_info(std::string_view bytes);
// An inline executor record (an object) from an already parsed value.
std::expected<ExecutorInfo, document::ReadError> executor_info_from_json(const JsonAny& value);

// "<major>.<minor>" with major 1; `label` is "package" or "executor".
PackageResult<void> check_manifest_schema_version(std::string_view version, std::string_view label);

}  // namespace vantro::package
