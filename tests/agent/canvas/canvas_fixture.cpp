/*
 * Supplies JSON snapshots for tests to alter and then check. valid_canvas_fixture picks one of the
 * constant texts by platform name and parses it afresh on each call, so a test may change its copy
 * without affecting another's. set_at and erase_at take the same route into such a copy: split
 * cuts the pointer into parts, parent_of walks to the container that holds the last part, and that
 * last part is then written or removed there. Nothing is remembered between calls.
 */
#include "agent/canvas/canvas_fixture.hpp"

#include <stdexcept>
#include <vector>

namespace vq::test {

namespace {

// Serves platform names that have no text of their own. The word PLATFORM stands in both evidence
// blocks and is replaced before parsing, so it must not be used anywhere else in this text. The
// relations refer to the spaces by their exact ids, sp:1 and sp.2, so a renamed space needs its
// relations changed too.
const char* kDwg = R"({
  "components": [{"id": "card-1", "name": "벽체"}, {"id": "card-2", "name": "Doors", "color": "red"}],
  "selectedLayerNames": ["A-DOOR"],
  "selectedBucketTargets": [{"kind": "layer", "id": "A-WALL", "name": "Walls"}],
  "layers": [{"name": "A-DOOR", "visible": true, "objectCount": 12}, {"name": "A-WALL", "visible": null}],
  "objectEvidence": {
    "platform": "PLATFORM", "status": "ready", "coverage": "full", "targetConcepts": ["door", "chair", "wall"],
    "totalScanned": 40, "truncated": false,
    "candidates": [
      {"kind": "block", "key": "blk:DOOR_A", "name": "DOOR_A", "concept": "door", "posterior": 1,
       "decision": "verified", "source": "name", "locator": {"type": "block_name", "blockName": "DOOR_A"},
       "dynamicBlock": false, "layerNames": ["A-DOOR"], "sampleIds": ["1A2B"], "bboxMm": {"w": 900, "d": 50}},
      {"kind": "block", "key": "blk:CH", "name": "CH-01", "concept": "chair", "posterior": 0.93,
       "decision": "hypothesis", "source": "block_nb", "locator": {"type": "block_name", "blockName": "CH-01"},
       "dynamicBlock": true},
      {"kind": "cluster", "key": "cl:1", "concept": "wall", "posterior": 0.95, "decision": "hypothesis",
       "source": "cluster_nb", "locator": {"type": "object_ids", "ids": ["3C", "4d"]}, "dynamicBlock": false},
      {"kind": "block", "key": "blk:17", "name": "BLK-17", "concept": "chair", "posterior": 1.0,
       "decision": "verified", "source": "nested_name", "locator": {"type": "block_name", "blockName": "BLK-17"},
       "nestedIdentityNames": ["CHAIR-01", "FURNITURE_SET"], "dynamicBlock": false}
    ]
  },
  "spatial": {
    "platform": "PLATFORM", "coverage": "model_rooms", "status": "ready", "totalSpaces": 2, "totalRegions": 1,
    "totalAdjacentPairs": 1, "totalContainsPairs": 2,
    "spaces": [
      {"id": "sp:1", "name": "거실", "regionId": "rg-1", "storeyId": "1F", "areaMm2": 12500000.5,
       "belief": {"top": "living", "posterior": 0.8, "calibrated": true, "gate": "conformal",
                  "conformalSet": ["living", "office"], "source": "derived", "decision": "hypothesis",
                  "channels": ["geometry", "name"]}},
      {"id": "sp.2", "regionId": "rg-1", "storeyId": ""}
    ],
    "relations": [{"s": "sp:1", "p": "adjacentTo", "o": "sp.2"}, {"s": "", "p": "contains", "o": "sp:1"}]
  }
})";

