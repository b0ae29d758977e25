#include "util/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <sys/mman.h>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "util/error.hpp"
#include "util/json_sax.hpp"

namespace vq::json {

namespace {

bj::parse_options options() {
  bj::parse_options o;
  o.max_depth = kMaxDepth;
  return o;
}

// The parser's own value builder, but a number beyond the double range
// (1e400, which it turns into an infinity with no JSON spelling) is noted
// wherever it stands and the text refused once read, as the other readers
// here refuse it: also one a repeated key later replaces.
struct DomHandler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  bool infinite = false;

  DomHandler(unsigned char* buffer, std::size_t size) : st(bj::storage_ptr(), buffer, size) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view, bj::error_code&) {
    if (!std::isfinite(d)) infinite = true;
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

std::optional<value> try_parse(std::string_view text, std::string* error, std::size_t* error_at) {
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  bj::basic_parser<DomHandler> p(options(), temp, sizeof temp);
  p.handler().st.reset();
  bj::error_code ec;
  // As the parser behind bj::parse reads a whole text.
  auto used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = bj::error::extra_data;
  if (!ec && p.handler().infinite) ec = bj::error::exponent_overflow;
  if (ec) {
    if (error) *error = ec.message();
    if (error_at) *error_at = used;
    return std::nullopt;
  }
  return p.handler().st.release();
}

value parse(std::string_view text) {
  std::string err;
  auto v = try_parse(text, &err);
  if (!v) throw Error(err);
  return std::move(*v);
}

namespace {

// The writer below is generic over its output. An output gives room(k), a
// pointer with room for k characters, and done(end) after writing up to end;
// put() writes small pieces. kSlice is the longest run of a string's input
// handed over in one room() call (its output needs up to six times that).

// Writes into a small buffer that stays in cache and appends it to the string
// when full: the string's storage is touched once, by the copy, and never
// zero-filled ahead of the writes (as resizing it would). finish() appends the
// rest.
class Sink {
 public:
  static constexpr std::size_t kSlice = 1 << 12;

  explicit Sink(std::string& out) : out_(out) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for k more characters (k <= kBuffer); the pointer stays valid until
  // the next call.
  char* room(std::size_t k) {
    if (kBuffer - n_ < k) flush();
    return buf_ + n_;
  }
  void done(char* end) { n_ = static_cast<std::size_t>(end - buf_); }
  void put(char c) {
    char* p = room(1);
    *p = c;
    done(p + 1);
  }
  void put(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    done(p + s.size());
  }
  void finish() { flush(); }

 private:
  // The most one room() call asks for is a slice with every byte escaped.
  static constexpr std::size_t kBuffer = 1 << 16;
  static_assert(kSlice * 6 <= kBuffer);

  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

  std::string& out_;
  std::size_t n_ = 0;
  char buf_[kBuffer];
};

struct SizeLimitExceeded {};

// Keeps only a count of what would be written: each write's length is added
// (saturating) and the first one that would pass the budget throws, so the
// walk stops at once. Characters land in a small scratch buffer that is never
// read; short slices keep a long string from running far past the budget.
class CountingSink {
 public:
  static constexpr std::size_t kSlice = 1024;

  explicit CountingSink(std::size_t budget) : budget_(budget) {}
  CountingSink(const CountingSink&) = delete;
  CountingSink& operator=(const CountingSink&) = delete;

  char* room(std::size_t) { return scratch_; }
  void done(char* end) { add(static_cast<std::size_t>(end - scratch_)); }
  void put(char) { add(1); }
  void put(std::string_view s) { add(s.size()); }
  std::size_t count() const { return count_; }

 private:
  void add(std::size_t k) {
    const std::size_t sum = count_ + k < count_ ? SIZE_MAX : count_ + k;
    if (sum > budget_) throw SizeLimitExceeded{};
    count_ = sum;
  }

  std::size_t budget_;
  std::size_t count_ = 0;
  // The most one room() call asks for: a slice with every byte escaped.
  char scratch_[kSlice * 6];
};

// The character after the backslash for each byte that needs escaping ('u'
// for \u00XX), 0 for a byte written as it is.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// True when none of the 8 bytes is a control character, '"' or '\\'.
inline bool plain8(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  const std::uint64_t q = w ^ (ones * '"');
  const std::uint64_t b = w ^ (ones * '\\');
  return (((w - ones * 0x20) | (q - ones) | (b - ones)) & ~w & high) == 0;
}

template <class Out>
void put_string(Out& sink, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* in = s.data();
  const char* const end = in + s.size();
  sink.put('"');
  // Long strings go in slices so the worst case (every byte six) stays small.
  constexpr std::size_t kSlice = Out::kSlice;
  while (in < end) {
    const char* const stop = in + std::min<std::size_t>(kSlice, static_cast<std::size_t>(end - in));
    char* p = sink.room(static_cast<std::size_t>(stop - in) * 6);
    while (in < stop) {
      const char* run = in;
      while (stop - in >= 8) {
        std::uint64_t w;
        std::memcpy(&w, in, 8);
        if (!plain8(w)) break;
        in += 8;
      }
      while (in < stop && !kEscape[static_cast<unsigned char>(*in)]) ++in;
      std::memcpy(p, run, static_cast<std::size_t>(in - run));
      p += in - run;
      if (in == stop) break;
      const auto c = static_cast<unsigned char>(*in++);
      const char e = kEscape[c];
      *p++ = '\\';
      *p++ = e;
      if (e == 'u') {
        *p++ = '0';
        *p++ = '0';
        *p++ = hex[c >> 4];
        *p++ = hex[c & 0xF];
      }
    }
    sink.done(p);
  }
  sink.put('"');
}

// At most 24 characters: sign, 17 digits, point, "e-324".
char* put_double(char* p, double d) {
  if (!std::isfinite(d)) throw Error("a number that is not finite cannot be written as JSON");
  if (std::signbit(d)) {
    *p++ = '-';
    d = -d;
  }
  if (d == 0.0) {
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  // A whole number below 2^53 is its integer's digits: the spacing of doubles
  // there is at most 1, so no shorter spelling reads back the same.
  if (d < 9007199254740992.0) {
    const auto whole = static_cast<std::int64_t>(d);
    if (static_cast<double>(whole) == d) {
      p = std::to_chars(p, p + 20, whole).ptr;
      std::memcpy(p, ".0", 2);
      return p + 2;
    }
  }
  // Shortest digits from to_chars, laid out the way the Ryu formatter does:
  // plain decimal for exponents up to 16 places, scientific beyond.
  char buf[32];
  const char* r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const char* epos = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r - buf)));
  char digits[24];
  int k = 0;
  for (const char* q = buf; q < epos; ++q)
    if (*q != '.') digits[k++] = *q;
  int exp10 = 0;
  std::from_chars(epos + (epos[1] == '+' ? 2 : 1), r, exp10);
  while (k > 1 && digits[k - 1] == '0') --k;
  const int kk = exp10 + 1;  // position of the decimal point
  const int e = kk - k;
  auto copy = [&p](const char* from, int count) {
    std::memcpy(p, from, static_cast<std::size_t>(count));
    p += count;
  };
  if (e >= 0 && kk <= 16) {
    copy(digits, k);
    std::memset(p, '0', static_cast<std::size_t>(e));
    p += e;
    copy(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    copy(digits, kk);
    *p++ = '.';
    copy(digits + kk, k - kk);
  } else if (kk > -5 && kk <= 0) {
    copy("0.", 2);
    std::memset(p, '0', static_cast<std::size_t>(-kk));
    p += -kk;
    copy(digits, k);
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      copy(digits + 1, k - 1);
    }
    *p++ = 'e';
    p = std::to_chars(p, p + 8, kk - 1).ptr;
  }
  return p;
}

template <class Out>
void put_value(Out& sink, const value& v, int indent, int level) {
  auto newline = [&](int lvl) {
    const auto n = static_cast<std::size_t>(indent * lvl);
    char* p = sink.room(n + 1);
    *p++ = '\n';
    std::memset(p, ' ', n);
    sink.done(p + n);
  };
  switch (v.kind()) {
    case bj::kind::null: sink.put("null"); break;
    case bj::kind::bool_: sink.put(v.get_bool() ? std::string_view("true") : std::string_view("false")); break;
    case bj::kind::int64: {
      char* p = sink.room(24);
      sink.done(std::to_chars(p, p + 24, v.get_int64()).ptr);
      break;
    }
    case bj::kind::uint64: {
      char* p = sink.room(24);
      sink.done(std::to_chars(p, p + 24, v.get_uint64()).ptr);
      break;
    }
    case bj::kind::double_: sink.done(put_double(sink.room(32), v.get_double())); break;
    case bj::kind::string: put_string(sink, view(v.get_string())); break;
    case bj::kind::array: {
      const auto& a = v.get_array();
      sink.put('[');
      bool first = true;
      for (const auto& item : a) {
        if (!first) sink.put(',');
        first = false;
        if (indent) newline(level + 1);
        put_value(sink, item, indent, level + 1);
      }
      if (indent && !a.empty()) newline(level);
      sink.put(']');
      break;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      sink.put('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) sink.put(',');
        first = false;
        if (indent) newline(level + 1);
        put_string(sink, view(kv.key()));
        sink.put(indent ? std::string_view(": ") : std::string_view(":"));
        put_value(sink, kv.value(), indent, level + 1);
      }
      if (indent && !o.empty()) newline(level);
      sink.put('}');
      break;
    }
  }
}

// An estimate of the compact form's size from the tree alone: exact for
// plain strings and the structure, a bound for numbers. Reserving it up front
// spares the copies of a doubling buffer; escapes beyond it still grow it.
std::size_t estimate(const value& v) {
  switch (v.kind()) {
    case bj::kind::null: return 4;
    case bj::kind::bool_: return 5;
    case bj::kind::int64:
    case bj::kind::uint64: return 20;
    case bj::kind::double_: return 24;
    case bj::kind::string: return v.get_string().size() + 2;
    case bj::kind::array: {
      std::size_t n = 2;
      for (const auto& item : v.get_array()) n += estimate(item) + 1;
      return n;
    }
    case bj::kind::object: {
      std::size_t n = 2;
      for (const auto& kv : v.get_object()) n += kv.key().size() + 4 + estimate(kv.value());
      return n;
    }
  }
  return 0;
}

// A large output is written once into fresh memory, and faulting it in page
// by page costs more than writing it; huge pages cut the faults 512-fold.
void prefer_huge_pages(std::string& out) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (out.capacity() < 4 * kHuge) return;
  const auto from = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
  const auto to = reinterpret_cast<std::uintptr_t>(out.data() + out.capacity());
  const std::uintptr_t first = (from + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = to & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

void write_double(std::string& out, double d) {
  char buf[32];
  out.append(buf, put_double(buf, d));
}

void write_string(std::string& out, std::string_view s) {
  Sink sink(out);
  put_string(sink, s);
  sink.finish();
}

void write_to(std::string& out, const value& v) {
  if (v.is_structured()) {
    out.reserve(out.size() + estimate(v));
    prefer_huge_pages(out);
  }
  const std::size_t before = out.size();
  try {
    Sink sink(out);
    put_value(sink, v, 0, 0);
    sink.finish();
  } catch (...) {
    out.resize(before);
    throw;
  }
}

std::string write(const value& v) {
  std::string out;
  write_to(out, v);
  return out;
}

std::optional<std::string> write_json_with_size_limit(const value& v, std::size_t budget) {
  CountingSink sink(budget);
  try {
    put_value(sink, v, 0, 0);
  } catch (const SizeLimitExceeded&) {
    return std::string("size limit exceeded");
  }
  return std::nullopt;
}

std::string write_pretty(const value& v) {
  std::string out;
  Sink sink(out);
  put_value(sink, v, 2, 0);
  sink.finish();
  return out;
}

namespace {

// SAX pass over the keys. A place is made for an object's path only when a
// repeat is found at or under it, so what the pass keeps beyond the keys of
// the objects open at a time is one entry per place and repeated key.
struct DupHandler : SaxIgnore {
  struct Frame {
    bool object = false;
    DuplicateKeys::Place place = DuplicateKeys::kNowhere;  // made on the first repeat at or under it
    std::string key;  // object: the last key read
    std::unordered_set<std::string> keys;
  };
  bool stop_at_first = false;
  std::vector<Frame> stack;
  std::string partial;
  DuplicateKeys found;
  std::optional<std::string> first;

  DuplicateKeys::Place place_of(std::size_t i) {
    auto& f = stack[i];
    if (f.place != DuplicateKeys::kNowhere) return f.place;
    if (i == 0) {
      f.place = found.add_place(DuplicateKeys::kNowhere, false, {});
    } else {
      auto parent = place_of(i - 1);
      auto& up = stack[i - 1];
      f.place = found.add_place(parent, !up.object, up.object ? std::string_view(up.key) : std::string_view());
    }
    return f.place;
  }
  bool on_object_begin(bj::error_code&) {
    stack.emplace_back().object = true;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    stack.pop_back();
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    stack.emplace_back();
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    stack.pop_back();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    partial.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    partial.append(s.data(), s.size());
    auto& top = stack.back();
    bool repeated = !top.keys.insert(partial).second;
    if (repeated) {
      if (stop_at_first) {
        first = std::move(partial);
        ec = bj::error::syntax;  // stop early; the key is kept
        return false;
      }
      found.add_repeat(place_of(stack.size() - 1), partial);
    }
    top.key = std::move(partial);
    partial.clear();
    return true;
  }
};

}  // namespace

std::size_t DuplicateKeys::StepHash::operator()(const Step& s) const noexcept {
  return std::hash<std::string_view>()(s.key) ^ (std::hash<Place>()(s.parent) * 31 + (s.element ? 1 : 0));
}

DuplicateKeys::Place DuplicateKeys::find(const Step& s) const {
  auto it = steps_.find(s);
  return it == steps_.end() ? kNowhere : it->second;
}

DuplicateKeys::Place DuplicateKeys::member(Place p, std::string_view key) const {
  if (p == kNowhere) return kNowhere;
  return find(Step{p, false, key});
}

DuplicateKeys::Place DuplicateKeys::element(Place p) const {
  if (p == kNowhere) return kNowhere;
  return find(Step{p, true, {}});
}

bool DuplicateKeys::repeated(Place p, std::string_view key) const {
  if (p == kNowhere || p >= places_.size()) return false;
  return places_[p]->repeats.count(std::string(key)) > 0;
}

DuplicateKeys::Place DuplicateKeys::add_place(Place parent, bool element, std::string_view key) {
  if (parent == kNowhere) {
    if (places_.empty()) places_.push_back(std::make_unique<PlaceInfo>(PlaceInfo{kNowhere, false, {}, {}}));
    return 0;
  }
  if (auto found = find(Step{parent, element, key}); found != kNowhere) return found;
  places_.push_back(std::make_unique<PlaceInfo>(PlaceInfo{parent, element, std::string(key), {}}));
  Place id = places_.size() - 1;
  steps_.emplace(Step{parent, element, places_.back()->key}, id);
  return id;
}

void DuplicateKeys::add_repeat(Place p, std::string_view key) {
  auto [it, added] = places_[p]->repeats.emplace(key);
  if (added) order_.emplace_back(p, &*it);
}

std::vector<DuplicateKey> DuplicateKeys::list() const {
  std::vector<DuplicateKey> out;
  for (auto& [p, key] : order_) {
    std::vector<const PlaceInfo*> chain;
    for (Place q = p; q != 0; q = places_[q]->parent) chain.push_back(places_[q].get());
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      path += '/';
      path += (*it)->element ? std::string_view("[]") : std::string_view((*it)->key);
    }
    out.push_back({std::move(path), *key});
  }
  return out;
}

namespace {

template <typename Take>
void scan_duplicates(std::string_view text, bool stop_at_first, Take take) {
  bj::basic_parser<DupHandler> p(options());
  p.handler().stop_at_first = stop_at_first;
  bj::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  take(p.handler());
}

}  // namespace

namespace {

// SAX pass that checks the whole text and builds only the named members of
// the root object; every other event is dropped as it is read. Objects are
// built by assignment, so a key given again replaces its value where it
// stands (as the parser's objects do) instead of taking room of its own.
struct RootHandler : SaxIgnore {
  const std::vector<std::string_view>* names = nullptr;
  bool whole = false;
  std::size_t longest = 0;  // of the names: a longer key is none of them

