#pragma once
// Strict readers of back-end answers (the plug-in and skills manifests): a
// missing key, a value of the wrong type or a key given twice fails with a
// text naming the expected record ("struct ..."); other keys are ignored.
// Repeated keys are only visible in the answer's text, so it is read too.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vq::api {

// A parsed answer with the text it came from.
struct JsonAnswer {
  json::value value;
  std::string text;
};

class AnswerRecordReader {
 public:
  // Every repeated key of an answer text, by the place of its object.
  using Repeated = json::DuplicateKeys;
  static Repeated repeated_keys(std::string_view text);

  // The root record of an answer.
  AnswerRecordReader(const json::value& v, std::string_view record, const Repeated& repeated)
      : AnswerRecordReader(v, "", record, repeated, repeated.root()) {}
  AnswerRecordReader(const json::value& v, std::string path, std::string_view record, const Repeated& repeated,
                     Repeated::Place dup_place);

  [[noreturn]] void fail(std::string_view detail) const;
  const json::value& need(std::string_view key) const;
  std::string text(std::string_view key) const;
  // A text, or nothing when the key is absent or null.
  std::optional<std::string> opt_text(std::string_view key) const;
  const json::array& sequence(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;

  // Each record of an array under `key`.
  template <typename F>
  void each_record(std::string_view key, std::string_view record, F&& f) const {
    auto& list = sequence(key);
    const auto dups = repeated_.element(repeated_.member(dup_place_, key));
    for (std::size_t i = 0; i < list.size(); ++i) {
      AnswerRecordReader r(list[i], path_ + (path_.empty() ? "" : ".") + std::string(key) + "[" + std::to_string(i) + "]",
                           record, repeated_, dups);
      f(r);
    }
  }

 private:
  void check_repeated(std::string_view key) const;

  std::string path_;
  const Repeated& repeated_;
  Repeated::Place dup_place_;
  const json::object* obj_ = nullptr;
};

// A GET with a family's own failure texts: the send prefix with the cause
// when no answer came, "<operation> 실패 (HTTP n)" for a non-success status
// (its body left unread), `body_failure` with the cause when the body broke
// off or exceeded `max_body`.
awaitable<HttpResponse> get_with_texts(const ApiClient& api, std::string url, std::string token,
                                       std::chrono::seconds timeout, std::size_t max_body,
                                       std::string_view status_operation, std::string_view body_failure);

}  // namespace vq::api
