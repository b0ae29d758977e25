/*
 * Answers HTTP/1.1 requests on a loopback port from scripted routes and records what arrived, so
 * tests can check a client against good, slow, broken or endless replies. One thread accepts; each
 * connection gets its own thread, which reads a request, records it, looks up a handler and acts
 * out the response it returns. Routes, recorded requests, open descriptors and threads are shared
 * under m_, and cv_ wakes waiters on a new request or on shutdown. Handlers run without that lock,
 * as some take it themselves. Plain replies may keep the connection; the misbehaving ones end it.
 */
#include "support/fake_backend.hpp"

#include <poll.h>
#include <cerrno>
#include <sys/socket.h>

#include <fstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The third figure of a tcp_rmem/tcp_wmem line: the cap autotuning grows to.
std::optional<std::uint64_t> tcp_buffer_cap(const char* file) {
  std::ifstream in(file);
  std::uint64_t low = 0, initial = 0, cap = 0;
  if (!(in >> low >> initial >> cap)) return std::nullopt;
  return cap;
}

// 1 MiB: generated bodies are written in pieces of this size, so a counter of sent bytes lags by
// at most one piece.
constexpr std::size_t kGeneratedPiece = std::size_t(1) << 20;

// A request body that is only counted.
struct CountedBody {
  using value_type = std::uint64_t;
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& n) : n_(n) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& b, beast::error_code& ec) {
      ec = {};
      const auto k = asio::buffer_size(b);
      n_ += k;
      // Claiming all k bytes as consumed lets the parser drop them, so a huge upload costs no
      // memory beyond the read buffer.
      return k;
    }
    void finish(beast::error_code& ec) { ec = {}; }
    value_type& n_;
  };
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  auto want = text::ascii_lower(name);
  // Names were lowered when the request was recorded, so only the wanted one needs it; the first
  // of repeated headers wins.
  for (auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

json::value RecordedRequest::json() const { return json::parse(body); }

FakeResponse FakeResponse::json(unsigned status, const json::value& v) {
  FakeResponse r;
  r.status = status;
  r.body = json::write(v);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

FakeResponse FakeResponse::text(unsigned status, std::string body, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

FakeResponse FakeResponse::empty(unsigned status) {
  FakeResponse r;
  r.status = status;
  return r;
}

FakeResponse FakeResponse::redirect(unsigned status, std::string location) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

FakeResponse FakeResponse::sse(std::function<void(StreamWriter&)> stream) {
  FakeResponse r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.stream = std::move(stream);
  return r;
}

FakeResponse FakeResponse::declares(std::uint64_t announced) {
  // The body is 5 bytes; with announced = 100 the client is left waiting for 95 more when the
  // connection ends.
  FakeResponse r = text(200, "{\"a\":", "application/octet-stream");
  r.declared_length = announced;
  return r;
}

FakeResponse FakeResponse::cut(std::uint64_t bytes, std::uint64_t announced) {
  FakeResponse r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.generated = bytes;
  r.declared_length = announced;
  return r;
}

FakeResponse FakeResponse::stalled(std::string first, std::uint64_t announced) {
  FakeResponse r = text(200, std::move(first), "application/octet-stream");
  r.declared_length = announced;
  r.hold_open = true;
  return r;
}

FakeResponse FakeResponse::trickle(std::string piece, std::chrono::milliseconds every,
                                   std::shared_ptr<std::atomic<std::uint64_t>> sent) {
  FakeResponse r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.stream = [piece = std::move(piece), every, sent](StreamWriter& w) {
    // Runs until the client goes or the server stops. A piece is counted only after its write
    // succeeded, and sleep() returns false on shutdown.
    while (w.send(piece)) {
      if (sent) *sent += piece.size();
      if (!w.sleep(every)) break;
    }
  };
  return r;
}

std::uint64_t socket_buffer_slack() {
  // Where the caps can't be read, more than any stock kernel grows to.
  constexpr std::uint64_t kUnknown = std::uint64_t(64) << 20;
  // Bytes a sender can get rid of although the client reads none: one full receive buffer, one
  // full send buffer and the piece in hand. Caps of 6 MiB and 4 MiB give 11 MiB; with neither
  // readable it is 64 + 64 + 1 = 129 MiB.
  return tcp_buffer_cap("/proc/sys/net/ipv4/tcp_rmem").value_or(kUnknown) +
         tcp_buffer_cap("/proc/sys/net/ipv4/tcp_wmem").value_or(kUnknown) + kGeneratedPiece;
}

FakeResponse FakeResponse::endless(std::uint64_t bytes) {
  FakeResponse r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.generated = bytes;
  return r;
}

struct FakeBackend::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The <= keeps empty segments: "/a/" gives "", "a", "", and so differs from "/a", while an empty
  // path gives one empty segment.
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool segments_match(const std::vector<std::string>& pattern, const std::vector<std::string>& got) {
  if (pattern.size() != got.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != "*" && pattern[i] != got[i]) return false;
  return true;
}

bool write_all(tcp::socket& s, std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

// Without a length the body is chunked, or, with `until_close`, simply ends
// when the connection closes.
std::string head_of(const FakeResponse& r, std::optional<std::uint64_t> length, bool close,
                    bool until_close = false) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(r.status))) + "\r\n";
  for (auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
  else if (!until_close) out += "Transfer-Encoding: chunked\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Waits until the client closes its side (true), or the server stops or
// `until` passes (false); what the client sends meanwhile is dropped.
bool wait_client_gone(int fd, const std::atomic<bool>& stopping,
                      std::optional<std::chrono::steady_clock::time_point> until) {
  while (!stopping && (!until || std::chrono::steady_clock::now() < *until)) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int n = ::poll(&p, 1, 20);
    if (n < 0 && errno != EINTR) return true;
    if (n <= 0) continue;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    // Unread bytes would make each later poll return at once, so they are taken and dropped; zero
    // bytes means an orderly close.
    char buf[512];
    auto got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

class SocketStream final : public StreamWriter {
 public:
  SocketStream(tcp::socket& s, std::function<bool(std::chrono::milliseconds)> sleeper,
               const std::atomic<bool>& stopping)
      : s_(s), sleeper_(std::move(sleeper)), stopping_(stopping) {}
  bool send(std::string_view bytes) override {
    if (stopping_ || broken_) return false;
    // An empty chunk would be written as "0\r\n\r\n", which ends a chunked body.
    if (bytes.empty()) return true;
    char size[32];
    // A chunk is its size in hex, CRLF, the bytes and CRLF: ten bytes go out as "a\r\n" + bytes +
    // "\r\n".
    int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    std::string frame(size, static_cast<std::size_t>(n));
    frame.append(bytes);
    frame += "\r\n";
    if (!write_all(s_, frame)) broken_ = true;
    return !broken_;
  }
  bool sleep(std::chrono::milliseconds d) override { return sleeper_(d); }
  bool stopping() const override { return stopping_ || broken_; }
  // Only sets a flag: serve() then leaves out the last chunk, so the client sees a truncated body.
  void close_abruptly() override { abrupt_ = true; }
  bool wait_until_client_gone(std::chrono::milliseconds timeout) override {
    return wait_client_gone(s_.native_handle(), stopping_, std::chrono::steady_clock::now() + timeout);
  }
  bool broken() const { return broken_; }
  bool abrupt() const { return abrupt_; }

 private:
  tcp::socket& s_;
  std::function<bool(std::chrono::milliseconds)> sleeper_;
  const std::atomic<bool>& stopping_;
  bool broken_ = false;
  bool abrupt_ = false;
};

}  // namespace

FakeBackend::FakeBackend() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the kernel pick a free port, which port_ reads back after the bind; parallel tests
  // do not collide.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { accept_loop(); });
}

FakeBackend::~FakeBackend() {
  // The flag is set before m_ is taken and cv_ notified, so a sleeper either sees it in its test
  // or is already waiting and gets woken. Shutting the sockets down then frees threads blocked in
  // a read, a write or the accept.
  stopping_ = true;
  {
    std::lock_guard l(m_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (acceptor_thread_.joinable()) acceptor_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(m_);
    // serve() takes m_ to drop its descriptor as it ends, so joining under the lock would
    // deadlock. The acceptor has been joined by now, so no thread is added after the swap.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

std::size_t FakeBackend::own_threads() const {
  std::lock_guard l(m_);
  return 1 + open_fds_.size();
}

std::size_t FakeBackend::open_connections() const {
  std::lock_guard l(m_);
  return open_fds_.size();
}

std::string FakeBackend::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeBackend::route(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard l(m_);
  auto segs = split_path(path);
  for (auto& r : routes_)
    if (r.method == method && r.segments == segs) {
      r.handler = std::move(handler);
      // Without this, a later push() would feed a queue the new handler does not read.
      r.queue.reset();
      return;
    }
  routes_.push_back({std::move(method), std::move(segs), std::move(handler), nullptr});
}

void FakeBackend::route(std::string method, std::string path, FakeResponse fixed) {
  route(std::move(method), std::move(path), [fixed = std::move(fixed)](const RecordedRequest&) { return fixed; });
}

void FakeBackend::sink(std::string method, std::string path, FakeResponse fixed) {
  auto segs = split_path(path);
  route(method, std::move(path), std::move(fixed));
  // route() takes m_ itself, so the flag is set in a second step under a new lock.
  std::lock_guard l(m_);
  for (auto& r : routes_)
    if (r.method == method && r.segments == segs) r.sink = true;
}

bool FakeBackend::sinks(std::string_view method, std::string_view path) const {
  std::lock_guard l(m_);
  auto segs = split_path(path);
  for (auto& route : routes_)
    if (route.method == method && segments_match(route.segments, segs)) return route.sink;
  return false;
}

void FakeBackend::queue(std::string method, std::string path, std::vector<FakeResponse> answers) {
  auto q = std::make_shared<std::deque<FakeResponse>>(std::make_move_iterator(answers.begin()),
                                                      std::make_move_iterator(answers.end()));
  // Each request takes the next answer; two answers serve two requests and the third gets a 500,
  // which makes an unexpected retry visible.
  route(method, path, [q, this](const RecordedRequest&) {
    std::lock_guard l(m_);
    if (q->empty()) return FakeResponse::text(500, "no scripted answer left");
    auto r = std::move(q->front());
    q->pop_front();
    return r;
  });
  std::lock_guard l(m_);
  auto segs = split_path(path);
  // The route and its handler share one queue, which lets push() add answers while the server
  // runs.
  for (auto& r : routes_)
    if (r.method == method && r.segments == segs) r.queue = q;
}

void FakeBackend::push(std::string method, std::string path, FakeResponse answer) {
  {
    std::lock_guard l(m_);
    auto segs = split_path(path);
    // Only a route that still has a queue is extended; a missing or fixed one is set up afresh
    // below, which replaces a fixed handler.
    for (auto& r : routes_)
      if (r.method == method && r.segments == segs && r.queue) {
        r.queue->push_back(std::move(answer));
        return;
      }
  }
  queue(std::move(method), std::move(path), {std::move(answer)});
}

void FakeBackend::remove_route(const std::string& method, const std::string& path) {
  std::lock_guard l(m_);
  auto segs = split_path(path);
  std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.segments == segs; });
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::requests(std::string_view method, std::string_view path) const {
  std::lock_guard l(m_);
  std::vector<RecordedRequest> out;
  auto want = split_path(path);
  for (auto& r : requests_)
    if (r.method == method && segments_match(want, split_path(r.path))) out.push_back(r);
  return out;
}

std::size_t FakeBackend::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

void FakeBackend::clear_requests() {
  std::lock_guard l(m_);
  requests_.clear();
}

std::optional<RecordedRequest> FakeBackend::wait_for_request(std::string_view method, std::string_view path,
                                                             std::chrono::milliseconds timeout,
                                                             std::size_t n) const {
  std::unique_lock l(m_);
  std::optional<RecordedRequest> found;
  auto want = split_path(path);
  // The list is rescanned on each wake-up and n counts from 1: with n = 2 the second match is
  // returned, even when it arrived before the call. n = 0 never matches and runs into the
  // time-out.
  cv_.wait_for(l, timeout, [&] {
    std::size_t seen = 0;
    for (auto& r : requests_)
      if (r.method == method && segments_match(want, split_path(r.path)) && ++seen == n) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

bool FakeBackend::sleep_unless_stopping(std::chrono::milliseconds d) {
  std::unique_lock l(m_);
  return !cv_.wait_for(l, d, [&] { return stopping_.load(); });
}

FakeResponse FakeBackend::answer(const RecordedRequest& r) {
  FakeHandler h;
  {
    std::lock_guard l(m_);
    auto segs = split_path(r.path);
    // The scan goes on after a match, so the last matching route in the list wins. The handler is
    // copied out and called after the lock is gone, because a queue's handler locks m_ itself.
    for (auto& route : routes_)
      if (route.method == r.method && segments_match(route.segments, segs)) h = route.handler;
  }
  if (!h) return FakeResponse::text(404, "no route: " + r.method + " " + r.path);
  try {
    return h(r);
  } catch (...) {
    return FakeResponse::text(500, "fake handler failed: " + current_exception_text());
  }
}

void FakeBackend::accept_loop() {
  while (!stopping_) {
    tcp::socket s(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(s, ec);
    if (ec || stopping_) return;
    auto serial = ++connections_;
    // Takes the descriptor out of the shared io_context; serve() puts it into one of its own, so
    // connection threads share no Asio state.
    int fd = s.release(ec);
    if (ec) continue;
    std::lock_guard l(m_);
    // Listed before its thread starts, so that serve() always finds its own entry to erase.
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, serial] { serve(fd, serial); });
  }
}

void FakeBackend::serve(int fd, std::uint64_t serial) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.assign(tcp::v4(), fd, ec);
  beast::flat_buffer buf;
  while (!ec && !stopping_) {
    http::request_parser<http::string_body> p;
    // Beast limits request bodies to 1 MiB by default; large uploads must get through here.
    p.body_limit(boost::none);
    p.header_limit(256 * 1024);
    // The header is read alone, since both the 100-continue reply and the choice of body type must
    // come before the body.
    http::read_header(s, buf, p, ec);
    if (ec) break;
    if (beast::iequals(p.get()[http::field::expect], "100-continue"))
      if (!write_all(s, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    RecordedRequest r;
    {
      auto& head = p.get();
      r.method = std::string(head.method_string());
      r.target = std::string(head.target());
    }
    auto q = r.target.find('?');
    // "/a?b=1" becomes path "/a" and query "b=1"; without '?' q is npos and the whole target is
    // the path.
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    bool keep_alive = true;
    if (sinks(r.method, r.path)) {
      http::request_parser<CountedBody> counted(std::move(p));
      counted.body_limit(boost::none);
      if (!counted.is_done()) http::read(s, buf, counted, ec);
      if (ec) break;
      auto& msg = counted.get();
      for (auto& f : msg) r.headers.emplace_back(text::ascii_lower(f.name_string()), std::string(f.value()));
      r.body_bytes = msg.body();
      keep_alive = msg.keep_alive();
    } else {
      if (!p.is_done()) http::read(s, buf, p, ec);
      if (ec) break;
      auto& msg = p.get();
      for (auto& f : msg) r.headers.emplace_back(text::ascii_lower(f.name_string()), std::string(f.value()));
      r.body = msg.body();
      r.body_bytes = r.body.size();
      keep_alive = msg.keep_alive();
    }
    r.connection = serial;
    {
      std::lock_guard l(m_);
      // Recorded before it is answered, so a waiting test sees the request even if the reply is
      // delayed, dropped or still streaming.
      requests_.push_back(r);
    }
    cv_.notify_all();

    FakeResponse resp = answer(r);
    if (resp.delay.count() > 0 && !sleep_unless_stopping(resp.delay)) break;
    if (resp.drop) break;
    if (resp.stream) {
      if (!write_all(s, head_of(resp, std::nullopt, true))) break;
      SocketStream w(s, [this](std::chrono::milliseconds d) { return sleep_unless_stopping(d); }, stopping_);
      resp.stream(w);
      // The zero chunk marks a complete body. It is withheld after a failed write or an abrupt
      // close.
      if (!w.broken() && !w.abrupt()) write_all(s, "0\r\n\r\n");
      break;
    }
    if (resp.generated) {
      // With no declared length the header names none and the body ends with the connection. 2.5
      // MiB goes out as 1 + 1 + 0.5 MiB.
      if (!write_all(s, head_of(resp, resp.declared_length, true, true))) break;
      const std::string filler(kGeneratedPiece, resp.fill);
      for (std::uint64_t left = *resp.generated; left > 0 && !stopping_;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
        if (!write_all(s, std::string_view(filler).substr(0, n))) break;
        left -= n;
        if (resp.sent) *resp.sent += n;
      }
      break;
    }
    if (resp.declared_length) {
      if (write_all(s, head_of(resp, *resp.declared_length, true) + resp.body) && resp.hold_open)
        wait_client_gone(s.native_handle(), stopping_, std::nullopt);
      break;
    }
    if (resp.until_close) {
      write_all(s, head_of(resp, std::nullopt, true, true) + resp.body);
      break;
    }
    if (resp.abort_after) {
      // Announces the full body and sends a prefix: a body of 10 bytes with abort_after = 4 leaves
      // 6 owed. min() covers a cut beyond the end.
      write_all(s, head_of(resp, resp.body.size(), true));
      write_all(s, std::string_view(resp.body).substr(0, std::min(*resp.abort_after, resp.body.size())));
      break;
    }
    if (!resp.chunks.empty()) {
      std::size_t total = 0;
      // The pieces share one Content-Length, so they are separate writes of a plain body and not
      // chunked encoding; the connection can be kept.
      for (auto& c : resp.chunks) total += c.size();
      if (!write_all(s, head_of(resp, total, !keep_alive))) break;
      bool ok = true;
      for (std::size_t i = 0; ok && i < resp.chunks.size(); ++i) {
        if (i > 0 && resp.chunk_delay.count() > 0 && !sleep_unless_stopping(resp.chunk_delay)) ok = false;
        if (ok) ok = write_all(s, resp.chunks[i]);
      }
      if (!ok || !keep_alive) break;
      continue;
    }
    if (!write_all(s, head_of(resp, resp.body.size(), !keep_alive) + resp.body) || !keep_alive) break;
  }
  s.shutdown(tcp::socket::shutdown_both, ec);
  {
    std::lock_guard l(m_);
    // The entry must go before the close: once closed, the number may be given to another socket,
    // and the destructor would shut that one down.
    std::erase(open_fds_, fd);
  }
  s.close(ec);
}

}  // namespace vq::test
