#include "transfer/viewer_curves.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <unordered_map>

#include "transfer/bundle_scan.hpp"
#include "transfer/bundle_text.hpp"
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
  // Past the number at the cursor without reading it, where only its being
  // one the reader takes matters. Short numbers without an exponent are
  // always within the double range; any other is read to be sure.
  void pass_number() {
    char c = peek();
    if (c != '-' && (c < '0' || c > '9')) throw ReadError{};
    const char* q = p_ + 1;
    bool exponent = false;
    while (q != end_ && ((*q >= '0' && *q <= '9') || *q == '.' || *q == 'e' || *q == 'E' || *q == '+' || *q == '-')) {
      exponent |= *q == 'e' || *q == 'E';
      ++q;
    }
    if (exponent || q - p_ >= 300) {
      number();
      return;
    }
    p_ = q;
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
  // Where the next value starts.
  const char* at() {
    peek();
    return p_;
  }
  // Where the cursor is, white space not skipped.
  const char* here() const { return p_; }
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

// What a curve's `points` hold: nothing readable, the points counted (their
// text kept to be read when needed) or the points read into the scratch list.
enum class PointsRead : std::uint8_t { none, counted, loaded };

struct CurveRecord {
  PointsRead read = PointsRead::none;
  std::string_view points;  // raw text of readable points
  std::size_t count = 0;    // how many points they make
  bool closed = false;
  std::optional<std::vector<double>> bulges;
  std::optional<Pt> normal;
  std::optional<Pt> colour;
};

struct InstanceRecord {
  std::string definition_id;
  std::optional<Matrix4> matrix;  // only 16 finite numbers make one
  std::string_view transform;     // its raw text, to read it again later
};

// The points value at the cursor: numbers three at a time (one or two left
// over are ignored) or triples. With `count_only` a list of numbers is only
// counted; anything else is read into `pts`. Unreadable points are skipped.
PointsRead take_points(Cursor& c, bool count_only, std::vector<Pt>& pts, std::size_t& count) {
  const Cursor start = c;
  pts.clear();
  count = 0;
  try {
    if (c.peek() != '[') throw ReadError{};
    Cursor probe = c;
    probe.take('[');
    if (probe.peek() == '{') {
      each_element(c, [&] { pts.push_back(read_triple(c, kPtNames)); });
    } else if (count_only) {
      std::size_t numbers = 0;
      each_element(c, [&] {
        c.pass_number();
        ++numbers;
      });
      count = numbers / 3;
      return PointsRead::counted;
    } else {
      Pt p{};
      int k = 0;
      each_element(c, [&] {
        p[k++] = c.number();
        if (k == 3) {
          pts.push_back(p);
          k = 0;
        }
      });
    }
    count = pts.size();
    return PointsRead::loaded;
  } catch (const ReadError&) {
    c = start;
    c.skip();
    pts.clear();
    return PointsRead::none;
  }
}

// A curve record; its points are read into `pts` (or only counted, see
// take_points).
CurveRecord read_curve(Cursor& c, std::vector<Pt>& pts, bool count_only) {
  CurveRecord r;
  static constexpr std::string_view kNames[] = {"points", "closed", "bulges", "normal", "layerColor"};
  read_record(c, kNames, [&](std::size_t k) {
    switch (k) {
      case 0: {
        if (c.null()) break;
        const char* begin = c.at();
        r.read = take_points(c, count_only, pts, r.count);
        r.points = {begin, static_cast<std::size_t>(c.here() - begin)};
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
      const char* begin = c.at();
      r.matrix = instance_matrix(read_numbers(c));
      r.transform = {begin, static_cast<std::size_t>(c.at() - begin)};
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

// The segment P0 -> P1 with bulge b as an arc: its frame and how many steps
// draw it. Counting needs only this part, drawing the points the rest.
struct Arc {
  Pt d, c;
  double r, h, a;
  int steps;
};

// Nothing when the segment is drawn straight.
std::optional<Arc> arc_of(const Pt& p0, const Pt& p1, double b, const Pt& n) {
  if (!std::isfinite(b) || std::fabs(b) <= 1e-9) return std::nullopt;
  const Pt chord = sub(p1, p0);
  const double l = length(chord);
  if (!(l > 1e-12)) return std::nullopt;
  const Pt d{chord[0] / l, chord[1] / l, chord[2] / l};
  const Pt c0 = cross(n, d);
  const double c0_len = length(c0);
  if (!(c0_len >= 1e-6)) return std::nullopt;
  const double r = l * (1 + b * b) / (4 * std::fabs(b));
  const double h = l * (1 - b * b) / (4 * b);
  if (!std::isfinite(r) || !std::isfinite(h)) return std::nullopt;
  const Pt c{c0[0] / c0_len, c0[1] / c0_len, c0[2] / c0_len};
  const double a = 4 * std::atan(b);
  double steps_f = std::ceil(std::fabs(a) / (std::numbers::pi / 60));
  const int steps = steps_f < 2 ? 2 : steps_f > 120 ? 120 : static_cast<int>(steps_f);
  return Arc{d, c, r, h, a, steps};
}

// The arc's intermediate points (steps - 1 of them), each given to `put`.
template <typename Put>
void put_arc(const Arc& arc, const Pt& p0, const Pt& p1, Put& put) {
  const auto& [d, c, r, h, a, steps] = arc;
  const Pt centre{(p0[0] + p1[0]) / 2 + h * c[0], (p0[1] + p1[1]) / 2 + h * c[1], (p0[2] + p1[2]) / 2 + h * c[2]};
  const Pt from = sub(p0, centre);
  const double s = std::atan2(dot(c, from), dot(d, from));
  for (int j = 1; j < steps; ++j) {
    const double t = s + j * a / steps;
    const double ct = std::cos(t), st = std::sin(t);
    put(Pt{centre[0] + r * ct * d[0] + r * st * c[0], centre[1] + r * ct * d[1] + r * st * c[1],
           centre[2] + r * ct * d[2] + r * st * c[2]});
  }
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

// The vertices a curve record draws (arcs expanded), each given to `put`
// when Draw; returns how many, 0 when the curve draws nothing. Without Draw
// only the count is worked out. `pts` is scratch space.
template <bool Draw, typename Put>
std::uint64_t curve_vertices(const CurveRecord& rec, std::vector<Pt>& pts, Put&& put) {
  const std::size_t n = rec.count;
  if (rec.read == PointsRead::none || n < 2) return 0;
  bool arcs = false;
  if (rec.bulges && rec.bulges->size() >= n - 1)
    for (double b : *rec.bulges)
      if (std::isfinite(b) && std::fabs(b) > 1e-9) arcs = true;
  if (!Draw && !arcs) return n;
  if (rec.read == PointsRead::counted) {
    Cursor c(rec.points);
    std::size_t count = 0;
    take_points(c, false, pts, count);
  }
  if (!arcs) {
    if constexpr (Draw)
      for (const Pt& p : pts) put(p);
    return n;
  }
  Pt normal = rec.normal.value_or(Pt{0, 0, 1});
  const double nl = length(normal);
  normal = nl > 1e-12 ? Pt{normal[0] / nl, normal[1] / nl, normal[2] / nl} : Pt{0, 0, 1};
  const auto& bulges = *rec.bulges;
  const std::size_t segments = rec.closed ? n : n - 1;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < segments; ++i) {
    const Pt& p0 = pts[i];
    const Pt& p1 = pts[(i + 1) % n];
    if constexpr (Draw) put(p0);
    ++count;
    if (auto arc = arc_of(p0, p1, i < bulges.size() ? bulges[i] : 0.0, normal)) {
      count += static_cast<std::uint64_t>(arc->steps - 1);
      if constexpr (Draw) put_arc(*arc, p0, p1, put);
    }
  }
  if (!rec.closed) {
    if constexpr (Draw) put(pts[n - 1]);
    ++count;
  }
  return count;
}

std::optional<ViewerCurve> prepare_curve(const CurveRecord& rec, std::vector<Pt>& pts) {
  ViewerCurve out;
  if (!curve_vertices<true>(rec, pts, [&](const Pt& p) { out.points.push_back(p); })) return std::nullopt;
  out.closed = rec.closed;
  out.colour = colour_of(rec.colour);
  return out;
}

// ---- output -----------------------------------------------------------------------------------

// Where the envelope's bytes go, in order: told the whole size first.
class EnvelopeSink {
 public:
  virtual ~EnvelopeSink() = default;
  virtual void expect(std::uint64_t size) = 0;
  virtual void write(std::string_view piece) = 0;
};

class StringSink final : public EnvelopeSink {
 public:
  void expect(std::uint64_t size) override { out.reserve(static_cast<std::size_t>(size)); }
  void write(std::string_view piece) override { out.append(piece); }
  std::string out;
};

// Compressed as it is written: the envelope is never whole in memory, only
// its gzip form, written into room reserved for its bound (pages never
// written are never taken), so it is not copied as it grows.
class GzipSink final : public EnvelopeSink {
 public:
  struct PastRoom {};
  explicit GzipSink(std::uint64_t room) : room_(room) {}
  void expect(std::uint64_t size) override {
    if (size > room_) throw PastRoom{};
    gz.expect(size);
  }
  void write(std::string_view piece) override { gz.write(piece); }
  gzip::Writer gz;

 private:
  std::uint64_t room_;
};

// The envelope is sized before it is written and then written once, front
// to back, into memory reserved for it: no table grows, nothing is copied
// or cleared twice (fresh pages are the bulk of the cost of a large one).
class EnvelopeWriter {
 public:
  explicit EnvelopeWriter(EnvelopeSink& out) : out_(out) {}
  EnvelopeWriter(const EnvelopeWriter&) = delete;
  EnvelopeWriter& operator=(const EnvelopeWriter&) = delete;

  void bytes(const void* data, std::size_t n) {
    if (n > kBuffer - used_) {
      flush();
      if (n > kBuffer) {
        out_.write(std::string_view(static_cast<const char*>(data), n));
        return;
      }
    }
    std::memcpy(buffer_ + used_, data, n);
    used_ += n;
  }
  void text(std::string_view s) { bytes(s.data(), s.size()); }
  void u32(std::uint32_t v) {
    static_assert(std::endian::native == std::endian::little, "the envelope is little-endian");
    bytes(&v, 4);
  }
  void vertex(float x, float y, float z) {
    if (kBuffer - used_ < 12) flush();
    std::memcpy(buffer_ + used_, &x, 4);
    std::memcpy(buffer_ + used_ + 4, &y, 4);
    std::memcpy(buffer_ + used_ + 8, &z, 4);
    used_ += 12;
  }
  void flush() {
    if (used_) out_.write(std::string_view(buffer_, used_));
    used_ = 0;
  }

 private:
  static constexpr std::size_t kBuffer = 16384;
  EnvelopeSink& out_;
  std::size_t used_ = 0;
  char buffer_[kBuffer];
};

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
constexpr std::size_t npos = std::size_t(-1);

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

struct Nested {
  std::size_t def;  // index, or npos for an unknown definition
  std::optional<Matrix4> matrix;
};

struct Definition {
  std::string_view id;
  RawObject members;
  std::vector<ViewerCurve> curves;
  std::uint64_t vertices = 0;  // of all its curves
  std::vector<Nested> nested;
};

// A top-level instance; its transform is read again when it is drawn.
struct Root {
  std::size_t def;
  std::string_view transform;  // raw text; empty when absent or null
};

Matrix4 root_matrix(const Root& root) {
  if (root.transform.empty()) return kIdentity;
  Cursor c(root.transform);
  return instance_matrix(read_numbers(c)).value_or(kIdentity);
}

// Every placement in drawing order, depth first from the last top-level
// instance back (each one's nested instances likewise last first), a
// definition never placed inside itself; visit(definition, matrix) is called
// for each known one. Matrices are only worked out WithMatrix (the counting
// passes get the identity). `created` starts at the number of top-level
// instances; over the placement limit this throws.
template <bool WithMatrix, typename Visit>
void each_placement(const std::vector<Definition>& defs, const std::vector<Root>& roots, Visit visit) {
  struct Placement {
    std::size_t def;
    std::size_t depth;  // length of the chain above it
    Matrix4 matrix;
  };
  std::size_t created = roots.size();
  // The stack is depth first, so the chain of a popped placement is the
  // path to it: kept as one list with a count per definition, it answers
  // "in the chain" at once.
  std::vector<Placement> stack;
  std::vector<std::size_t> path;
  std::vector<std::uint32_t> on_path(defs.size(), 0);
  for (std::size_t r = roots.size(); r-- > 0;) {
    if constexpr (WithMatrix)
      stack.push_back({roots[r].def, 0, root_matrix(roots[r])});
    else
      stack.push_back({roots[r].def, 0, kIdentity});
    while (!stack.empty()) {
      const Placement p = stack.back();
      stack.pop_back();
      while (path.size() > p.depth) {
        --on_path[path.back()];
        path.pop_back();
      }
      if (p.def == npos) continue;
      const Definition& d = defs[p.def];
      visit(d, p.matrix);
      path.push_back(p.def);
      ++on_path[p.def];
      for (const auto& nested : d.nested) {
        if (nested.def != npos && on_path[nested.def]) continue;
        if (created + 1 > kMaxViewerPlacements) throw Error("bundle exceeds viewer instance expansion limit");
        if constexpr (WithMatrix)
          stack.push_back({nested.def, path.size(), nested.matrix ? multiply(p.matrix, *nested.matrix) : p.matrix});
        else
          stack.push_back({nested.def, path.size(), kIdentity});
        ++created;
      }
    }
    while (!path.empty()) {
      --on_path[path.back()];
      path.pop_back();
    }
  }
}

std::string_view span_of(std::string_view text, const scan::ValueStats& v) {
  return text.substr(v.begin, v.length);
}

// The header: the bundle's object again, curve lists emptied, each piece
// given to `put`.
template <typename Put>
void put_header(const RawObject& root, const std::vector<Definition>& definitions,
                const std::unordered_map<std::string, std::size_t>& index, Put put) {
  std::string name_text;
  auto put_name = [&](std::string_view name) {
    name_text.clear();
    json::write_string(name_text, name);
    put(std::string_view(name_text));
    put(std::string_view(":"));
  };
  auto put_members = [&](const RawObject& object) {
    put(std::string_view("{"));
    bool first = true;
    for (const auto& [name, value] : object.members) {
      if (!first) put(std::string_view(","));
      first = false;
      put_name(name);
      put(name == "curves" ? std::string_view("[]") : value);
    }
    put(std::string_view("}"));
  };
  put(std::string_view("{"));
  bool first = true;
  for (const auto& [name, value] : root.members) {
    if (!first) put(std::string_view(","));
    first = false;
    put_name(name);
    if (name == "curves") {
      put(std::string_view("[]"));
    } else if (name == "definitions") {
      put(std::string_view("{"));
      bool first_def = true;
      for (std::size_t i = 0; i < definitions.size(); ++i) {
        if (index.at(std::string(definitions[i].id)) != i) continue;
        if (!first_def) put(std::string_view(","));
        first_def = false;
        put_name(definitions[i].id);
        put_members(definitions[i].members);
      }
      put(std::string_view("}"));
    } else {
      put(value);
    }
  }
  put(std::string_view("}"));
}

// Adds one curve's vertices to the running total, within the vertex limit.
void count_vertices(std::uint64_t& total, std::uint64_t n) {
  if (total + n > kMaxViewerVertices) throw Error("bundle exceeds viewer vertex limit");
  total += n;
}

}  // namespace

std::optional<ViewerCurve> prepare_viewer_curve_json(std::string_view curve_json) {
  Cursor c(curve_json);
  std::vector<Pt> pts;
  const CurveRecord rec = read_curve(c, pts, false);
  return prepare_curve(rec, pts);
}

namespace {

void write_viewer_curves_envelope(std::string_view bytes, EnvelopeSink& sink) {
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

  // The top level as raw member texts; every value is checked by the scan
  // (grammar, strings, depth), read only where the curves are. The scan
  // takes only ASCII outside strings and only UTF-8 inside them, so a text
  // it takes is UTF-8; only a refused one is checked on its own (that
  // failure comes first).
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
      if (!text::is_valid_utf8(text)) throw Error("bundle is not UTF-8");
      throw Error("bundle parse failed: " + scan::reader_message(text));
    }
  }
  if (!definitions_ok) definitions.clear();

  // Sizing. Top-level curves: a list that cannot be read fails the build;
  // each drawn one's record is kept (its vertices are read again when written).
  std::vector<Pt> pts;
  std::vector<std::uint32_t> top_records;
  std::uint64_t vertices = 0;
  const std::string_view* top_curves = root.find("curves");
  auto each_top_curve = [&](bool count_only, auto each) {
    try {
      Cursor c(*top_curves);
      if (c.peek() != '[') throw ReadError{};
      each_element(c, [&] { each(read_curve(c, pts, count_only)); });
    } catch (const ReadError&) {
      throw Error("curves parse failed: " + std::string(top_curves->starts_with("[") ? "invalid curve entry"
                                                                                    : "expected a list of curves"));
    }
  };
  if (top_curves) {
    // The whole list is read before the vertex limit counts.
    std::uint64_t total = 0;
    each_top_curve(true, [&](const CurveRecord& rec) {
      const std::uint64_t n = curve_vertices<false>(rec, pts, [](const Pt&) {});
      if (!n) return;
      top_records.insert(top_records.end(), {static_cast<std::uint32_t>(total), static_cast<std::uint32_t>(n),
                                             colour_of(rec.colour), rec.closed ? 1u : 0u});
      total += n;
    });
    if (total > kMaxViewerVertices) throw Error("bundle exceeds viewer vertex limit");
    vertices = total;
  }
  const std::uint64_t top_vertices = vertices;
  std::uint64_t curves = top_records.size() / 4;

  // Definitions: the last of a repeated id wins; curves prepared once.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < definitions.size(); ++i) index[std::string(definitions[i].id)] = i;
  auto find_def = [&](const std::string& id) {
    auto it = index.find(id);
    return it == index.end() ? npos : it->second;
  };
  for (auto& d : definitions) {
    if (auto* list = d.members.find("curves")) {
      try {
        Cursor c(*list);
        if (c.peek() != '[') throw ReadError{};
        each_element(c, [&] {
          const CurveRecord rec = read_curve(c, pts, false);
          if (auto curve = prepare_curve(rec, pts)) {
            d.vertices += curve->points.size();
            d.curves.push_back(std::move(*curve));
          }
        });
      } catch (const ReadError&) {
        d.curves.clear();
        d.vertices = 0;
      }
    }
    if (auto* nested = d.members.find("nestedInstances")) {
      try {
        for (auto& inst : read_list(*nested, read_instance))
          d.nested.push_back({find_def(inst.definition_id), inst.matrix});
      } catch (const ReadError&) {
        d.nested.clear();
      }
    }
  }

  std::vector<Root> roots;
  if (auto* v = root.find("instances")) {
    try {
      Cursor c(*v);
      if (c.peek() != '[') throw ReadError{};
      each_element(c, [&] {
        const InstanceRecord inst = read_instance(c);
        roots.push_back({find_def(inst.definition_id), inst.transform});
      });
    } catch (const ReadError&) {
      roots.clear();
    }
  }
  if (roots.size() > kMaxViewerPlacements) throw Error("bundle exceeds viewer instance expansion limit");
  each_placement<false>(definitions, roots, [&](const Definition& d, const Matrix4&) {
    count_vertices(vertices, d.vertices);
    curves += d.curves.size();
  });

  std::size_t header_size = 0;
  put_header(root, definitions, index, [&](std::string_view s) { header_size += s.size(); });
  const std::size_t padded = (header_size + 3) / 4 * 4;

  // Writing, in the envelope's order.
  sink.expect(20 + padded + 16 * curves + 12 * vertices);
  {
    EnvelopeWriter w(sink);
    w.text(kMagic);
    w.u32(static_cast<std::uint32_t>(curves));
    w.u32(static_cast<std::uint32_t>(3 * vertices));
    w.u32(static_cast<std::uint32_t>(header_size));
    w.u32(0);
    put_header(root, definitions, index, [&](std::string_view s) { w.text(s); });
    w.text(std::string_view("\0\0\0", padded - header_size));

    if (!top_records.empty()) w.bytes(top_records.data(), 4 * top_records.size());
    std::uint64_t first = top_vertices;
    each_placement<false>(definitions, roots, [&](const Definition& d, const Matrix4&) {
      for (const auto& curve : d.curves) {
        const std::uint32_t n = static_cast<std::uint32_t>(curve.points.size());
        w.u32(static_cast<std::uint32_t>(first));
        w.u32(n);
        w.u32(curve.colour);
        w.u32(curve.closed ? 1u : 0u);
        first += n;
      }
    });

    if (top_curves)
      each_top_curve(false, [&](const CurveRecord& rec) {
        curve_vertices<true>(rec, pts, [&](const Pt& p) {
          w.vertex(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]));
        });
      });
    each_placement<true>(definitions, roots, [&](const Definition& d, const Matrix4& M) {
      for (const auto& curve : d.curves)
        for (const auto& p : curve.points)
          w.vertex(static_cast<float>(((M[0] * p[0] + M[1] * p[1]) + M[2] * p[2]) + M[3]),
                   static_cast<float>(((M[4] * p[0] + M[5] * p[1]) + M[6] * p[2]) + M[7]),
                   static_cast<float>(((M[8] * p[0] + M[9] * p[1]) + M[10] * p[2]) + M[11]));
    });
    w.flush();
  }
}

}  // namespace

std::string build_viewer_curves_envelope(std::string_view bytes) {
  StringSink sink;
  write_viewer_curves_envelope(bytes, sink);
  return std::move(sink.out);
}

ViewerEnvelope build_viewer_envelope(std::string bytes, std::uint64_t room) {
  ViewerEnvelope out;
  try {
    GzipSink sink(room);
    write_viewer_curves_envelope(bytes, sink);
    out.envelope = sink.gz.finish();
    // Cached and read back under the bundle bound: a larger one is not kept.
    if (out.envelope->size() > kMaxBundleBytes) {
      out.envelope.reset();
      out.error = "envelope larger than " + std::to_string(kMaxBundleBytes) + " bytes";
    }
  } catch (const GzipSink::PastRoom&) {
    out.past_room = true;
  } catch (const gzip::CompressError& e) {
    out.error = std::string("envelope gzip failed: ") + e.what();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.input = std::move(bytes);
  return out;
}

}  // namespace vq::transfer
