/*
 * Walks JSON text once without building a tree, and measures a value: its span, its length without
 * white space, its nodes and a weight drawn from the geometry arrays in it. scan_value drives the
 * walk with a stack of frames, while the string, number and literal scanners move the shared
 * cursor p_ and throw SyntaxError on bad text. classify_name says which member names count or may
 * be captured, and the Capture's mode picks the fields to store. Captured text is a view of the
 * input or of the arena, so both must outlive its use. reader_message gets the wording of an error
 * from Boost.JSON.
 */
#include "transfer/bundle_scan.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <cstring>

#include "util/json.hpp"
#include "util/json_sax.hpp"
#include "util/text.hpp"

namespace vq::transfer::scan {

namespace bj = boost::json;

// One open object or array. The two pending views start with a null data pointer, which means no
// text was seen; an empty string in the input has a non-null one, so "" still counts as present.
struct Reader::Frame {
  bool object = false;
  bool suppressed = false;         // under a member whose weight is never counted
  Weigh weigh = Weigh::none;       // arrays: how this array counts
  Weigh member_weigh = Weigh::none;  // objects: class of the member being read
  Field member = Field::none;        // objects: field of the member being read
  std::uint8_t role = 0;             // see Role
  std::uint64_t numbers_at_start = 0;
  std::uint64_t elements = 0;
  std::string_view pending;   // a nested instance's text definitionId; a reference's text kind
  std::string_view pending2;  // a reference's text id
};

namespace {

// Tells what the strings directly inside a frame are for. The outermost object is kCaptured; its
// member arrays become lists, and objects in those lists become items. Everything deeper stays
// kNone, so a like-named member further down is not captured.
enum Role : std::uint8_t {
  kNone = 0,
  kCaptured = 1,
  kSources = 2,
  kNestedList = 3,
  kNestedItem = 4,
  kRefList = 5,
  kRefItem = 6,
};

// Multiplying kOnes by a byte copies it into all eight positions: 0x22 becomes 0x2222222222222222.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when none of the 8 bytes ends or escapes a string or leaves ASCII.
inline bool plain_block(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  std::uint64_t quote = v ^ (kOnes * '"');
  std::uint64_t slash = v ^ (kOnes * '\\');
  // Each term sets the top bit of a byte that is a quote, a backslash, below 0x20 or, through the
  // last `v`, beyond ASCII. A borrow can wrongly flag a byte only above one that is a true hit, so
  // the answer for the whole block is exact.
  std::uint64_t hits = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((v - kOnes * 0x20) & ~v) | v;
  return (hits & kHighs) == 0;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The same depth limit as scan_value keeps, so text refused for its nesting is refused here too.
bj::parse_options reader_options() {
  bj::parse_options o;
  o.max_depth = kMaxDepth;
  return o;
}

}  // namespace

NameClass classify_name(std::string_view n) {
  // Switching on the length leaves only a few comparisons per name. A new name must go under the
  // case of its exact length, or it will not match.
  switch (n.size()) {
    case 2:
      if (n == "id") return {Weigh::none, Field::id};
      break;
    case 3:
      if (n == "uvs") return {Weigh::numbers, Field::none};
      break;
    case 4:
      if (n == "kind") return {Weigh::none, Field::kind};
      break;
    case 5:
      if (n == "faces") return {Weigh::thirds, Field::none};
      if (n == "texts") return {Weigh::elements, Field::none};
      if (n == "knots") return {Weigh::numbers, Field::none};
      break;
    case 6:
      if (n == "meshes") return {Weigh::elements, Field::none};
      if (n == "curves") return {Weigh::elements, Field::none};
      if (n == "points") return {Weigh::thirds, Field::none};
      if (n == "coords") return {Weigh::thirds, Field::none};
      if (n == "bulges") return {Weigh::numbers, Field::none};
      break;
    case 7:
      if (n == "hatches") return {Weigh::elements, Field::none};
      if (n == "normals") return {Weigh::thirds, Field::none};
      if (n == "weights") return {Weigh::numbers, Field::none};
      break;
    case 8:
      if (n == "vertices") return {Weigh::thirds, Field::none};
      break;
    case 9:
      if (n == "fitPoints") return {Weigh::thirds, Field::none};
      if (n == "instances") return {Weigh::nothing_beneath, Field::none};
      break;
    case 11:
      if (n == "planarFaces") return {Weigh::elements, Field::none};
      if (n == "definitions") return {Weigh::nothing_beneath, Field::none};
      break;
    case 12:
      if (n == "definitionId") return {Weigh::none, Field::definition_id};
      break;
    case 13:
      if (n == "controlPoints") return {Weigh::thirds, Field::none};
      if (n == "vertexNormals") return {Weigh::thirds, Field::none};
      break;
    case 14:
      if (n == "fallbackMeshId") return {Weigh::none, Field::fallback_mesh_id};
      break;
    case 15:
      if (n == "sourceObjectIds") return {Weigh::none, Field::source_object_ids};
      // Two separate effects: nothing beneath adds weight, yet the definitionId of each item can
      // still be captured.
      if (n == "nestedInstances") return {Weigh::nothing_beneath, Field::nested_instances};
      break;
    case 16:
      if (n == "originalVertices") return {Weigh::thirds, Field::none};
      break;
    case 18:
      if (n == "textureCoordinates") return {Weigh::numbers, Field::none};
      if (n == "representationRefs") return {Weigh::none, Field::representation_refs};
      break;
    default: break;
  }
  return {};
}

// Without escapes the result is a view straight into the input and `keep` has no effect. The first
// backslash hands over to finish_string, which starts with the part already passed.
std::string_view Reader::read_string(bool keep) {
  if (peek() != '"') throw SyntaxError{};
  ++p_;
  const char* start = p_;
  bool wide = false;  // bytes beyond ASCII, checked as UTF-8 once the string ends
  for (;;) {
    while (end_ - p_ >= 8 && plain_block(p_)) p_ += 8;
    if (p_ == end_) throw SyntaxError{};
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      std::string_view s(start, static_cast<std::size_t>(p_ - start));
      if (wide && !text::is_valid_utf8(s)) throw SyntaxError{};
      ++p_;
      return s;
    }
    if (c == '\\') return finish_string(start, keep);
    if (c < 0x20) throw SyntaxError{};
    wide |= c >= 0x80;
    ++p_;
  }
}

// The rest of a string that holds escapes, decoded into the scratch text.
std::string_view Reader::finish_string(const char* start, bool keep) {
  // The scratch text is reused, so a result that was not kept holds only until the next string
  // with escapes.
  scratch_.assign(start, static_cast<std::size_t>(p_ - start));
  auto hex4 = [&]() -> std::uint32_t {
    if (end_ - p_ < 4) throw SyntaxError{};
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(p_[i]);
      if (h < 0) throw SyntaxError{};
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return v;
  };
  for (;;) {
    if (p_ == end_) throw SyntaxError{};
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      // The raw text is checked, not the decoded one: escapes are plain ASCII, and the surrogate
      // checks below keep them from producing invalid code points.
      if (!text::is_valid_utf8(std::string_view(start, static_cast<std::size_t>(p_ - start)))) throw SyntaxError{};
      ++p_;
      break;
    }
    if (c == '\\') {
      if (++p_ == end_) throw SyntaxError{};
      char e = *p_++;
      switch (e) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) throw SyntaxError{};
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') throw SyntaxError{};
            p_ += 2;
            std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) throw SyntaxError{};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          text::append_utf8(scratch_, cp);
          break;
        }
        default: throw SyntaxError{};
      }
      continue;
    }
    if (c < 0x20) throw SyntaxError{};
    scratch_ += *p_++;
  }
  if (keep) return arena_.keep(scratch_);
  return scratch_;
}

