#pragma once
// The layer and bucket listings a plug-in answers to "query-layers" and
// "query-buckets", read once for everyone who reads them: the agent's
// verification of a layer display, the evidence of a run's canvas action and
// the canvas panel. The listing is "items" (each with its "name", "visible"
// and optional "frozen"; buckets with "kind", "id" and "name") with a "count"
// equal to the number of items, at the root of the result, under "data",
// "result" or "data"/"result"; plug-ins that answer the older `layers` /
// `buckets` list are read too. A listing that breaks its contract reads as
// nothing: a partial answer proves nothing to anyone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace vq::cad {

// Every occurrence of a member at the places plug-ins put their answer: the
// root, "data", "result" and "data"/"result", in that order.
std::vector<const json::value*> result_member_places(const json::value& result, std::string_view key);

struct ListedLayer {
  std::string name;  // as the plug-in wrote it
  std::optional<bool> visible;
  bool frozen = false;
  std::optional<std::uint64_t> object_count;
  // Drawn in the drawing: on and not frozen (unknown when only "on" is unknown).
  std::optional<bool> shown() const {
    if (frozen) return false;
    return visible;
  }
};

struct ListedBucket {
  std::string kind;
  std::string id;
  std::string name;
  std::optional<bool> visible;
  std::optional<std::uint64_t> object_count;
};

// The rows, in the plug-in's order; nothing when the listing breaks its
// contract (no list, a count that differs, a row without a text name or id,
// a flag that is not a boolean, two rows of one name). An empty listing is a
// drawing without rows.
std::optional<std::vector<ListedLayer>> read_layer_listing(const json::value& result);
std::optional<std::vector<ListedBucket>> read_bucket_listing(const json::value& result);

// Programs that group objects by category or tag instead of layers.
bool lists_buckets(std::string_view platform);

}  // namespace vq::cad
