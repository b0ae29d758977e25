#pragma once
// A scriptable stand-in for the back end: an HTTP/1.1 server on 127.0.0.1 at a
// port the system picks, running on threads of its own. Tests add routes
// (method + path, "*" matches one path segment), script answers (status,
// headers, body, delays, chunked or aborted bodies, streams) and read back
// every request it received. A request with no route gets 404.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/json.hpp"

namespace vq::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // without "?"; empty when none
  // Header names lower-cased; repeated headers keep every value in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body's length; a sink route keeps only this (`body` stays empty).
  std::uint64_t body_bytes = 0;
  std::uint64_t connection = 0;  // serial number of the TCP connection it came on

  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // The body parsed as JSON (throws when it is none).
  json::value json() const;
};

// Handed to a streaming answer; every call runs on the connection's thread.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends one piece of the body right away; false once the client is gone or
  // the server is stopping.
  virtual bool send(std::string_view bytes) = 0;
  // Sleeps, waking early when the server stops; false when it stopped.
  virtual bool sleep(std::chrono::milliseconds d) = 0;
  virtual bool stopping() const = 0;
  // Ends the answer without its final chunk, like a peer that went away: the
  // connection closes when the stream function returns.
  virtual void close_abruptly() = 0;
  // Holds the stream open until the client closes its side (true) or the
  // server stops or `timeout` passes (false).
  virtual bool wait_until_client_gone(std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
};

// What the lying back end of the attacks sends: 1.2 GiB.
inline constexpr std::uint64_t kLyingBodyBytes = 1'258'291'200;

// What the fake's generated bodies may have handed the kernel past the byte at
// which the client stopped reading: the most loopback TCP buffers of both ends
// take in (this machine's tcp_rmem and tcp_wmem caps) and one piece in flight.
std::uint64_t socket_buffer_slack();

struct FakeResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait before anything of the answer is sent.
  std::chrono::milliseconds delay{0};
  // When not empty, the body is sent as these pieces (Content-Length of their
  // sum), with chunk_delay between them; `body` is then ignored.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // Announce the full length, send only this many bytes of the body, then close.
  std::optional<std::size_t> abort_after;
  // Announce this Content-Length whatever the body holds, send the body, then
  // close: a peer that lies about its length.
  std::optional<std::uint64_t> declared_length;
  // A body made as it is sent, never held: this many bytes of `fill`, with
  // `declared_length` as its Content-Length when that is set (a lie when the
  // two differ), else with no length at all, ended by closing the connection.
  std::optional<std::uint64_t> generated;
  char fill = ' ';
  // When set, counts the generated body bytes that went out.
  std::shared_ptr<std::atomic<std::uint64_t>> sent;
  // After what it sends, the connection stays open and silent until the
  // client goes or the server stops: a peer that stalled.
  bool hold_open = false;
  // Close the connection without any answer.
  bool drop = false;
  // No length and no chunks: `body`, then the connection closes (the end of
  // the body as the client sees it, whole or cut).
  bool until_close = false;
  // A streamed answer (chunked transfer encoding, e.g. text/event-stream):
  // headers go out first, then the writer sends pieces until it returns.
  std::function<void(StreamWriter&)> stream;

  static FakeResponse json(unsigned status, const json::value& v);
  static FakeResponse text(unsigned status, std::string body, std::string content_type = "text/plain");
  static FakeResponse empty(unsigned status);
  static FakeResponse redirect(unsigned status, std::string location);
  static FakeResponse sse(std::function<void(StreamWriter&)> stream);
  // The three lies of a hostile back end, each a 200 answer:
  // announces `announced` bytes and sends a few;
  static FakeResponse declares(std::uint64_t announced = kLyingBodyBytes);
  // announces `announced` bytes and sends `bytes` of them, then closes;
  static FakeResponse cut(std::uint64_t bytes, std::uint64_t announced = kLyingBodyBytes);
  // announces nothing and sends `bytes`, then closes (or stops when the client goes).
  static FakeResponse endless(std::uint64_t bytes = kLyingBodyBytes);
  // A 200 that announces `announced` bytes, sends `first` of them and then
  // nothing more, holding the connection open.
  static FakeResponse stalled(std::string first, std::uint64_t announced = 1 << 20);
  // A 200 whose body comes as `piece` every `every` for as long as the
  // client reads (a server that keeps its connection barely alive); the
  // counter, when given, counts what went out.
  static FakeResponse trickle(std::string piece, std::chrono::milliseconds every,
                              std::shared_ptr<std::atomic<std::uint64_t>> sent = nullptr);
  FakeResponse& counted(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
    sent = std::move(counter);
    return *this;
  }
  FakeResponse& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // The whole length announced, only the first n bytes of the body sent.
  FakeResponse& cut_after(std::size_t n) {
    abort_after = n;
    return *this;
  }
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

class FakeBackend {
 public:
  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing slash.
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  // Replaces the route's handler (or fixed answer).
  void route(std::string method, std::string path, FakeHandler handler);
  void route(std::string method, std::string path, FakeResponse fixed);
  // A route for uploads too large to keep: each body is read, counted and
  // dropped (the recorded request has its length in `body_bytes` only).
  void sink(std::string method, std::string path, FakeResponse fixed);
  // Scripted answers: each request of the route takes the next one; when
  // none is left the route answers 500 "no scripted answer left".
  void queue(std::string method, std::string path, std::vector<FakeResponse> answers);
  void push(std::string method, std::string path, FakeResponse answer);
  void remove_route(const std::string& method, const std::string& path);

  std::vector<RecordedRequest> requests() const;
  // Requests whose path fits `path` as a route would ("*" is one segment).
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  void clear_requests();
  // Waits until at least n requests matched (method, path); returns the n-th.
  // The default time only ends a hang (what it waits for takes milliseconds).
  std::optional<RecordedRequest> wait_for_request(std::string_view method, std::string_view path,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(60),
                                                  std::size_t n = 1) const;
  // Number of TCP connections accepted so far.
  std::uint64_t connections() const { return connections_.load(); }
  // The threads the fake itself runs now (the acceptor and one per open
  // connection), for tests that count what the code under test holds.
  std::size_t own_threads() const;
  // Connections open now.
  std::size_t open_connections() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    FakeHandler handler;
    std::shared_ptr<std::deque<FakeResponse>> queue;
    bool sink = false;
  };
  struct Impl;

  void accept_loop();
  void serve(int fd, std::uint64_t serial);
  FakeResponse answer(const RecordedRequest& r);
  bool sinks(std::string_view method, std::string_view path) const;
  bool sleep_unless_stopping(std::chrono::milliseconds d);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> connections_{0};

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_thread_;
};

}  // namespace vq::test