void Reader::scan_literal() {
  std::size_t left = static_cast<std::size_t>(end_ - p_);
  if (left >= 4 && std::memcmp(p_, "true", 4) == 0) {
    p_ += 4;
  } else if (left >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
  } else if (left >= 4 && std::memcmp(p_, "null", 4) == 0) {
    p_ += 4;
  } else {
    throw SyntaxError{};
  }
}

void Reader::scan_number() {
  const char* start = p_;
  if (*p_ == '-') ++p_;
  if (p_ == end_) throw SyntaxError{};
  std::int64_t int_digits = 0;  // of a non-zero integer part
  // Nothing may follow a leading zero but a fraction or an exponent: in [01] the number ends after
  // the 0, and the 1 then fails where a comma or bracket is due.
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    const char* d = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    int_digits = p_ - d;
  } else {
    throw SyntaxError{};
  }
  if (p_ != end_ && *p_ == '.') {
    const char* d = ++p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    if (p_ == d) throw SyntaxError{};
  }
  std::int64_t exponent = 0;
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool negative = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
    const char* d = p_;
    while (p_ != end_ && is_digit(*p_)) {
      // Growth stops once the value reaches a billion, so it stays below ten billion and cannot
      // overflow, while the remaining digits are still read and checked.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
      ++p_;
    }
    if (p_ == d) throw SyntaxError{};
    if (negative) exponent = -exponent;
  }
  // The reader turns numbers beyond the double range into infinities (and a
  // zero times a huge power of ten into NaN) and refuses them, as it refuses an
  // exponent past its int either way; only numbers with a large exponent or
  // many digits come near, and those it reads itself.
  if (exponent >= 290 || exponent <= -290 || int_digits + exponent >= 290) {
    bj::error_code ec;
    auto v = bj::parse(bj::string_view(start, static_cast<std::size_t>(p_ - start)), ec);
    if (ec || (v.is_double() && !std::isfinite(v.get_double()))) throw SyntaxError{};
  }
}

