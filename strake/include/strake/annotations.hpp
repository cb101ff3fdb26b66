// Placement, memory and scheduling hints of a model and its nodes, given as metadata entries in
// the "orvik." namespace: validated and typed, competing device requests resolved per node, and
// every unrecognized, malformed or conflicting entry reported as a diagnostic (nothing fails).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace strake {

// One step of a node's position inside a model, from the main graph inward.
struct LocationSegment {
  enum class Kind : std::uint8_t { Node, Attribute, AttributeElement };
  Kind kind = Kind::Node;
  std::string name;           // may be empty
  std::uint64_t index = 0;    // position of the node or attribute
  std::uint64_t element = 0;  // position in a list of subgraphs (AttributeElement)
  std::string text() const;
  friend auto operator<=>(const LocationSegment&, const LocationSegment&) = default;
};

using LocationPath = std::vector<LocationSegment>;

LocationPath new_location(std::string node_name, std::uint64_t index);
void push_node_segment(LocationPath& path, std::string node_name, std::uint64_t index);
// An attribute segment, or an attribute-element segment when `element` is given.
void push_location_segment(LocationPath& path, std::string attribute, std::uint64_t index,
                           std::optional<std::uint64_t> element = std::nullopt);
// The segment texts joined with "/".
std::string join_location(const LocationPath& path);

struct AnnotationEntry {
  enum class Scope : std::uint8_t { Model, NamedModel, NodePath, NodeRef };
  Scope scope = Scope::Model;
  std::string name;           // NamedModel
  LocationPath path;          // NodePath
  std::string location_text;  // NodeRef
  std::string key;
  std::string value;
  std::uint8_t source = 0;  // a higher rank overrides a lower one
};

struct AnnotationValue {
  enum class Kind : std::uint8_t { String, Boolean, Integer, Token };
  Kind kind = Kind::String;
  std::string text;  // String, Token
  bool boolean = false;
  std::int64_t integer = 0;
  friend bool operator==(const AnnotationValue&, const AnnotationValue&) = default;
};

struct AnnotationTarget {
  bool is_path = true;  // Path targets order before Name targets
  LocationPath path;
  std::string name;
  static AnnotationTarget of_path(LocationPath p) { return {true, std::move(p), {}}; }
  static AnnotationTarget of_name(std::string n) { return {false, {}, std::move(n)}; }
  friend auto operator<=>(const AnnotationTarget& a, const AnnotationTarget& b) {
    if (a.is_path != b.is_path) return b.is_path <=> a.is_path;
    if (auto c = a.path <=> b.path; c != 0) return c;
    return a.name <=> b.name;
  }
  friend bool operator==(const AnnotationTarget&, const AnnotationTarget&) = default;
};

struct NodeAnnotations {
  std::optional<std::int64_t> layer;
  std::optional<std::string> device;
  bool device_forced = false;
  std::optional<std::string> memory_priority, group, kernel;
  std::optional<bool> memory_pin, cuda_graph, overlap, offloadable;
};

struct AnnotationDiagnostic {
  enum class Kind : std::uint8_t { Unrecognized, Malformed, Conflict };
  Kind kind = Kind::Unrecognized;
  std::string location;  // Unrecognized, Malformed
  std::string key;
  std::string value;     // Malformed
  std::string expected;  // Malformed
  std::string node;      // Conflict
  std::uint8_t source_a = 0, source_b = 0;
  friend bool operator==(const AnnotationDiagnostic&, const AnnotationDiagnostic&) = default;
};

struct ModelAnnotations {
  std::optional<std::int64_t> num_layers, arena_gpu_mb, arena_cpu_mb;
  std::optional<std::string> layer_pattern, architecture, prefetch, version;
  std::vector<AnnotationDiagnostic> diagnostics;
  std::map<AnnotationTarget, NodeAnnotations> targets;
};

// The state of one scan over a model's annotation entries.
class AnnotationBuilder {
 public:
  void accept(const AnnotationEntry& entry);
  ModelAnnotations finish() &&;

 private:
  struct Stored {
    AnnotationValue value;
    std::uint8_t rank;
  };
  struct DeviceVote {
    std::optional<std::string> device;
    bool forced = false;
  };
  struct Located {
    LocationPath path;
    bool ambiguous = false;
  };
  void parse(const std::optional<AnnotationTarget>& target, const std::string& location, const AnnotationEntry& e);

  std::vector<AnnotationDiagnostic> diagnostics_;
  std::map<std::pair<std::optional<AnnotationTarget>, std::string>, Stored> store_;
  std::map<AnnotationTarget, std::map<std::uint8_t, DeviceVote>> devices_;
  std::map<std::string, Located> locations_;
  std::vector<AnnotationEntry> node_refs_;
};

void accept_annotation_entry(AnnotationBuilder& builder, const AnnotationEntry& entry);
ModelAnnotations finish_annotations(AnnotationBuilder&& builder);
bool has_conflicting_placement(const std::vector<AnnotationDiagnostic>& diagnostics);

}  // namespace strake
