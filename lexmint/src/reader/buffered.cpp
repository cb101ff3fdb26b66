/*
 * Gives the entries of a buffered map as a road sees them, merging repeated keys unless the road
 * is Text.
 */
#include "reader/buffered.hpp"

#include <unordered_map>


namespace lexmint::reader {

const Buffered& empty_map() {
  static const Buffered value = Buffered::map({});
  return value;
}

EntryRefs merge_repeated(const EntryRefs& es) {
  EntryRefs out;
  out.reserve(es.size());
  // Small lists use a linear scan, larger ones a key-to-position map. Both turn
  // [(a,1),(b,2),(a,3)] into [(a,3),(b,2)].
  if (es.size() <= 16) {
    for (const auto& e : es) {
      bool merged = false;
      for (auto& o : out)
        if (o.first == e.first) {
          o.second = e.second;
          merged = true;
          break;
        }
      if (!merged) out.push_back(e);
    }
    return out;
  }
  std::unordered_map<std::string_view, std::size_t> place;
  place.reserve(es.size());
  for (const auto& e : es) {
    auto [it, fresh] = place.emplace(e.first, out.size());
    if (fresh)
      out.push_back(e);
    else
      out[it->second].second = e.second;
  }
  return out;
}

EntryRefs entries_of(Node map) {
  // An assembled object is returned as built, without merging.
  if (map.object) return *map.object;
  EntryRefs out;
  out.reserve(map.v->entries().size());
  for (const auto& e : map.v->entries()) out.emplace_back(e.key.text(), &e.value);
  if (map.road == Road::Text) return out;
  return merge_repeated(out);
}

}  // namespace lexmint::reader