// `depth` is the number of containers already around the value, and `self` is the class of the
// name it stands under. With a null `cap` it only measures. The loop uses labels instead of
// recursion, so deep nesting uses no call stack.
ValueStats Reader::scan_value(int depth, NameClass self, Capture* cap) {
  thread_local std::vector<Frame> stack;
  // The stack is kept per thread to reuse its storage; a scan that threw leaves its frames behind,
  // so it must be emptied first.
  stack.clear();
  ValueStats st;
  st.begin = offset();
  const std::uint64_t ws_before = ws_;
  std::uint64_t nodes = 0;
  std::uint64_t weight = 0;
  const Capture::Mode mode = cap ? cap->mode : Capture::Mode::none;

value:
  // Containers and scalars count as nodes, member names do not: [1, 2] has three.
  ++nodes;
  {
    // This pointer goes stale when a frame is pushed below; from there on the code uses
    // stack.back().
    Frame* parent = stack.empty() ? nullptr : &stack.back();
    if (parent && !parent->object) ++parent->elements;
    const char c = peek();
    // Literals are 'l' and numbers 'n', so null is 'l' despite its first letter. Bad text may be
    // labelled 'n' here too, but it throws further down.
    if (!parent) st.kind = c == '{' || c == '[' || c == '"' ? c : (c == 't' || c == 'f' || c == 'n' ? 'l' : 'n');
    if (c == '{' || c == '[') {
      if (depth + static_cast<int>(stack.size()) + 1 > kMaxDepth) throw SyntaxError{};
      Frame f;
      f.object = c == '{';
      f.numbers_at_start = numbers_;
      if (!parent) {
        f.weigh = self.weigh;
        f.suppressed = self.weigh == Weigh::nothing_beneath;
        if (f.object && mode != Capture::Mode::none) f.role = kCaptured;
      } else if (parent->object) {
        // Suppression is inherited by every container underneath, so arrays inside "instances" or
        // "definitions" add no weight however deep they lie.
        f.suppressed = parent->suppressed || parent->member_weigh == Weigh::nothing_beneath;
        f.weigh = parent->member_weigh;
        if (parent->role == kCaptured && !f.object) {
          if (parent->member == Field::source_object_ids) f.role = kSources;
          if (parent->member == Field::nested_instances) {
            f.role = kNestedList;
            cap->nested_is_array = true;
          }
          if (parent->member == Field::representation_refs) {
            f.role = kRefList;
            cap->refs_is_array = true;
          }
        }
      } else {
        // An array directly inside an array keeps Weigh::none, so [[0,0,0],[1,1,1]] under "points"
        // is counted once, by the outer array.
        f.suppressed = parent->suppressed;
        if (parent->role == kNestedList && f.object) f.role = kNestedItem;
        if (parent->role == kRefList) {
          if (f.object)
            f.role = kRefItem;
          else
            cap->refs_ok = false;
        }
      }
      stack.push_back(f);
      ++p_;
      skip_ws();
      if (c == '{') {
        if (peek() == '}') {
          ++p_;
          goto close;
        }
        goto key;
      }
      if (peek() == ']') {
        ++p_;
        goto close;
      }
      goto value;
    }
    // Each entry of the reference list must be an object; a scalar spoils the list here, an inner
    // array in the branch above. Nested instances are looser, and entries that are no objects are
    // skipped.
    if (parent && parent->role == kRefList && c != '{' && c != '[') cap->refs_ok = false;
    if (c == '"') {
      bool wanted = parent && parent->role != kNone && parent->role != kNestedList && parent->role != kRefList &&
                    (parent->role == kSources || parent->member != Field::none);
      // A wanted string is kept because the next escaped string would overwrite the scratch text
      // that its view points to.
      auto s = read_string(wanted);
      if (wanted) {
        if (parent->role == kSources) {
          cap->sources.push_back(s);
        } else if (parent->role == kNestedItem) {
          parent->pending = s;
        } else if (parent->role == kRefItem) {
          (parent->member == Field::kind ? parent->pending : parent->pending2) = s;
        } else if (parent->member == Field::id) {
          cap->id = s;
        } else if (parent->member == Field::fallback_mesh_id) {
          cap->fallback_mesh_id = s;
        } else if (parent->member == Field::definition_id) {
          cap->definition_id = s;
        }
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      scan_literal();
    } else if (c == '-' || is_digit(c)) {
      scan_number();
      ++numbers_;
    } else {
      throw SyntaxError{};
    }
  }

// Reached after each complete value. A comma commits to another key or value, so the trailing
// comma in [1,] or {"a":1,} ends in a SyntaxError.
after:
  if (stack.empty()) goto done;
  skip_ws();
  {
    const char c = peek();
    if (stack.back().object) {
      if (c == ',') {
        ++p_;
        skip_ws();
        goto key;
      }
      if (c != '}') throw SyntaxError{};
    } else {
      if (c == ',') {
        ++p_;
        skip_ws();
        goto value;
      }
      if (c != ']') throw SyntaxError{};
    }
    ++p_;
    goto close;
  }

key: {
  Frame& top = stack.back();
  const bool fields = top.role == kCaptured || top.role == kNestedItem || top.role == kRefItem;
  auto name = read_string(false);
  NameClass nc = classify_name(name);
  top.member_weigh = nc.weigh;
  top.member = Field::none;
  if (fields) {
    Field f = nc.field;
    if (top.role == kNestedItem) {
      if (f == Field::definition_id) {
        top.member = f;
        // Cleared at the name, not at the value, so a repeat whose value is no string leaves
        // nothing behind from the earlier one.
        top.pending = {};
      }
    } else if (top.role == kRefItem) {
      if (f == Field::kind || f == Field::id) {
        top.member = f;
        (f == Field::kind ? top.pending : top.pending2) = {};
      }
    } else {
      // A repeated member replaces the earlier one, as the reader does.
      switch (f) {
        case Field::id:
          // `member` is set only for fields this mode wants; left at none, the value is still
          // checked and measured but not stored.
          if (mode != Capture::Mode::definition) top.member = f, cap->id = {};
          break;
        case Field::representation_refs:
          if (mode == Capture::Mode::semantic) {
            top.member = f;
            cap->refs.clear();
            cap->refs_is_array = false;
            cap->refs_ok = true;
          }
          break;
        case Field::kind: break;
        case Field::fallback_mesh_id:
        case Field::source_object_ids:
          if (mode == Capture::Mode::record) {
            top.member = f;
            if (f == Field::fallback_mesh_id) cap->fallback_mesh_id = {};
            else cap->sources.clear();
          }
          break;
        case Field::definition_id:
          if (mode == Capture::Mode::instance) top.member = f, cap->definition_id = {};
          break;
        case Field::nested_instances:
          if (mode == Capture::Mode::definition) {
            top.member = f;
            cap->nested.clear();
            cap->nested_is_array = false;
          }
          break;
        case Field::none: break;
      }
    }
  }
  skip_ws();
  expect(':');
  skip_ws();
  goto value;
}

close: {
  Frame& f = stack.back();
  if (!f.object && !f.suppressed) {
    // The running counter gives the numbers at any depth beneath this array, known only as it
    // closes. Thirds round up: 7 numbers give 7 / 3 + 1 = 3.
    const std::uint64_t k = numbers_ - f.numbers_at_start;
    switch (f.weigh) {
      case Weigh::elements: weight = add_sat(weight, f.elements); break;
      case Weigh::thirds: weight = add_sat(weight, k / 3 + (k % 3 != 0)); break;
      case Weigh::numbers: weight = add_sat(weight, k); break;
      default: break;
    }
  }
  if (f.role == kNestedItem && f.pending.data()) cap->nested.push_back(f.pending);
  if (f.role == kRefItem) {
    // A reference needs both its kind and its id as text; one that lacks either is left out and
    // marks the whole list as bad.
    if (f.pending.data() && f.pending2.data())
      cap->refs.emplace_back(f.pending, f.pending2);
    else
      cap->refs_ok = false;
  }
  stack.pop_back();
  goto after;
}

done:
  // White space after the value is not part of the span. For [1, 2] the length is 6 and the
  // compact length 5; spaces inside strings stay counted.
  st.length = offset() - st.begin;
  st.compact = st.length - (ws_ - ws_before);
  st.nodes = nodes;
  st.weight = weight;
  return st;
}

// The span must be text that a scan has accepted: the loop over a string looks for the closing
// quote without testing for the end. { "a b" : 1 } becomes {"a b":1}, since white space is dropped
// only outside strings, and stepping two characters at a backslash keeps an escaped quote from
// ending one.
void append_compact(std::string& out, std::string_view span, bool has_white_space) {
  if (!has_white_space) {
    out.append(span);
    return;
  }
  const char* p = span.data();
  const char* end = p + span.size();
  while (p != end) {
    const char* run = p;
    while (p != end && *p != '"' && *p != ' ' && *p != '\n' && *p != '\r' && *p != '\t') ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    if (*p != '"') {
      ++p;
      continue;
    }
    // A string is copied whole: from its quote to the closing one.
    const char* s = p++;
    while (*p != '"') p += *p == '\\' ? 2 : 1;
    ++p;
    out.append(s, static_cast<std::size_t>(p - s));
  }
}

// Meant for text the scan has refused, since it gives an error message even when the parser finds
// nothing wrong. The parser stops after one complete value, so leftover text has to be turned into
// an error here.
std::string reader_message(std::string_view text) {
  bj::basic_parser<json::SaxIgnore> parser(reader_options());
  bj::error_code ec;
  auto used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = bj::error::extra_data;
  if (!ec) ec = bj::error::exponent_overflow;  // the only text the pass refuses beyond the grammar
  return ec.message();
}

}  // namespace vq::transfer::scan
