/*
 * Carries a call from its description to a parsed answer. api_json and api_json_or_null pass an
 * ApiCall to api_send, which turns it into an HttpRequest and lets read_answer do the transfer,
 * then either throws or returns a response for parse_answer_json.
 */
#include "api/client.hpp"
#include "util/error.hpp"

namespace vq::api {

HttpRequest json_request(std::string method, std::string url, const json::value& body) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = json::write(body);
  r.content_type = "application/json";
  return r;
}

// The prefix tells the user which step failed; the parser's own message follows it.
json::value parse_answer_json(std::string_view body, std::string_view prefix) {
  std::string err;
  auto v = json::try_parse(body, &err);
  if (!v) throw Error(std::string(prefix) + err);
  return std::move(*v);
}

awaitable<ReadAnswer> read_answer(const HttpClient& client, HttpRequest req, std::string_view send_prefix,
                                  ReadBodies bodies) {
  // Decides from the status alone, before any body byte, whether the body is wanted: 204 follows
  // bodies.success, 404 follows bodies.failure.
  req.accept_head = [bodies](long status, const Headers&) {
    return status >= 200 && status <= 299 ? bodies.success : bodies.failure;
  };
  auto r = co_await client.send(std::move(req));
  // Without a final status nothing was answered; after it, a transfer error
  // only means the body did not arrive in full.
  if (!r.ok() && !r.got_head) throw Error(std::string(send_prefix) + r.error);
  ReadAnswer a;
  a.response = std::move(r.response);
  const bool read = a.success() ? bodies.success : bodies.failure;
  // A body that was cut short is dropped, so no caller can take a part of it for the whole.
  if (!read || !r.ok()) a.response.body.clear();
  if (read && !r.ok()) a.body_failure = std::move(r.error);
  co_return a;
}

awaitable<HttpResponse> api_send(const ApiClient& api, ApiCall call) {
  HttpRequest req;
  req.method = call.method;
  req.url = call.url ? *call.url : api.url(call.path);
  req.bearer = std::move(call.token);
  if (call.json_body) req.body = json::write(*call.json_body);
  req.multipart = std::move(call.multipart);
  req.timeout = call.timeout;
  req.on_chunk = std::move(call.on_chunk);
  req.max_body = call.max_body;
  // A failure's body is fetched only when a detail function is there to use it.
  const ReadBodies bodies{call.reads_answer, call.detail != nullptr};
  auto a = co_await read_answer(*api.http, std::move(req), call.send_prefix, bodies);
  if (!a.success()) {
    auto text = status_failure_text(call.operation, a.status());
    // A body that could not be read counts as empty.
    if (call.detail) text += call.detail(a.response.body);
    throw StatusError(text, a.status());
  }
  // Comes after the status check, so a failed status is reported even if its body broke off as
  // well.
  if (a.body_failure) throw Error(call.parse_prefix + *a.body_failure);
  co_return std::move(a.response);
}

awaitable<json::value> api_json(const ApiClient& api, ApiCall call) {
  // Copied first, because the call is moved away on the next line.
  auto prefix = call.parse_prefix;
  auto r = co_await api_send(api, std::move(call));
  co_return parse_answer_json(r.body, prefix);
}

namespace {

// Status 204, or a body of JSON white space only.
bool is_empty_answer(const HttpResponse& r) {
  return r.status == 204 || r.body.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

awaitable<json::value> api_json_or_null(const ApiClient& api, ApiCall call) {
  auto prefix = call.parse_prefix;
  auto r = co_await api_send(api, std::move(call));
  // Tested before parsing, since empty text is not valid JSON and would throw.
  if (is_empty_answer(r)) co_return nullptr;
  co_return parse_answer_json(r.body, prefix);
}

}  // namespace vq::api