  std::size_t depth = 0;  // containers open
  bool root_object = false;
  std::vector<std::size_t> seen;  // per name
  std::string key;                // the root key being read, at most longest + 1 bytes
  bool keeping = false;           // the root member being read is kept
  std::string name;               // its name
  std::string part;               // a kept string or key, in parts
  struct Open {
    value v;
    std::string key;  // the key of the member being read, in an object
  };
  std::vector<Open> open;  // the kept member's containers under way
  bool infinite = false;
  RootMembers out;

  // Whether what starts at this depth belongs to what is kept.
  bool builds(std::size_t at) const { return keeping && (at == 1 || whole); }
  void first_value(bj::kind k) {
    if (depth == 0) out.root = k;
  }
  // A finished value of the kept member: into its container, or the member.
  void put(value v) {
    if (open.empty()) {
      out.members.emplace(name, std::move(v));
      keeping = false;
    } else if (auto& top = open.back(); top.v.is_object()) {
      top.v.get_object().insert_or_assign(top.key, std::move(v));
    } else {
      top.v.get_array().push_back(std::move(v));
    }
  }
  bool scalar(bj::kind k, value v) {
    first_value(k);
    if (builds(depth)) put(std::move(v));
    return true;
  }
  void begin(bj::kind k) {
    first_value(k);
    if (depth > 0 && keeping && whole) open.push_back({k == bj::kind::object ? value(object()) : value(array()), {}});
    ++depth;
  }
  void end(bj::kind k) {
    --depth;
    if (depth == 0 || !keeping) return;
    if (whole) {
      value done = std::move(open.back().v);
      open.pop_back();
      put(std::move(done));
    } else if (depth == 1) {
      put(k == bj::kind::object ? value(object()) : value(array()));
    }
  }
  void root_key_part(bj::string_view s) {
    std::size_t room = longest + 1 - std::min(key.size(), longest + 1);
    key.append(s.data(), std::min(s.size(), room));
  }

