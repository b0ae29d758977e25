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
#include <mutex>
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

// The least an answer must move once its first byte has come: `bytes` in
// every `window`. A rate judged over a window, not a silence: a server that
// sends a few bytes now and then to keep a connection alive is still cut.
struct ReadRate {
  std::uint64_t bytes = 0;
  std::chrono::milliseconds window{0};
};
inline constexpr ReadRate kMinReadRate{std::uint64_t{64} << 10, std::chrono::seconds(30)};

// Whether a transfer keeps a rate: a window opens at `start` and each time
// `rate.bytes` more have come, a new one opens; one that closes short of
// them is too slow. Not thread-safe.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  RateWindow(ReadRate rate, std::uint64_t total, Clock::time_point now) : rate_(rate) { restart(total, now); }
  // `total`: what has come so far.
  void note(std::uint64_t total, Clock::time_point now) {
    if (total - from_ >= rate_.bytes) restart(total, now);
  }
  bool too_slow(Clock::time_point now) const { return now - since_ >= rate_.window; }
  // Judged afresh from here (after a pause the transfer did not cause).
  void restart(std::uint64_t total, Clock::time_point now) {
    from_ = total;
    since_ = now;
  }
  const ReadRate& rate() const { return rate_; }

 private:
  ReadRate rate_;
  std::uint64_t from_ = 0;
  Clock::time_point since_;
};

// A reader's hold on a transfer's body, from any thread: while closed, the
// next piece waits and the transfer reads no further; opened, it goes on
// where it stopped. The time held does not count against the transfer's
// rate (its total time-out runs on).
class ReadGate {
 public:
  void close();
  void open();

 private:
  friend struct Transfer;
  // True, keeping `resume` for open(), when the gate is closed.
  bool hold(std::function<void()> resume);
  std::mutex m_;
  bool closed_ = false;
  std::function<void()> resume_;
};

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
  // answer or within its body (`stalled`). Only for answers a server starts
  // at once: not for an upload the server works on before answering, nor
  // for a stream that may idle. (An answer that moves too slowly is
  // min_rate's.)
  std::optional<std::chrono::seconds> stall_after;
  // Once the answer's first byte has come, it must keep this rate to its
  // end (`too_slow`); the client's rate (kMinReadRate) when unset. The time
  // a server works before it answers is not judged (an upload's answer).
  std::optional<ReadRate> min_rate;
  // A long-lived event stream, which may idle between events: no rate.
  bool event_stream = false;
  // Reading the body waits while this gate is closed.
  std::shared_ptr<ReadGate> gate;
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
  bool too_slow = false;   // the answer fell below its rate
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
  // The rate of every request that names none (tests shorten its window);
  // set before the client is used.
  void set_min_rate(ReadRate rate) { min_rate_ = rate; }
  ReadRate min_rate() const { return min_rate_; }

 private:
  std::shared_ptr<TransferEngine> engine_;
  bool follow_;
  ReadRate min_rate_ = kMinReadRate;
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
