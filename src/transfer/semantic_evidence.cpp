#include "transfer/semantic_evidence.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "transfer/bundle_scan.hpp"
#include "util/text.hpp"

namespace vq::transfer {

namespace {

using u64 = std::uint64_t;
using Matrix = std::array<double, 16>;

constexpr Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
constexpr std::array<std::string_view, 7> kCollections = {"meshes",    "curves",  "planarFaces", "points",
                                                          "instances", "hatches", "texts"};
constexpr std::array<std::string_view, 6> kSourceMembers = {"elementId",  "uniqueId",   "category",
                                                            "className",  "familyName", "typeName"};

const json::value* member(const json::object& o, std::string_view key) { return json::find(o, key); }

std::optional<double> number(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

bool in_bounds(double d) { return std::isfinite(d) && std::fabs(d) <= kEvidenceCoordinateBound; }

struct Bounds {
  u64 count = 0;
  double min[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::infinity()};
  double max[3] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()};
};

bool add_bounds_point(double x, double y, double z, const Matrix& m, Bounds& b) {
  if (b.count >= kEvidencePointsPerBox) return false;
  if (!in_bounds(x) || !in_bounds(y) || !in_bounds(z)) return false;
  const double p[3] = {m[0] * x + m[1] * y + m[2] * z + m[3], m[4] * x + m[5] * y + m[6] * z + m[7],
                       m[8] * x + m[9] * y + m[10] * z + m[11]};
  for (double c : p)
    if (!in_bounds(c)) return false;
  ++b.count;
  for (int i = 0; i < 3; ++i) {
    b.min[i] = std::min(b.min[i], p[i]);
    b.max[i] = std::max(b.max[i], p[i]);
  }
  return true;
}

bool accumulate_vertices(const json::value& v, const Matrix& m, Bounds& b) {
  auto* a = v.if_array();
  if (!a || a->empty()) return false;
  if (number((*a)[0])) {
    if (a->size() % 3 != 0) return false;
    for (std::size_t i = 0; i < a->size(); i += 3) {
      auto x = number((*a)[i]), y = number((*a)[i + 1]), z = number((*a)[i + 2]);
      if (!x || !y || !z || !add_bounds_point(*x, *y, *z, m, b)) return false;
    }
    return true;
  }
  for (const auto& p : *a) {
    auto* o = p.if_object();
    if (!o) return false;
    auto* xv = member(*o, "x");
    auto* yv = member(*o, "y");
    auto* zv = member(*o, "z");
    if (!xv || !yv || !zv) return false;
    auto x = number(*xv), y = number(*yv), z = number(*zv);
    if (!x || !y || !z || !add_bounds_point(*x, *y, *z, m, b)) return false;
  }
  return true;
}

std::optional<Matrix> parse_affine_transform(const json::value* v) {
  auto* a = v ? v->if_array() : nullptr;
  if (!a || a->size() != 16) return std::nullopt;
  Matrix m;
  for (std::size_t i = 0; i < 16; ++i) {
    auto d = number((*a)[i]);
    if (!d || !in_bounds(*d)) return std::nullopt;
    m[i] = *d;
  }
  constexpr double kTolerance = 1e-9;
  if (std::fabs(m[12]) > kTolerance || std::fabs(m[13]) > kTolerance || std::fabs(m[14]) > kTolerance ||
      std::fabs(m[15] - 1.0) > kTolerance)
    return std::nullopt;
  return m;
}

// parent × child; nothing when an entry leaves the coordinate bound.
std::optional<Matrix> compose(const Matrix& a, const Matrix& b) {
  Matrix out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += a[r * 4 + k] * b[k * 4 + c];
      if (!in_bounds(s)) return std::nullopt;
      out[r * 4 + c] = s;
    }
  return out;
}

std::optional<json::value> bounds_to_json(const Bounds& b) {
  if (b.count < 8) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (!(b.min[i] < b.max[i])) return std::nullopt;
  json::object o;
  o["minX"] = b.min[0];
  o["minY"] = b.min[1];
  o["minZ"] = b.min[2];
  o["maxX"] = b.max[0];
  o["maxY"] = b.max[1];
  o["maxZ"] = b.max[2];
  return o;
}

// One element at a time out of a validated array text.
class ElementParser {
 public:
  ElementParser() : p_(json::bj::storage_ptr(), options()) {}

