/*
 * Checks the manifest record readers with no files on disk. `check_manifest_schema_version` is run
 * over a table of version strings and labels, and the expected full error text is compared.
 * `parse_manifest`, `parse_component` and `parse_executor_info` are fed inline JSON to pin down
 * defaults, key order, duplicate keys, unknown keys and the wording of refusals. Error text is
 * matched whole for version checks, but only by substring for JSON reading errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantro/package/manifest.hpp"

namespace vantro::package {
namespace {

// One row of the version table; `error` holds the full `display()` text expected, or an empty
// string when the version must be accepted.
struct VersionCase {
  const char* text;
  const char* error;  // empty: accepted
};

// Leading zeros and a leading plus sign are accepted. A minus sign, an empty part, a third part,
// or a digit string too long to read as a number are all reported as non-numeric rather than
// unsupported; only a well-formed major other than 1 gets the "unsupported" message.
TEST(SchemaVersion, Table) {
  const VersionCase cases[] = {
      {"1.0", ""},
      {"1.17", ""},
      {"01.5", ""},
      {"+1.0", ""},
      {"1", "invalid model package: package schema_version must be '<major>.<minor>'"},
      {"1.", "invalid model package: package schema_version has a non-numeric minor"},
      {"1.0.0", "invalid model package: package schema_version has a non-numeric minor"},
      {".1", "invalid model package: package schema_version has a non-numeric major"},
      {"-1.0", "invalid model package: package schema_version has a non-numeric major"},
      {"a.0", "invalid model package: package schema_version has a non-numeric major"},
      {"+.0", "invalid model package: package schema_version has a non-numeric major"},
      {"18446744073709551616.0", "invalid model package: package schema_version has a non-numeric major"},
      {"3.0", "invalid model package: unsupported package schema major version 3; supported major is 1"},
      {"2.x", "invalid model package: package schema_version has a non-numeric minor"},
  };
  for (const auto& c : cases) {
    auto r = check_manifest_schema_version(c.text, "package");
    // Testing the first character is the emptiness check for the C string; any non-empty text
    // means a refusal is expected.
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
  }
  // The second argument only names the record in the message, so the same rule gives "executor"
  // wording here.
  auto executor = check_manifest_schema_version("2.0", "executor");
  ASSERT_FALSE(executor);
  EXPECT_EQ(executor.error().display(),
            "invalid model package: unsupported executor schema major version 2; supported major is 1");
}

// Duplicate keys inside `components` and extra keys are allowed, unknown keys such as "mystery"
// inside a variant do not fail, and a null `package_name` reads as absent.
TEST(ManifestReading, FieldsDefaultsAndOrder) {
  auto m = parse_manifest(R"({
    "schema_version": "1.0", "package_name": null,
    "components": {
      "z": {"component_name": "z", "variants": {
         "cpu": {"variant_directory": "v/cpu", "ep": null, "executor_info": {"ort": "e.json", "other": 5},
                 "additional_metadata": {"precision": 4}, "mystery": [1]},
         "gpu": {"variant_directory": "v/gpu", "ep": "CUDA"}}},
      "a": "comp/a",
      "z": "comp/z2"
    },
    "shared_assets": {"b": "2", "a": "1", "b": "3"},
    "x-extra": {"k": true}, "x-extra": 7, "y-extra": null
  })");
  ASSERT_TRUE(m) << m.error().text();
  // No "layout" key falls back to the portable layout.
  EXPECT_EQ(m->layout, PackageLayout::Portable);
  EXPECT_FALSE(m->package_name);
  // A repeated key keeps its first place and takes the later value.
  ASSERT_EQ(m->components.size(), 2u);
  EXPECT_EQ(m->components[0].first, "z");
  // A string value under `components` becomes a reference, so `reference()` is non-null and holds
  // the later of the two "z" strings.
  ASSERT_NE(m->components[0].second.reference(), nullptr);
  EXPECT_EQ(*m->components[0].second.reference(), "comp/z2");
  EXPECT_EQ(m->components[1].first, "a");
  // Sorted maps: byte order, later value wins.
  ASSERT_EQ(m->shared_assets.size(), 2u);
  EXPECT_EQ(m->shared_assets.at("b"), "3");
  // Any top-level key the record does not know lands in `extra_keys` in first-seen order;
  // "x-extra" keeps its slot but holds the later value 7, and a null value is still kept as an
  // entry.
  ASSERT_EQ(m->extra_keys.size(), 2u);
  EXPECT_EQ(m->extra_keys[0].first, "x-extra");
  EXPECT_EQ(m->extra_keys[0].second.as_u64(), 7u);
  EXPECT_EQ(m->extra_keys[1].first, "y-extra");
}

TEST(ManifestReading, InlineComponentAndExtraKeys) {
  auto m = parse_manifest(R"({"schema_version": "1.0", "components": {"model": {"component_name": "model",
    "variants": {"cpu": {"variant_directory": "v", "ep": null, "extra": [1, {"a": null}],
    "executor_info": {"ort": "e.json", "other": 5}, "additional_metadata": {"precision": 4}}}}}})");
  ASSERT_TRUE(m) << m.error().text();
  // An object value under `components` is read as an inline component, reached through
  // `inline_component()` instead of `reference()`.
  const Component* c = m->components[0].second.inline_component();
  ASSERT_NE(c, nullptr);
  const Variant& v = c->variants[0].second;
  EXPECT_FALSE(v.ep);
  // `executor_info` keeps both entries, even the non-string value of "other", so its values are
  // not limited to paths.
  EXPECT_EQ(v.executor_info.size(), 2u);
  ASSERT_EQ(v.extra_keys.size(), 1u);
  EXPECT_EQ(v.extra_keys[0].first, "extra");
  // `additional_metadata` keeps JSON values as they are, so "precision" stays a number here.
  EXPECT_TRUE(v.additional_metadata.find("precision")->is_number());
}

struct ReadCase {
  const char* name;
  const char* json;
  const char* error_part;  // a part of the reading error
};

TEST(ManifestReading, Refusals) {
  const char* untagged = "data did not match any variant of untagged enum ComponentReference";
  const ReadCase cases[] = {
      {"layout null", R"({"schema_version":"1.0","layout":null,"components":{}})", "layout: "},
      {"layout capital", R"({"schema_version":"1.0","layout":"Portable","components":{}})", "unknown variant"},
      {"component number", R"({"schema_version":"1.0","components":{"m":3}})", untagged},
      {"inline without name", R"({"schema_version":"1.0","components":{"m":{"variants":{}}}})", untagged},
      {"inline variant without directory",
       R"({"schema_version":"1.0","components":{"m":{"component_name":"m","variants":{"v":{}}}}})", untagged},
      {"duplicate known key", R"({"schema_version":"1.0","schema_version":"1.0","components":{}})", "duplicate field"},
      {"missing components", R"({"schema_version":"1.0"})", "missing field `components`"},
      {"trailing", R"({"schema_version":"1.0","components":{}} x)", "trailing characters"},
      {"description number", R"({"schema_version":"1.0","description":1,"components":{}})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.json);
    ASSERT_FALSE(m) << c.name;
    EXPECT_NE(m.error().text().find(c.error_part), std::string::npos) << c.name << ": " << m.error().text();
  }
  auto installed = parse_manifest(R"({"schema_version":"1.0","layout":"installed","components":{}})");
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->layout, PackageLayout::Installed);
  // An empty `components` object reads without error here; refusing it happens when a package is
  // opened.
  EXPECT_TRUE(installed->components.empty());
}

TEST(ComponentAndExecutorReading, Files) {
  auto missing = parse_component(R"({"component_name":"m","variants":{"v":{}}})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing field `variant_directory`"), std::string::npos);

  // A numeric value inside `session_options` makes the whole executor record fail.
  auto bad_options = parse_executor_info(R"({"model_file":"m.onnx","session_options":{"a":1}})");
  ASSERT_FALSE(bad_options);

  auto e = parse_executor_info(R"({"model_file":"m.onnx","tokenizer":null,"provider_options":{"b":"1","a":"2"},"z":1})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_FALSE(e->tokenizer);
  // `provider_options` comes back sorted, so "a" leads although it was written second.
  EXPECT_EQ(e->provider_options.begin()->first, "a");
  // A null `tokenizer` reads as absent, and the unknown key "z" is kept in `extra_keys`.
  EXPECT_EQ(e->extra_keys.size(), 1u);

  // `executor_info_from_json` needs an object; a bare string value is refused.
  EXPECT_FALSE(executor_info_from_json(document::Value::string("m.onnx")));
}

}  // namespace
}  // namespace vantro::package
