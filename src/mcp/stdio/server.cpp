#include "mcp/stdio/server.hpp"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <future>
#include <thread>

#include "mcp/stdio/protocol.hpp"
#include "runtime/async.hpp"
#include "util/log.hpp"

namespace vq::mcp_stdio {

namespace {

struct LineItem {
  enum Kind { Line, OverLimit, End } kind = Line;
  std::string line;
};

using LineQueue = Channel<LineItem>;
using ResponseQueue = Channel<std::optional<Answer>>;  // nullopt: no more responses

constexpr std::size_t kQueueCapacity = 32;
constexpr std::size_t kReadChunk = 8192;

// Delivers one item, blocking the reader while the queue is full; false when
// the dispatcher has gone. The completion runs on the queue's own executor:
// a future as the completion token would start Asio's system thread pool at
// the first line.
bool deliver(LineQueue& q, LineItem item) {
  // With room in the queue (or the dispatcher waiting) the item goes in at
  // once, without a completion to wait for (a refused try_send leaves the
  // item as it was).
  if (q.try_send(boost::system::error_code{}, std::move(item))) return true;
  auto sent = std::make_shared<std::promise<boost::system::error_code>>();
  auto done = sent->get_future();
  q.async_send(boost::system::error_code{}, std::move(item),
               asio::bind_executor(q.get_executor(), [sent](boost::system::error_code ec) { sent->set_value(ec); }));
  try {
    return !done.get();
  } catch (const std::future_error&) {  // dropped unsent with the queue
    return false;
  }
}

void read_stdin_lines(std::shared_ptr<LineQueue> q) {
  std::string buf;
  buf.reserve(kReadChunk);
  bool over = false;
  char chunk[kReadChunk];
  auto finish_line = [&]() -> bool {
    LineItem item;
    if (over) {
      item.kind = LineItem::OverLimit;
    } else {
      while (!buf.empty() && (buf.back() == '\n' || buf.back() == '\r')) buf.pop_back();
      item.line = std::move(buf);
    }
    buf = std::string();
    buf.reserve(kReadChunk);
    over = false;
    return deliver(*q, std::move(item));
  };
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      if (e != EBADF) log::line(std::string("[velqor-cad-mcp] stdin read failed: ") + std::strerror(e));
      break;
    }
    if (n == 0) {
      if ((!buf.empty() || over) && !finish_line()) return;
      break;
    }
    std::string_view rest(chunk, static_cast<std::size_t>(n));
    while (!rest.empty()) {
      auto lf = rest.find('\n');
      auto piece = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
      rest.remove_prefix(piece.size());
      if (!over && buf.size() + piece.size() > kInputLineLimit) {
        over = true;
        buf = std::string();
      } else if (!over) {
        buf.append(piece);
      }
      if (lf != std::string_view::npos && !finish_line()) return;
    }
  }
  deliver(*q, LineItem{LineItem::End, {}});
}

// Writes all of `text` and a line end to standard output, in one write when
// the pipe takes it, so the reader is woken once per line.
std::optional<std::string> write_line(const std::string& text) {
  static const char newline = '\n';
  const std::size_t total = text.size() + 1;
  for (std::size_t done = 0; done < total;) {
    iovec parts[2];
    int count = 0;
    if (done < text.size()) parts[count++] = {const_cast<char*>(text.data()) + done, text.size() - done};
    parts[count++] = {const_cast<char*>(&newline), 1};
    ssize_t n = ::writev(STDOUT_FILENO, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string what = done < text.size() ? "stdout write failed: " : "stdout newline write failed: ";
      return what + (n < 0 ? std::strerror(errno) : "write accepted no bytes");
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

awaitable<std::optional<std::string>> write_mcp_responses(std::shared_ptr<ResponseQueue> q) {
  for (;;) {
    boost::system::error_code ec;
    auto item = co_await q->async_receive(asio::redirect_error(use_awaitable, ec));
    if (ec || !item) co_return std::nullopt;
    std::string text;
    try {
      text = response_text(item->response);
    } catch (const Error& e) {
      q->close();
      co_return std::string(e.what());
    }
    // Written on this thread: the writer is the only one that writes, and
    // the dispatcher goes on while it waits.
    auto err = write_line(text);
    if (err) {
      q->close();
      co_return err;
    }
    if (item->after_written) item->after_written();
  }
}

void name_reader_thread(std::thread& t) {
  // Linux allows 15 characters; the full name would make the call fail.
  std::string name = std::string("velqor-mcp-stdin").substr(0, 15);
  ::pthread_setname_np(t.native_handle(), name.c_str());
}

}  // namespace

awaitable<std::optional<std::string>> run_mcp_stdio_server() {
  // A client that goes away must show up as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto ex = co_await asio::this_coro::executor;
  auto lines = std::make_shared<LineQueue>(ex, kQueueCapacity);
  auto responses = std::make_shared<ResponseQueue>(ex, kQueueCapacity);

  try {
    std::thread reader(read_stdin_lines, lines);
    name_reader_thread(reader);
    reader.detach();
  } catch (const std::system_error& e) {
    co_return std::string("stdin reader thread failed: ") + e.what();
  }

  auto writer_done = std::make_shared<Channel<std::optional<std::string>>>(ex, 1);
  auto writer = write_mcp_responses(responses);
  asio::co_spawn(ex, std::move(writer),
                 [writer_done](std::exception_ptr e, std::optional<std::string> result) {
                   if (e) result = "MCP response writer join failed: " + [&] {
                     try {
                       std::rethrow_exception(e);
                     } catch (...) {
                       return current_exception_text();
                     }
                   }();
                   writer_done->try_send(boost::system::error_code{}, std::move(result));
                 });

  log::line("[velqor-cad-mcp] ready (embedded stdio; Studio descriptor auto-discovery enabled)");

  ControlSender send = control_request;
  for (;;) {
    boost::system::error_code ec;
    auto item = co_await lines->async_receive(asio::redirect_error(use_awaitable, ec));
    if (ec || item.kind == LineItem::End) break;
    auto op = answer_line(item.line, item.kind == LineItem::OverLimit, ex, send);
    auto response = co_await std::move(op);
    if (!response) continue;
    boost::system::error_code sec;
    co_await responses->async_send(boost::system::error_code{}, std::move(response),
                                   asio::redirect_error(use_awaitable, sec));
    if (sec) {
      lines->close();
      co_return std::string("MCP response writer stopped");
    }
  }
  lines->close();
  boost::system::error_code sec;
  co_await responses->async_send(boost::system::error_code{}, std::nullopt, asio::redirect_error(use_awaitable, sec));
  boost::system::error_code wec;
  auto result = co_await writer_done->async_receive(asio::redirect_error(use_awaitable, wec));
  if (wec) co_return std::string("MCP response writer join failed: ") + wec.message();
  co_return result;
}

}  // namespace vq::mcp_stdio