  bool on_object_begin(bj::error_code&) {
    if (depth == 0) root_object = true;
    begin(bj::kind::object);
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    end(bj::kind::object);
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    begin(bj::kind::array);
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    end(bj::kind::array);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth == 1 && root_object) root_key_part(s);
    else if (builds(depth)) part.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth == 1 && root_object) {
      root_key_part(s);
      keeping = false;
      for (std::size_t i = 0; i < names->size(); ++i) {
        if (key != (*names)[i]) continue;
        if (++seen[i] == 1) {
          keeping = true;
          name = key;
        } else if (!out.repeated) {
          out.repeated = key;
        }
        break;
      }
      key.clear();
    } else if (builds(depth)) {
      part.append(s.data(), s.size());
      open.back().key = std::move(part);
      part.clear();
    }
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (builds(depth)) part.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    first_value(bj::kind::string);
    if (builds(depth)) {
      part.append(s.data(), s.size());
      put(value(string(part)));
      part.clear();
    }
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) { return scalar(bj::kind::int64, i); }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) { return scalar(bj::kind::uint64, u); }
  bool on_double(double d, bj::string_view, bj::error_code&) {
    if (!std::isfinite(d)) infinite = true;
    return scalar(bj::kind::double_, d);
  }
  bool on_bool(bool b, bj::error_code&) { return scalar(bj::kind::bool_, b); }
  bool on_null(bj::error_code&) { return scalar(bj::kind::null, nullptr); }
};

}  // namespace

