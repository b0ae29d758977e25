#pragma once
// Reads one record (a JSON object) out of a command argument, failing with the
// dispatcher's "invalid args" texts so a malformed record is refused before the
// command does anything.
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "util/json.hpp"

namespace vq {

class RecordReader {
 public:
  // `arg` names the command argument that holds the record; `record` is the
  // decoder's name of the expected record ("struct ...").
  RecordReader(const Call& call, std::string_view arg, const json::value& v, std::string_view record);

  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<std::int64_t> opt_int64(std::string_view key) const;
  // Any value, null included; only a missing key fails.
  const json::value& any(std::string_view key) const;
  // The dispatcher's text for a failure inside this record.
  std::string invalid(std::string_view detail) const;

 private:
  const json::value* find(std::string_view key) const;
  [[noreturn]] void missing(std::string_view key) const;
  [[noreturn]] void mistyped(const json::value& got, std::string_view expected) const;

  const Call& call_;
  std::string arg_;
  const json::object* object_ = nullptr;
};

}  // namespace vq
