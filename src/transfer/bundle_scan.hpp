#pragma once
// A validating pass over bundle JSON that never builds a tree: it checks the
// grammar, UTF-8 inside strings and the reader's depth limit, and reports
// each value as a byte span of the input with what the split needs of it
// (its compact length, how many values it holds, its expansion weight and a
// few named members). Nesting is followed with an explicit stack.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/text_map.hpp"

namespace vq::transfer::scan {

// Thrown at the first byte that the program's JSON reader would refuse.
struct SyntaxError {};

// Saturating sum of counts and weights.
inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// How a member's name counts toward the expansion weight of its array value.
enum class Weigh : std::uint8_t { none, elements, thirds, numbers, nothing_beneath };
// The members whose values the split reads.
enum class Field : std::uint8_t {
  none,
  id,
  source_object_ids,
  fallback_mesh_id,
  definition_id,
  nested_instances,
  representation_refs,
  kind,
};

struct NameClass {
  Weigh weigh = Weigh::none;
  Field field = Field::none;
};
NameClass classify_name(std::string_view name);

struct ValueStats {
  std::uint64_t begin = 0;    // offset of the first byte
  std::uint64_t length = 0;   // bytes in the input, white space between tokens included
  std::uint64_t compact = 0;  // bytes without that white space
  std::uint64_t nodes = 0;    // JSON values, the value itself included
  std::uint64_t weight = 0;   // expansion weight
  char kind = 0;              // '{', '[', '"', 'n' (number), 'l' (literal)
};

// What to read from the members of the scanned value, when it is an object.
struct Capture {
  enum class Mode { none, record, instance, definition, semantic };
  Mode mode = Mode::none;
  // A view's data() is null when the member is missing or not a text.
  std::string_view id, fallback_mesh_id, definition_id;
  std::vector<std::string_view> sources;  // texts of `sourceObjectIds`
  std::vector<std::string_view> nested;   // text `definitionId`s of `nestedInstances` objects
  bool nested_is_array = false;
  // `representationRefs`: (kind, id) of each reference; refs_ok is false when
  // a reference is not an object with a text `kind` and a text `id`.
  std::vector<std::pair<std::string_view, std::string_view>> refs;
  bool refs_is_array = false;
  bool refs_ok = true;

  void reset(Mode m) {
    mode = m;
    id = fallback_mesh_id = definition_id = {};
    sources.clear();
    nested.clear();
    nested_is_array = false;
    refs.clear();
    refs_is_array = false;
    refs_ok = true;
  }
};

class Reader {
 public:
  Reader(std::string_view text, TextArena& arena)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), arena_(arena) {}

  std::uint64_t offset() const { return static_cast<std::uint64_t>(p_ - begin_); }
  bool at_end() const { return p_ == end_; }
  void skip_ws() {
    const char* s = p_;
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    ws_ += static_cast<std::uint64_t>(p_ - s);
  }
  // The byte at the cursor; the input must not end here.
  char peek() const {
    if (p_ == end_) throw SyntaxError{};
    return *p_;
  }
  void expect(char c) {
    if (peek() != c) throw SyntaxError{};
    ++p_;
  }
  // Reads a string token; its decoded text (kept in the arena only when asked
  // and only when it holds escapes).
  std::string_view read_string(bool keep);

  // Calls each() with the cursor on every element of the array at the cursor.
  template <typename Each>
  void each_element(Each each) {
    expect('[');
    skip_ws();
    if (peek() == ']') {
      ++p_;
      return;
    }
    for (;;) {
      each();
      if (!next(']')) return;
    }
  }
  // Calls each(name, key offset, key length) with the cursor on every member's
  // value of the object at the cursor.
  template <typename Each>
  void each_member(bool keep_names, Each each) {
    expect('{');
    skip_ws();
    if (peek() == '}') {
      ++p_;
      return;
    }
    for (;;) {
      const std::uint64_t at = offset();
      auto name = read_string(keep_names);
      const std::uint64_t length = offset() - at;
      skip_ws();
      expect(':');
      skip_ws();
      each(name, at, length);
      if (!next('}')) return;
    }
  }
  // At the start of the text: true when the root is an object (the cursor
  // on it); otherwise scans the whole root value and returns false.
  bool at_object_root() {
    skip_ws();
    if (peek() == '{') return true;
    scan_value(0);
    skip_ws();
    if (!at_end()) throw SyntaxError{};
    return false;
  }
  // Scans one whole value. `depth` is the number of containers around it;
  // `self` is the class of the member name it is the value of.
  ValueStats scan_value(int depth, NameClass self = {}, Capture* capture = nullptr);
  // Bytes of white space skipped so far (to turn a span into its compact length).
  std::uint64_t ws() const { return ws_; }

 private:
  // After an element or member: true at a comma (cursor on the next one),
  // false at the closing character (consumed).
  bool next(char close) {
    skip_ws();
    if (peek() == ',') {
      ++p_;
      skip_ws();
      return true;
    }
    expect(close);
    return false;
  }
  void scan_number();
  void scan_literal();
  std::string_view finish_string(const char* start, bool keep);

  const char* begin_;
  const char* p_;
  const char* end_;
  TextArena& arena_;
  std::uint64_t ws_ = 0;
  std::uint64_t numbers_ = 0;
  std::string scratch_;
  struct Frame;
};

// The program's reader's depth limit: 128 nested containers.
inline constexpr int kMaxDepth = 128;

// Appends the compact form of a validated span: white space outside strings dropped.
void append_compact(std::string& out, std::string_view span, bool has_white_space);

// The message of the program's JSON reader for a text that the pass refused.
std::string reader_message(std::string_view text);

}  // namespace vq::transfer::scan