std::optional<RootMembers> read_root_members(std::string_view text, const std::vector<std::string_view>& names,
                                             bool whole, std::string* error) {
  bj::basic_parser<RootHandler> p(options());
  auto& h = p.handler();
  h.names = &names;
  h.whole = whole;
  h.seen.assign(names.size(), 0);
  for (auto n : names) h.longest = std::max(h.longest, n.size());
  bj::error_code ec;
  // As the parser behind try_parse reads a whole text.
  auto used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = bj::error::extra_data;
  if (!ec && h.infinite) ec = bj::error::exponent_overflow;
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  return std::move(h.out);
}

namespace {

// SAX pass that keeps nothing: the syntax, depth and UTF-8 checks of the
// parser, and the finite-number rule of try_parse.
struct CheckHandler : SaxIgnore {
  bool on_double(double d, bj::string_view, bj::error_code& ec) {
    if (std::isfinite(d)) return true;
    ec = bj::error::exponent_overflow;
    return false;
  }
};

}  // namespace

bool is_valid(std::string_view text) {
  bj::basic_parser<CheckHandler> p(options());
  bj::error_code ec;
  auto n = p.write_some(false, text.data(), text.size(), ec);
  if (ec || !p.done()) return false;
  for (; n < text.size(); ++n)
    if (text[n] != ' ' && text[n] != '\t' && text[n] != '\n' && text[n] != '\r') return false;
  return true;
}

