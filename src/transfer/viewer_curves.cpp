#include "transfer/viewer_curves.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <unordered_map>

#include "transfer/bundle_scan.hpp"
#include "transfer/text_map.hpp"
#include "util/error.hpp"
#include "util/gzip.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace vq::transfer {

namespace {

constexpr std::size_t kMaxBundleText = 268'435'456;
constexpr const char* kMagic = "VVC1";

using Pt = std::array<double, 3>;

// A bundle record that cannot be read as its type (a wrong type, a member
// given twice, too many array elements): the record is a read error.
struct ReadError {};

// A cursor over JSON text that the scan has already validated, so it only
// has to tell the shapes apart.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  char peek() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ == end_ ? '\0' : *p_;
  }
  void take(char c) {
    if (peek() != c) throw ReadError{};
    ++p_;
  }
  // Opens an array or object; false when it is empty (and already closed).
  bool open(char open, char close) {
    take(open);
    if (peek() == close) {
      ++p_;
      return false;
    }
    return true;
  }
  // After an element: true at a comma, false at the closing character.
  bool more(char close) {
    char c = peek();
    ++p_;
    if (c == ',') return true;
    if (c == close) return false;
    throw ReadError{};
  }
  bool null() {
    if (peek() != 'n') return false;
    p_ += 4;
    return true;
  }
  bool boolean() {
    char c = peek();
    if (c == 't') {
      p_ += 4;
      return true;
    }
    if (c == 'f') {
      p_ += 5;
      return false;
    }
    throw ReadError{};
  }
  double number() {
    char c = peek();
    if (c != '-' && (c < '0' || c > '9')) throw ReadError{};
    double v = 0;
    auto r = std::from_chars(p_, end_, v);
    if (r.ec == std::errc::result_out_of_range) {
      // Below the smallest double: the nearest value, as strtod gives it (the
      // scan refuses numbers too large for a double).
      v = std::strtod(std::string(p_, r.ptr).c_str(), nullptr);
      if (!std::isfinite(v)) throw ReadError{};
    } else if (r.ec != std::errc()) {
      throw ReadError{};
    }
    p_ = r.ptr;
    return v;
  }
  // A string's text; escapes are decoded into `scratch`.
  std::string_view string(std::string& scratch) {
    if (peek() != '"') throw ReadError{};
    const char* start = p_;
    const char* s = ++p_;
    while (*p_ != '"' && *p_ != '\\') ++p_;
    if (*p_ == '"') return {s, static_cast<std::size_t>(p_++ - s)};
    skip_string_from(start);
    auto v = json::parse(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    scratch.assign(v.as_string().data(), v.as_string().size());
    return scratch;
  }
  // The text of the value at the cursor, which is skipped.
  std::string_view value() {
    peek();
    const char* s = p_;
    skip();
    return {s, static_cast<std::size_t>(p_ - s)};
  }
  void skip() {
    char c = peek();
    if (c == '"') {
      skip_string_from(p_);
      return;
    }
    if (c == '{' || c == '[') {
      int depth = 0;
      do {
        char d = *p_;
        if (d == '"') {
          skip_string_from(p_);
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        else if (d == '}' || d == ']') --depth;
        ++p_;
      } while (depth > 0);
      return;
    }
    while (p_ != end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\n' && *p_ != '\r' &&
           *p_ != '\t')
      ++p_;
  }

 private:
  void skip_string_from(const char* quote) {
    p_ = quote + 1;
    while (*p_ != '"') p_ += *p_ == '\\' ? 2 : 1;
    ++p_;
  }

  const char* p_;
  const char* end_;
};

// An object's members or an array's elements, in order; `each` is called
// with the cursor on the value (and the member's name for objects).
template <typename Each>
void each_member(Cursor& c, std::string& scratch, Each each) {
  if (!c.open('{', '}')) return;
  do {
    auto name = c.string(scratch);
    c.take(':');
    each(name);
  } while (c.more('}'));
}

template <typename Each>
void each_element(Cursor& c, Each each) {
  if (!c.open('[', ']')) return;
  do each();
  while (c.more(']'));
}

// A record in array form (its values by position, no more than it has
// members) or object form (by name; a known member given twice is a read
// error, unknown ones are skipped). `member(k)` reads the k-th member's value.
template <std::size_t N, typename Member>
void read_record(Cursor& c, const std::string_view (&names)[N], Member member) {
  if (c.peek() == '[') {
    std::size_t i = 0;
    each_element(c, [&] {
      if (i >= N) throw ReadError{};
      member(i++);
    });
    return;
  }
  if (c.peek() != '{') throw ReadError{};
  unsigned seen = 0;
  std::string scratch;
  each_member(c, scratch, [&](std::string_view name) {
    for (std::size_t k = 0; k < N; ++k) {
      if (name == names[k]) {
        if (seen & (1u << k)) throw ReadError{};
        seen |= 1u << k;
        member(k);
        return;
      }
    }
    c.skip();
  });
}

constexpr std::string_view kPtNames[] = {"x", "y", "z"};
constexpr std::string_view kColourNames[] = {"r", "g", "b"};

// Three numbers (a point or a colour); a missing one is 0.
Pt read_triple(Cursor& c, const std::string_view (&names)[3]) {
  Pt v{0, 0, 0};
  read_record(c, names, [&](std::size_t k) { v[k] = c.number(); });
  return v;
}

std::vector<double> read_numbers(Cursor& c) {
  std::vector<double> out;
  if (c.peek() != '[') throw ReadError{};
  each_element(c, [&] { out.push_back(c.number()); });
  return out;
}

struct CurveRecord {
  std::string_view points;  // raw text; empty when absent or null
  bool closed = false;
  std::optional<std::vector<double>> bulges;
  std::optional<Pt> normal;
  std::optional<Pt> colour;
};

struct InstanceRecord {
  std::string definition_id;
  std::optional<Matrix4> matrix;  // only 16 finite numbers make one
};

CurveRecord read_curve(Cursor& c) {
  CurveRecord r;
  static constexpr std::string_view kNames[] = {"points", "closed", "bulges", "normal", "layerColor"};
  read_record(c, kNames, [&](std::size_t k) {
    switch (k) {
      case 0: {
        if (c.null()) break;
        r.points = c.value();
        break;
      }
      case 1: r.closed = c.boolean(); break;
      case 2:
        if (!c.null()) r.bulges = read_numbers(c);
        break;
      case 3:
        if (!c.null()) r.normal = read_triple(c, kPtNames);
        break;
      case 4:
        if (!c.null()) r.colour = read_triple(c, kColourNames);
        break;
    }
  });
  return r;
}

std::optional<Matrix4> instance_matrix(const std::vector<double>& t) {
  if (t.size() != 16) return std::nullopt;
  Matrix4 m{};
  for (int i = 0; i < 16; ++i) {
    if (!std::isfinite(t[i])) return std::nullopt;
    m[i] = t[i];
  }
  return m;
}

InstanceRecord read_instance(Cursor& c) {
  InstanceRecord r;
  std::string scratch;
  static constexpr std::string_view kNames[] = {"definitionId", "transform"};
  read_record(c, kNames, [&](std::size_t k) {
    if (k == 0) {
      r.definition_id = std::string(c.string(scratch));
    } else if (!c.null()) {
      r.matrix = instance_matrix(read_numbers(c));
    }
  });
  return r;
}

// A list of records; throws ReadError when the value is no list or one of
// its records cannot be read.
template <typename Read>
auto read_list(std::string_view text, Read read) {
  Cursor c(text);
  std::vector<decltype(read(c))> out;
  if (c.peek() != '[') throw ReadError{};
  each_element(c, [&] { out.push_back(read(c)); });
  return out;
}

// ---- curves -----------------------------------------------------------------------------------

Pt sub(const Pt& a, const Pt& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Pt& a, const Pt& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double length(const Pt& a) { return std::sqrt(dot(a, a)); }
Pt cross(const Pt& a, const Pt& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The intermediate points of the segment P0 -> P1 with bulge b, appended;
// false (nothing appended) when it is drawn straight.
bool append_arc(std::vector<Pt>& out, const Pt& p0, const Pt& p1, double b, const Pt& n) {
  if (!std::isfinite(b) || std::fabs(b) <= 1e-9) return false;
  const Pt chord = sub(p1, p0);
  const double l = length(chord);
  if (!(l > 1e-12)) return false;
  const Pt d{chord[0] / l, chord[1] / l, chord[2] / l};
  const Pt c0 = cross(n, d);
  const double c0_len = length(c0);
  if (!(c0_len >= 1e-6)) return false;
  const double r = l * (1 + b * b) / (4 * std::fabs(b));
  const double h = l * (1 - b * b) / (4 * b);
  if (!std::isfinite(r) || !std::isfinite(h)) return false;
  const Pt c{c0[0] / c0_len, c0[1] / c0_len, c0[2] / c0_len};
  const double a = 4 * std::atan(b);
  const Pt centre{(p0[0] + p1[0]) / 2 + h * c[0], (p0[1] + p1[1]) / 2 + h * c[1], (p0[2] + p1[2]) / 2 + h * c[2]};
  const Pt from = sub(p0, centre);
  const double s = std::atan2(dot(c, from), dot(d, from));
  double steps_f = std::ceil(std::fabs(a) / (std::numbers::pi / 60));
  const int steps = steps_f < 2 ? 2 : steps_f > 120 ? 120 : static_cast<int>(steps_f);
  for (int j = 1; j < steps; ++j) {
    const double t = s + j * a / steps;
    const double ct = std::cos(t), st = std::sin(t);
    out.push_back({centre[0] + r * ct * d[0] + r * st * c[0], centre[1] + r * ct * d[1] + r * st * c[1],
                   centre[2] + r * ct * d[2] + r * st * c[2]});
  }
  return true;
}

std::uint32_t colour_of(const std::optional<Pt>& colour) {
  if (!colour) return kDefaultCurveColour;
  std::uint32_t out = 0;
  for (double v : *colour) {
    double clamped = v < 0 ? 0 : v > 255 ? 255 : v;
    out = out * 256 + static_cast<std::uint32_t>(std::round(clamped));
  }
  return out;
}

// The points of a curve's raw `points`, or nothing when they cannot be read.
std::optional<std::vector<Pt>> read_points(std::string_view raw) {
  try {
    Cursor c(raw);
    if (c.peek() != '[') return std::nullopt;
    std::vector<Pt> pts;
    Cursor probe(raw);
    probe.take('[');
    if (probe.peek() == '{') {
      each_element(c, [&] { pts.push_back(read_triple(c, kPtNames)); });
      return pts;
    }
    // Numbers three at a time; one or two left over are ignored.
    Pt p{};
    int k = 0;
    each_element(c, [&] {
      p[k++] = c.number();
      if (k == 3) {
        pts.push_back(p);
        k = 0;
      }
    });
    return pts;
  } catch (const ReadError&) {
    return std::nullopt;
  }
}

std::optional<ViewerCurve> prepare_curve(const CurveRecord& rec) {
  if (rec.points.empty()) return std::nullopt;
  auto pts = read_points(rec.points);
  if (!pts || pts->size() < 2) return std::nullopt;
  ViewerCurve out;
  out.closed = rec.closed;
  out.colour = colour_of(rec.colour);
  const std::size_t n = pts->size();
  bool arcs = false;
  if (rec.bulges && rec.bulges->size() >= n - 1)
    for (double b : *rec.bulges)
      if (std::isfinite(b) && std::fabs(b) > 1e-9) arcs = true;
  if (!arcs) {
    out.points = std::move(*pts);
    return out;
  }
  Pt normal = rec.normal.value_or(Pt{0, 0, 1});
  const double nl = length(normal);
  normal = nl > 1e-12 ? Pt{normal[0] / nl, normal[1] / nl, normal[2] / nl} : Pt{0, 0, 1};
  const auto& bulges = *rec.bulges;
  const std::size_t segments = out.closed ? n : n - 1;
  out.points.reserve(n + 8);
  for (std::size_t i = 0; i < segments; ++i) {
    const Pt& p0 = (*pts)[i];
    const Pt& p1 = (*pts)[(i + 1) % n];
    out.points.push_back(p0);
    append_arc(out.points, p0, p1, i < bulges.size() ? bulges[i] : 0.0, normal);
  }
  if (!out.closed) out.points.push_back((*pts)[n - 1]);
  return out;
}

// ---- output -----------------------------------------------------------------------------------

struct Tables {
  std::vector<std::uint32_t> records;
  std::vector<float> vertices;
  std::uint64_t vertex_count = 0;
  std::uint32_t curve_count = 0;
};

void append_curve(Tables& t, const ViewerCurve& curve, const Matrix4* m) {
  const std::uint64_t n = curve.points.size();
  if (t.vertex_count + n > kMaxViewerVertices) throw Error("bundle exceeds viewer vertex limit");
  t.records.insert(t.records.end(), {static_cast<std::uint32_t>(t.vertex_count), static_cast<std::uint32_t>(n),
                                     curve.colour, curve.closed ? 1u : 0u});
  const std::size_t at = t.vertices.size();
  t.vertices.resize(at + 3 * n);
  float* out = t.vertices.data() + at;
  if (!m) {
    for (const auto& p : curve.points) {
      *out++ = static_cast<float>(p[0]);
      *out++ = static_cast<float>(p[1]);
      *out++ = static_cast<float>(p[2]);
    }
  } else {
    const auto& M = *m;
    for (const auto& p : curve.points) {
      *out++ = static_cast<float>(((M[0] * p[0] + M[1] * p[1]) + M[2] * p[2]) + M[3]);
      *out++ = static_cast<float>(((M[4] * p[0] + M[5] * p[1]) + M[6] * p[2]) + M[7]);
      *out++ = static_cast<float>(((M[8] * p[0] + M[9] * p[1]) + M[10] * p[2]) + M[11]);
    }
  }
  t.vertex_count += n;
  ++t.curve_count;
}

Matrix4 multiply(const Matrix4& p, const Matrix4& c) {
  Matrix4 out{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += p[i * 4 + k] * c[k * 4 + j];
      out[i * 4 + j] = s;
    }
  return out;
}

constexpr Matrix4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// An object's members as raw value texts: a repeated name keeps its first
// place and takes the last value.
struct RawObject {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  void set(std::string_view name, std::string_view value) {
    for (auto& m : members)
      if (m.first == name) {
        m.second = value;
        return;
      }
    members.emplace_back(name, value);
  }
  const std::string_view* find(std::string_view name) const {
    for (auto& m : members)
      if (m.first == name) return &m.second;
    return nullptr;
  }
};

struct Definition {
  std::string_view id;
  RawObject members;
  std::vector<ViewerCurve> curves;
  std::vector<InstanceRecord> nested;
};

std::string_view span_of(std::string_view text, const scan::ValueStats& v) {
  return text.substr(v.begin, v.length);
}

void write_members(std::string& out, const RawObject& object) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : object.members) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, name);
    out += ':';
    out += name == "curves" ? std::string_view("[]") : value;
  }
  out += '}';
}

