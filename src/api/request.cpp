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

json::value parse_answer_json(std::string_view body) {
  std::string err;
  auto v = json::try_parse(body, &err);
  if (!v) throw Error(std::string(kParseFailurePrefix) + err);
  return std::move(*v);
}

awaitable<HttpResponse> api_send(const ApiClient& api, ApiCall call) {
  HttpRequest req;
  req.method = call.method;
  req.url = api.url(call.path);
  req.bearer = std::move(call.token);
  if (call.json_body) req.body = json::write(*call.json_body);
  req.multipart = std::move(call.multipart);
  req.timeout = call.timeout;
  auto r = co_await api.http->send(std::move(req));
  if (!r.ok()) throw Error(call.send_prefix + r.error);
  long status = r.response.status;
  if (status < 200 || status > 299) {
    auto text = status_failure_text(call.operation, status);
    if (call.with_detail) text += api_error_detail(r.response.body);
    throw StatusError(text, status);
  }
  co_return std::move(r.response);
}

awaitable<json::value> api_json(const ApiClient& api, ApiCall call) {
  auto r = co_await api_send(api, std::move(call));
  co_return parse_answer_json(r.body);
}

}  // namespace vq::api
