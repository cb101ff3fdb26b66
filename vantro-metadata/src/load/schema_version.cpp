/*
 * Parses authored schema_version text into a SchemaVersion and checks whether an authored version
 * may use a given schema feature. parse_schema_version trims the text and strips one optional 'v'.
 * It then splits at the first dot and reads each side with parse_u32; a missing minor reads as 0.
 * require_schema_feature compares the authored version with schema_feature_minimum. When the
 * feature is not allowed, it returns a message specific to that feature, naming the location and
 * the version to migrate to.
 */
#include <charconv>

#include <fmt/format.h>

#include "vantro/base/strings.hpp"
#include "vantro/metadata/load.hpp"

namespace vantro::metadata {

namespace {

// Digits with one optional leading '+', not empty, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // from_chars does not accept a '+' itself, so it is stripped here; a lone "+" becomes empty and
  // is rejected on the next line.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // The explicit digit scan rejects signs, spaces and any other character before from_chars runs,
  // so only plain decimal digits reach it.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  // Digits too large for uint32_t, such as "4294967296", give result_out_of_range and become
  // nullopt; the end-pointer check rejects anything left unconsumed.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<SchemaVersion, std::string> parse_schema_version(std::optional<std::string_view> text) {
  // A document with no schema_version is read as v1.0.
  if (!text) return SchemaVersion{1, 0};
  // fail reads *text through its reference capture and is only called after the absent case has
  // returned, so text always holds a value there.
  auto fail = [&] {
    return std::unexpected(fmt::format(
        "schema_version '{}' is not a version this reader can compare. Write it as 'v<major>.<minor>' — '{}' is the "
        "newest this build reads — or leave it out to mean '{}'",
        *text, schema_version_text(kSupportedSchemaVersions.maximum),
        schema_version_text(kSupportedSchemaVersions.minimum)));
  };
  std::string_view s = strings::trim_unicode(*text);
  if (s.empty()) return fail();
  // Only a single lowercase 'v' is stripped, so "V1.5" and "vv1.5" leave a letter for parse_u32
  // and fail.
  if (s[0] == 'v') {
    s.remove_prefix(1);
    if (s.empty()) return fail();
  }
  // Splitting at the first dot: "v1.8" gives major 1 and minor 8, "1" with no dot gives v1.0, "1."
  // fails on the empty minor, and "1.2.3" fails because the minor text "2.3" contains a dot.
  auto dot = s.find('.');
  auto major = parse_u32(s.substr(0, dot));
  auto minor = dot == std::string_view::npos ? std::optional<std::uint32_t>(0) : parse_u32(s.substr(dot + 1));
  if (!major || !minor) return fail();
  return SchemaVersion{*major, *minor};
}

SchemaVersion schema_feature_minimum(SchemaFeature feature) {
  switch (feature) {
    case SchemaFeature::OutputFamilies: return {1, 5};
    case SchemaFeature::TransactionPublication: return {1, 7};
    case SchemaFeature::CompressedAttentionGroups: return {1, 8};
  }
  // Reached only for a value outside the three enumerators, which then gets the highest minimum
  // listed above.
  return {1, 8};
}

std::string_view schema_feature_description(SchemaFeature feature) {
  switch (feature) {
    case SchemaFeature::OutputFamilies:
      return "workflow output families, logical streams, and typed revision operations";
    case SchemaFeature::TransactionPublication:
      return "workflow transaction publication mode and typed commit/abort reconciliation";
    case SchemaFeature::CompressedAttentionGroups:
      return "typed compressed-attention record/carry groups, roles, cadence, and formats";
  }
  // A value outside the enumerators gets an empty description.
  return {};
}

std::optional<std::string> require_schema_feature(const SchemaVersion& authored, SchemaFeature feature,
                                                  std::string_view location) {
  const SchemaVersion min = schema_feature_minimum(feature);
  // Any major of 2 or more passes outright, and within major 1 only minors are compared, since
  // every minimum above has major 1. For example, v1.6 with TransactionPublication (minimum v1.7)
  // is refused, while v1.7 and v2.0 pass; a major of 0 never passes.
  const bool allowed = authored.major >= 2 || (authored.major == 1 && authored.minor >= min.minor);
  if (allowed) return std::nullopt;
  const std::string a = schema_version_text(authored), m = schema_version_text(min);
  const auto d = schema_feature_description(feature);
  switch (feature) {
    case SchemaFeature::OutputFamilies:
      return fmt::format(
          "{} is not legal in authored schema version {}; {} require minimum schema version {}. Remove the "
          "v1.5-only declaration to retain legacy output semantics, or migrate/re-emit the package with "
          "`schema_version: \"{}\"` and explicit output families",
          location, a, d, m, m);
    // This message names the publication_mode field directly rather than using the description d.
    case SchemaFeature::TransactionPublication:
      return fmt::format(
          "{} is not legal in authored schema version {}; `pipeline.workflow.publication_mode` begins and is "
          "required in schema version {}. Remove `pipeline.workflow.publication_mode` to keep a pre-{} document, or "
          "upgrade `schema_version` to \"{}\" and author a valid mode (`commit_only` or `provisional_revisions`)",
          location, a, m, m, m);
    case SchemaFeature::CompressedAttentionGroups:
      return fmt::format(
          "{} is not legal in authored schema version {}; {} require minimum schema version {}. Remove the "
          "compressed-attention state declaration to retain legacy state semantics, or migrate/re-emit the "
          "package with `schema_version: \"{}\"` and complete typed record/carry groups",
          location, a, d, m, m);
  }
  // Reached only for an out-of-range feature value, which is then not reported as an error.
  return std::nullopt;
}

}  // namespace vantro::metadata
