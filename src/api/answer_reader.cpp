/*
 * Reads fields out of a parsed JSON object and raises an Error, prefixed with the record's path,
 * at the first one that breaks the expected shape. The constructor establishes that the value is
 * an object; need and opt_text refuse a repeated key before looking it up, and text, sequence and
 * texts build on need. A reader holds a pointer into the JSON value and a reference to the
 * repeated-key table, so both must outlive it.
 */
#include "api/answer_reader.hpp"

#include <fmt/format.h>

#include "api/client.hpp"

namespace vq::api {

AnswerRecordReader::Repeated AnswerRecordReader::repeated_keys(std::string_view text) {
  return json::find_duplicate_keys(text);
}

AnswerRecordReader::AnswerRecordReader(const json::value& v, std::string path, std::string_view record,
                                       const Repeated& repeated, Repeated::Place dup_place)
    : path_(std::move(path)), repeated_(repeated), dup_place_(dup_place) {
  // fail works this early because path_ is already initialised; obj_ is set only once the value is
  // known to be an object.
  if (!v.is_object()) fail(fmt::format("invalid type: {}, expected struct {}", json::describe_value(v), record));
  obj_ = &v.get_object();
}

void AnswerRecordReader::fail(std::string_view detail) const {
  // With path "items[2]" the text is "items[2]: missing field `id`"; the root's path is empty, so
  // its detail stands alone.
  throw Error(path_.empty() ? std::string(detail) : fmt::format("{}: {}", path_, detail));
}

void AnswerRecordReader::check_repeated(std::string_view key) const {
  // Runs per requested key, so a repeated key that no caller reads does not fail the record.
  if (repeated_.repeated(dup_place_, key)) fail(fmt::format("duplicate field `{}`", key));
}

const json::value& AnswerRecordReader::need(std::string_view key) const {
  check_repeated(key);
  auto* v = json::find(*obj_, key);
  if (!v) fail(fmt::format("missing field `{}`", key));
  return *v;
}

std::string AnswerRecordReader::text(std::string_view key) const {
  auto& v = need(key);
  if (!v.is_string()) fail(fmt::format("invalid type: {}, expected a string", json::describe_value(v)));
  return std::string(json::view(v.get_string()));
}

std::optional<std::string> AnswerRecordReader::opt_text(std::string_view key) const {
  check_repeated(key);
  auto* v = json::find(*obj_, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(fmt::format("invalid type: {}, expected a string", json::describe_value(*v)));
  return std::string(json::view(v->get_string()));
}

const json::array& AnswerRecordReader::sequence(std::string_view key) const {
  auto& v = need(key);
  if (!v.is_array()) fail(fmt::format("invalid type: {}, expected a sequence", json::describe_value(v)));
  return v.get_array();
}

std::vector<std::string> AnswerRecordReader::texts(std::string_view key) const {
  std::vector<std::string> out;
  auto& list = sequence(key);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Elements have no reader of their own, so the message adds key and index itself: a number in
    // third place under "tags" reports "tags[2]: ...".
    if (!list[i].is_string())
      fail(fmt::format("{}[{}]: invalid type: {}, expected a string", key, i, json::describe_value(list[i])));
    out.emplace_back(json::view(list[i].get_string()));
  }
  return out;
}

awaitable<HttpResponse> get_with_texts(const ApiClient& api, std::string url, std::string token,
                                       std::chrono::seconds timeout, std::size_t max_body,
                                       std::string_view status_operation, std::string_view body_failure) {
  HttpRequest req;
  req.url = std::move(url);
  req.bearer = std::move(token);
  req.timeout = timeout;
  req.max_body = max_body;
  // A failure status is told by its number alone: its body is not taken.
  auto a = co_await read_answer(*api.http, std::move(req), kSendFailurePrefix, ReadBodies{true, false});
  // Must precede the body check, so that a refused request is reported by its status.
  if (!a.success()) throw Error(status_failure_text(status_operation, a.status()));
  if (a.body_failure) throw Error(std::string(body_failure) + *a.body_failure);
  // The response is a member of a, so without the move the body would be copied.
  co_return std::move(a.response);
}

}  // namespace vq::api