// UUIDs appear here in four spellings: with hyphens, in braces with capitals, after a urn:uuid:
// prefix, and as 32 digits without hyphens. The spatial block is degraded with a reason and zero
// totals, and it has no spaces or relations lists.
const char* kRhino = R"({
  "components": [{"id": "c1", "name": "Chairs"}],
  "objectEvidence": {
    "platform": "rhino", "status": "ready", "coverage": "partial", "targetConcepts": ["column"],
    "totalScanned": 5, "truncated": true,
    "candidates": [
      {"kind": "object", "key": "o1", "concept": "column", "posterior": 1, "decision": "verified",
       "source": "domain", "dynamicBlock": false,
       "locator": {"type": "object_ids", "ids": ["0f8fad5b-d9cb-469f-a165-70867728950e",
                                                  "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}"]},
       "sampleIds": ["urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5BD9CB469FA16570867728950E"]},
      {"kind": "object", "key": "o2", "concept": "column", "posterior": 0.4, "decision": "hypothesis",
       "source": "element_nb", "dynamicBlock": false,
       "locator": {"type": "object_ids", "ids": ["1f8fad5b-d9cb-469f-a165-70867728950e"]}}
    ]
  },
  "spatial": {"platform": "rhino", "coverage": "unsupported", "status": "degraded", "degradedReason": "unsupported_platform",
              "totalSpaces": 0, "totalRegions": 0, "totalAdjacentPairs": 0, "totalContainsPairs": 0}
})";

// The bucket target comes in two shapes: an object with kind, id and name, and an array with three
// strings in that order. The object evidence leaves out truncated, while the spatial block sets it
// to true.
const char* kRevit = R"({
  "layers": [{"name": "Level 1"}],
  "objectEvidence": {
    "platform": "revit", "status": "ready", "coverage": "full", "targetConcepts": ["door"], "totalScanned": 9,
    "candidates": [
      {"kind": "bucket", "key": "cat:doors", "concept": "door", "posterior": 1, "decision": "verified",
       "source": "revit_category", "dynamicBlock": false,
       "locator": {"type": "bucket", "target": {"kind": "category", "id": "OST_Doors", "name": "Doors"}},
       "sampleIds": ["348291"]},
      {"kind": "bucket", "key": "fam:1", "concept": "door", "posterior": 0.91, "decision": "hypothesis",
       "source": "bucket_nb", "dynamicBlock": false,
       "locator": {"type": "bucket", "target": ["family", "F-12", "Single Flush"]}}
    ]
  },
  "spatial": {"platform": "revit", "coverage": "current_view", "status": "ready", "totalSpaces": 1, "totalRegions": 1,
              "totalAdjacentPairs": 0, "totalContainsPairs": 0, "truncated": true,
              "spaces": [{"id": "room-1", "regionId": "r1", "storeyId": "Level 1", "areaMm2": 1e24,
                          "belief": {"top": "kitchen", "posterior": 1, "calibrated": false, "gate": "tau_seed",
                                     "conformalSet": ["kitchen"], "source": "user_gold", "decision": "user_gold"}}]}
})";

// The object evidence is degraded, scanned nothing and has no candidates key, so a pointer into
// its candidates fails. Use the sketchup-ready fixture for tests that need them.
const char* kSketchup = R"({
  "selectedBucketTargets": [{"kind": "tag", "id": "t1", "name": "Furniture"}],
  "objectEvidence": {
    "platform": "sketchup", "status": "degraded", "degradedReason": "tool_unavailable", "coverage": "partial",
    "targetConcepts": ["sofa", "sofa"], "totalScanned": 0
  },
  "spatial": {"platform": "sketchup", "coverage": "model_rooms", "status": "degraded", "totalSpaces": 0,
              "totalRegions": 0, "totalAdjacentPairs": 0, "totalContainsPairs": 0,
              "relations": [{"s": "a", "p": "referencedBy", "o": "b"}]}
})";

