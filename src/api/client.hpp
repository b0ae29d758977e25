#pragma once
// The single access point to the back-end REST service: its base address,
// the two shared HTTP clients, and the request frame every back-end call
// goes through (address, bearer, total time-out, failure texts).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vq::api {

// The built-in back-end origin (a build setting).
inline constexpr std::string_view kDefaultApiUrl = VELQOR_DEFAULT_API_URL;
inline constexpr std::string_view kSendFailurePrefix = "백엔드 연결 실패: ";
inline constexpr std::string_view kParseFailurePrefix = "응답 파싱 실패: ";

// How long a download from the back end may receive nothing before it ends.
inline constexpr std::chrono::seconds kTransferStall{30};

struct ApiClient {
  std::string base_url;  // never ends with "/"
  std::shared_ptr<HttpClient> http;              // follows redirects; every back-end call
  std::shared_ptr<HttpClient> http_no_redirect;  // follows none
  // An artifact download that receives nothing for this long ends (whole
  // seconds; tests shorten it).
  std::chrono::seconds transfer_stall = kTransferStall;
  // Lowers the bound of a download saved to a file (below the file kind's
  // own): tests reach a GiB bound without a GiB of disk.
  std::uint64_t saved_download_bound = UINT64_MAX;

  std::string url(std::string_view path) const { return base_url + std::string(path); }
};

// Reads BACKEND_API_URL, then VELQOR_API_URL, else the built-in origin; logs
// the choice. Throws when the HTTP stack cannot be started.
std::shared_ptr<ApiClient> build_api_client();
// Both clients on one transfer thread, for the given base address.
std::shared_ptr<ApiClient> make_api_client(std::string base_url);

// Checks and normalises an http(s) origin (optionally with a path prefix)
// given in an environment variable; nothing when it is not acceptable.
std::optional<std::string> normalize_api_base_url(std::string_view value);

// "" for a blank body, else " - " and the trimmed body without control
// characters, cut after 500 characters.
std::string api_error_detail(std::string_view body);
// The same cut after 300 characters: the detail of the community, account,
// administrator and feedback failures.
std::string format_api_error_detail(std::string_view body);

// An answer body as a log line may carry it: valid UTF-8, no control
// characters, at most 1000 characters.
std::string body_for_log_line(std::string_view body);

// "<operation> 실패 (HTTP <status>)".
std::string status_failure_text(std::string_view operation, long status);
// The text of a refusal whose body may carry the back end's own words (a
// coupon, a shared prompt, an upload): the string member "message" of a JSON
// object body exactly as sent, even empty; else action + " 실패 (HTTP n)".
std::string refusal_text(const HttpResult& r, std::string_view action);

// A call the back end answered with a non-success status: the usual failure
// text, and the status for callers that decide on it (a 429 stops a batch).
class StatusError : public Error {
 public:
  StatusError(const std::string& text, long status) : Error(text), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// One back-end call with the common conventions, built fluently:
//   ApiCall("GET", "/send-mode/projects", "프로젝트 조회").auth(token).time_out(30s)
struct ApiCall {
  ApiCall(std::string method, std::string path, std::string operation)
      : method(std::move(method)), path(std::move(path)), operation(std::move(operation)) {}
  ApiCall& auth(std::string t) { token = std::move(t); return *this; }
  ApiCall& body(json::value v) { json_body = std::move(v); return *this; }
  ApiCall& form(std::vector<MultipartPart> parts) { multipart = std::move(parts); return *this; }
  ApiCall& time_out(std::chrono::milliseconds d) { timeout = d; return *this; }
  ApiCall& without_detail() { detail = nullptr; return *this; }
  // The status text gets format_api_error_detail (300 characters).
  ApiCall& short_detail() { detail = format_api_error_detail; return *this; }
  ApiCall& send_failure(std::string prefix) { send_prefix = std::move(prefix); return *this; }
  // Replaces "응답 파싱 실패: " before the cause of an unreadable 2xx answer.
  ApiCall& parse_failure(std::string prefix) { parse_prefix = std::move(prefix); return *this; }
  // The 2xx body is dropped unread, so one cut short is no failure.
  ApiCall& discard_answer() { reads_answer = false; return *this; }
  // Sent to this absolute URL (already parsed and serialised) instead of
  // base_url + path.
  ApiCall& to_url(std::string absolute) { url = std::move(absolute); return *this; }
  // The 2xx body goes to `reader` piece by piece, on the transfer thread,
  // instead of being kept; false stops the transfer (a parse failure). The
  // stream stops at `max_bytes` like any body.
  ApiCall& stream(std::function<bool(std::string_view)> reader, std::size_t max_bytes) {
    on_chunk = std::move(reader);
    max_body = max_bytes;
    return *this;
  }

