/*
 * Turns an HttpRequest into one Beast exchange over a fresh TCP socket and folds the outcome into
 * an HttpResult. Refusals and transport failures come back as the result's error text, while a
 * cancelled operation leaves as a thrown system_error. The coroutine validates the request, builds
 * the message, tries the endpoints in turn, writes, skips interim answers, then reads head and
 * body through one buffer. A single absolute deadline, taken before the first connect, bounds all
 * the network steps.
 */
#include "api/loopback_http.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/text.hpp"
#include "util/url.hpp"

namespace vq::api {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

HttpResult refused(std::string why) {
  HttpResult r;
  r.error = std::move(why);
  return r;
}

// The host is compared as text, brackets included. A name gives both families, IPv4 first, because
// a peer may listen on just one of them.
std::vector<tcp::endpoint> loopback_endpoints(const std::string& host, std::uint16_t port) {
  const tcp::endpoint v4(asio::ip::address_v4::loopback(), port);
  const tcp::endpoint v6(asio::ip::address_v6::loopback(), port);
  if (host == "127.0.0.1") return {v4};
  if (host == "[::1]") return {v6};
  return {v4, v6};  // localhost
}

// Fills the failure of a read or connect; a cancelled caller unwinds instead.
void fail_with(HttpResult& r, const boost::system::error_code& ec, const HttpRequest& req) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec == http::error::body_limit) {  // announced in the head, or reached while reading
    r.too_large = true;
    r.error = "answer larger than " + std::to_string(req.max_body) + " bytes";
  } else if (ec == beast::error::timeout) {
    // The number is the configured limit, not the time measured.
    r.timed_out = true;
    r.error = "Operation timed out after " + std::to_string(req.timeout ? req.timeout->count() : 0) + " milliseconds";
  } else {
    r.error = ec.message();
  }
}

boost::system::error_code os_error(int e) { return {e, boost::system::system_category()}; }

// A loopback handshake is done by the time connect() returns, so it is checked
// on the spot: an asynchronous connect would wait for the reactor, most often
// on another runtime thread that has to be woken first.
awaitable<boost::system::error_code> connect_to(tcp::socket& sock, const tcp::endpoint& ep,
                                                std::optional<Clock::time_point> deadline) {
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  // Has to be set before connect(), or a full backlog would hold the runtime thread inside that
  // call.
  if (!ec) sock.non_blocking(true, ec);
  if (ec) co_return ec;
  if (::connect(sock.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return ec;
  if (errno != EINPROGRESS && errno != EINTR) co_return os_error(errno);  // EINTR: it goes on regardless
  pollfd p{sock.native_handle(), POLLOUT, 0};
  // A zero timeout only asks whether the outcome is already known. A result of 1 means the socket
  // is writable or has failed, and SO_ERROR below tells which.
  if (::poll(&p, 1, 0) != 1) {
    // Still under way (a full backlog): wait for it within the deadline.
    asio::steady_timer timer(sock.get_executor());
    if (deadline) timer.expires_at(*deadline);
    else timer.expires_at(Clock::time_point::max());
    // Errors land in these variables instead of being thrown, because the || below takes the first
    // operation that ends without an exception as the winner and cancels the other. A failed
    // socket wait thus ends the race at once.
    boost::system::error_code wait_ec, timer_ec;
    auto ready = sock.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, wait_ec));
    auto expired = timer.async_wait(asio::redirect_error(use_awaitable, timer_ec));
    auto either = std::move(ready) || std::move(expired);
    auto won = co_await std::move(either);
    // Index 0 is the socket and index 1 the timer, in the order of the operands.
    if (won.index() == 1) co_return beast::error::timeout;
    if (wait_ec) co_return wait_ec;
  }
  // Readiness does not mean connected, as a refused connect wakes the poll too. SO_ERROR holds the
  // real outcome, and its 0 becomes an error code that tests false.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) co_return os_error(errno);
  co_return os_error(err);
}

}  // namespace