std::optional<std::string> find_duplicate_key(std::string_view text) {
  std::optional<std::string> first;
  scan_duplicates(text, true, [&](DupHandler& h) { first = std::move(h.first); });
  return first;
}

DuplicateKeys find_duplicate_keys(std::string_view text) {
  DuplicateKeys found;
  scan_duplicates(text, false, [&](DupHandler& h) { found = std::move(h.found); });
  return found;
}

const value* find(const object& o, std::string_view key) {
  return o.if_contains(bj::string_view(key.data(), key.size()));
}

std::optional<std::string_view> get_string(const object& o, std::string_view key) {
  if (auto* v = find(o, key); v && v->is_string())
    return std::string_view(v->get_string().data(), v->get_string().size());
  return std::nullopt;
}

std::optional<bool> get_bool(const object& o, std::string_view key) {
  if (auto* v = find(o, key); v && v->is_bool()) return v->get_bool();
  return std::nullopt;
}

std::optional<double> get_number(const object& o, std::string_view key) {
  auto* v = find(o, key);
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

std::optional<std::int64_t> get_int(const object& o, std::string_view key) {
  auto* v = find(o, key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

std::string describe_value(const value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    case bj::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case bj::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case bj::kind::double_: {
      std::string d;
      write_double(d, v.get_double());
      return fmt::format("floating point `{}`", d);
    }
    case bj::kind::string: {
      std::string s;
      write_string(s, std::string_view(v.get_string().data(), v.get_string().size()));
      return "string " + s;
    }
    case bj::kind::array: return "sequence";
    case bj::kind::object: return "map";
  }
  return "value";
}

std::string_view kind_name(const value& v) { return kind_name(v.kind()); }

std::string_view kind_name(bj::kind k) {
  switch (k) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

}  // namespace vq::json
