/*
 * Tests the model loader's resolution and sizing rules. It covers choosing the graph and tokenizer
 * in a plain directory, mapping a package manifest to its component's variant folder, and checking
 * component paths that must stay inside the model directory. It also covers counting weight bytes,
 * reading end-of-sequence ids from config files, and sharing one runtime environment per pipeline
 * slot. Most tests are tables: each case builds files in a fresh TempDir, calls one resolver, and
 * compares the resolved paths or the whole error text. The "{dir}" placeholder in expected
 * messages becomes the case's directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <string>

#include "lexmint/reader/tokenizer_file.hpp"
#include "lexmint/tokenizer.hpp"
#include "loader/model_binary.hpp"
#include "model_builder.hpp"
#include "support.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/ort/model_loader.hpp"

namespace vantro::ort {
namespace {

namespace fs = std::filesystem;
using test::ModelBuilder;
using test::TempDir;
using test::ok;

// Creates parent directories first so files can sit in nested folders.
void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// One plain-directory case: the entries to create, and either the graph file expected to win or
// the exact error expected.
struct DirCase {
  const char* name;
  std::vector<const char*> files;  // a trailing '/' makes a directory, a trailing '|' a FIFO
  const char* model;               // resolved graph file name, or empty
  const char* error;               // "{dir}" is the directory
};

TEST(ModelDirectory, PlainRoad) {
  // The expected results show these rules. decoder.onnx, or its text form, wins over other graphs,
  // and a binary wins over its own text form. A single graph is used whatever its name, while two
  // graphs with no decoder are refused and listed in sorted order. Directories and FIFOs are
  // skipped, and they are named in the error when no regular graph remains. The tokenizer check
  // fails first when tokenizer.json is absent or is not a regular file, even in an empty
  // directory.
  const DirCase cases[] = {
      {"decoder first", {"tokenizer.json", "decoder.onnx", "other.onnx"}, "decoder.onnx", ""},
      {"decoder text", {"tokenizer.json", "decoder.onnx.textproto", "z.onnx", "a.onnx"}, "decoder.onnx.textproto", ""},
      {"binary beside its text", {"tokenizer.json", "a.onnx", "a.onnx.textproto"}, "a.onnx", ""},
      {"upper case", {"tokenizer.json", "net.ONNX"}, "net.ONNX", ""},
      {"text only", {"tokenizer.json", "m.ONNX.TextProto"}, "m.ONNX.TextProto", ""},
      {"exact decoder name", {"tokenizer.json", "Decoder.onnx"}, "Decoder.onnx", ""},
      {"two graphs", {"tokenizer.json", "b.onnx", "a.onnx"}, "",
       "Invalid argument: multiple .onnx files found in {dir}; expected decoder.onnx or exactly one .onnx file: "
       "[\"{dir}/a.onnx\", \"{dir}/b.onnx\"]"},
      {"directory named like a graph", {"tokenizer.json", "x.onnx/"}, "",
       "IO error: no .onnx model found in {dir}; {dir}/x.onnx is a directory, not a regular file"},
      {"FIFO and directory named like graphs", {"tokenizer.json", "model.onnx|", "decoder.onnx/"}, "",
       "IO error: no .onnx model found in {dir}; {dir}/decoder.onnx is a directory, not a regular file; "
       "{dir}/model.onnx is a FIFO (named pipe), not a regular file"},
      {"a regular graph beside a directory", {"tokenizer.json", "decoder.onnx/", "m.onnx"}, "m.onnx", ""},
      {"no tokenizer", {"decoder.onnx"}, "", "IO error: tokenizer.json not found in {dir}"},
      {"tokenizer first", {}, "", "IO error: tokenizer.json not found in {dir}"},
      {"tokenizer is a directory", {"tokenizer.json/", "decoder.onnx"}, "", "IO error: tokenizer.json not found in {dir}"},
  };
  // Each case gets its own TempDir, so files from one case never affect the next.
  for (const auto& c : cases) {
    TempDir t;
    const fs::path dir = t.path() / "m";
    fs::create_directories(dir);
    // The marker character is stripped only for FIFOs; create_directories accepts the trailing '/'
    // as it is.
    for (std::string f : c.files) {
      if (f.ends_with('/')) fs::create_directories(dir / f);
      else if (f.ends_with('|')) ASSERT_EQ(::mkfifo((dir / f.substr(0, f.size() - 1)).c_str(), 0600), 0);
      else put(dir / f, "x");
    }
    auto r = resolve_model_directory_files(dir);
    // An empty error string marks a success case.
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->model_path, dir / c.model) << c.name;
      EXPECT_EQ(r->model_dir, dir);
      EXPECT_EQ(r->tokenizer_path, dir / "tokenizer.json");
    } else {
      ASSERT_FALSE(r) << c.name;
      // Every "{dir}" is replaced, because some messages name the directory several times.
      std::string expected = c.error;
      for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}"))
        expected.replace(at, 5, dir.string());
      EXPECT_EQ(r.error().display(), expected) << c.name;
    }
  }
}

// The test expects inference_metadata.yml to be chosen here, and a directory named
// inference_metadata.yaml is not. The genai config is matched only by the exact lower-case name:
// "Genai_config.json" leaves genai_config_path empty until genai_config.json exists.
TEST(ModelDirectory, SidecarFiles) {
  TempDir t;
  const fs::path dir = t.make_dir("m");
  put(dir / "tokenizer.json", "{}");
  put(dir / "decoder.onnx", "x");
  put(dir / "inference_metadata.json", "{}");
  put(dir / "inference_metadata.yml", "{}");
  fs::create_directories(dir / "inference_metadata.yaml");
  put(dir / "Genai_config.json", "{}");
  auto r = resolve_model_directory_files(dir);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->inference_metadata_path, dir / "inference_metadata.yml");
  EXPECT_FALSE(r->genai_config_path);
  put(dir / "genai_config.json", "{}");
  EXPECT_EQ(resolve_model_directory_files(dir)->genai_config_path, dir / "genai_config.json");
  EXPECT_EQ(model_dir_missing_error(dir / "nope").display(),
            "Invalid argument: model directory does not exist: " + (dir / "nope").string());
}

// A package whose variant folders hold a model, with optional tokenizer reference.
void write_package(const fs::path& root, std::string_view components) {
  // Wraps the given component map in a manifest with schema version 1.0.
  put(root / "manifest.json", std::string(R"({"schema_version": "1.0", "components": )") + std::string(components) + "}");
}
// Builds one component with a single "cpu" variant whose directory has the component's own name
// and whose ort model is model.onnx. `executor_extra` is spliced into the ort object, for example
// a tokenizer entry. Doubled braces are literal braces in fmt.
std::string component(std::string_view name, std::string_view executor_extra = "") {
  return fmt::format(R"({{"component_name": "{}", "variants": {{"cpu": {{"variant_directory": "{}",
      "executor_info": {{"ort": {{"model_file": "model.onnx"{}}}}}}}}}}})",
                     name, name, executor_extra);
}

// When several components exist, the one keyed "model" is chosen; a lone component is chosen
// whatever its name. A map key that differs from its component_name is a package error.
TEST(ModelPackageRoad, ComponentChoiceAndTokenizer) {
  const struct {
    const char* name;
    std::string components;
    const char* chosen;  // empty: fails
    const char* error;
  } cases[] = {
      {"model among several", "{\"vision\": " + component("vision") + ", \"model\": " + component("model") + "}",
       "model", ""},
      {"only component", "{\"encoder\": " + component("encoder") + "}", "encoder", ""},
      {"two without model", "{\"a\": " + component("a") + ", \"b\": " + component("b") + "}", "",
       "Invalid argument: model package must contain a 'model' component when multiple components exist"},
      {"package error", "{\"model\": " + component("other") + "}", "",
       "Invalid argument: invalid model package: component map key 'model' does not match component_name 'other'"},
  };
  for (const auto& c : cases) {
    TempDir t;
    const fs::path root = t.path() / "pkg";
    write_package(root, c.components);
    // Every candidate folder gets a graph and a tokenizer, so only the component choice decides
    // the outcome.
    for (const char* n : {"vision", "model", "encoder", "a", "b", "other"}) {
      put(root / n / "model.onnx", "x");
      put(root / n / "tokenizer.json", "{}");
    }
    auto r = resolve_model_package(root, package::VariantSelection::default_selection());
    if (*c.chosen) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      // The resolved paths are canonical, so the expected values canonicalize the root as well.
      const fs::path canon = fs::canonical(root);
      EXPECT_EQ(r->model_dir, canon / c.chosen) << c.name;
      EXPECT_EQ(r->model_path, canon / c.chosen / "model.onnx");
      EXPECT_EQ(r->tokenizer_path, canon / c.chosen / "tokenizer.json");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
  }
}

// With the tokenizer entry "tok", tokenizer.json is looked for only inside model/tok, so the first
// resolve fails while that folder is empty. Sidecar configs come from the variant folder, not the
// package root.
TEST(ModelPackageRoad, FallbacksSearchTheVariantDirectory) {
  TempDir t;
  const fs::path root = t.path() / "pkg";
  write_package(root, R"({"model": )" + component("model", R"(, "tokenizer": "tok")") + "}");
  put(root / "model/model.onnx", "x");
  fs::create_directories(root / "model/tok");
  put(root / "inference_metadata.yaml", "{}");  // at the root: not used
  put(root / "model/genai_config.json", "{}");
  auto missing = resolve_model_package(root, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "IO error: tokenizer.json not found in resolved tokenizer directory " +
                                           (fs::canonical(root) / "model/tok").string());
  put(root / "model/tok/tokenizer.json", "{}");
  auto r = resolve_model_package(root, {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->inference_metadata_path);
  EXPECT_EQ(r->genai_config_path, fs::canonical(root) / "model/genai_config.json");
  EXPECT_EQ(r->tokenizer_path, fs::canonical(root) / "model/tok/tokenizer.json");
}

// Component paths must be relative and free of '..', even when a '..' leads back inside; '.'
// segments are allowed. Directories count as not found, and a symlink whose target leaves the
// model directory is refused.
TEST(ModelRelativeFiles, Table) {
  TempDir t;
  const fs::path dir = t.make_dir("m");
  put(dir / "sub/m.onnx", "x");
  put(t.path() / "outside.onnx", "x");
  fs::create_symlink(t.path() / "outside.onnx", dir / "link.onnx");
  fs::create_directories(dir / "folder.onnx");
  const std::string label = "workflow ONNX component";
  const struct {
    const char* relative;
    std::string error;
  } cases[] = {
      {"sub/./m.onnx", ""},
      {"../m.onnx", "Invalid argument: workflow ONNX component path must be relative to the model directory without '..': ../m.onnx"},
      {"sub/../sub/m.onnx",
       "Invalid argument: workflow ONNX component path must be relative to the model directory without '..': sub/../sub/m.onnx"},
      {"/abs/m.onnx",
       "Invalid argument: workflow ONNX component path must be relative to the model directory without '..': /abs/m.onnx"},
      {"missing.onnx", "IO error: workflow ONNX component file not found: " + (dir / "missing.onnx").string()},
      {"folder.onnx", "IO error: workflow ONNX component file not found: " + (dir / "folder.onnx").string()},
      {"link.onnx",
       "Invalid argument: workflow ONNX component file resolves outside the model directory: " + (dir / "link.onnx").string()},
  };
  for (const auto& c : cases) {
    auto r = resolve_model_relative_file(dir, c.relative, label);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.relative << ": " << r.error().display();
      // The paths are compared lexically, so the result keeps the relative text as given, "./"
      // included.
      EXPECT_EQ(*r, dir / c.relative);
    } else {
      ASSERT_FALSE(r) << c.relative;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(ModelWeights, InlineAndExternalData) {
  TempDir t;
  // Inline: the file alone (its siblings that are other graphs or text forms never count).
  ModelBuilder inline_model;
  // Sixty-four inline floats. The siblings named like a second graph or a text form are not added
  // to the count.
  inline_model.initializer("w", 64).output("y", 1, {1});
  const fs::path a = t.path() / "a/m.onnx";
  inline_model.write(a);
  put(t.path() / "a/m.onnx.onnx", std::string(50, 'x'));
  put(t.path() / "a/m.onnx.textproto", std::string(70, 'x'));
  EXPECT_EQ(model_weight_bytes(a), fs::file_size(a));

  // External: 100 referenced bytes of a 900-byte sibling; the model is padded to 1000 bytes.
  ModelBuilder external;
  // The length "+100" with a leading plus still counts as 100 referenced bytes.
  external.external_initializer("w", "m.onnx.data", "+100").output("y", 1, {1});
  auto* pad = external.model().mutable_metadata_props()->Add();
  pad->set_key("pad");
  // The pad key is set before measuring, so the pad value's length can be chosen to bring the
  // serialized file to exactly 1000 bytes, which the next assertion checks.
  const std::size_t base = external.bytes().size();
  pad->set_value(std::string(1000 - base - 4, 'p'));
  const fs::path b = t.path() / "b/m.onnx";
  external.write(b);
  ASSERT_EQ(fs::file_size(b), 1000u);
  put(t.path() / "b/m.onnx.data", std::string(900, 'd'));
  auto capture = std::make_shared<diag::CapturingSubscriber>();
  diag::ScopedSubscriber scoped(capture);
  // 1000 model bytes plus the 100 referenced bytes give 1100. The other 800 bytes of the 900-byte
  // data file are excluded and reported in one diagnostic event, where file_bytes is 1000 + 900 =
  // 1900.
  EXPECT_EQ(model_weight_bytes(b), 1100u);
  auto events = capture->matching("external data contains unreferenced regions");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vantro_ort::loader");
  EXPECT_EQ(*events[0].field("file_bytes"), "1900");
  EXPECT_EQ(*events[0].field("referenced_bytes"), "1100");
  EXPECT_EQ(*events[0].field("unreferenced_bytes"), "800");

  // Undecodable: the file total, weight siblings included.
  put(t.path() / "c/m.onnx", "not a model at all");
  put(t.path() / "c/m.onnx_data", std::string(30, 'd'));
  // A file that does not decode falls back to summing file sizes: 18 bytes of text plus the
  // 30-byte m.onnx_data sibling. A missing model counts as zero.
  EXPECT_EQ(model_weight_bytes(t.path() / "c/m.onnx"), 18u + 30u);
  EXPECT_EQ(model_weight_bytes(t.path() / "none/m.onnx"), 0u);
}

// A model decoded once counts the same bytes as the path it came from: the file (text or binary)
// plus the external data it references, unreferenced regions of the data file excluded.
TEST(ModelWeights, DecodedModelCountsWhatItsPathCounts) {
  TempDir t;
  ModelBuilder inline_model;
  inline_model.initializer("w", 64).output("y", 1, {1});
  ModelBuilder external;
  // Two initializers reference 100 and 40 bytes of the same data file, 140 in all.
  external.external_initializer("w", "m.onnx.data", "100").external_initializer("v", "m.onnx.data", "40");
  external.output("y", 1, {1});
  const struct {
    const char* name;
    ModelBuilder* model;
    const char* file;
    std::size_t data_bytes;  // of "m.onnx.data" beside the model; 0: none
    bool text;
  } cases[] = {
      {"inline", &inline_model, "m.onnx", 0, false},
      {"external data", &external, "m.onnx", 140, false},
      {"external data with unreferenced regions", &external, "m.onnx", 4000, false},
      {"text form", &external, "m.onnx.textproto", 140, true},
  };
  // In each case the decoded-model overload must match the path overload. Both must equal the file
  // size plus 140 whenever a data file exists, even the 4000-byte one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = t.path() / c.name;
    const fs::path path = dir / c.file;
    fs::create_directories(dir);
    if (c.text) {
      // DebugString gives the text form of the same model, so this case goes through the text
      // reader.
      put(path, c.model->model().DebugString());
    } else {
      c.model->write(path);
    }
    if (c.data_bytes != 0) put(dir / "m.onnx.data", std::string(c.data_bytes, 'd'));
    auto bytes = loader::read_model_binary(path);
    ASSERT_TRUE(bytes) << bytes.error().message();
    onnx::ModelProto decoded;
    ASSERT_TRUE(decoded.ParseFromString(*bytes));
    const auto from_path = model_weight_bytes(path);
    EXPECT_EQ(model_weight_bytes(decoded, path), from_path);
    EXPECT_EQ(from_path, fs::file_size(path) + (c.data_bytes == 0 ? 0 : 140));
  }
}

// "</s>" has id 2, "[EOS]" id 1 and the added special token "<|end|>" id 3; the cases below rely
// on these ids.
lexmint::Tokenizer eos_tokenizer() {
  auto t = lexmint::reader::read_tokenizer_json(
      R"({"model": {"type": "WordLevel", "vocab": {"a": 0, "[EOS]": 1, "</s>": 2}, "unk_token": "a"},
          "added_tokens": [{"id": 3, "content": "<|end|>", "single_word": false, "lstrip": false, "rstrip": false,
                            "normalized": false, "special": true}]})");
  if (!t) throw std::runtime_error(t.error().text());
  return std::move(*t);
}

// The cases show these rules. Ids from generation_config.json's eos_token_id come first, flattened
// from nested lists with duplicates dropped. Negatives, fractions, strings, booleans, nulls,
// objects and values above 4294967295 are skipped. A tokenizer_config.json eos_token, given as a
// string or as {"content"}, adds its id when the tokenizer knows it. If neither file yields an id,
// the fallback is "</s>" then "[EOS]", giving 2, 1. Files that are not objects are ignored, and
// broken JSON is an error.
TEST(EndOfSequence, Table) {
  const auto tokenizer = eos_tokenizer();
  const struct {
    const char* name;
    const char* generation;  // nullptr: no file
    const char* tokenizer_config;
    std::vector<TokenId> ids;
    const char* error;
  } cases[] = {
      {"nested list", R"({"eos_token_id": [2, [32000, 2], -1, 1.5]})", nullptr, {2, 32000}, ""},
      {"id and same token", R"({"eos_token_id": 2})", R"({"eos_token": "</s>"})", {2}, ""},
      {"token as content", nullptr, R"({"eos_token": {"content": "<|end|>"}})", {3}, ""},
      {"added token after id", R"({"eos_token_id": 9})", R"({"eos_token": "<|end|>"})", {9, 3}, ""},
      {"large and odd values", R"({"eos_token_id": [4294967296, 4294967295, "2", true, null, {"a": 1}]})", nullptr,
       {4294967295u}, ""},
      {"unknown token falls back", nullptr, R"({"eos_token": "<never>"})", {2, 1}, ""},
      {"no files: every known fallback", nullptr, nullptr, {2, 1}, ""},
      {"not an object", "[2]", R"({"eos_token": 5})", {2, 1}, ""},
      {"broken JSON", "{\"eos_token_id\": ", nullptr, {}, "Invalid argument: invalid JSON in {dir}/generation_config.json"},
  };
  for (const auto& c : cases) {
    TempDir t;
    const fs::path dir = t.make_dir("m");
    if (c.generation) put(dir / "generation_config.json", c.generation);
    if (c.tokenizer_config) put(dir / "tokenizer_config.json", c.tokenizer_config);
    // The config files are looked up beside the tokenizer path; tokenizer.json itself is never
    // written.
    auto r = resolve_eos_token_ids(dir / "tokenizer.json", tokenizer);
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, c.ids) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      std::string expected = c.error;
      // Only the prefix is checked, because the parser's detail follows the file name.
      expected.replace(expected.find("{dir}"), 5, dir.string());
      EXPECT_TRUE(r.error().display().starts_with(expected)) << c.name << ": " << r.error().display();
    }
  }
  // A deeply nested list stays within the reader's nesting limit instead of exhausting the stack.
  TempDir t;
  // One hundred levels of nesting still yield the single id 7; two hundred levels pass the
  // reader's limit and fail.
  std::string deep = "{\"eos_token_id\": " + std::string(100, '[') + "7" + std::string(100, ']') + "}";
  put(t.path() / "generation_config.json", deep);
  EXPECT_EQ(resolve_eos_token_ids(t.path() / "tokenizer.json", tokenizer).value(), std::vector<TokenId>{7});
  std::string deeper = "{\"eos_token_id\": " + std::string(200, '[') + "7" + std::string(200, ']') + "}";
  put(t.path() / "generation_config.json", deeper);
  EXPECT_FALSE(resolve_eos_token_ids(t.path() / "tokenizer.json", tokenizer));
}

// Two requests through one slot return the same environment and add only one live environment.
// fill() on an occupied slot returns the environment already there, and releasing the other one
// leaves the count at before + 1.
TEST(Runtime, PipelineEnvironmentIsAcquiredOnce) {
  const auto before = live_environment_count();
  PipelineEnvironmentSlot slot;
  auto first = ok(pipeline_ort_environment(slot));
  auto second = ok(pipeline_ort_environment(slot));
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->log_id(), "vantro-pipeline");
  EXPECT_EQ(live_environment_count(), before + 1);
  // A slot filled meanwhile keeps its environment; the later one is released.
  auto other = ok(OrtEnvironment::acquire("other"));
  EXPECT_EQ(slot.fill(other), first);
  other.reset();
  EXPECT_EQ(live_environment_count(), before + 1);
}

}  // namespace
}  // namespace vantro::ort
