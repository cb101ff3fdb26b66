// Finding, reading and version-gating the document; artifact paths; the legacy sidecar.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_support.hpp"
#include "vantro/metadata/find.hpp"
#include "vantro/metadata/load.hpp"
#include "vantro/metadata/probe.hpp"

using namespace vantro::metadata;
namespace fs = std::filesystem;

namespace {

// A fresh directory under the test temp dir, removed afterwards.
class TempDir {
 public:
  // The name joins the process id and a per-process counter, so concurrent test processes and
  // several directories in one test stay apart. Any leftover directory of the same name is removed
  // first.
  TempDir() {
    path_ = fs::temp_directory_path() / ("vantro-md-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a cleanup failure from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Creates parent directories so names may contain subdirectories. Binary mode writes the text
  // byte for byte, which the byte-order-mark and invalid-UTF-8 cases rely on.
  fs::path write(const std::string& name, const std::string& text) const {
    fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  fs::path path_;
  // Shared by every TempDir in the process.
  static inline int next_ = 0;
};

// The load error's kind and display text, or "(loaded)".
std::string load_text(std::string_view text, std::optional<std::string_view> ext = "yaml") {
  // The extension defaults to "yaml". Passing nullopt means there is no extension at all.
  auto r = parse_inference_metadata_text(text, ext);
  return r ? std::string("(loaded)") : r.error().display();
}

// This tail ends every "cannot compare" version message. Table cases whose expected text ends in
// ". " have it appended.
const std::string kNewest =
    "Write it as 'v<major>.<minor>' — 'v1.8' is the newest this build reads — or leave it out to mean 'v1.0'";

}  // namespace

TEST(FindMetadataFile, DiscoveryOrderSkipsWhatIsNotARegularFile) {
  TempDir d;
  EXPECT_EQ(find_inference_metadata_file(d.path()), std::nullopt);
  d.write("inference_metadata.json", "{}");
  d.write("inference_metadata.yml", "{}");
  // With both a .yml and a .json file present, the .yml file is chosen.
  EXPECT_EQ(find_inference_metadata_file(d.path()), d.path() / "inference_metadata.yml");

  TempDir e;
  fs::create_directory(e.path() / "inference_metadata.yaml");
  e.write("inference_metadata.json", "{}");
  // A directory with a candidate name is skipped, so the search moves on to the .json file.
  EXPECT_EQ(find_inference_metadata_file(e.path()), e.path() / "inference_metadata.json");

  // Links are followed: a dangling link is skipped, a link to a file counts.
  TempDir f;
  fs::create_symlink(f.path() / "missing", f.path() / "inference_metadata.yaml");
  fs::path target = f.write("real.yaml", "{}");
  fs::create_symlink(target, f.path() / "inference_metadata.yml");
  EXPECT_EQ(find_inference_metadata_file(f.path()), f.path() / "inference_metadata.yml");
  // A directory that does not exist gives nullopt, not an error.
  EXPECT_EQ(find_inference_metadata_file(f.path() / "no-such-dir"), std::nullopt);
}

// When schema_version is absent it means v1.0. The "v" prefix and the minor part are optional,
// surrounding spaces are trimmed, and a leading plus is accepted. An uppercase V, a trailing dot,
// an empty text, three parts, a minus and 2^32, which exceeds 32 bits, are all rejected.
TEST(SchemaVersions, ParseTable) {
  struct Case {
    std::optional<std::string> text;
    std::optional<SchemaVersion> version;  // none: the "cannot compare" message
  };
  const Case cases[] = {
      {std::nullopt, SchemaVersion{1, 0}}, {"v1", SchemaVersion{1, 0}},   {"1.8", SchemaVersion{1, 8}},
      {" v1.3 ", SchemaVersion{1, 3}},     {"v1.10", SchemaVersion{1, 10}}, {"v+1.+2", SchemaVersion{1, 2}},
      {"V1.2", std::nullopt},              {"v1.", std::nullopt},          {"v", std::nullopt},
      {"", std::nullopt},                  {"v1.8.0", std::nullopt},       {"v4294967296.0", std::nullopt},
      {"v-1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_schema_version(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    const std::string label = c.text.value_or("<none>");
    if (c.version) {
      ASSERT_TRUE(r) << label;
      EXPECT_EQ(*r, *c.version) << label;
    } else {
      ASSERT_FALSE(r) << label;
      // Only the cases that carry text are expected to fail, so *c.text is always set here.
      EXPECT_EQ(r.error(), "schema_version '" + *c.text + "' is not a version this reader can compare. " + kNewest)
          << label;
    }
  }
}

// nullopt means the feature is allowed. Any major 2 passes, 0.9 fails, and each feature's own
// minimum passes. The third argument is the key path quoted in the message.
TEST(SchemaVersions, FeatureGate) {
  for (auto f : {SchemaFeature::OutputFamilies, SchemaFeature::TransactionPublication,
                 SchemaFeature::CompressedAttentionGroups}) {
    EXPECT_EQ(require_schema_feature({2, 0}, f, "x"), std::nullopt);
    EXPECT_NE(require_schema_feature({0, 9}, f, "x"), std::nullopt);
    EXPECT_EQ(require_schema_feature(schema_feature_minimum(f), f, "x"), std::nullopt);
  }
  // Publication mode begins at v1.7, so v1.6 is refused with the key path repeated through the
  // advice.
  EXPECT_EQ(require_schema_feature({1, 6}, SchemaFeature::TransactionPublication, "pipeline.workflow.publication_mode"),
            "pipeline.workflow.publication_mode is not legal in authored schema version v1.6; "
            "`pipeline.workflow.publication_mode` begins and is required in schema version v1.7. Remove "
            "`pipeline.workflow.publication_mode` to keep a pre-v1.7 document, or upgrade `schema_version` to \"v1.7\" "
            "and author a valid mode (`commit_only` or `provisional_revisions`)");
  EXPECT_EQ(require_schema_feature({1, 4}, SchemaFeature::OutputFamilies, "o"),
            "o is not legal in authored schema version v1.4; workflow output families, logical streams, and typed "
            "revision operations require minimum schema version v1.5. Remove the v1.5-only declaration to retain "
            "legacy output semantics, or migrate/re-emit the package with `schema_version: \"v1.5\"` and explicit "
            "output families");
}

// A null version loads as the default. A plain v1.2 is text. An unquoted 1.8 and a sequence both
// get the quoting message, since as numbers 1.10 and 1.1 would be equal. v1.10 is a newer minor,
// while v0.9 is a different major.
TEST(LoadText, AuthoredVersionOfTheDocument) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const std::string unquoted =
      "Parse error: schema_version must be a quoted string such as 'v1.8'. This document writes it unquoted, so it "
      "reads as a number rather than a version, and '1.10' and '1.1' would be the same document";
  const Case cases[] = {
      {"schema_version: ~\n", "(loaded)"},
      {"schema_version: 'v1'\n", "(loaded)"},
      {"schema_version: v1.2\n", "(loaded)"},  // a plain scalar that is not a number is text
      {"schema_version: 1.8\n", unquoted.c_str()},
      {"schema_version: [v1]\n", unquoted.c_str()},
      {"schema_version: 'v1.10'\n",
       "inference-metadata document from an in-memory source declares unsupported schema version v1.10, and this "
       "build reads up to v1.8. The document is not malformed: upgrade the runtime, or re-emit the package within "
       "v1.0 through v1.8 without newer fields"},
      {"schema_version: 'v0.9'\n",
       "inference-metadata document from an in-memory source declares unsupported schema version v0.9, and this "
       "build reads major version 1 (v1.0 through v1.8). A major version is a different contract, not a longer one. "
       "The document is not malformed: use a runtime that declares 0.x support"},
      {"schema_version: 'V1.2'\n", "Parse error: schema_version 'V1.2' is not a version this reader can compare. "},
  };
  for (const auto& c : cases) {
    std::string got = load_text(c.text);
    if (std::string_view(c.expected).ends_with(". "))
      EXPECT_EQ(got, c.expected + kNewest) << c.text;
    else
      EXPECT_EQ(got, c.expected) << c.text;
  }
}

// An unknown or absent extension reads as YAML, and JSON text is valid YAML. Only a lowercase
// "json" selects the JSON reader, so "JSON" falls back to YAML and loads.
TEST(LoadText, ExtensionChoosesTheReader) {
  // JSON text is YAML too: with an unknown extension the YAML read stands.
  EXPECT_EQ(load_text(R"({"schema_version": "v1.2"})", "txt"), "(loaded)");
  EXPECT_EQ(load_text(R"({"schema_version": "v1.2"})", std::nullopt), "(loaded)");
  // YAML that is not JSON fails under .json: the extension fixes the reader.
  EXPECT_EQ(load_text("schema_version: 'v1.2'\n", "json").rfind("Parse error: ", 0), 0u);
  EXPECT_EQ(load_text("schema_version: 'v1.2'\n", "JSON"), "(loaded)");
  // A typed failure names the key path.
  EXPECT_EQ(load_text("schema_version: 'v1.2'\nprofiles: {p: {kind: 3}}\n", "yaml").rfind("Parse error: profiles.p", 0),
            0u);
}

// A missing file and invalid UTF-8 are both Io errors, not parse errors. A version error records
// the file's path and shows it in the display text.
TEST(LoadFile, IoFailuresAndTheFileInTheVersionError) {
  TempDir d;
  auto missing = load_inference_metadata_file(d.path() / "absent.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), MetadataLoadErrorKind::Io);

  auto bad_utf8 = load_inference_metadata_file(d.write("m.yaml", "schema_version: \"v1.\xff\"\n"));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind(), MetadataLoadErrorKind::Io);

  fs::path newer = d.write("n.json", R"({"schema_version": "v1.9"})");
  auto v19 = load_inference_metadata_file(newer);
  ASSERT_FALSE(v19);
  EXPECT_EQ(v19.error().kind(), MetadataLoadErrorKind::UnsupportedSchema);
  EXPECT_EQ(v19.error().unsupported().document.path, newer.string());
  EXPECT_NE(v19.error().display().find("from file '" + newer.string() + "'"), std::string::npos);

  // A FIFO in place of the document is refused, not waited on.
  fs::path fifo = d.path() / "inference_metadata.yaml";
  // Loading a FIFO fails with Io instead of blocking on the read. Discovery also skips it because
  // it is not a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = load_inference_metadata_file(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MetadataLoadErrorKind::Io);
  EXPECT_EQ(find_inference_metadata_file(d.path()), std::nullopt);

  // Only the final path component is looked at, so the dot in "b.c" is ignored. A name that starts
  // with its only dot has no extension, and with several dots only the last part counts.
  EXPECT_EQ(metadata_file_extension("a/b.c/inference_metadata"), std::nullopt);
  EXPECT_EQ(metadata_file_extension(".yaml"), std::nullopt);
  EXPECT_EQ(metadata_file_extension("x.tar.yml"), "yml");
}

// A byte-order mark fails the JSON read, and the failure says so; YAML allows the mark.
TEST(LoadFile, AByteOrderMarkIsNamedWhereItFailsTheRead) {
  TempDir d;
  const std::string bom = "\xEF\xBB\xBF";
  // Both .json cases write the same file name, so each one overwrites the last. That works only
  // because every case loads before the next is written.
  const struct {
    const char* file;
    std::string text;
    const char* error;  // null: loads
  } cases[] = {
      {"inference_metadata.json", bom + R"({"schema_version": "v1.2"})",
       "Parse error: expected value at line 1 column 1 (the file starts with a UTF-8 byte-order mark; save the file "
       "as UTF-8 without a byte-order mark)"},
      {"inference_metadata.yaml", bom + "schema_version: 'v1.2'\n", nullptr},
      {"inference_metadata.json", R"({"schema_version": )",
       "Parse error: schema_version: EOF while parsing a value at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto doc = load_inference_metadata_file(d.write(c.file, c.text));
    if (!c.error) {
      EXPECT_TRUE(doc) << c.file << ": " << doc.error().display();
      continue;
    }
    ASSERT_FALSE(doc) << c.file;
    EXPECT_EQ(doc.error().display(), c.error) << c.file;
  }
}

TEST(LoadFile, BareDecoderFixtureLoads) {
  // The fixture directory is found from the VANTRO_SOURCE_DIR build macro and declares v1.8.
  auto dir = fs::path(VANTRO_SOURCE_DIR) / "vantro-metadata/tests/fixtures/bare_decoder";
  auto found = find_inference_metadata_file(dir);
  ASSERT_TRUE(found);
  auto doc = load_inference_metadata_file(*found);
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(doc->schema_version, "v1.8");
}

// A declared path is resolved against the package directory through "..", symlinks and absolute
// forms, and must stay inside the canonical root. An escape error quotes the text as declared,
// while "not a file" and "cannot be opened" quote the resolved path. pkg2 shares the "pkg" prefix
// yet lies outside.
TEST(PackageArtifact, ConfinedToThePackage) {
  TempDir outside;
  fs::path secret = outside.write("secret.json", "{}");
  TempDir d;
  fs::path pkg = d.path() / "pkg";
  fs::create_directories(pkg / "sub");
  std::ofstream(pkg / "tokenizer.json") << "{}";
  fs::create_directories(d.path() / "pkg2");
  std::ofstream(d.path() / "pkg2" / "x.json") << "{}";
  fs::create_symlink(secret, pkg / "escape.json");
  fs::create_symlink(pkg / "tokenizer.json", pkg / "inner.json");
  ASSERT_EQ(::mkfifo((pkg / "pipe").c_str(), 0600), 0);
  // The expected strings use the canonical root because returned and reported paths are canonical.
  const fs::path root = fs::canonical(pkg);

  struct Case {
    std::string declared;
    std::string expected;  // the canonical path returned, or the error's display text
  };
  const std::string label = "package tokenizer";
  const Case cases[] = {
      {"sub/../tokenizer.json", (root / "tokenizer.json").string()},
      {"inner.json", (root / "tokenizer.json").string()},
      {(root / "tokenizer.json").string(), (root / "tokenizer.json").string()},
      {"escape.json", "Parse error: package tokenizer artifact 'escape.json' escapes package root '" + root.string() + "'"},
      {"../pkg2/x.json",
       "Parse error: package tokenizer artifact '../pkg2/x.json' escapes package root '" + root.string() + "'"},
      {secret.string(),
       "Parse error: package tokenizer artifact '" + secret.string() + "' escapes package root '" + root.string() + "'"},
      {"sub", "Parse error: package tokenizer artifact '" + (root / "sub").string() + "' is not a file"},
      {"pipe", "Parse error: package tokenizer artifact '" + (root / "pipe").string() + "' is not a file"},
      {"missing.json", "Parse error: package tokenizer artifact '" + (root / "missing.json").string() +
                           "' cannot be opened: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = check_package_artifact(pkg, c.declared, label);
    EXPECT_EQ(r ? r->string() : r.error().display(), c.expected) << c.declared;
  }
  // A package root that does not exist is an Io error, not a Parse error.
  auto no_root = check_package_artifact(d.path() / "absent", "tokenizer.json", label);
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().kind(), MetadataLoadErrorKind::Io);
}

// A config without speculator_config, or a config.json that is a directory, gives no migration. A
// sidecar gives its proposal type's text, shown as Unknown("...") for an unknown method. A syntax
// error names the config path.
TEST(LegacySidecar, DetectionTable) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // none: config.json is a directory
    std::string expected;               // "(none)", the proposal type's text, or the error
  };
  const Case cases[] = {
      {"ordinary config", R"({"model_type": "x", "hidden_size": 8})", "(none)"},
      {"mtp sidecar", R"({"speculator_config": {"proposal_type": "mtp"}})", "Mtp"},
      {"unknown proposal", R"({"speculator_config": {"proposal_type": "Medusa-2"}})", "Unknown(\"Medusa-2\")"},
      {"config.json is a directory", std::nullopt, "(none)"},
      {"syntax error", R"({"speculator_config": )", "Parse error: legacy config '"},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.config)
      d.write("config.json", *c.config);
    else
      fs::create_directory(d.path() / "config.json");
    auto r = migrate_legacy_speculative_config(d.path());
    std::string got = !r ? r.error().display() : *r ? proposal_type_text((*r)->proposal_type) : "(none)";
    // Only the prefix the length of the expected text is compared, because the syntax error's text
    // goes on with a temporary path.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name;
    if (r && *r) EXPECT_EQ((*r)->package_dir, d.path());
    if (!r)
      EXPECT_NE(got.find((d.path() / "config.json").string() + "' cannot be read for speculative migration: "),
                std::string::npos);
  }
  // A package with no config.json succeeds with no migration.
  TempDir empty;
  auto none = migrate_legacy_speculative_config(empty.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ProbeValidate, PackageDirectoriesAndFiles) {
  auto dir = fs::path(VANTRO_SOURCE_DIR) / "vantro-metadata/tests/fixtures/bare_decoder";
  // Success carries a list of findings, which is empty for a valid package. A directory and a file
  // path are both accepted.
  auto clean = probe_validate(dir.string());
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_TRUE(clean->empty());

  TempDir d;
  std::string text = metadata_test::fixture("bare_decoder/inference_metadata.yaml");
  // Replaces the 9 characters of "package:\n" to insert an empty tool protocol identity. That
  // yields one finding and no error.
  text.replace(text.find("package:\n"), 9, "package:\n  tool_protocol: {identity: '', version: '1'}\n");
  auto finding = probe_validate(d.write("inference_metadata.yaml", text).string());
  ASSERT_TRUE(finding) << finding.error();
  EXPECT_EQ(*finding, std::vector<std::string>{
                          "package.tool_protocol.identity must name one exact non-empty protocol identity; omit "
                          "tool_protocol when the package does not support tools"});

  // A generation loop whose stop decision is no longer declared: the step-tree checks see it.
  TempDir e;
  std::string no_stop = metadata_test::fixture("bare_decoder/inference_metadata.yaml");
  const std::string contract = "        contract: {id: vantro.token-policy, version: \"1.0\"}\n";
  // Removing the token-policy contract leaves the generation_eos loop without a stop decision, and
  // the step-tree check reports that.
  no_stop.erase(no_stop.find(contract), contract.size());
  auto eos = probe_validate(e.write("inference_metadata.yaml", no_stop).string());
  ASSERT_TRUE(eos) << eos.error();
  EXPECT_EQ(*eos, std::vector<std::string>{
                      "a `generation_eos` workflow loop must invoke a component declaring "
                      "`vantro.termination-predicate` or `vantro.token-policy`; EOS is executable semantics, not an "
                      "implicit model-family behavior"});

  // A directory with no metadata document fails outright rather than giving findings.
  auto empty_dir = probe_validate(TempDir().path().string());
  EXPECT_FALSE(empty_dir);
  // Replaces the 6 characters of "\"v1.8\"". The text still holds the empty-identity edit, but the
  // version gate fails the whole probe before any findings are given.
  text.replace(text.find("\"v1.8\""), 6, "\"v1.9\"");
  auto newer = probe_validate(d.write("other.yaml", text).string());
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().find("declares unsupported schema version v1.9"), std::string::npos);
}