  // Calls each(value) for the first `limit` elements of `array` (a valid
  // JSON array text); the number of elements taken.
  template <typename Each>
  std::size_t each(std::string_view array, std::size_t limit, Each each) {
    std::size_t i = 1;  // past '['
    skip_ws(array, i);
    std::size_t taken = 0;
    if (array[i] == ']') return 0;
    while (taken < limit) {
      json::bj::error_code ec;
      p_.reset();
      const std::size_t used = p_.write_some(array.data() + i, array.size() - i, ec);
      if (ec) break;  // cannot happen on validated text
      json::value v = p_.release();
      ++taken;
      each(v);
      i += used;
      skip_ws(array, i);
      if (i >= array.size() || array[i] != ',') break;
      ++i;
      skip_ws(array, i);
    }
    return taken;
  }

  json::value parse(std::string_view text) {
    json::bj::error_code ec;
    p_.reset();
    p_.write_some(text.data(), text.size(), ec);
    if (ec) return nullptr;
    return p_.release();
  }

 private:
  static json::bj::parse_options options() {
    json::bj::parse_options o;
    o.max_depth = json::kMaxDepth;
    return o;
  }
  static void skip_ws(std::string_view s, std::size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  }
  json::bj::parser p_;
};

// Definitions by id as spans of the bundle, parsed when first used; small
// ones stay parsed for the instances that share them.
class Definitions {
 public:
  explicit Definitions(ElementParser& parser) : parser_(parser) {}
  void clear() {
    spans_.clear();
    parsed_.clear();
  }
  void add(std::string_view id, std::string_view span) {
    spans_[id] = span;  // a repeated id replaces the earlier one, as the reader does
  }
  bool empty_index() const { return spans_.empty(); }

  std::shared_ptr<const json::value> find(std::string_view id) {
    if (auto it = parsed_.find(id); it != parsed_.end()) return it->second;
    auto s = spans_.find(id);
    if (s == spans_.end()) return nullptr;
    auto v = std::make_shared<const json::value>(parser_.parse(s->second));
    if (s->second.size() <= kKeepSpanBytes && kept_bytes_ + s->second.size() <= kKeepTotalBytes) {
      kept_bytes_ += s->second.size();
      parsed_.emplace(s->first, v);
    }
    return v;
  }

 private:
  static constexpr std::size_t kKeepSpanBytes = 1 << 20;
  static constexpr std::size_t kKeepTotalBytes = 16 << 20;
  ElementParser& parser_;
  std::unordered_map<std::string_view, std::string_view> spans_;
  std::unordered_map<std::string_view, std::shared_ptr<const json::value>> parsed_;
  std::size_t kept_bytes_ = 0;
};

struct DefinitionWalk {
  Definitions& definitions;
  std::unordered_set<std::string> path;
  Bounds bounds;

  bool accumulate(const std::string& id, const Matrix& m, int level) {
    if (level > kEvidenceMaxNesting) return false;
    if (!path.insert(id).second) return false;
    const bool ok = walk(id, m, level);
    path.erase(id);
    return ok;
  }

