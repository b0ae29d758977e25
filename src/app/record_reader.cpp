/*
 * Gives typed access to the fields of one JSON object. The constructor settles that the value is
 * an object, later reads look keys up through the pointer it keeps, and failures leave as Error.
 * The reader borrows both the call and the JSON, so they must outlive it.
 */
#include "app/record_reader.hpp"

#include <fmt/format.h>

namespace vq {

RecordReader::RecordReader(const Call& call, std::string_view arg, const json::value& v, std::string_view record)
    : call_(call), arg_(arg) {
  // mistyped() throws, so object_ is non-null once construction succeeds and find() can
  // dereference it.
  if (!v.is_object()) mistyped(v, record);
  object_ = &v.get_object();
}

const json::value* RecordReader::find(std::string_view key) const { return json::find(*object_, key); }

std::string RecordReader::invalid(std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg_, call_.name(), detail);
}

void RecordReader::missing(std::string_view key) const { throw Error(invalid(fmt::format("missing field `{}`", key))); }

void RecordReader::mistyped(const json::value& got, std::string_view expected) const {
  throw Error(call_.invalid_type_text(arg_, got, expected));
}

std::string RecordReader::text(std::string_view key) const {
  auto* v = find(key);
  if (!v) missing(key);
  if (!v->is_string()) mistyped(*v, "a string");
  return std::string(v->get_string());
}

std::optional<std::string> RecordReader::opt_text(std::string_view key) const {
  auto* v = find(key);
  // An absent key and an explicit null both mean "not given" here, whereas text() rejects null as
  // a wrong type.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) mistyped(*v, "a string");
  return std::string(v->get_string());
}

std::optional<std::int64_t> RecordReader::opt_int64(std::string_view key) const {
  auto* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // An integer may be held as unsigned: 9223372036854775807 converts, one more falls through to
  // the error.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  mistyped(*v, "i64");
}

const json::value& RecordReader::any(std::string_view key) const {
  auto* v = find(key);
  if (!v) missing(key);
  return *v;
}

}  // namespace vq
