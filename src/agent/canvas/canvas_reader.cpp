// The JSON reader of the canvas snapshot. Errors name the path of the value
// and what was expected, in the dispatcher's "invalid type: ..., expected ..."
// style.
#include <fmt/format.h>

#include <cstdint>

#include "agent/canvas/canvas_context.hpp"
#include "util/error.hpp"

namespace vq::agent {

namespace {

// Walks one record; `path` names it in error texts.
class Reader {
 public:
  // Keeps a pointer into `v` instead of a copy, so the JSON value must outlive the Reader. `path_`
  // is set before the body runs, so the error for a non-object already carries the path.
  Reader(const json::value& v, std::string path, std::string_view record) : path_(std::move(path)) {
    if (!v.is_object()) fail_type(v, fmt::format("struct {}", record));
    obj_ = &v.get_object();
  }

  [[noreturn]] void fail(std::string_view detail) const { throw Error(fmt::format("{}: {}", path_, detail)); }
  [[noreturn]] void fail_type(const json::value& got, std::string_view expected) const {
    fail(fmt::format("invalid type: {}, expected {}", json::describe_value(got), expected));
  }
  // For values whose full path the caller has built, such as a list element; fail() and
  // fail_type() can only name the record itself.
  [[noreturn]] static void fail_at(const std::string& path, const json::value& got, std::string_view expected) {
    throw Error(fmt::format("{}: invalid type: {}, expected {}", path, json::describe_value(got), expected));
  }

  std::string sub(std::string_view key) const { return path_ + "." + std::string(key); }
  const json::value* get(std::string_view key) const { return json::find(*obj_, key); }
  // Null counts as present here, so a required member sent as null is reported by the converter as
  // an invalid type, not as a missing field.
  const json::value& need(std::string_view key) const {
    auto* v = get(key);
    if (!v) fail(fmt::format("missing field `{}`", key));
    return *v;
  }
  const json::object& object() const { return *obj_; }

  static std::string as_text(const json::value& v, const std::string& path) {
    if (!v.is_string()) fail_at(path, v, "a string");
    return std::string(v.get_string().data(), v.get_string().size());
  }
  // Whole numbers are accepted and widened, so 3 reads as 3.0. Integers beyond 2^53 may be rounded
  // to the nearest double.
  static double as_number(const json::value& v, const std::string& path) {
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    fail_at(path, v, "f64");
  }
  // Takes either integer form as long as it is not negative. The two refusals differ: -1 has the
  // right kind and gives "invalid value", while 2.5 or a text gives "invalid type".
  static std::uint64_t as_u64(const json::value& v, const std::string& path) {
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    if (v.is_int64()) throw Error(fmt::format("{}: invalid value: {}, expected u64", path, json::describe_value(v)));
    fail_at(path, v, "u64");
  }
  static bool as_bool(const json::value& v, const std::string& path) {
    if (!v.is_bool()) fail_at(path, v, "a boolean");
    return v.get_bool();
  }

  std::string text(std::string_view key) const { return as_text(need(key), sub(key)); }
  // Absent and null both mean no value, but a present value of another type still throws. The
  // other opt_ readers follow the same rule.
  std::optional<std::string> opt_text(std::string_view key) const {
    auto* v = get(key);
    if (!v || v->is_null()) return std::nullopt;
    return as_text(*v, sub(key));
  }
  double number(std::string_view key) const { return as_number(need(key), sub(key)); }
  std::optional<double> opt_number(std::string_view key) const {
    auto* v = get(key);
    if (!v || v->is_null()) return std::nullopt;
    return as_number(*v, sub(key));
  }
  std::uint64_t u64(std::string_view key) const { return as_u64(need(key), sub(key)); }
  std::optional<std::uint64_t> opt_u64(std::string_view key) const {
    auto* v = get(key);
    if (!v || v->is_null()) return std::nullopt;
    return as_u64(*v, sub(key));
  }
  bool boolean(std::string_view key) const { return as_bool(need(key), sub(key)); }
  // Only a missing member gives false. Null is passed to as_bool and refused, unlike in opt_bool.
  bool bool_or_false(std::string_view key) const {
    auto* v = get(key);
    return v ? as_bool(*v, sub(key)) : false;
  }
  std::optional<bool> opt_bool(std::string_view key) const {
    auto* v = get(key);
    if (!v || v->is_null()) return std::nullopt;
    return as_bool(*v, sub(key));
  }

  // A list that is empty when missing and refused when null.
  template <typename F>
  auto list(std::string_view key, F read_one) const -> std::vector<decltype(read_one(json::value(), std::string()))> {
    std::vector<decltype(read_one(json::value(), std::string()))> out;
    auto* v = get(key);
    if (!v) return out;
    if (!v->is_array()) fail_at(sub(key), *v, "a sequence");
    const auto& a = v->get_array();
    out.reserve(a.size());
    // Each element gets an indexed path, so the third layer's error names
    // `canvasContext.layers[2]`. The first bad element throws and the whole list is dropped. No
    // length limit is applied here.
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(read_one(a[i], fmt::format("{}[{}]", sub(key), i)));
    return out;
  }
  std::vector<std::string> texts(std::string_view key) const { return list(key, as_text); }

