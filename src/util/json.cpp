#include "util/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "util/error.hpp"

namespace vq::json {

namespace {

bj::parse_options options() {
  bj::parse_options o;
  o.max_depth = kMaxDepth;
  return o;
}

// The parser turns a number beyond the double range (1e400) into an infinity,
// which has no JSON spelling; such a text is refused instead.
bool all_finite(const value& v) {
  switch (v.kind()) {
    case bj::kind::double_: return std::isfinite(v.get_double());
    case bj::kind::array:
      for (const auto& item : v.get_array())
        if (!all_finite(item)) return false;
      return true;
    case bj::kind::object:
      for (const auto& kv : v.get_object())
        if (!all_finite(kv.value())) return false;
      return true;
    default: return true;
  }
}

}  // namespace

std::optional<value> try_parse(std::string_view text, std::string* error) {
  bj::error_code ec;
  value v = bj::parse(bj::string_view(text.data(), text.size()), ec, {}, options());
  if (!ec && !all_finite(v)) ec = bj::error::exponent_overflow;
  if (ec) {
    if (error) *error = ec.message();
    return std::nullopt;
  }
  return v;
}

value parse(std::string_view text) {
  std::string err;
  auto v = try_parse(text, &err);
  if (!v) throw Error(err);
  return std::move(*v);
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  if (d == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest digits from to_chars, laid out the way the Ryu formatter does:
  // plain decimal for exponents up to 16 places, scientific beyond.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* epos = static_cast<const char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
  char digits[32];
  int k = 0;
  for (const char* p = buf; p < epos; ++p)
    if (*p != '.') digits[k++] = *p;
  int exp10 = 0;
  std::from_chars(epos + (epos[1] == '+' ? 2 : 1), r.ptr, exp10);
  while (k > 1 && digits[k - 1] == '0') --k;
  const int kk = exp10 + 1;  // position of the decimal point
  const int e = kk - k;
  if (e >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(e), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(k - kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out += 'e';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

void write_value(std::string& out, const value& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: {
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v.get_int64());
      out.append(b, r.ptr);
      break;
    }
    case bj::kind::uint64: {
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v.get_uint64());
      out.append(b, r.ptr);
      break;
    }
    case bj::kind::double_: write_double(out, v.get_double()); break;
    case bj::kind::string: {
      const auto& s = v.get_string();
      write_string(out, std::string_view(s.data(), s.size()));
      break;
    }
    case bj::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      bool first = true;
      for (const auto& item : a) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(level + 1);
        write_value(out, item, indent, level + 1);
      }
      if (indent && !a.empty()) newline(level);
      out += ']';
      break;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      out += '{';
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(level + 1);
        write_string(out, std::string_view(kv.key().data(), kv.key().size()));
        out += indent ? ": " : ":";
        write_value(out, kv.value(), indent, level + 1);
      }
      if (indent && !o.empty()) newline(level);
      out += '}';
      break;
    }
  }
}

}  // namespace

void write_to(std::string& out, const value& v) { write_value(out, v, 0, 0); }

std::string write(const value& v) {
  std::string out;
  write_value(out, v, 0, 0);
  return out;
}

std::string write_pretty(const value& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}

namespace {

// SAX pass: one key set per open object, with the object's path so callers
// can tell which object repeated a key.
struct DupHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  struct Frame {
    bool object;
    std::string path;
    std::string key;  // the last key read in an object
    std::unordered_set<std::string> keys;
  };
  bool stop_at_first = false;
  std::vector<Frame> stack;
  std::string partial;
  std::vector<DuplicateKey> found;

  std::string child_path() const {
    if (stack.empty()) return "";
    auto& top = stack.back();
    return top.path + "/" + (top.object ? top.key : std::string("[]"));
  }
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    stack.push_back({true, child_path(), {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    stack.pop_back();
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    stack.push_back({false, child_path(), {}, {}});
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
    if (repeated) found.push_back({top.path, partial});
    top.key = std::move(partial);
    partial.clear();
    if (repeated && stop_at_first) {
      ec = bj::error::syntax;  // stop early; the key is recorded
      return false;
    }
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

std::vector<DuplicateKey> scan_duplicates(std::string_view text, bool stop_at_first) {
  bj::basic_parser<DupHandler> p(options());
  p.handler().stop_at_first = stop_at_first;
  bj::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return std::move(p.handler().found);
}

}  // namespace

std::optional<std::string> find_duplicate_key(std::string_view text) {
  auto found = scan_duplicates(text, true);
  if (found.empty()) return std::nullopt;
  return std::move(found.front().key);
}

std::vector<DuplicateKey> find_duplicate_keys(std::string_view text) { return scan_duplicates(text, false); }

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

std::string_view kind_name(const value& v) {
  switch (v.kind()) {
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
