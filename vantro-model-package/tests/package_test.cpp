/*
 * Builds model packages on disk in `TempTree` directories and checks `ModelPackage::open` and the
 * functions that take an opened package. Opening validates the manifest file itself: the
 * directory, size cap, regular-file check, JSON, schema major and non-empty components. Deeper
 * checks run only when `select_component_variant`, `check_component_map` or
 * `resolve_package_reference` is called, so many cases first expect a successful open and then a
 * refusal. Expected messages embed absolute paths, which `fill` builds from the tree root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "package_fixture.hpp"
#include "vantro/package/package.hpp"

namespace vantro::package {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// 64 lowercase hex characters, the only digest form that shared-asset references accept; upper
// case and shorter strings are refused in the table below.
const std::string kDigest(64, 'a');

// A package at `pkg/` of the tree: an inline "model" component with cpu and cuda variants, a
// "vision" component in its own folder with an executor file of schema_version "2.0", and a shared
// asset.
void write_sample(const TempTree& t, std::string_view extra_manifest = "") {
  // `extra_manifest` is spliced in right after `schema_version`, so any non-empty value must end
  // with a comma to keep the JSON valid.
  t.write("pkg/manifest.json", std::string(R"({"schema_version": "1.0", )") + std::string(extra_manifest) + R"(
    "components": {
      "model": {"component_name": "model", "variants": {
        "cpu": {"variant_directory": "variants/cpu", "ep": "CPU", "additional_metadata": {"precision": "fp32"},
                "executor_info": {"ort": {"model_file": "model.onnx", "tokenizer": "."}}},
        "cuda": {"variant_directory": "variants/cuda", "ep": "CUDA", "additional_metadata": {"precision": "FP16"},
                 "executor_info": {"mavo": "executor.json", "ort": 5}}}},
      "vision": "components/vision"
    }})");
  t.write("pkg/variants/cpu/model.onnx", "m");
  t.write("pkg/variants/cuda/model.onnx", "m");
  // An executor file with schema 1.3 is accepted because only the major is checked; its
  // `genai_config` is resolved against the variant directory.
  t.write("pkg/variants/cuda/executor.json",
          R"({"schema_version": "1.3", "model_file": "model.onnx", "genai_config": "genai_config.json"})");
  t.write("pkg/variants/cuda/genai_config.json", "{}");
  // The vision variant's `variant_directory` is given from the package root, not from the
  // component folder, which is why its files sit under pkg/components/vision/v.
  t.write("pkg/components/vision/component.json", R"({"component_name": "vision", "variants": {
      "default": {"variant_directory": "components/vision/v", "executor_info": {"ort": "exec.json"}}}})");
  t.write("pkg/components/vision/v/exec.json", R"({"schema_version": "2.0", "model_file": "v.onnx"})");
  t.write("pkg/components/vision/v/v.onnx", "v");
  t.write("pkg/shared_assets/sha256-" + kDigest, "asset");
}

TEST(PackageOpen, SelectsVariants) {
  TempTree t;
  write_sample(t);
  // The second argument is the installed flag; false gives portable rules for references.
  auto pkg = ModelPackage::open(t.path("pkg"), false);
  ASSERT_TRUE(pkg) << pkg.error().display();
  // The stored root is the canonical form of the path that was opened.
  EXPECT_EQ(pkg->root(), fs::canonical(t.path("pkg")));

  auto def = select_component_variant(*pkg, "model", VariantSelection::default_selection());
  ASSERT_TRUE(def) << def.error().display();
  EXPECT_EQ(def->variant_name, "cpu");
  EXPECT_EQ(def->model_file, pkg->root() / "variants/cpu/model.onnx");
  // The tokenizer reference "." resolves to the variant directory itself.
  EXPECT_EQ(def->tokenizer, pkg->root() / "variants/cpu");

  // "mavo" wins over a faulty "ort"; execution provider matched in any ASCII case.
  auto cuda = select_component_variant(*pkg, "model", VariantSelection::match("cuda", "fp16"));
  ASSERT_TRUE(cuda) << cuda.error().display();
  EXPECT_EQ(cuda->variant_name, "cuda");
  EXPECT_EQ(cuda->genai_config, pkg->root() / "variants/cuda/genai_config.json");

  // The message depends on what was asked: a named selection reports the missing name, and a match
  // without an execution provider mentions only precision.
  const struct {
    VariantSelection selection;
    const char* error;
  } refusals[] = {
      {VariantSelection::named("Default"), "variant 'Default' was not found in component 'model'"},
      {VariantSelection::match("webgpu", "int4"),
       "no variant in component 'model' matches execution provider 'webgpu' and precision 'int4'"},
      {VariantSelection::match(std::nullopt, "int4"), "no variant in component 'model' matches precision 'int4'"},
  };
  for (const auto& r : refusals) {
    auto s = select_component_variant(*pkg, "model", r.selection);
    ASSERT_FALSE(s) << r.error;
    EXPECT_EQ(s.error().display(), r.error);
  }
  auto missing = select_component_variant(*pkg, "audio", VariantSelection::default_selection());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "component 'audio' was not found");

  // The component map check reaches the vision executor's schema version.
  auto map = check_component_map(*pkg);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().display(),
            "invalid model package: unsupported executor schema major version 2; supported major is 1");
}

// One reference-resolution case; `installed` is passed to `open`, so the same manifest is read
// under either rule.
struct ReferenceCase {
  const char* name;
  std::string reference;
  bool installed;
  std::string error;  // empty: resolves; "{root}" stands for the tree root
};

// Swaps every "{root}" marker for the given path; 6 is the marker's length, and the search
// restarts from the beginning after each swap.
std::string fill(std::string text, const fs::path& root) {
  for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
    text.replace(at, 6, root.string());
  return text;
}

// The manifest says "installed", yet cases opened with false still get portable refusals, so the
// flag given to `open` decides the rule. Asset "b" maps to the absolute "/etc" and asset "c" to a
// folder inside the package.
TEST(PackageReferences, Table) {
  TempTree t;
  t.write("p/pkg/manifest.json", R"({"schema_version": "1.0", "layout": "installed",
    "components": {"m": "c"}, "shared_assets": {"sha256:)" + std::string(64, 'b') + R"(": "/etc",
    "sha256:)" + std::string(64, 'c') + R"(": "assets/c"}})");
  t.write("p/pkg/inside.txt", "x");
  t.write("p/pkg/assets/c/sub/file", "x");
  t.write("p/pkg/shared_assets/sha256-" + kDigest + "/sub/x", "x");
  t.write("p/pkg2/x", "outside");
  // "escape" is a link inside the package that leads out of it, while "inner" leads to a file
  // inside; links are followed before the root check.
  t.link("p/pkg/escape", t.path("p/pkg2/x"));
  t.link("p/pkg/inner", t.path("p/pkg/inside.txt"));
  const std::string upper(64, 'A');
  // Under portable rules a parent step, an absolute path and the empty reference all count as
  // escaping the base. A link that escapes is reported with its own path, and a missing target is
  // reported with its absolute path. A mapped asset resolves through its `shared_assets` entry,
  // and an unmapped one through the default "sha256-" folder.
  const ReferenceCase cases[] = {
      {"plain", "inside.txt", false, ""},
      {"dot components", "./inside.txt", false, ""},
      {"link inside", "inner", false, ""},
      {"parent step", "../pkg2/x", false,
       "invalid model package: portable package reference escapes its base: ../pkg2/x"},
      {"parent step installed", "../pkg2/x", true, ""},
      {"absolute", "/etc/hostname", false,
       "invalid model package: portable package reference escapes its base: /etc/hostname"},
      {"empty", "", false, "invalid model package: portable package reference escapes its base: "},
      {"link escape", "escape", false,
       "invalid model package: package reference resolves outside package root: {root}/p/pkg/escape"},
      {"missing", "nothing", false, "invalid model package: referenced path does not exist: {root}/p/pkg/nothing"},
      {"asset default place", "sha256:" + kDigest + "/sub/x", false, ""},
      {"asset upper case", "sha256:" + upper, false,
       "invalid model package: invalid sha256 shared-asset reference: sha256:" + upper},
      {"asset short", "sha256:abc/d", false, "invalid model package: invalid sha256 shared-asset reference: sha256:abc/d"},
      {"asset absolute portable", "sha256:" + std::string(64, 'b'), false,
       "invalid model package: portable package reference escapes its base: /etc"},
      {"asset mapped", "sha256:" + std::string(64, 'c') + "/sub/file", false, ""},
  };
  for (const auto& c : cases) {
    auto pkg = ModelPackage::open(t.path("p/pkg"), c.installed);
    ASSERT_TRUE(pkg) << pkg.error().display();
    auto r = resolve_package_reference(*pkg, pkg->root(), c.reference);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      // A successful resolution is already canonical, so canonicalizing it again changes nothing.
      EXPECT_EQ(*r, fs::canonical(r->string())) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), fill(c.error, t.root())) << c.name;
    }
  }
}

TEST(PackageReferences, PrefixOfRootNameIsOutside) {
  TempTree t;
  t.write("p/pkg/manifest.json", R"({"schema_version": "1.0", "components": {"m": "c"}})");
  t.write("p/pkg2/x", "x");
  // The root is "p/pkg" and the target lies under "p/pkg2"; a plain string-prefix test would
  // wrongly count it as inside, so containment is checked by path components. The root itself
  // counts as inside.
  auto pkg = ModelPackage::open(t.path("p/pkg"), true);
  ASSERT_TRUE(pkg);
  auto r = check_reference_target(*pkg, t.path("p/pkg2/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid model package: package reference resolves outside package root: " + t.path("p/pkg2/x").string());
  EXPECT_TRUE(check_reference_target(*pkg, t.path("p/pkg")));
}

TEST(PackageFiles, ManifestSizeCap) {
  TempTree t;
  const std::string head = R"({"schema_version": "1.0", "components": {"m": "c"}})";
  // Spaces pad the manifest to exactly `MAX_PACKAGE_JSON_BYTES`, which still opens; the copy with
  // one more byte is refused, so the cap is inclusive.
  std::string exact = head + std::string(MAX_PACKAGE_JSON_BYTES - head.size(), ' ');
  t.write("a/manifest.json", exact);
  t.write("b/manifest.json", exact + " ");
  EXPECT_TRUE(ModelPackage::open(t.path("a"), false));
  auto big = ModelPackage::open(t.path("b"), false);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(),
            "invalid model package: JSON file exceeds 4194304 bytes: " + t.path("b/manifest.json").string());
}

TEST(PackageFiles, OpeningRefusals) {
  TempTree t;
  t.write("file", "x");
  t.write("empty/manifest.json", R"({"schema_version": "1.0", "components": {}})");
  // `components` of 3 is a JSON reading error, checked after the loop by error kind and message
  // prefix.
  t.write("bad/manifest.json", R"({"schema_version": "1.0", "components": 3})");
  t.write("old/manifest.json", R"({"schema_version": "3.0", "components": {}})");
  t.dir("fifo");
  // A named pipe sits where the manifest belongs; opening one for reading would wait for a writer,
  // so the regular-file check has to run before any read.
  ASSERT_EQ(::mkfifo(t.path("fifo/manifest.json").c_str(), 0600), 0);
  t.dir("none");
  const struct {
    const char* dir;
    std::string error;
  } cases[] = {
      {"file", "invalid model package: package directory does not exist: " + t.path("file").string()},
      {"missing", "invalid model package: package directory does not exist: " + t.path("missing").string()},
      {"empty", "invalid model package: manifest components must not be empty"},
      {"old", "invalid model package: unsupported package schema major version 3; supported major is 1"},
      {"fifo", "invalid model package: JSON file is not a regular file: " + t.path("fifo/manifest.json").string()},
      {"none", "failed to read " + t.path("none/manifest.json").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ModelPackage::open(t.path(c.dir), false);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error().display(), c.error) << c.dir;
  }
  auto bad = ModelPackage::open(t.path("bad"), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), PackageError::Kind::Json);
  EXPECT_TRUE(bad.error().display().starts_with("invalid JSON in " + t.path("bad/manifest.json").string() + ": "));
}

// Each case gets its own tree holding only v/m.onnx, with the variant text placed as variant "x"
// of inline component "m". `open` succeeds every time, and the refusal comes from resolving the
// named variant. A "mavo" entry is judged even when a valid "ort" entry exists. "." as
// `model_file` resolves to the variant folder and fails as not a file. An inline executor error is
// labelled with a pseudo-path inside manifest.json.
TEST(PackageVariants, ResolutionRefusals) {
  const struct {
    const char* name;
    const char* variant;
    const char* error;
  } cases[] = {
      {"no executor", R"({"variant_directory": "v"})",
       "invalid model package: variant 'x' has no executor_info.mavo or executor_info.ort"},
      {"mavo number", R"({"variant_directory": "v", "executor_info": {"mavo": 1, "ort": {"model_file": "m.onnx"}}})",
       "invalid model package: executor_info.mavo for variant 'x' must be an object or path"},
      {"not a directory", R"({"variant_directory": "v/m.onnx", "executor_info": {"ort": {"model_file": "m.onnx"}}})",
       "invalid model package: variant 'x' directory is not a directory: {root}/v/m.onnx"},
      {"model is a directory", R"({"variant_directory": "v", "executor_info": {"ort": {"model_file": "."}}})",
       "invalid model package: model_file is not a file: {root}/v"},
      {"metadata missing",
       R"({"variant_directory": "v", "executor_info": {"ort": {"model_file": "m.onnx", "inference_metadata": "i.yaml"}}})",
       "invalid model package: referenced path does not exist: {root}/v/i.yaml"},
      {"tokenizer file", R"({"variant_directory": "v", "executor_info": {"ort": {"model_file": "m.onnx", "tokenizer": "m.onnx"}}})",
       "invalid model package: tokenizer reference is not a directory: {root}/v/m.onnx"},
      {"context file missing",
       R"({"variant_directory": "v", "executor_info": {"ort": {"model_file": "m.onnx",
           "session_options": {"ep.context_file_path": "ctx.onnx", "other": "../../x"}}}})",
       "invalid model package: referenced path does not exist: {root}/v/ctx.onnx"},
      {"inline executor invalid", R"({"variant_directory": "v", "executor_info": {"ort": {"tokenizer": "."}}})",
       "invalid JSON in manifest.json:components.*.variants.x.executor_info.ort: missing field `model_file`"},
  };
  for (const auto& c : cases) {
    TempTree t;
    t.write("manifest.json", std::string(R"({"schema_version": "1.0", "components": {"m": {"component_name": "m",
        "variants": {"x": )") + c.variant + "}}}}");
    t.write("v/m.onnx", "m");
    auto pkg = ModelPackage::open(t.root(), false);
    ASSERT_TRUE(pkg) << c.name << ": " << pkg.error().display();
    auto r = select_component_variant(*pkg, "m", VariantSelection::named("x"));
    ASSERT_FALSE(r) << c.name;
    // Expected paths are built from the canonical root kept by the package, the same root used in
    // the error text.
    EXPECT_EQ(r.error().display(), fill(c.error, pkg->root())) << c.name;
  }
}

// These manifests all open, since component names, variant counts and component files are only
// checked by `check_component_map`. A string reference names a folder that must contain
// component.json.
TEST(PackageComponents, MapChecks) {
  const struct {
    const char* name;
    const char* components;
    const char* error;
  } cases[] = {
      {"name mismatch", R"({"m": {"component_name": "n", "variants": {}}})",
       "invalid model package: component map key 'm' does not match component_name 'n'"},
      {"no variants", R"({"m": {"component_name": "m", "variants": {}}})",
       "invalid model package: component 'm' has no variants"},
      {"folder without component file", R"({"m": "empty"})",
       "invalid model package: referenced path does not exist: {root}/empty/component.json"},
  };
  for (const auto& c : cases) {
    TempTree t;
    t.write("manifest.json", std::string(R"({"schema_version": "1.0", "components": )") + c.components + "}");
    t.dir("empty");
    auto pkg = ModelPackage::open(t.root(), false);
    ASSERT_TRUE(pkg) << c.name;
    auto r = check_component_map(*pkg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), fill(c.error, pkg->root())) << c.name;
  }
}

// The extension test ignores case and a trailing slash. It needs a non-empty name before the dot
// and refuses anything after the extension, including a lone trailing dot.
TEST(PackageExtension, Names) {
  const struct {
    const char* path;
    bool package;
  } cases[] = {{"/a/m.ortpackage", true}, {"m.MavoPackage", true}, {"/a/.ortpackage", false},
               {"/a/m.ortpackage.bak", false}, {"/a/..", false}, {"m.ortpackage/", true}, {"/a/b.ortpackage.", false}};
  for (const auto& c : cases) EXPECT_EQ(has_package_extension(c.path), c.package) << c.path;
}

}  // namespace
}  // namespace vantro::package
