#include "transfer/semantic_evidence.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include <boost/json/monotonic_resource.hpp>

#include "transfer/bundle_scan.hpp"
#include "util/text.hpp"

namespace vq::transfer {

namespace {

using u64 = std::uint64_t;
using Matrix = std::array<double, 16>;
using Storage = json::bj::storage_ptr;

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

// Also false for NaN and the infinities.
bool in_bounds(double d) { return std::fabs(d) <= kEvidenceCoordinateBound; }

struct Bounds {
  u64 count = 0;
  double min[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::infinity()};
  double max[3] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()};
};

// Appends the points of a `vertices` value (flat numbers or {x, y, z}
// objects) to `xyz`; false when it is empty or malformed, holds a coordinate
// beyond the bound or brings `xyz` past `limit` points.
bool read_vertices(const json::value& v, std::vector<double>& xyz, u64 limit) {
  auto* a = v.if_array();
  if (!a || a->empty()) return false;
  auto add = [&](std::optional<double> x, std::optional<double> y, std::optional<double> z) {
    if (!x || !y || !z || xyz.size() / 3 >= limit) return false;
    if (!in_bounds(*x) || !in_bounds(*y) || !in_bounds(*z)) return false;
    xyz.insert(xyz.end(), {*x, *y, *z});
    return true;
  };
  if (number((*a)[0])) {
    if (a->size() % 3 != 0) return false;
    for (std::size_t i = 0; i < a->size(); i += 3)
      if (!add(number((*a)[i]), number((*a)[i + 1]), number((*a)[i + 2]))) return false;
    return true;
  }
  for (const auto& p : *a) {
    auto* o = p.if_object();
    if (!o) return false;
    auto* xv = member(*o, "x");
    auto* yv = member(*o, "y");
    auto* zv = member(*o, "z");
    if (!xv || !yv || !zv || !add(number(*xv), number(*yv), number(*zv))) return false;
  }
  return true;
}

// Coordinate `row` of point (x, y, z) placed by `m`; every box value comes
// from here.
inline double placed(const Matrix& m, int row, double x, double y, double z) {
  const double* r = &m[static_cast<std::size_t>(row) * 4];
  return r[0] * x + r[1] * y + r[2] * z + r[3];
}

// Widens `b` by the extremes of `n` placed points; false when one leaves the
// bound. The earlier of equal extremes stays, as point by point. Points and
// matrix entries lie within the bound, so placed coordinates are finite and
// checking the extremes checks every point.
bool merge_extremes(const double (&lo)[3], const double (&hi)[3], std::size_t n, Bounds& b) {
  for (int k = 0; k < 3; ++k)
    if (!in_bounds(lo[k]) || !in_bounds(hi[k])) return false;
  for (int k = 0; k < 3; ++k) {
    b.min[k] = std::min(b.min[k], lo[k]);
    b.max[k] = std::max(b.max[k], hi[k]);
  }
  b.count += n;
  return true;
}

// Widens `b` by the points of `xyz` placed by `m`, point by point; false
// when a placed coordinate leaves the bound. The caller keeps the count
// within its cap.
bool add_points(const std::vector<double>& xyz, const Matrix& m, Bounds& b) {
  if (xyz.empty()) return true;
  constexpr double inf = std::numeric_limits<double>::infinity();
  double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
  for (std::size_t i = 0; i < xyz.size(); i += 3) {
    const double x = xyz[i], y = xyz[i + 1], z = xyz[i + 2];
    const double px = placed(m, 0, x, y, z), py = placed(m, 1, x, y, z), pz = placed(m, 2, x, y, z);
    lo[0] = std::min(lo[0], px);
    lo[1] = std::min(lo[1], py);
    lo[2] = std::min(lo[2], pz);
    hi[0] = std::max(hi[0], px);
    hi[1] = std::max(hi[1], py);
    hi[2] = std::max(hi[2], pz);
  }
  return merge_extremes(lo, hi, xyz.size() / 3, b);
}

// A definition's own points and, per axis, where a point of least and one
// of greatest coordinate lies in `xyz`.
struct Points {
  std::vector<double> xyz;
  std::array<std::size_t, 6> extreme{};  // least x, greatest x, least y, ...

