#pragma once
// The one outgoing HTTP layer (libcurl). Every transfer runs on one transfer
// thread that drives a curl multi handle, so connections are pooled and
// reused, a waiting coroutine never blocks a runtime thread, and a transfer
// can be cancelled at any point (the awaiting operation's cancellation slot,
// e.g. `co_await (client.send(r) || cancel.wait())`, or `on_chunk` returning
// false).
//
// Redirects are followed here, not by libcurl, and only within the origin
// (scheme, host, port) of the address first asked: a hop anywhere else ends
// the request, so neither the token nor the answer ever comes from another
// host (the local machine above all).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"

namespace vq::api {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The largest answer body taken unless a request says otherwise.
inline constexpr std::size_t kDefaultMaxBody = std::size_t(64) << 20;
// For a long-lived event stream only, whose reader bounds every line and what
// it queues: the stream's total is not counted.
inline constexpr std::size_t kUncountedStream = static_cast<std::size_t>(-1);

// One field of a multipart/form-data body. The bytes are read through curl's
// read callback, from memory or straight from a file. A file part sends
// exactly its length: a file that ends sooner fails the transfer, and what
// grew after the length was taken is not sent.
struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::shared_ptr<const std::string> bytes;   // in memory, or
  std::optional<std::filesystem::path> file;  // streamed from disk (opened and measured when sent), or
  std::shared_ptr<std::FILE> open_file;       // streamed from an opened file, from its start,
  std::uint64_t length = 0;                   //   for this many bytes

  static MultipartPart text(std::string name, std::string value);
  static MultipartPart memory(std::string name, std::string filename, std::string content_type,
                              std::shared_ptr<const std::string> bytes);
  static MultipartPart from_file(std::string name, std::string filename, std::string content_type,
                                 std::filesystem::path path);
  static MultipartPart from_open_file(std::string name, std::string filename, std::string content_type,
                                      std::shared_ptr<std::FILE> file, std::uint64_t length);
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // a blank value is sent as a present, empty header
  std::optional<std::string> bearer;  // sent as "Authorization: Bearer <token>"
  std::optional<std::string> body;    // sent with content_type
  std::string content_type = "application/json";
  std::vector<MultipartPart> multipart;  // not empty: a multipart/form-data body
  // Total time-out: from the start of the request until the body has been read.
  std::optional<std::chrono::milliseconds> timeout;
  // When set, a 2xx body is handed over piece by piece instead of being kept.
  // Runs on the transfer thread: keep it short; return false to stop the
  // transfer (the result is then `stopped`).
  std::function<bool(std::string_view)> on_chunk;
  // Called once per final answer, before its body, with the status and headers.
  std::function<void(long status, const Headers& headers)> on_head;
  // Called after on_head; false refuses the answer: the transfer stops before
  // any body byte is taken (the result is then `stopped`).
  std::function<bool(long status, const Headers& headers)> accept_head;
  // A body larger than this, kept or handed to on_chunk, fails the transfer
  // (`too_large`): a larger declared length at the head, before any body
  // byte, else the byte that passes it. 0 allows an empty body only.
  std::size_t max_body = kDefaultMaxBody;
  // Ignore proxy settings of the environment (loopback control requests).
  bool no_proxy = false;
  // The host of `url` reached only at these vetted addresses: no resolver,
  // no proxy, and no socket opened to any other address (a connection
  // another transfer opened to the host and port may be taken up again).
  struct Pin {
    std::string host;
    std::uint16_t port = 0;
    std::vector<asio::ip::address> addresses;
  };
  std::optional<Pin> pin;
  // TCP keepalive probes: after `idle` without traffic, one every `interval`;
  // a peer that stopped answering then fails the transfer (long streams).
  struct Keepalive {
    std::chrono::seconds idle;
    std::chrono::seconds interval;
  };
  std::optional<Keepalive> keepalive;
  // Ends the transfer once nothing has moved for this long, before the
  // answer or within its body (`stalled`). A transfer that moves, however
  // slowly (a byte a second), runs on. Only for answers a server starts at
  // once: not for an upload the server works on before answering, nor for a
  // stream that may idle.
  std::optional<std::chrono::seconds> stall_after;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names lower-cased
  std::string body;
  std::string url;  // the address that answered (after redirects)
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResult {
  HttpResponse response;
  // Empty when a complete answer arrived; otherwise libcurl's (or this
  // layer's) description of what went wrong.
  std::string error;
  bool got_head = false;   // the status line and headers had arrived
  bool timed_out = false;
  bool stopped = false;    // on_chunk or accept_head asked to stop
  bool too_large = false;  // max_body exceeded (declared or received)
  bool stalled = false;    // nothing moved for stall_after
  bool ok() const { return error.empty(); }
};

class TransferEngine;

class HttpClient {
 public:
  // follow_redirects false: a 3xx reaches the caller as the answer; true:
  // followed within the first address's origin only.
  HttpClient(std::shared_ptr<TransferEngine> engine, bool follow_redirects);
  // A client on a new transfer thread of its own.
  static std::shared_ptr<HttpClient> make(bool follow_redirects);

  awaitable<HttpResult> send(HttpRequest req) const;
  const std::shared_ptr<TransferEngine>& engine() const { return engine_; }
  bool follows_redirects() const { return follow_; }

 private:
  std::shared_ptr<TransferEngine> engine_;
  bool follow_;
};

// Scheme, host and port of an address ("https", "example.com", 443);
// nothing when libcurl cannot parse it.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> url_origin(const std::string& url);

// The exact body length an answer's headers declare (names lower-cased):
// none for a chunked answer or without a well-formed Content-Length.
std::optional<std::uint64_t> declared_body_length(const Headers& headers);

// The media type of a Content-Type value: the part before the first ";",
// trimmed (possibly empty); none when the header is absent or holds anything
// but visible ASCII and tabs.
std::optional<std::string> header_media_type(const std::optional<std::string>& content_type);

// Whether a text may stand in a header line as it is: a line break (or any
// other control character but a tab) would let it write lines of its own.
// Requests whose headers fail it are refused before anything is sent.
bool fits_header_line(std::string_view s);

// Starts libcurl's global state once (safe to call from any thread).
void ensure_curl_global();

std::shared_ptr<TransferEngine> make_transfer_engine();

}  // namespace vq::api