 private:
  bool walk(const std::string& id, const Matrix& m, int level) {
    const u64 before = bounds.count;
    auto def = definitions.find(id);
    if (!def || !def->is_object()) return false;
    const auto& d = def->get_object();
    if (auto* meshes = member(d, "meshes")) {
      if (!meshes->is_array()) return false;
      for (const auto& mesh : meshes->get_array()) {
        auto* mo = mesh.if_object();
        auto* vertices = mo ? member(*mo, "vertices") : nullptr;
        if (!vertices || !accumulate_vertices(*vertices, m, bounds)) return false;
      }
    }
    if (auto* nested = member(d, "nestedInstances")) {
      if (!nested->is_array()) return false;
      for (const auto& n : nested->get_array()) {
        auto* no = n.if_object();
        if (!no) return false;
        auto* child = member(*no, "definitionId");
        if (!child || !child->is_string()) return false;
        auto t = parse_affine_transform(member(*no, "transform"));
        if (!t) return false;
        auto composed = compose(m, *t);
        if (!composed || !accumulate(std::string(json::view(child->get_string())), *composed, level + 1)) return false;
      }
    }
    return bounds.count > before;
  }
};

void put_text(json::object& out, std::string_view key, const json::value* v) {
  if (auto t = clean_evidence_text(v)) out[key] = std::move(*t);
}

json::array id_texts(const json::array& ids) {
  json::array out;
  const std::size_t n = std::min(ids.size(), kEvidenceIdsPerElement);
  for (std::size_t i = 0; i < n; ++i)
    if (auto t = clean_evidence_text(&ids[i])) out.emplace_back(std::move(*t));
  return out;
}

json::object map_source_element(const json::object& e) {
  json::object out;
  for (auto key : kSourceMembers) {
    auto* v = member(e, key);
    if (!v) continue;
    if (v->is_null() || v->is_number())
      out[key] = *v;
    else
      put_text(out, key, v);
  }
  return out;
}

std::optional<json::object> map_concept_evidence(const json::object& e) {
  auto concept_text = clean_evidence_text(member(e, "concept"));
  auto* ids = member(e, "sourceObjectIds");
  if (!concept_text || !ids || !ids->is_array()) return std::nullopt;
  json::object out;
  out["concept"] = std::move(*concept_text);
  out["sourceObjectIds"] = id_texts(ids->get_array());
  return out;
}

json::object map_entity_evidence(const json::object& e, bool instance, Definitions* definitions) {
  json::object out;
  put_text(out, "id", member(e, "id"));
  put_text(out, "layerName", member(e, "layerName"));
  put_text(out, "category", member(e, "category"));
  put_text(out, "name", member(e, "name"));
  if (auto* ids = member(e, "sourceObjectIds"); ids && ids->is_array()) out["sourceObjectIds"] = id_texts(ids->get_array());
  if (auto* meta = member(e, "metadata"); meta && meta->is_object()) {
    json::object m;
    put_text(m, "entityType", member(meta->get_object(), "entityType"));
    put_text(m, "definitionName", member(meta->get_object(), "definitionName"));
    if (!m.empty()) out["metadata"] = std::move(m);
  }
  std::optional<json::value> box;
  if (instance) {
    auto* def = member(e, "definitionId");
    auto t = parse_affine_transform(member(e, "transform"));
    if (definitions && def && def->is_string() && t) {
      DefinitionWalk walk{*definitions, {}, {}};
      if (walk.accumulate(std::string(json::view(def->get_string())), *t, 0)) box = bounds_to_json(walk.bounds);
    }
  } else if (auto* vertices = member(e, "vertices")) {
    Bounds b;
    if (accumulate_vertices(*vertices, kIdentity, b)) box = bounds_to_json(b);
  }
  if (box) out["geometryBoundsMm"] = std::move(*box);
  return out;
}

// Spans of the root members the evidence reads (a repeated member replaces
// the earlier one) and the definitions indexed by id.
struct RootSpans {
  std::optional<std::string_view> source, units, metadata, semantic;
  std::array<std::optional<std::string_view>, 7> collections;
  bool has_definitions = false;
};

}  // namespace

std::optional<std::string> clean_evidence_text(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto s = json::view(v->get_string());
  std::string out = text::has_control(s) ? text::strip_controls(s) : std::string(s);
  if (out.size() > kEvidenceTextScalars) out.resize(text::cut_scalars(out, kEvidenceTextScalars).size());
  if (out.empty()) return std::nullopt;
  return out;
}