 private:
  std::string path_;
  // Borrowed from the caller's JSON; non-null once the constructor has returned.
  const json::object* obj_ = nullptr;
};

CanvasComponent read_component(const json::value& v, const std::string& path) {
  Reader r(v, path, "CanvasComponent");
  // A braced list is evaluated left to right, so when both members are missing the error names
  // `id`. The other records returned this way rely on the same order to match their struct's
  // fields.
  return {r.text("id"), r.text("name")};
}

// Accepts both shapes of a bucket target. The array form is positional and must hold exactly three
// texts; the object form may list its members in any order but refuses unknown ones, while records
// read through Reader simply ignore extra members.
CanvasBucketTarget read_bucket_target_at(const json::value& v, const std::string& path) {
  static constexpr const char* kFields[] = {"kind", "id", "name"};
  CanvasBucketTarget t;
  // Slot order must match both the array form and the BucketTargetField enumerators, because the
  // object form uses the enumerator's value as the index here and in `seen`.
  std::string* slots[] = {&t.kind, &t.id, &t.name};
  if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.size() != 3)
      throw Error(fmt::format("{}: invalid length {}, expected struct CanvasBucketTarget with 3 elements", path,
                              a.size()));
    for (std::size_t i = 0; i < 3; ++i) *slots[i] = Reader::as_text(a[i], fmt::format("{}[{}]", path, i));
    return t;
  }
  if (!v.is_object()) Reader::fail_at(path, v, "struct CanvasBucketTarget");
  bool seen[3] = {false, false, false};
  for (const auto& member : v.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    std::size_t i;
    // match_bucket_target_field knows only the key, so its error is caught and thrown again with
    // the path of this target in front.
    try {
      i = static_cast<std::size_t>(match_bucket_target_field(key));
    } catch (const Error& e) {
      throw Error(fmt::format("{}: {}", path, e.what()));
    }
    *slots[i] = Reader::as_text(member.value(), path + "." + std::string(key));
    seen[i] = true;
  }
  // Reports the first gap in the order kind, id, name, whatever order the members came in. An
  // empty text counts as seen; only absence is refused here.
  for (std::size_t i = 0; i < 3; ++i)
    if (!seen[i]) throw Error(fmt::format("{}: missing field `{}`", path, kFields[i]));
  return t;
}

CanvasLayerSummary read_layer(const json::value& v, const std::string& path) {
  Reader r(v, path, "CanvasLayerSummary");
  return {r.text("name"), r.opt_bool("visible"), r.opt_u64("objectCount")};
}

// The `type` text decides which one other member is read. Members that belong to another type are
// ignored, and their fields keep their defaults.
CanvasObjectLocator read_locator(const json::value& v, const std::string& path) {
  Reader r(v, path, "CanvasObjectLocator");
  auto type = r.text("type");
  CanvasObjectLocator loc;
  if (type == "block_name") {
    loc.type = CanvasObjectLocator::Type::block_name;
    loc.block_name = r.text("blockName");
  } else if (type == "object_ids") {
    loc.type = CanvasObjectLocator::Type::object_ids;
    // list() would turn a missing `ids` into an empty list, so need() is called first to make the
    // member required for this type. An empty array is still accepted.
    const auto& ids = r.need("ids");
    if (!ids.is_array()) Reader::fail_at(r.sub("ids"), ids, "a sequence");
    loc.ids = r.texts("ids");
  } else if (type == "bucket") {
    loc.type = CanvasObjectLocator::Type::bucket;
    loc.target = read_bucket_target_at(r.need("target"), r.sub("target"));
  } else {
    r.fail(fmt::format("unknown variant `{}`, expected one of `block_name`, `object_ids`, `bucket`", type));
  }
  return loc;
}

CanvasObjectBbox read_bbox(const json::value& v, const std::string& path) {
  Reader r(v, path, "CanvasObjectBbox");
  return {r.opt_number("w"), r.opt_number("d"), r.opt_number("h")};
}

// Members are read in a fixed order and the first bad one throws, so an error names one problem at
// a time. The three name lists may be missing and then read as empty, whereas `dynamicBlock` has
// to be present.
CanvasObjectCandidate read_candidate(const json::value& v, const std::string& path) {
  Reader r(v, path, "CanvasObjectCandidate");
  CanvasObjectCandidate c;
  c.kind = r.text("kind");
  c.key = r.text("key");
  c.name = r.opt_text("name");
  c.concept_name = r.text("concept");
  c.posterior = r.number("posterior");
  c.decision = r.text("decision");
  c.source = r.text("source");
  // The explicit null test is needed because read_locator builds a Reader, which refuses null as a
  // non-object. With it, null means the same as an absent locator.
  if (auto* l = r.get("locator"); l && !l->is_null()) c.locator = read_locator(*l, r.sub("locator"));
  c.nested_identity_names = r.texts("nestedIdentityNames");
  c.dynamic_block = r.boolean("dynamicBlock");
  c.layer_names = r.texts("layerNames");
  c.sample_ids = r.texts("sampleIds");
  if (auto* b = r.get("bboxMm"); b && !b->is_null()) c.bbox_mm = read_bbox(*b, r.sub("bboxMm"));
  return c;
}

