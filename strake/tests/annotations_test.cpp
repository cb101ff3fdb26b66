/*
 * Tests the annotation builder through its free functions. It covers a table of single-entry
 * parsing cases, each expecting either no diagnostic or exactly one, then device vote resolution
 * across ranks, then how ranks, NodeRefs and location texts combine.
 */
#include <gtest/gtest.h>

#include "strake/annotations.hpp"

using namespace strake;

namespace {

AnnotationEntry model_entry(std::string key, std::string value, std::uint8_t source = 0) {
  AnnotationEntry e;
  e.scope = AnnotationEntry::Scope::Model;
  e.key = std::move(key);
  e.value = std::move(value);
  e.source = source;
  return e;
}

AnnotationEntry node_entry(const LocationPath& path, std::string key, std::string value, std::uint8_t source = 0) {
  AnnotationEntry e;
  e.scope = AnnotationEntry::Scope::NodePath;
  e.path = path;
  e.key = std::move(key);
  e.value = std::move(value);
  e.source = source;
  return e;
}

// Feeds the entries in order and then finishes, as a caller would.
ModelAnnotations run(const std::vector<AnnotationEntry>& entries) {
  AnnotationBuilder b;
  for (const auto& e : entries) accept_annotation_entry(b, e);
  return finish_annotations(std::move(b));
}

TEST(Annotations, ValueParsingDiagnostics) {
  const auto n = new_location("mm", 3);
  struct Case {
    const char* name;
    AnnotationEntry entry;
    std::optional<AnnotationDiagnostic> diagnostic;
  };
  using D = AnnotationDiagnostic;
  // Each D lists only its leading fields; the rest default to empty and zero, which matches what
  // parse fills in.
  const std::vector<Case> cases = {
      {"outside namespace", model_entry("other.key", "x"), std::nullopt},
      {"device at model level", model_entry("orvik.device", "cpu"), D{D::Kind::Unrecognized, "", "orvik.device"}},
      {"version at node level", node_entry(n, "orvik.version", "1"), D{D::Kind::Unrecognized, "mm", "orvik.version"}},
      {"capital boolean", node_entry(n, "orvik.memory.pin", "TRUE"), std::nullopt},
      {"spaced boolean", node_entry(n, "orvik.memory.pin", " true"),
       D{D::Kind::Malformed, "mm", "orvik.memory.pin", " true", "a boolean (\"true\" or \"false\")"}},
      {"spaced integer", node_entry(n, "orvik.layer", " +7\u3000"), std::nullopt},
      {"cut trailing space", node_entry(n, "orvik.layer", "7\xE3\x80"),
       D{D::Kind::Malformed, "mm", "orvik.layer", "7\xE3\x80", "an integer"}},
      {"empty integer", node_entry(n, "orvik.layer", ""), D{D::Kind::Malformed, "mm", "orvik.layer", "", "an integer"}},
      {"lone sign", node_entry(n, "orvik.layer", "-"), D{D::Kind::Malformed, "mm", "orvik.layer", "-", "an integer"}},
      {"overflow", node_entry(n, "orvik.layer", "9223372036854775808"),
       D{D::Kind::Malformed, "mm", "orvik.layer", "9223372036854775808", "an integer"}},
      {"strength case", node_entry(n, "orvik.device.strength", "Force"),
       D{D::Kind::Malformed, "mm", "orvik.device.strength", "Force", "one of: prefer, force"}},
      {"priority", node_entry(n, "orvik.memory.priority", "urgent"),
       D{D::Kind::Malformed, "mm", "orvik.memory.priority", "urgent", "one of: high, low, normal"}},
  };
  for (const auto& c : cases) {
    auto out = run({c.entry});
    if (!c.diagnostic) {
      EXPECT_TRUE(out.diagnostics.empty()) << c.name;
    } else {
      ASSERT_EQ(out.diagnostics.size(), 1u) << c.name;
      EXPECT_EQ(out.diagnostics[0], *c.diagnostic) << c.name;
    }
  }
  // " +7" padded with an ideographic space trims and parses to 7 on the path target.
  auto layer = run({node_entry(n, "orvik.layer", " +7\u3000")});
  EXPECT_EQ(layer.targets.at(AnnotationTarget::of_path(n)).layer, 7);
}

TEST(Annotations, DeviceResolution) {
  // An unnamed node at index 2 shows as its placeholder, which also names the node in Conflict
  // diagnostics.
  const auto n = new_location("", 2);
  EXPECT_EQ(join_location(n), "<node:2>");
  // Same forced device from two sources: the higher rank wins, no conflict.
  auto same = run({node_entry(n, "orvik.device", "cuda:0", 1), node_entry(n, "orvik.device.strength", "force", 1),
                   node_entry(n, "orvik.device", "cuda:0", 3), node_entry(n, "orvik.device.strength", "force", 3)});
  EXPECT_FALSE(has_conflicting_placement(same.diagnostics));
  // Different forced devices: one conflict naming the lowest forced source, highest forced wins.
  auto clash = run({node_entry(n, "orvik.device", "cpu", 1), node_entry(n, "orvik.device.strength", "force", 1),
                    node_entry(n, "orvik.device", "cuda:0", 2), node_entry(n, "orvik.device.strength", "force", 2),
                    node_entry(n, "orvik.device", "cuda:1", 4), node_entry(n, "orvik.device.strength", "force", 4)});
  ASSERT_TRUE(has_conflicting_placement(clash.diagnostics));
  // There is only one conflict, for sources 1 and 2. Rank 4 is never compared, because the first
  // mismatch stops the search.
  EXPECT_EQ(clash.diagnostics[0].node, "<node:2>");
  EXPECT_EQ(clash.diagnostics[0].source_a, 1);
  EXPECT_EQ(clash.diagnostics[0].source_b, 2);
  EXPECT_EQ(clash.targets.begin()->second.device, "cuda:1");
  // A preferred device with a higher rank loses to a forced one.
  auto pref = run({node_entry(n, "orvik.device", "cpu", 1), node_entry(n, "orvik.device.strength", "force", 1),
                   node_entry(n, "orvik.device", "cuda:0", 5)});
  // The pair (forced, rank) orders (true, 1) above (false, 5).
  EXPECT_EQ(pref.targets.begin()->second.device, "cpu");
  EXPECT_TRUE(pref.targets.begin()->second.device_forced);
}

TEST(Annotations, RanksRefsAndLocations) {
  // Path a nests node 1 under attribute body of node loop; path b is element 1 of unnamed
  // attribute 4.
  auto a = new_location("loop", 0);
  push_location_segment(a, "body", 0);
  push_node_segment(a, "", 1);
  auto b = new_location("loop", 0);
  push_location_segment(b, "", 4, 1);
  EXPECT_EQ(join_location(a), "loop/body/<node:1>");
  EXPECT_EQ(join_location(b), "loop/<attribute:4>[1]");
  // Equal ranks keep the first value; model-level values are typed.
  auto out = run({model_entry("orvik.model.num_layers", "12"), model_entry("orvik.model.num_layers", "24"),
                  node_entry(a, "orvik.group", "g1", 2), node_entry(a, "orvik.group", "g2", 2)});
  // The second rank 0 num_layers does not replace the first, and the text "12" arrives as an
  // integer.
  EXPECT_EQ(out.num_layers, 12);
  EXPECT_EQ(out.targets.at(AnnotationTarget::of_path(a)).group, "g1");
  // A NodeRef binds to the path registered under its text, or by name when the text is ambiguous.
  auto twin = new_location("x", 0);
  auto other = new_location("x", 9);
  other[0].kind = LocationSegment::Kind::Node;
  AnnotationEntry ref;
  ref.scope = AnnotationEntry::Scope::NodeRef;
  ref.location_text = "loop/body/<node:1>";
  ref.key = "orvik.kernel";
  ref.value = "k";
  // The reference binds in finish to the path registered under "loop/body/<node:1>", adding kernel
  // to a's target.
  auto bound = run({node_entry(a, "orvik.layer", "1"), ref});
  EXPECT_EQ(bound.targets.at(AnnotationTarget::of_path(a)).kernel, "k");
  ref.location_text = "x";
  // Because "x" is ambiguous, the value goes to a name target rather than to either path.
  auto by_name = run({node_entry(twin, "orvik.layer", "1"), node_entry(other, "orvik.layer", "2"), ref});
  EXPECT_EQ(by_name.targets.at(AnnotationTarget::of_name("x")).kernel, "k");
}

}  // namespace