json::object parse_semantic_evidence(std::string_view text) {
  TextArena arena;
  ElementParser parser;
  Definitions definitions(parser);
  RootSpans root;
  {
    scan::Reader r(text, arena);
    bool is_object = false;
    try {
      r.skip_ws();
      if (r.peek() == '{') {
        is_object = true;
        r.each_member(true, [&](std::string_view name, u64, u64) {
          if (name == "definitions" && r.peek() == '{') {
            definitions.clear();
            root.has_definitions = true;
            r.each_member(true, [&](std::string_view id, u64, u64) {
              auto v = r.scan_value(2);
              definitions.add(id, text.substr(v.begin, v.length));
            });
            return;
          }
          auto v = r.scan_value(1);
          auto span = text.substr(v.begin, v.length);
          if (name == "definitions") {
            definitions.clear();
            root.has_definitions = false;
          } else if (name == "source") {
            root.source = span;
          } else if (name == "units") {
            root.units = span;
          } else if (name == "metadata") {
            root.metadata = span;
          } else if (name == "semanticEvidence") {
            root.semantic = span;
          } else {
            for (std::size_t i = 0; i < kCollections.size(); ++i)
              if (name == kCollections[i]) root.collections[i] = span;
          }
        });
      } else {
        r.scan_value(0);
      }
      r.skip_ws();
      if (!r.at_end()) throw scan::SyntaxError{};
    } catch (const scan::SyntaxError&) {
      throw SemanticEvidenceError("시맨틱 증거 번들 파싱 실패: " + scan::reader_message(text));
    }
    if (!is_object) throw SemanticEvidenceError("시맨틱 증거 번들 루트가 객체가 아닙니다");
  }

  json::object out;
  if (root.source && root.source->front() == '{') {
    auto source = parser.parse(*root.source);
    auto* platform = member(source.get_object(), "platform");
    out["source"] = json::object{{"platform", platform && platform->is_string() ? *platform : json::value(nullptr)}};
  }
  if (root.units && *root.units == "\"mm\"") out["units"] = "mm";
  if (root.metadata && root.metadata->front() == '{') {
    // Only `sourceElements` is read: its span, then its elements one by one.
    std::optional<std::string_view> elements;
    scan::Reader r(*root.metadata, arena);
    r.each_member(true, [&](std::string_view name, u64, u64) {
      auto v = r.scan_value(1);
      if (name == "sourceElements") elements = v.kind == '[' ? std::optional(root.metadata->substr(v.begin, v.length))
                                                             : std::nullopt;
    });
    if (elements) {
      json::array entries;
      parser.each(*elements, kEvidenceElementBudget, [&](const json::value& e) {
        if (auto* o = e.if_object()) entries.emplace_back(map_source_element(*o));
      });
      out["metadata"] = json::object{{"sourceElements", std::move(entries)}};
    }
  }
  if (root.semantic && root.semantic->front() == '[') {
    json::array entries;
    parser.each(*root.semantic, kEvidenceElementBudget, [&](const json::value& e) {
      if (auto* o = e.if_object())
        if (auto entry = map_concept_evidence(*o)) entries.emplace_back(std::move(*entry));
    });
    out["semanticEvidence"] = std::move(entries);
  }
  std::size_t budget = kEvidenceElementBudget;
  for (std::size_t i = 0; i < kCollections.size(); ++i) {
    auto& span = root.collections[i];
    if (!span || span->front() != '[') continue;
    const bool instances = kCollections[i] == "instances";
    json::array entries;
    parser.each(*span, budget, [&](const json::value& e) {
      if (auto* o = e.if_object())
        entries.emplace_back(map_entity_evidence(*o, instances, root.has_definitions ? &definitions : nullptr));
    });
    const std::size_t produced = entries.size();
    out[kCollections[i]] = std::move(entries);
    if (produced == budget) {
      out["semanticEvidenceTruncated"] = true;
      break;
    }
    budget -= produced;
  }
  return out;
}

}  // namespace vq::transfer