  void index_extremes() {
    for (std::size_t i = 0; i < xyz.size(); i += 3)
      for (std::size_t k = 0; k < 3; ++k) {
        if (xyz[i + k] < xyz[extreme[2 * k] + k]) extreme[2 * k] = i;
        if (xyz[i + k] > xyz[extreme[2 * k + 1] + k]) extreme[2 * k + 1] = i;
      }
  }
};

// The same box as point by point. A row of `m` that reads one coordinate
// (translations, scales, mirrors, quarter turns) is monotone in it, so its
// extremes are those of the points of least and greatest coordinate: no
// walk over the points. A zero extreme, whose sign is that of the first
// equal point, and other rows take the walk.
bool add_points(const Points& p, const Matrix& m, Bounds& b) {
  if (p.xyz.empty()) return true;
  double lo[3], hi[3];
  for (int r = 0; r < 3; ++r) {
    const double* row = &m[static_cast<std::size_t>(r) * 4];
    std::size_t axis = 0;
    int reads = 0;
    for (std::size_t k = 0; k < 3; ++k)
      if (row[k] != 0) {
        axis = k;
        ++reads;
      }
    if (reads > 1) return add_points(p.xyz, m, b);
    const double* least = &p.xyz[p.extreme[2 * axis]];
    const double* greatest = &p.xyz[p.extreme[2 * axis + 1]];
    const double u = placed(m, r, least[0], least[1], least[2]);
    const double v = placed(m, r, greatest[0], greatest[1], greatest[2]);
    lo[r] = std::min(u, v);
    hi[r] = std::max(u, v);
    if (lo[r] == 0 || hi[r] == 0) return add_points(p.xyz, m, b);
  }
  return merge_extremes(lo, hi, p.xyz.size() / 3, b);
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

// Definitions by id as spans of the bundle. Each one is read once into its
// own points and nested placements, and what holds for every placement of
// it (its structure, the definitions it reaches, its depth, its point count)
// is settled once; an instance then only places those points, so the box is
// that of the placed points exactly as a walk of the parsed tree finds it.
class Definitions {
 public:
  explicit Definitions(ElementParser& parser) : parser_(parser) {}
  void clear() {
    index_.clear();
    entries_.clear();
    kept_bytes_ = 0;
  }
  void add(std::string_view id, std::string_view span) {
    // A repeated id replaces the earlier one, as the reader does.
    auto [it, added] = index_.try_emplace(id, static_cast<std::uint32_t>(entries_.size()));
    if (added)
      entries_.emplace_back().span = span;
    else
      entries_[it->second].span = span;
  }

  // Widens `b` by definition `id` placed by `m`; false when there is no box:
  // a missing or malformed definition anywhere below, a cycle, more than
  // kEvidenceMaxNesting levels, a part without points, more than
  // kEvidencePointsPerBox points or a placed value beyond the bound.
  bool place(std::string_view id, const Matrix& m, Bounds& b) {
    auto it = index_.find(id);
    if (it == index_.end() || !settle(it->second)) return false;
    return place(it->second, m, b);
  }

 private:
  struct Placement {
    std::uint32_t definition;
    Matrix transform;
  };
  struct Body {
    Points points;
    std::vector<Placement> placements;
  };
  enum class State : std::uint8_t { fresh, open, settled };
  struct Entry {
    std::string_view span;
    State state = State::fresh;
    bool usable = false;
    bool kept = false;
    int height = 0;  // levels below it
    u64 points = 0;  // of its whole tree, with every placement
    Body body;       // when kept
  };

  // The definition's own points and placements; false when it is not an
  // object, a mesh or placement is malformed, a placed id is missing or its
  // own points pass the cap.
  bool read(std::string_view span, Body& body) {
    json::value v = parser_.parse(span);
    auto* d = v.if_object();
    if (!d) return false;
    if (auto* meshes = member(*d, "meshes")) {
      if (!meshes->is_array()) return false;
      for (const auto& mesh : meshes->get_array()) {
        auto* mo = mesh.if_object();
        auto* vertices = mo ? member(*mo, "vertices") : nullptr;
        if (!vertices || !read_vertices(*vertices, body.points.xyz, kEvidencePointsPerBox)) return false;
      }
    }
    if (auto* nested = member(*d, "nestedInstances")) {
      if (!nested->is_array()) return false;
      for (const auto& n : nested->get_array()) {
        auto* no = n.if_object();
        if (!no) return false;
        auto* child = member(*no, "definitionId");
        if (!child || !child->is_string()) return false;
        auto found = index_.find(json::view(child->get_string()));
        if (found == index_.end()) return false;
        auto t = parse_affine_transform(member(*no, "transform"));
        if (!t) return false;
        body.placements.push_back({found->second, *t});
      }
    }
    body.points.index_extremes();
    return true;
  }

  // Settles `root` and every definition it reaches (depth first, with an
  // explicit stack: a chain of definitions may be long); whether `root` can
  // have a box.
  bool settle(std::uint32_t root) {
    if (entries_[root].state == State::settled) return entries_[root].usable;
    struct Frame {
      std::uint32_t def;
      std::size_t next = 0;
      bool failed = false;
      int height = 0;
      u64 points = 0;
      Body body;  // when not kept
    };
    std::vector<Frame> stack;
    auto open = [&](std::uint32_t i) {
      Entry& e = entries_[i];
      e.state = State::open;
      Frame f;
      f.def = i;
      f.failed = !read(e.span, f.body);
      f.points = f.body.points.xyz.size() / 3;
      const std::size_t bytes =
          f.body.points.xyz.size() * sizeof(double) + f.body.placements.size() * sizeof(Placement);
      if (!f.failed && kept_bytes_ + bytes <= kKeepTotalBytes) {
        kept_bytes_ += bytes;
        e.kept = true;
        e.body = std::move(f.body);
        f.body = {};
      }
      stack.push_back(std::move(f));
    };
    auto join = [](Frame& parent, const Entry& child) {
      if (!child.usable) parent.failed = true;
      parent.height = std::max(parent.height, child.height + 1);
      parent.points = scan::add_sat(parent.points, child.points);
    };
    open(root);
    while (!stack.empty()) {
      Frame& top = stack.back();
      Entry& e = entries_[top.def];
      const auto& placements = e.kept ? e.body.placements : top.body.placements;
      if (!top.failed && top.next < placements.size()) {
        const std::uint32_t child = placements[top.next++].definition;
        Entry& c = entries_[child];
        if (c.state == State::open)
          top.failed = true;  // a cycle
        else if (c.state == State::settled)
          join(top, c);
        else
          open(child);
        continue;
      }
      e.usable = !top.failed && top.height <= kEvidenceMaxNesting && top.points > 0 &&
                 top.points <= kEvidencePointsPerBox;
      e.height = top.height;
      e.points = top.points;
      e.state = State::settled;
      stack.pop_back();
      if (!stack.empty()) join(stack.back(), e);
    }
    return entries_[root].usable;
  }

  // A settled, usable definition: its own points, then each placement's.
  bool place(std::uint32_t i, const Matrix& m, Bounds& b) {
    const Entry& e = entries_[i];
    Body read_again;
    if (!e.kept) read(e.span, read_again);
    const Body& body = e.kept ? e.body : read_again;
    if (!add_points(body.points, m, b)) return false;
    for (const auto& p : body.placements) {
      auto composed = compose(m, p.transform);
      if (!composed || !place(p.definition, *composed, b)) return false;
    }
    return true;
  }

  static constexpr std::size_t kKeepTotalBytes = 16 << 20;
  ElementParser& parser_;
  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::vector<Entry> entries_;
  std::size_t kept_bytes_ = 0;
};

// The evidence text of a member: a view of the string itself when it needs
// no change, else of `buffer`; empty for nothing.
std::string_view evidence_text(const json::value* v, std::string& buffer) {
  if (!v || !v->is_string()) return {};
  auto s = json::view(v->get_string());
  const bool controls = text::has_control(s);
  if (!controls && s.size() <= kEvidenceTextScalars) return s;  // bytes bound the code points
  buffer = controls ? text::strip_controls(s) : std::string(s);
  if (buffer.size() > kEvidenceTextScalars) buffer.resize(text::cut_scalars(buffer, kEvidenceTextScalars).size());
  return buffer;
}

void put_text(json::object& out, std::string_view key, const json::value* v) {
  std::string buffer;
  if (auto t = evidence_text(v, buffer); !t.empty()) out[key] = t;
}

json::array id_texts(const json::array& ids, const Storage& sp) {
  json::array out(sp);
  const std::size_t n = std::min(ids.size(), kEvidenceIdsPerElement);
  std::string buffer;
  for (std::size_t i = 0; i < n; ++i)
    if (auto t = evidence_text(&ids[i], buffer); !t.empty()) out.emplace_back(t);
  return out;
}

json::object map_source_element(const json::object& e, const Storage& sp) {
  json::object out(sp);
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

std::optional<json::object> map_concept_evidence(const json::object& e, const Storage& sp) {
  auto concept_text = clean_evidence_text(member(e, "concept"));
  auto* ids = member(e, "sourceObjectIds");
  if (!concept_text || !ids || !ids->is_array()) return std::nullopt;
  json::object out(sp);
  out["concept"] = std::move(*concept_text);
  out["sourceObjectIds"] = id_texts(ids->get_array(), sp);
  return out;
}

// Entity entries, their boxes in mm only from at least eight points and
// strictly non-degenerate.
class EntityMapper {
 public:
  EntityMapper(Definitions* definitions, Storage sp) : definitions_(definitions), sp_(std::move(sp)), box_(6, sp_) {
    for (auto key : {"minX", "minY", "minZ", "maxX", "maxY", "maxZ"}) box_.emplace(key, 0.0);
  }

  json::object map(const json::object& e, bool instance) {
    json::object out(4, sp_);  // id, layer, sources and box, mostly
    put_text(out, "id", member(e, "id"));
    put_text(out, "layerName", member(e, "layerName"));
    put_text(out, "category", member(e, "category"));
    put_text(out, "name", member(e, "name"));
    if (auto* ids = member(e, "sourceObjectIds"); ids && ids->is_array())
      out["sourceObjectIds"] = id_texts(ids->get_array(), sp_);
    if (auto* meta = member(e, "metadata"); meta && meta->is_object()) {
      json::object m(sp_);
      put_text(m, "entityType", member(meta->get_object(), "entityType"));
      put_text(m, "definitionName", member(meta->get_object(), "definitionName"));
      if (!m.empty()) out["metadata"] = std::move(m);
    }
    Bounds b;
    bool placed = false;
    if (instance) {
      auto* def = member(e, "definitionId");
      auto t = parse_affine_transform(member(e, "transform"));
      placed = definitions_ && def && def->is_string() && t && definitions_->place(json::view(def->get_string()), *t, b);
    } else if (auto* vertices = member(e, "vertices")) {
      scratch_.clear();
      placed = read_vertices(*vertices, scratch_, kEvidencePointsPerBox) && add_points(scratch_, kIdentity, b);
    }
    if (placed && b.count >= 8 && b.min[0] < b.max[0] && b.min[1] < b.max[1] && b.min[2] < b.max[2]) {
      // A copy of the six members skips the check for repeated names.
      json::object box(box_, sp_);
      auto it = box.begin();
      for (double v : {b.min[0], b.min[1], b.min[2], b.max[0], b.max[1], b.max[2]}) (it++)->value() = v;
      out.emplace("geometryBoundsMm", std::move(box));
    }
    return out;
  }

 private:
  Definitions* definitions_;
  Storage sp_;
  json::object box_;
  std::vector<double> scratch_;
};

// Spans of the root members the evidence reads (a repeated member replaces
// the earlier one) and the definitions indexed by id.
struct RootSpans {
  std::optional<std::string_view> source, units, metadata, semantic;
  std::array<std::optional<std::string_view>, 7> collections;
  bool has_definitions = false;
};

}  // namespace

std::optional<std::string> clean_evidence_text(const json::value* v) {
  std::string buffer;
  auto t = evidence_text(v, buffer);
  if (t.empty()) return std::nullopt;
  return std::string(t);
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

  // The entries are many small objects kept together until the answer is
  // written: one arena for all of them.
  const Storage sp = json::bj::make_shared_resource<json::bj::monotonic_resource>();
  json::object out(sp);
  if (root.source && root.source->front() == '{') {
    auto source = parser.parse(*root.source);
    auto* platform = member(source.get_object(), "platform");
    out["source"] = json::object{{"platform", platform && platform->is_string() ? *platform : json::value(nullptr)}};
  }
  // The text the JSON string stands for, escapes read: "\u006dm" is "mm" too.
  if (root.units && root.units->front() == '"') {
    auto units = parser.parse(*root.units);
    if (units.is_string() && json::view(units.get_string()) == "mm") out["units"] = "mm";
  }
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
      json::array entries(sp);
      parser.each(*elements, kEvidenceElementBudget, [&](const json::value& e) {
        if (auto* o = e.if_object()) entries.emplace_back(map_source_element(*o, sp));
      });
      json::object metadata(sp);
      metadata["sourceElements"] = std::move(entries);
      out["metadata"] = std::move(metadata);
    }
  }
  if (root.semantic && root.semantic->front() == '[') {
    json::array entries(sp);
    parser.each(*root.semantic, kEvidenceElementBudget, [&](const json::value& e) {
      if (auto* o = e.if_object())
        if (auto entry = map_concept_evidence(*o, sp)) entries.emplace_back(std::move(*entry));
    });
    out["semanticEvidence"] = std::move(entries);
  }
  std::size_t budget = kEvidenceElementBudget;
  EntityMapper entities(root.has_definitions ? &definitions : nullptr, sp);
  for (std::size_t i = 0; i < kCollections.size(); ++i) {
    auto& span = root.collections[i];
    if (!span || span->front() != '[') continue;
    const bool instances = kCollections[i] == "instances";
    json::array entries(sp);
    parser.each(*span, budget, [&](const json::value& e) {
      if (auto* o = e.if_object())
        entries.emplace_back(entities.map(*o, instances));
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
