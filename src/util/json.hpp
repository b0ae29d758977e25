#pragma once
// JSON values are Boost.JSON values; output goes only through write()/write_pretty()
// so doubles, escapes and member order look the same everywhere.
#include <boost/json.hpp>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vq::json {

namespace bj = boost::json;
using value = bj::value;
using object = bj::object;
using array = bj::array;
using string = bj::string;

inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON text (nesting limited to kMaxDepth, UTF-8 checked, a
// number beyond the double range refused). Throws vq::Error with the
// parser's message on failure.
value parse(std::string_view text);
// Same, without throwing: the parser's message on failure, and where it was
// found: the byte the grammar refuses, the first byte after the value for
// extra data, the end for a text cut short or a number beyond the double
// range (refused once the text is read).
std::optional<value> try_parse(std::string_view text, std::string* error = nullptr, std::size_t* error_at = nullptr);
// Whether try_parse would accept the text, checked without building the value.
bool is_valid(std::string_view text);

// Compact form: no blanks, members in insertion order, whole doubles as "40.0".
// A non-finite double has no JSON spelling: every writer here throws
// vq::Error for one rather than write something else in its place.
std::string write(const value& v);
// Two-space indented form.
std::string write_pretty(const value& v);
// Appends the compact form to out (for large documents built piecewise);
// out is as it was when this throws.
void write_to(std::string& out, const value& v);

// Measures the compact form without building it: nullopt when it fits in
// budget bytes, else "size limit exceeded" (the walk stops at the first write
// past the budget, so an oversized value costs about budget bytes of work).
std::optional<std::string> write_json_with_size_limit(const value& v, std::size_t budget);

// Shortest round-trip spelling of a double (whole numbers end in ".0").
void write_double(std::string& out, double d);
void write_string(std::string& out, std::string_view s);

// A double as a JSON number, or null where it is not finite: for values read
// from a store whose meaning for such a number is "none".
inline value number_or_null(double d) { return std::isfinite(d) ? value(d) : value(nullptr); }

// The first key that appears twice in one object of the text, if any.
// The text must be valid JSON (nothing is reported for invalid input).
std::optional<std::string> find_duplicate_key(std::string_view text);

// A repeated key with the path of its object: "" for the root, "/user" for
// the object under "user", "/[]" for objects inside an array.
struct DuplicateKey {
  std::string path;
  std::string key;
  bool operator==(const DuplicateKey&) const = default;
};

// The keys a JSON text gives twice in one object. Objects are found by their
// place, walked down from the root: the values under one key of the objects
// at a place, or the elements of the arrays at a place (every element of an
// array is the same place). A place and its repeated keys are kept once,
// however often they repeat, and only where a repeat lies at or under it, so
// this stays within a small multiple of the text's size.
class DuplicateKeys {
 public:
  DuplicateKeys() = default;
  DuplicateKeys(DuplicateKeys&&) = default;
  DuplicateKeys& operator=(DuplicateKeys&&) = default;
  DuplicateKeys(const DuplicateKeys&) = delete;
  DuplicateKeys& operator=(const DuplicateKeys&) = delete;

  using Place = std::size_t;
  // No repeat lies at or under this place.
  static constexpr Place kNowhere = static_cast<Place>(-1);

  Place root() const { return places_.empty() ? kNowhere : 0; }
  Place member(Place p, std::string_view key) const;
  Place element(Place p) const;
  bool repeated(Place p, std::string_view key) const;
  // Every repeated key with its path, in the order they were first repeated.
  // Builds each path's text: for tests and small texts.
  std::vector<DuplicateKey> list() const;

  // Used by the scan that fills it.
  Place add_place(Place parent, bool element, std::string_view key);
  void add_repeat(Place p, std::string_view key);

 private:
  struct PlaceInfo {
    Place parent;
    bool element;
    std::string key;
    std::unordered_set<std::string> repeats;
  };
  struct Step {
    Place parent;
    bool element;
    std::string_view key;  // into the place's own key
    bool operator==(const Step&) const = default;
  };
  struct StepHash {
    std::size_t operator()(const Step& s) const noexcept;
  };
  Place find(const Step& s) const;

  // Each place on its own, so that steps may view their keys across moves.
  std::vector<std::unique_ptr<PlaceInfo>> places_;
  std::unordered_map<Step, Place, StepHash> steps_;
  std::vector<std::pair<Place, const std::string*>> order_;
};
DuplicateKeys find_duplicate_keys(std::string_view text);

// What one pass over a JSON text kept of its root object: only the members
// whose names were asked for, the rest dropped as it is read, so a record's
// check costs about its own members whatever else the text holds.
struct RootMembers {
  bj::kind root = bj::kind::null;  // the kind of the text's value
  object members;                  // each named member's first value
  // The first named member that the text gives a second time.
  std::optional<std::string> repeated;
};
// The text is checked as try_parse checks it (nullopt and its message when it
// fails). With `whole` false, a named member whose value is an object or an
// array is kept as an empty one of its kind.
std::optional<RootMembers> read_root_members(std::string_view text, const std::vector<std::string_view>& names,
                                             bool whole, std::string* error = nullptr);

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
std::string_view kind_name(bj::kind k);

}  // namespace vq::json