// Holds just an objectEvidence object, not a whole snapshot. It is placed inside the kSketchup
// snapshot under that key.
const char* kSketchupReady = R"({
  "platform": "sketchup", "status": "ready", "coverage": "full", "targetConcepts": ["sofa"], "totalScanned": 3,
  "candidates": [
    {"kind": "bucket", "key": "k1", "concept": "sofa", "posterior": 1, "decision": "verified", "source": "ifc",
     "dynamicBlock": false, "locator": {"type": "bucket", "target": {"kind": "component", "id": "c#1", "name": "Sofa"}}},
    {"kind": "bucket", "key": "k2", "name": "sofa set", "concept": "sofa", "posterior": 0.2, "decision": "hypothesis",
     "source": "behavior", "dynamicBlock": false, "locator": {"type": "bucket", "target": {"kind": "group", "id": "g", "name": "G"}}}
  ]
})";

// Cuts "/a/0/b" into a, 0 and b. The scan starts at index 1, so the first character is skipped
// unread and must be the slash. Escapes such as ~1 are not decoded, so a key containing a slash
// can't be reached. An empty pointer gives no parts, and callers use parts.back(), so they need at
// least one.
std::vector<std::string> split(std::string_view pointer) {
  std::vector<std::string> parts;
  std::size_t i = 1;
  // The bound includes the size itself: in "/a/" the index ends at 3, equal to the length, and the
  // empty last part is still added.
  while (i <= pointer.size()) {
    auto j = pointer.find('/', i);
    if (j == std::string_view::npos) j = pointer.size();
    parts.emplace_back(pointer.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Returns a reference into root, not a copy, so that callers edit the tree itself. For
// "/spatial/spaces/0/id" it stops at the first space and leaves id to the caller.
json::value& parent_of(json::value& root, const std::vector<std::string>& parts) {
  json::value* cur = &root;
  // Written as k + 1 < size because size() - 1 would wrap round to a huge number for an empty
  // list.
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    // The container decides how a part is read: a key in an object, a decimal index in an array.
    // at() throws on a missing key or index, so a mistyped path fails here instead of creating
    // parents.
    if (cur->is_object()) cur = &cur->get_object().at(parts[k]);
    else cur = &cur->get_array().at(std::stoul(parts[k]));
  }
  return *cur;
}

}  // namespace

json::value valid_canvas_fixture(std::string_view platform) {
  if (platform == "rhino") return json::parse(kRhino);
  if (platform == "revit") return json::parse(kRevit);
  if (platform == "sketchup") return json::parse(kSketchup);
  if (platform == "sketchup-ready") {
    auto v = json::parse(kSketchup);
    // Only the object evidence becomes ready; the degraded spatial block and the selected tag stay
    // as they were.
    v.get_object()["objectEvidence"] = json::parse(kSketchupReady);
    return v;
  }
  std::string text = kDwg;
  // Each search starts again from the beginning, so the loop ends only when the word is gone. The
  // platform name must therefore not contain PLATFORM itself.
  for (auto at = text.find("PLATFORM"); at != std::string::npos; at = text.find("PLATFORM"))
    text.replace(at, 8, platform);
  return json::parse(text);
}

// In an array, "-" as the last part appends, and a number replaces an element that already exists.
// In an object, "-" is an ordinary key.
void set_at(json::value& root, std::string_view pointer, json::value v) {
  auto parts = split(pointer);
  auto& parent = parent_of(root, parts);
  if (parent.is_object()) parent.get_object()[parts.back()] = std::move(v);
  else if (parts.back() == "-") parent.get_array().push_back(std::move(v));
  else parent.get_array().at(std::stoul(parts.back())) = std::move(v);
}

// Later array elements move down by one, so several erasures from one array should go from the
// highest index to the lowest. The index must be below the array's size, because the iterator
// arithmetic does not check it.
void erase_at(json::value& root, std::string_view pointer) {
  auto parts = split(pointer);
  auto& parent = parent_of(root, parts);
  if (parent.is_object()) parent.get_object().erase(parts.back());
  else parent.get_array().erase(parent.get_array().begin() + static_cast<long>(std::stoul(parts.back())));
}

}  // namespace vq::test