// The request is taken by value so that the coroutine frame owns it across suspensions. Its body
// is moved into the message, so req.body must not be read after that.
awaitable<HttpResult> send_loopback(HttpRequest req) {
  if (!req.multipart.empty() || req.on_chunk || req.on_head || req.accept_head || req.keepalive)
    co_return refused("the loopback client sends whole bodies and keeps whole answers only");
  auto target = url::parse(req.url);
  if (!target || target->scheme != "http" || !url::is_loopback_host(target->host) || target->has_userinfo ||
      target->fragment)
    co_return refused("the loopback client sends only to http://127.0.0.1, [::1] or localhost");
  const std::uint16_t port = target->port.value_or(80);

  http::request<http::string_body> msg;
  // Beast throws when given verb::unknown, so a method it does not know is passed on as its own
  // text.
  const auto verb = http::string_to_verb(req.method);
  if (verb == http::verb::unknown) msg.method_string(req.method);
  else msg.method(verb);
  // The request line needs a path: an empty one with the query x=1 goes out as /?x=1.
  std::string path = target->path.empty() ? "/" : target->path;
  if (target->query) path += "?" + *target->query;
  msg.target(path);
  msg.version(11);
  msg.set(http::field::host, target->port ? target->host + ":" + std::to_string(port) : target->host);
  msg.set(http::field::accept, "*/*");
  for (auto& [name, value] : req.headers) {
    if (name.empty() || !fits_header_line(name) || !fits_header_line(value))
      co_return refused("header refused: " + name);
    // insert keeps fields of the same name, so a header given twice goes out twice. The set calls
    // below replace instead: req.bearer wins over an Authorization among req.headers.
    msg.insert(name, value);
  }
  if (req.bearer) {
    if (!fits_header_line(*req.bearer)) co_return refused("header refused: Authorization");
    msg.set(http::field::authorization, "Bearer " + *req.bearer);
  }
  if (req.body) {
    if (!fits_header_line(req.content_type)) co_return refused("header refused: Content-Type");
    msg.set(http::field::content_type, req.content_type);
    msg.body() = std::move(*req.body);
  }
  // The peer closes after its answer: nothing is left for our close to wake.
  msg.keep_alive(false);
  // Derives the length header from the body, so it has to follow the assignment of the body.
  msg.prepare_payload();

  HttpResult r;
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  std::optional<Clock::time_point> deadline;
  if (req.timeout) deadline = Clock::now() + *req.timeout;
  boost::system::error_code ec;
  // A refused endpoint leads to the next one, while a timeout or cancellation ends the loop, since
  // all endpoints share the deadline. Afterwards ec belongs to the last endpoint tried.
  for (auto& ep : loopback_endpoints(target->host, port)) {
    // connect_to opens the socket itself, and opening one that is still open from a failed attempt
    // would be an error.
    if (stream.socket().is_open()) {
      boost::system::error_code ignored;
      stream.socket().close(ignored);
    }
    auto connect_op = connect_to(stream.socket(), ep, deadline);
    ec = co_await std::move(connect_op);
    if (!ec || ec == beast::error::timeout || ec == asio::error::operation_aborted) break;
  }
  if (ec) {
    fail_with(r, ec, req);
    co_return r;
  }
  stream.socket().set_option(tcp::no_delay(true), ec);
  // One deadline for the rest of the request: the stream's timer is not
  // restarted by later operations.
  if (deadline) stream.expires_at(*deadline);

  co_await http::async_write(stream, msg, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    fail_with(r, ec, req);
    co_return r;
  }

  // Lives outside the loop because a read may take in bytes beyond one head, and the next parser
  // must start with those.
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  for (;;) {
    // A parser handles one message, so each round needs a new one with its limits set again.
    parser.emplace();
    parser->header_limit(64 * 1024);
    parser->body_limit(static_cast<std::uint64_t>(req.max_body));
    co_await http::async_read_header(stream, buffer, *parser, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      fail_with(r, ec, req);
      co_return r;
    }
    // An interim answer (100 Continue and the like) is followed by the real one.
    const unsigned status = parser->get().result_int();
    // 100 or 103 goes round again. 101 counts as final, because no further HTTP answer follows a
    // switch of protocol.
    if (status < 100 || status > 199 || status == 101) break;
  }
  // From here on a failure still returns the status and headers beside the error text.
  r.got_head = true;
  auto& head = parser->get();
  r.response.status = head.result_int();
  r.response.url = req.url;
  for (auto& field : head) r.response.headers.emplace_back(text::ascii_lower(field.name_string()), field.value());

  // Continues with the parser that already holds the head, so only the body is left to read. A
  // body without a declared length ends when the peer closes.
  co_await http::async_read(stream, buffer, *parser, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    fail_with(r, ec, req);
    co_return r;
  }
  r.response.body = std::move(parser->get().body());
  co_return r;
}

}  // namespace vq::api