void put_u32(char*& p, std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  std::memcpy(p, b, 4);
  p += 4;
}

}  // namespace

std::optional<ViewerCurve> prepare_viewer_curve_json(std::string_view curve_json) {
  Cursor c(curve_json);
  return prepare_curve(read_curve(c));
}

std::string build_viewer_curves_envelope(std::string_view bytes) {
  std::string inflated;
  std::string_view text = bytes;
  if (bytes.size() >= 3 && gzip::has_magic(bytes)) {
    try {
      inflated = gzip::gunzip_capped(bytes, kMaxBundleText);
    } catch (const std::exception& e) {
      throw Error(std::string("gunzip failed: ") + e.what());
    }
    if (inflated.size() > kMaxBundleText) throw Error("bundle exceeds 256MB");
    text = inflated;
  }
  if (!text::is_valid_utf8(text)) throw Error("bundle is not UTF-8");

  // The top level as raw member texts; every value is checked by the scan
  // (grammar, strings, depth), read only where the curves are.
  TextArena arena;
  RawObject root;
  std::vector<Definition> definitions;
  bool definitions_ok = false;
  {
    scan::Reader r(text, arena);
    try {
      if (!r.at_object_root()) throw Error("bundle parse failed: the bundle is not a JSON object");
      r.each_member(true, [&](std::string_view name, std::uint64_t, std::uint64_t) {
        if (name == "definitions" && r.peek() == '{') {
          const std::uint64_t begin = r.offset();
          std::vector<Definition> defs;
          bool ok = true;
          r.each_member(true, [&](std::string_view id, std::uint64_t, std::uint64_t) {
            if (r.peek() != '{') {
              ok = false;
              r.scan_value(2);
              return;
            }
            Definition d;
            d.id = id;
            r.each_member(true, [&](std::string_view member, std::uint64_t, std::uint64_t) {
              d.members.set(member, span_of(text, r.scan_value(3)));
            });
            defs.push_back(std::move(d));
          });
          root.set(name, text.substr(begin, r.offset() - begin));
          definitions = std::move(defs);
          definitions_ok = ok;
          return;
        }
        if (name == "definitions") {
          definitions.clear();
          definitions_ok = false;
        }
        root.set(name, span_of(text, r.scan_value(1)));
      });
      r.skip_ws();
      if (!r.at_end()) throw scan::SyntaxError{};
    } catch (const scan::SyntaxError&) {
      throw Error("bundle parse failed: " + scan::reader_message(text));
    }
  }
  if (!definitions_ok) definitions.clear();

  Tables out;
  // Top-level curves: a list that cannot be read fails the build.
  if (auto* curves = root.find("curves")) {
    std::vector<CurveRecord> records;
    try {
      records = read_list(*curves, read_curve);
    } catch (const ReadError&) {
      throw Error("curves parse failed: " + std::string(curves->starts_with("[") ? "invalid curve entry"
                                                                               : "expected a list of curves"));
    }
    for (const auto& rec : records)
      if (auto curve = prepare_curve(rec)) append_curve(out, *curve, nullptr);
  }

  std::vector<InstanceRecord> instances;
  if (auto* v = root.find("instances")) {
    try {
      instances = read_list(*v, read_instance);
    } catch (const ReadError&) {
      instances.clear();
    }
  }

  // Definitions: the last of a repeated id wins; curves prepared once.
  std::unordered_map<std::string, std::size_t> index;
  {
    std::string scratch;
    for (std::size_t i = 0; i < definitions.size(); ++i) {
      auto& d = definitions[i];
      index[std::string(d.id)] = i;
      if (auto* curves = d.members.find("curves")) {
        try {
          for (const auto& rec : read_list(*curves, read_curve))
            if (auto curve = prepare_curve(rec)) d.curves.push_back(std::move(*curve));
        } catch (const ReadError&) {
          d.curves.clear();
        }
      }
      if (auto* nested = d.members.find("nestedInstances")) {
        try {
          d.nested = read_list(*nested, read_instance);
        } catch (const ReadError&) {
          d.nested.clear();
        }
      }
    }
  }

  // Expansion with an explicit stack. The stack is depth first, so the
  // chain of a popped placement is the path to it: kept as one list with a
  // count per definition, it answers "in the chain" at once.
  struct Placement {
    std::size_t def;  // index, or npos for an unknown definition
    Matrix4 matrix;
    std::size_t depth;  // length of the chain above it
  };
  constexpr std::size_t npos = std::size_t(-1);
  auto find_def = [&](const std::string& id) {
    auto it = index.find(id);
    return it == index.end() ? npos : it->second;
  };
  std::vector<Placement> stack;
  std::size_t created = 0;
  for (const auto& inst : instances) {
    if (created >= kMaxViewerPlacements) throw Error("bundle exceeds viewer instance expansion limit");
    stack.push_back({find_def(inst.definition_id), inst.matrix.value_or(kIdentity), 0});
    ++created;
  }
  std::vector<std::size_t> path;
  std::vector<std::uint32_t> on_path(definitions.size(), 0);
  while (!stack.empty()) {
    Placement p = stack.back();
    stack.pop_back();
    while (path.size() > p.depth) {
      --on_path[path.back()];
      path.pop_back();
    }
    if (p.def == npos) continue;
    const Definition& d = definitions[p.def];
    for (const auto& curve : d.curves) append_curve(out, curve, &p.matrix);
    path.push_back(p.def);
    ++on_path[p.def];
    for (const auto& nested : d.nested) {
      const std::size_t def = find_def(nested.definition_id);
      if (def != npos && on_path[def]) continue;
      if (created + 1 > kMaxViewerPlacements) throw Error("bundle exceeds viewer instance expansion limit");
      stack.push_back({def, nested.matrix ? multiply(p.matrix, *nested.matrix) : p.matrix, path.size()});
      ++created;
    }
  }

  // The header: the bundle's object again, curve lists emptied.
  std::string header;
  header.reserve(text.size() / 4 + 64);
  header += '{';
  bool first = true;
  for (const auto& [name, value] : root.members) {
    if (!first) header += ',';
    first = false;
    json::write_string(header, name);
    header += ':';
    if (name == "curves") {
      header += "[]";
    } else if (name == "definitions") {
      header += '{';
      bool first_def = true;
      for (std::size_t i = 0; i < definitions.size(); ++i) {
        if (index.at(std::string(definitions[i].id)) != i) continue;
        if (!first_def) header += ',';
        first_def = false;
        json::write_string(header, definitions[i].id);
        header += ':';
        write_members(header, definitions[i].members);
      }
      header += '}';
    } else {
      header += value;
    }
  }
  header += '}';

  const std::size_t padded = (header.size() + 3) / 4 * 4;
  const std::size_t total = 20 + padded + 4 * out.records.size() + 4 * out.vertices.size();
  std::string envelope(total, '\0');
  char* p = envelope.data();
  std::memcpy(p, kMagic, 4);
  p += 4;
  put_u32(p, out.curve_count);
  put_u32(p, static_cast<std::uint32_t>(out.vertices.size()));
  put_u32(p, static_cast<std::uint32_t>(header.size()));
  put_u32(p, 0);
  std::memcpy(p, header.data(), header.size());
  p += padded;
  static_assert(std::endian::native == std::endian::little, "the envelope is little-endian");
  // memcpy from an empty vector's null data() is undefined even for zero bytes.
  if (!out.records.empty()) std::memcpy(p, out.records.data(), 4 * out.records.size());
  p += 4 * out.records.size();
  if (!out.vertices.empty()) std::memcpy(p, out.vertices.data(), 4 * out.vertices.size());
  return envelope;
}

ViewerEnvelope build_viewer_envelope(std::string bytes) {
  ViewerEnvelope out;
  try {
    auto envelope = build_viewer_curves_envelope(bytes);
    try {
      out.envelope = gzip::compress(envelope);
    } catch (const std::exception& e) {
      out.error = std::string("envelope gzip failed: ") + e.what();
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.input = std::move(bytes);
  return out;
}

}  // namespace vq::transfer
