#pragma once
// JSON values are Boost.JSON values; output goes only through write()/write_pretty()
// so doubles, escapes and member order look the same everywhere.
#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::json {

namespace bj = boost::json;
using value = bj::value;
using object = bj::object;
using array = bj::array;
using string = bj::string;

inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON text (nesting limited to kMaxDepth, UTF-8 checked).
// Throws vq::Error with the parser's message on failure.
value parse(std::string_view text);
// Same, without throwing: the parser's message on failure.
std::optional<value> try_parse(std::string_view text, std::string* error = nullptr);
// Whether try_parse would accept the text, checked without building the value.
bool is_valid(std::string_view text);

// Compact form: no blanks, members in insertion order, whole doubles as "40.0".
std::string write(const value& v);
// Two-space indented form.
std::string write_pretty(const value& v);
// Appends the compact form to out (for large documents built piecewise).
void write_to(std::string& out, const value& v);

// Measures the compact form without building it: nullopt when it fits in
// budget bytes, else "size limit exceeded" (the walk stops at the first write
// past the budget, so an oversized value costs about budget bytes of work).
std::optional<std::string> write_json_with_size_limit(const value& v, std::size_t budget);

// Shortest round-trip spelling of a double (whole numbers end in ".0");
// non-finite values have no JSON spelling and are written as null.
void write_double(std::string& out, double d);
void write_string(std::string& out, std::string_view s);

// The first key that appears twice in one object of the text, if any.
// The text must be valid JSON (nothing is reported for invalid input).
std::optional<std::string> find_duplicate_key(std::string_view text);

// Every repeated key with the path of its object: "" for the root, "/user"
// for the object under "user", "/[]" for objects inside an array.
struct DuplicateKey {
  std::string path;
  std::string key;
  bool operator==(const DuplicateKey&) const = default;
};
std::vector<DuplicateKey> find_duplicate_keys(std::string_view text);

// The characters of a JSON string or of an object key, as a standard view
// (an overload per type, so a key never converts through a temporary).
inline std::string_view view(const string& s) { return {s.data(), s.size()}; }
inline std::string_view view(bj::string_view s) { return {s.data(), s.size()}; }

// Small readers used by record decoders.
const value* find(const object& o, std::string_view key);
std::optional<std::string_view> get_string(const object& o, std::string_view key);
std::optional<bool> get_bool(const object& o, std::string_view key);
std::optional<double> get_number(const object& o, std::string_view key);
std::optional<std::int64_t> get_int(const object& o, std::string_view key);
// A value as a decoder's mismatch text names it: "null", "integer `-1`",
// "floating point `3.0`", "string \"x\"", "sequence", "map".
std::string describe_value(const value& v);
// Name of the value's JSON kind as users see it ("string", "number", ...).
std::string_view kind_name(const value& v);

}  // namespace vq::json