  std::string method;
  std::string path;                      // appended to base_url as it is
  std::string operation;                 // Korean name for "<operation> 실패 (HTTP n)"
  std::optional<std::string> token;      // bearer
  std::optional<json::value> json_body;  // sent as application/json
  std::vector<MultipartPart> multipart;
  std::optional<std::chrono::milliseconds> timeout;
  // Appended to the status text with the error body; none when null.
  std::string (*detail)(std::string_view) = api_error_detail;
  std::string send_prefix = std::string(kSendFailurePrefix);
  std::string parse_prefix = std::string(kParseFailurePrefix);
  bool reads_answer = true;
  std::optional<std::string> url;
  std::function<bool(std::string_view)> on_chunk;
  std::size_t max_body = kDefaultMaxBody;
};

// Which bodies a request reads: a body not read is not taken at all (the
// transfer stops at the head).
struct ReadBodies {
  bool success = true;  // of a 2xx answer
  bool failure = true;  // of any other status
};
// One answer taken in the order every call's texts follow: a final status
// first, then, for a status whose body is read, the whole body.
struct ReadAnswer {
  HttpResponse response;  // body empty when it was not read or broke off
  // The body was to be read and did not arrive whole (cut off, too large,
  // timed out): the client's description.
  std::optional<std::string> body_failure;
  long status() const { return response.status; }
  bool success() const { return response.status >= 200 && response.status <= 299; }
};
// Sends `req` on `client` (its accept_head is this function's). Throws
// vq::Error(send_prefix + cause) when no final status arrived: refused, timed
// out, or a redirect that was not followed.
awaitable<ReadAnswer> read_answer(const HttpClient& client, HttpRequest req, std::string_view send_prefix,
                                  ReadBodies bodies = {});

// Sends the call and returns the 2xx answer. Throws vq::Error with the
// failure text: the send prefix when no final status arrived (refused,
// timed out, a redirect not followed); the status text for a non-success
// status (its detail only when the body was read in full); "응답 파싱 실패: "
// for a 2xx whose body did not arrive in full (unless discard_answer()).
awaitable<HttpResponse> api_send(const ApiClient& api, ApiCall call);
// The same, and the 2xx body parsed as one JSON value ("응답 파싱 실패: ").
awaitable<json::value> api_json(const ApiClient& api, ApiCall call);
// Like api_json, but a 2xx with status 204 or a blank body is JSON null: for
// a DELETE, a PATCH or an action POST that may answer no record.
awaitable<json::value> api_json_or_null(const ApiClient& api, ApiCall call);
// Which of the two readers a caller asks for: a create or a GET needs its
// record (an empty answer is the parse failure), an action may answer none.
enum class EmptyAnswer { ParseFailure, Null };
// Parses a success body as JSON with the parse-failure text (its prefix and
// the reader's cause).
json::value parse_answer_json(std::string_view body, std::string_view prefix = kParseFailurePrefix);

// Turns an HttpRequest into the wire form of a JSON body.
HttpRequest json_request(std::string method, std::string url, const json::value& body);

}  // namespace vq::api
