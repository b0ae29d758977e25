// JSON parsing with the depth limit, the record reader beside it, and our
// writer on whatever parses: the written text must read back as the same
// value. Its numbers are read back with std::from_chars, which rounds
// exactly, and not with Boost.JSON's parser, which may land one step off on
// long decimals: the writer's shortest spelling has to name the very same
// double.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "util/json.hpp"

namespace {

namespace bj = boost::json;

// One step of a depth-first walk: what a value or a member key is, flattened.
struct Token {
  enum Kind { array_begin, array_end, object_begin, object_end, key, string, int64, uint64, double_, bool_, null };
  Kind kind;
  std::string text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool b = false;
  bool operator==(const Token& o) const {
    return kind == o.kind && text == o.text && i == o.i && u == o.u && d == o.d && b == o.b;
  }
};

void flatten(const bj::value& v, std::vector<Token>& out) {
  switch (v.kind()) {
    case bj::kind::null: out.push_back({Token::null, {}}); break;
    case bj::kind::bool_: out.push_back({Token::bool_, {}, 0, 0, 0, v.get_bool()}); break;
    case bj::kind::int64: out.push_back({Token::int64, {}, v.get_int64()}); break;
    case bj::kind::uint64: out.push_back({Token::uint64, {}, 0, v.get_uint64()}); break;
    case bj::kind::double_: out.push_back({Token::double_, {}, 0, 0, v.get_double()}); break;
    case bj::kind::string: out.push_back({Token::string, std::string(vq::json::view(v.get_string()))}); break;
    case bj::kind::array:
      out.push_back({Token::array_begin, {}});
      for (const auto& item : v.get_array()) flatten(item, out);
      out.push_back({Token::array_end, {}});
      break;
    case bj::kind::object:
      out.push_back({Token::object_begin, {}});
      for (const auto& kv : v.get_object()) {
        out.push_back({Token::key, std::string(vq::json::view(kv.key()))});
        flatten(kv.value(), out);
      }
      out.push_back({Token::object_end, {}});
      break;
  }
}

// The written text's tokens, its doubles read from their own spelling.
struct Reread {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  std::vector<Token> tokens;
  std::string part;
  bool bad_number = false;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return add(Token::object_begin); }
  bool on_object_end(std::size_t, bj::error_code&) { return add(Token::object_end); }
  bool on_array_begin(bj::error_code&) { return add(Token::array_begin); }
  bool on_array_end(std::size_t, bj::error_code&) { return add(Token::array_end); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return more(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return finish(Token::key, s); }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return more(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) { return finish(Token::string, s); }
  bool on_number_part(bj::string_view s, bj::error_code&) { return more(s); }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    part.clear();
    tokens.push_back({Token::int64, {}, i});
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    part.clear();
    tokens.push_back({Token::uint64, {}, 0, u});
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code&) {
    part.append(s.data(), s.size());
    double d = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), d);
    if (r.ec != std::errc{} || r.ptr != part.data() + part.size()) bad_number = true;
    part.clear();
    tokens.push_back({Token::double_, {}, 0, 0, d});
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    tokens.push_back({Token::bool_, {}, 0, 0, 0, b});
    return true;
  }
  bool on_null(bj::error_code&) { return add(Token::null); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool add(Token::Kind k) {
    tokens.push_back({k, {}});
    return true;
  }
  bool more(bj::string_view s) {
    part.append(s.data(), s.size());
    return true;
  }
  bool finish(Token::Kind k, bj::string_view s) {
    part.append(s.data(), s.size());
    tokens.push_back({k, std::move(part)});
    part.clear();
    return true;
  }
};

// The record reader accepts and refuses a text as the parser does (with its
// message), and keeps of the root object what the parser gives for the names
// asked: the same values, or with `whole` off empty ones of the same kind for
// objects and arrays. A name given twice is reported, never compared (the
// parser keeps the last, the reader the first).
void check_root_members(std::string_view text, const std::optional<bj::value>& v, const std::string& error) {
  static const std::vector<std::string_view> names = {"a", "b", "k", "platform", ""};
  const auto dups = vq::json::find_duplicate_keys(text);
  for (bool whole : {true, false}) {
    std::string got_error;
    auto got = vq::json::read_root_members(text, names, whole, &got_error);
    if (got.has_value() != v.has_value()) std::abort();
    if (!got) {
      if (got_error != error) std::abort();
      continue;
    }
    if (got->root != v->kind()) std::abort();
    if (!v->is_object()) {
      if (!got->members.empty() || got->repeated) std::abort();
      continue;
    }
    bool any_repeated = false;
    for (auto name : names) {
      bj::string_view n(name.data(), name.size());
      const auto* want = v->get_object().if_contains(n);
      const auto* kept = got->members.if_contains(n);
      if (!want != !kept) std::abort();
      if (dups.repeated(dups.root(), name)) {
        any_repeated = true;
        continue;
      }
      if (!want) continue;
      if (whole || !want->is_structured()) {
        if (*kept != *want) std::abort();
      } else if (kept->kind() != want->kind() ||
                 (kept->is_object() ? !kept->get_object().empty() : !kept->get_array().empty())) {
        std::abort();
      }
    }
    if (got->repeated.has_value() != any_repeated) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto v = vq::json::try_parse(text, &error);
  check_root_members(text, v, error);
  if (!v) return 0;
  auto written = vq::json::write(*v);

  // The written text is complete JSON within the same depth limit...
  bj::parse_options depth;
  depth.max_depth = vq::json::kMaxDepth;
  bj::basic_parser<Reread> p(depth);
  bj::error_code ec;
  auto used = p.write_some(false, written.data(), written.size(), ec);
  if (ec || used != written.size() || p.handler().bad_number) std::abort();
  // ...that names the same value, member for member, kind for kind, every
  // double exactly.
  std::vector<Token> expected;
  flatten(*v, expected);
  if (p.handler().tokens != expected) std::abort();

  (void)vq::json::find_duplicate_keys(text);
  return 0;
}