// Checks shape only: `status`, `coverage` and the other words are stored as they came, whatever
// they say.
CanvasObjectEvidence read_object_evidence(const json::value& v, const std::string& path) {
  Reader r(v, path, "CanvasObjectEvidence");
  CanvasObjectEvidence e;
  e.platform = r.text("platform");
  e.status = r.text("status");
  e.coverage = r.text("coverage");
  e.degraded_reason = r.opt_text("degradedReason");
  e.target_concepts = r.texts("targetConcepts");
  e.total_scanned = r.u64("totalScanned");
  e.truncated = r.bool_or_false("truncated");
  e.candidates = r.list("candidates", read_candidate);
  return e;
}

CanvasSpaceBelief read_belief(const json::value& v, const std::string& path) {
  Reader r(v, path, "CanvasSpaceBelief");
  CanvasSpaceBelief b;
  b.top = r.text("top");
  b.posterior = r.number("posterior");
  b.calibrated = r.boolean("calibrated");
  b.gate = r.text("gate");
  b.conformal_set = r.texts("conformalSet");
  b.source = r.text("source");
  b.decision = r.text("decision");
  b.channels = r.texts("channels");
  return b;
}

// A space may come without a name, area or belief, but its region and storey ids are required
// texts. An empty one passes here.
CanvasSpaceSummary read_space(const json::value& v, const std::string& path) {
  Reader r(v, path, "CanvasSpaceSummary");
  CanvasSpaceSummary s;
  s.id = r.text("id");
  s.name = r.opt_text("name");
  s.region_id = r.text("regionId");
  s.storey_id = r.text("storeyId");
  s.area_mm2 = r.opt_number("areaMm2");
  if (auto* b = r.get("belief"); b && !b->is_null()) s.belief = read_belief(*b, r.sub("belief"));
  return s;
}

CanvasSpatialRelation read_relation(const json::value& v, const std::string& path) {
  Reader r(v, path, "CanvasSpatialRelation");
  return {r.text("s"), r.text("p"), r.text("o")};
}

// Reads counts and words as they stand. Their ranges and allowed words are tested afterwards by
// validate_spatial_context, so a context returned from here may still be refused.
CanvasSpatialContext read_spatial(const json::value& v, const std::string& path) {
  Reader r(v, path, "CanvasSpatialContext");
  CanvasSpatialContext s;
  s.platform = r.text("platform");
  s.coverage = r.text("coverage");
  s.status = r.text("status");
  s.degraded_reason = r.opt_text("degradedReason");
  s.total_spaces = r.u64("totalSpaces");
  s.total_regions = r.u64("totalRegions");
  s.total_adjacent_pairs = r.u64("totalAdjacentPairs");
  s.total_contains_pairs = r.u64("totalContainsPairs");
  s.truncated = r.bool_or_false("truncated");
  s.spaces = r.list("spaces", read_space);
  s.relations = r.list("relations", read_relation);
  return s;
}

// Serves twice: as the member looked up in the run input and as the root of the paths in error
// texts, so renaming it changes both.
constexpr const char* kRoot = "canvasContext";

}  // namespace

BucketTargetField match_bucket_target_field(std::string_view key) {
  if (key == "kind") return BucketTargetField::kind;
  if (key == "id") return BucketTargetField::id;
  if (key == "name") return BucketTargetField::name;
  throw Error(fmt::format("unknown field `{}`, expected one of `kind`, `id`, `name`", key));
}

// Here the root path is `target`, because the caller's own path is unknown. cards_buckets puts its
// path in front, giving for example `change.buckets[0]: target: missing field`.
CanvasBucketTarget read_bucket_target(const json::value& v) { return read_bucket_target_at(v, "target"); }

// Lists that are missing become empty and optional parts become none, so an empty object gives a
// context with nothing in it. That differs from null, which gives no context at all.
std::optional<CanvasContext> read_canvas_context(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  Reader r(v, kRoot, "CanvasContext");
  CanvasContext c;
  c.components = r.list("components", read_component);
  c.selected_layer_names = r.texts("selectedLayerNames");
  c.selected_bucket_targets = r.list("selectedBucketTargets", read_bucket_target_at);
  c.layers = r.list("layers", read_layer);
  c.total_layers = r.opt_u64("totalLayers");
  if (auto* e = r.get("objectEvidence"); e && !e->is_null())
    c.object_evidence = read_object_evidence(*e, r.sub("objectEvidence"));
  if (auto* s = r.get("spatial"); s && !s->is_null()) c.spatial = read_spatial(*s, r.sub("spatial"));
  return c;
}

// Absence is handled here and null in read_canvas_context, so both end as no context.
std::optional<CanvasContext> read_canvas_context_of(const json::object& input) {
  auto* v = json::find(input, kRoot);
  if (!v) return std::nullopt;
  return read_canvas_context(*v);
}

}  // namespace vq::agent
