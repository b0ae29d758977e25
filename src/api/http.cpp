/*
 * Sends HTTP requests through libcurl on behalf of coroutines. For each hop, send builds a
 * Transfer, has prepare fill in its easy handle, queues it on the engine and waits on the
 * transfer's channel. The engine's thread drives curl, whose callbacks fill the transfer's result;
 * finish then drops the caller's callbacks and signals the channel. From start until that signal
 * the transfer belongs to the engine's thread, so send reads the result only afterwards. A
 * redirect comes back to send, which checks its origin and starts a fresh transfer within the same
 * deadline.
 */
#include "api/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "runtime/context_life.hpp"
#include "util/text.hpp"

namespace vq::api {

namespace {

// Bounds the requests of one send: hop runs from 0 to 9, so a redirect in the tenth answer ends
// the request with an error.
constexpr int kMaxRedirects = 10;
// An error body kept while a 2xx body would have been streamed.
constexpr std::size_t kStreamErrorBodyCap = 1 << 20;

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::shared_ptr<ContextLife::State> context_life(const asio::any_io_executor& ex) { return ContextLife::of(ex); }

// Reads one multipart field for curl, from memory or from an open file, for
// exactly `size` bytes.
struct PartReader {
  // prepare sets either this or `file`; read() takes the memory branch whenever this one is set.
  std::shared_ptr<const std::string> bytes;
  // Shared, so the stream stays open until release() clears the readers, even if the request is
  // gone by then.
  std::shared_ptr<std::FILE> file;
  std::uint64_t size = 0;
  // Never passes `size`: read() caps each piece and seek() refuses larger offsets, so `size - pos`
  // cannot wrap.
  std::uint64_t pos = 0;
  static size_t read(char* buf, size_t size, size_t n, void* arg) {
    auto* r = static_cast<PartReader*>(arg);
    // With size 10, pos 8 and a 16-byte buffer this gives 2; the next call gives 0, which tells
    // curl that the part is complete.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, r->size - r->pos));
    if (want == 0) return 0;
    if (r->bytes) {
      std::memcpy(buf, r->bytes->data() + r->pos, want);
      r->pos += want;
      return want;
    }
    // A short read is fine: pos advances by what came, and curl calls again for the rest.
    std::size_t k = std::fread(buf, 1, want, r->file.get());
    // A file that ends before its declared length cannot complete the part.
    if (k == 0) return CURL_READFUNC_ABORT;
    r->pos += k;
    return k;
  }
  // Lets curl rewind a part it has to send again. An offset equal to size is accepted and simply
  // leaves nothing to read.
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* r = static_cast<PartReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > r->size) return CURL_SEEKFUNC_CANTSEEK;
    if (r->file && ::fseeko(r->file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
    // Moved only after the file has moved, so that pos and the stream's own position stay in step.
    r->pos = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// 300 and 304 are left out, so they reach the caller as ordinary answers even when they carry a
// Location header.
bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

// One transfer: the easy handle and everything its callbacks touch. Owned
// jointly by the awaiting coroutine and the transfer thread.
struct Transfer {
  // The channel has room for one signal, so a transfer that ends before the coroutine starts to
  // receive does not lose it.
  explicit Transfer(asio::any_io_executor ex) : done(std::make_unique<DoneChannel>(ex, 1)), life(context_life(ex)) {}
  // For a transfer that went through finish the release() here finds nothing left; it matters for
  // one whose prepare failed and that never reached the engine.
  ~Transfer() {
    release();
    // A channel unhooks itself from its context's service when destroyed; once
    // that context has shut down the service may be gone, so the channel is
    // let go without being destroyed.
    std::lock_guard l(life->m);
    if (life->gone) (void)done.release();
    else done.reset();
  }

  // Can run twice, since each pointer is nulled once freed. The easy handle goes first because it
  // still refers to the mime tree and the lists, and the readers outlive the mime parts that point
  // at them.
  void release() {
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (slist) curl_slist_free_all(slist);
    if (resolve) curl_slist_free_all(resolve);
    easy = nullptr;
    mime = nullptr;
    slist = nullptr;
    resolve = nullptr;
    // What the caller's callbacks and parts hold goes before the caller is
    // told, so the transfer thread never drops a last reference (an App that
    // owns this very engine would join its own thread).
    readers.clear();
    on_chunk = nullptr;
    on_head = nullptr;
    accept_head = nullptr;
    gate = nullptr;
    wake = nullptr;
  }

  // Every byte of the answer, head and body, counts toward its rate, from
  // the first one on.
  void moved(std::size_t n) {
    seen += n;
    // Without a rate no window is ever opened, so too_slow() stays false for the whole transfer.
    if (!rate) return;
    const auto now = RateWindow::Clock::now();
    // Opens the window at the total before this piece, so that the first piece counts too: a first
    // line of 300 bytes starts from 0 and is then noted as 300.
    if (!pace) pace.emplace(*rate, seen - n, now);
    pace->note(seen, now);
  }
  // Not judged before the first byte, when there is no window, nor while the reader holds the gate
  // closed.
  bool too_slow(RateWindow::Clock::time_point now) const { return pace && !paused && pace->too_slow(now); }

  // Null once released; the loop relies on that to recognise a command that arrives after the
  // transfer has ended.
  CURL* easy = nullptr;
  curl_slist* slist = nullptr;
  curl_slist* resolve = nullptr;
  std::vector<asio::ip::address> pinned;  // the only addresses a socket may be opened to
  curl_mime* mime = nullptr;
  std::vector<std::unique_ptr<PartReader>> readers;
  // The request body. curl is given a pointer into it and makes no copy, so it must not change or
  // move while the transfer runs.
  std::string body;
  std::function<bool(std::string_view)> on_chunk;
  std::function<void(long, const Headers&)> on_head;
  std::function<bool(long, const Headers&)> accept_head;
  std::size_t max_body = kDefaultMaxBody;
  // Kept here so that finish can tell a stall from the total time-out, which end with the same
  // curl code.
  std::optional<std::chrono::seconds> stall_after;
  std::optional<ReadRate> rate;    // none for an event stream
  std::optional<RateWindow> pace;  // from the answer's first byte
  std::uint64_t seen = 0;          // answer bytes so far, head and body
  std::shared_ptr<ReadGate> gate;
  std::function<void()> wake;      // asks the transfer thread to resume it
  // Touched on the transfer thread alone, hence neither atomic nor locked.
  bool paused = false;             // waits at its gate
  // Body bytes only, measured against max_body; `seen` includes the head and serves the rate.
  std::uint64_t taken = 0;  // body bytes received so far
  bool follow = false;
  bool no_body = false;  // HEAD: a declared length announces nothing to read
  // curl writes its error text here, so the buffer has to live as long as the easy handle.
  char errbuf[CURL_ERROR_SIZE] = {};

  // Header lines of the head being read; they move into the result when the blank line closes it.
  Headers pending;
  bool streaming = false;
  bool redirecting = false;
  // Copied from curl by finish, already resolved to a full address, so a relative Location needs
  // no handling in send.
  std::string redirect_url;
  HttpResult result;
  // Whoever sets this first decides the outcome; later attempts to finish the transfer do nothing.
  std::atomic<bool> finished{false};
  std::atomic<bool> settled{false};  // the transfer thread let go of it
  std::unique_ptr<DoneChannel> done;
  std::shared_ptr<ContextLife::State> life;

  // curl calls this once per header line. Returning anything but the line's length fails the
  // transfer, and the flag set just before tells finish which error text to use.
  static size_t on_header(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::size_t len = size * n;
    std::string_view line(p, len);
    t->moved(len);
    // A status line starts a new head, so the headers of an interim answer such as 100 do not mix
    // with those of the final one.
    if (line.starts_with("HTTP/")) {
      t->pending.clear();
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200) return len;  // 100 Continue and friends
      auto& r = t->result.response;
      r.status = code;
      r.headers = std::move(t->pending);
      t->pending.clear();
      t->result.got_head = true;
      // A redirect status without a Location cannot be followed and is treated as a final answer.
      t->redirecting = t->follow && is_redirect_status(code) && r.header("location").has_value();
      // Only a 2xx body goes to on_chunk; the body of an error answer is kept in the result, where
      // the caller can read it.
      t->streaming = t->on_chunk && code >= 200 && code < 300;
      // The caller's head callbacks are skipped here, so they do not hear of a hop that send is
      // about to deal with itself.
      if (t->redirecting) return len;
      if (t->on_head) t->on_head(code, r.headers);
      if (t->accept_head && !t->accept_head(code, r.headers)) {
        t->result.stopped = true;
        return 0;
      }
      // A body announced above the cap is refused before any of it arrives.
      if (auto length = declared_body_length(r.headers); length && !t->no_body && *length > t->max_body) {
        t->result.too_large = true;
        return 0;
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      // "Content-Type: text/html\r\n" is stored as "content-type" and "text/html". Lower-casing
      // here lets later lookups compare names directly.
      auto name = text::ascii_lower(line.substr(0, colon));
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      // Repeated names stay separate entries in the order they came; nothing is joined.
      t->pending.emplace_back(std::move(name), std::string(value));
    }
    return len;
  }

  static size_t on_write(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::size_t len = size * n;
    std::string_view piece(p, len);
    // Held, untouched, until the gate opens (libcurl hands it over again).
    if (t->gate && t->gate->hold(t->wake)) {
      // The resume command is carried out by this same thread after the callback has returned, so
      // it finds the flag set even if the gate opens right now.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Comes after the gate check, because curl delivers a held piece again and it would otherwise
    // count twice.
    t->moved(len);
    // Counted whether the bytes are kept, handed on or dropped.
    if (len > t->max_body || t->taken > t->max_body - len) {
      // Testing len first keeps `max_body - len` from wrapping, and no sum can overflow. With a
      // cap of 100 and 90 taken, a piece of 10 passes (90 > 90 is false) and one of 11 is refused
      // (90 > 89).
      t->result.too_large = true;
      return 0;
    }
    t->taken += len;
    if (t->streaming) {
      if (!t->on_chunk(piece)) {
        t->result.stopped = true;
        return 0;
      }
      return len;
    }
    auto& body = t->result.response.body;
    // Reports the piece as consumed so that the transfer still runs to its end. The size is tested
    // before appending, so the kept text can exceed the cap by part of one piece.
    if (t->on_chunk && body.size() >= kStreamErrorBodyCap) return len;
    body.append(piece);
    return len;
  }
};

// Runs transfers on one thread, which alone works the curl multi handle, as that handle must not
// be used from two threads at once. Other threads queue commands under m_ and call
// curl_multi_wakeup, the one multi call meant for use from elsewhere.
class TransferEngine {
 public:
  // The thread starts last, since loop() uses multi_ at once.
  TransferEngine() {
    ensure_curl_global();
    multi_ = curl_multi_init();
    if (!multi_) throw Error("curl_multi_init failed");
    thread_ = std::thread([this] { loop(); });
  }
  // The loop ends the remaining transfers before the join returns, so multi_ is idle when it is
  // cleaned up. Must not run on the transfer thread, which would then join itself.
  ~TransferEngine() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  // These three only queue a command and return. Commands are applied in the order queued, so an
  // abort posted after its start finds the transfer already added.
  void start(std::shared_ptr<Transfer> t) { post({std::move(t), Cmd::start}); }
  void abort(std::shared_ptr<Transfer> t) { post({std::move(t), Cmd::abort}); }
  // A transfer paused at its gate reads on.
  void resume(std::shared_ptr<Transfer> t) { post({std::move(t), Cmd::resume}); }

 private:
  struct Cmd {
    std::shared_ptr<Transfer> t;
    enum Kind { start, abort, resume } kind;
  };

  void post(Cmd c) {
    {
      std::lock_guard l(m_);
      if (stop_) {
        // Once stop_ is set the loop may never look at the queue again, so the transfer is ended
        // right here and its waiter still gets a result.
        finish(*c.t, CURLE_ABORTED_BY_CALLBACK, "transfer engine stopped");
        return;
      }
      cmds_.push_back(std::move(c));
    }
    // The loop may be asleep in curl_multi_poll. A wakeup sent while it is busy makes its next
    // poll return at once, so the command is not left lying.
    curl_multi_wakeup(multi_);
  }

  // Ends a transfer exactly once. The order matters: the result is filled while the easy handle
  // still exists, then the callbacks are dropped, and only then is the waiter told.
  static void finish(Transfer& t, CURLcode code, std::string_view why = {}) {
    if (t.finished.exchange(true)) return;
    auto& r = t.result;
    if (t.easy) {
      char* url = nullptr;
      // The strings curl returns belong to the handle, so they are copied before release() frees
      // it.
      if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) r.response.url = url;
      char* loc = nullptr;
      if (curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) t.redirect_url = loc;
    }
    // A reason given by this layer wins over the code. An answer cut for being too slow therefore
    // does not also count as timed_out, though it passes the time-out code.
    if (!why.empty()) {
      r.error = std::string(why);
    } else if (code != CURLE_OK) {
      // Both flags come from a callback that returned 0, which curl itself would report as a mere
      // write failure, so they are looked at first.
      if (r.stopped) r.error = "transfer stopped by its reader";
      else if (r.too_large) r.error = "answer larger than " + std::to_string(t.max_body) + " bytes";
      else if (t.errbuf[0]) r.error = t.errbuf;
      else r.error = curl_easy_strerror(code);
      // libcurl's low-speed check ends it with the time-out's code.
      r.stalled = code == CURLE_OPERATION_TIMEDOUT && t.stall_after &&
                  std::string_view(t.errbuf).starts_with("Operation too slow");
      if (r.stalled) r.error = "no data received for " + std::to_string(t.stall_after->count()) + " s";
      r.timed_out = code == CURLE_OPERATION_TIMEDOUT && !r.stalled;
    }
    t.release();
    // Set after release(), because send's cancellation path takes it as proof that the callbacks
    // are gone.
    t.settled = true;
    std::lock_guard l(t.life->m);
    if (!t.life->gone) t.done->try_send(boost::system::error_code{});
  }

  // Each round applies the queued commands, lets curl move data, collects finished transfers and
  // then sleeps until there is activity, a wakeup or a rate to check.
  void loop() {
    // Keeps every running transfer alive while curl holds raw pointers into it, and finds it again
    // by the handle that curl's messages name.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    for (;;) {
      std::deque<Cmd> cmds;
      bool stopping;
      {
        std::lock_guard l(m_);
        // Taken out in one go so that the commands run without the lock: a callback run on the way
        // may open a gate, which posts a command and locks m_ again.
        cmds.swap(cmds_);
        // Read under the same lock as the queue. Whatever was queued before the stop is in this
        // batch and nothing is queued after it, so no command is left behind.
        stopping = stop_;
      }
      for (auto& c : cmds) {
        if (c.kind == Cmd::abort) {
          // A transfer that was never added, or has already ended, is not in the map and is not
          // removed from curl. Removal must come before finish, which frees the handle.
          if (c.t->easy && active.erase(c.t->easy)) curl_multi_remove_handle(multi_, c.t->easy);
          finish(*c.t, CURLE_ABORTED_BY_CALLBACK, "transfer cancelled");
        } else if (c.kind == Cmd::resume) {
          // A resume can arrive late, after the transfer has ended or already gone on; it is then
          // ignored.
          if (!c.t->paused || !c.t->easy || !active.count(c.t->easy)) continue;
          // Its rate is judged afresh: the wait was the reader's.
          c.t->paused = false;
          if (c.t->pace) c.t->pace->restart(c.t->seen, RateWindow::Clock::now());
          // May deliver the held piece from within this call, and on_write may pause again; that
          // is why `paused` is cleared beforehand and not afterwards.
          curl_easy_pause(c.t->easy, CURLPAUSE_CONT);
        } else if (!c.t->finished) {
          if (curl_multi_add_handle(multi_, c.t->easy) != CURLM_OK) {
            finish(*c.t, CURLE_FAILED_INIT, "curl could not start the transfer");
            continue;
          }
          active.emplace(c.t->easy, c.t);
        }
      }
      if (stopping) {
        // Each transfer still running gets a result, so no coroutine is left waiting on a stopped
        // engine.
        for (auto& [easy, t] : active) {
          curl_multi_remove_handle(multi_, easy);
          finish(*t, CURLE_ABORTED_BY_CALLBACK, "transfer engine stopped");
        }
        return;
      }
      int running = 0;
      // on_header, on_write and the caller's callbacks run inside this call; a slow one holds up
      // every transfer of the engine.
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Both values are copied out first, because the message is no longer valid once its handle
        // has been removed.
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        auto it = active.find(easy);
        curl_multi_remove_handle(multi_, easy);
        if (it == active.end()) continue;
        // Holds the transfer through the erase below, which drops the map's reference.
        auto t = it->second;
        active.erase(it);
        finish(*t, code);
      }
      curl_multi_poll(multi_, nullptr, 0, end_slow_answers(active), nullptr);
    }
  }

  // Ends the answers that fell below their rate; returns how long the loop
  // may wait before it looks again (a fraction of the shortest window).
  int end_slow_answers(std::unordered_map<CURL*, std::shared_ptr<Transfer>>& active) {
    using namespace std::chrono;
    const auto now = RateWindow::Clock::now();
    auto wait = milliseconds(1000);
    for (auto it = active.begin(); it != active.end();) {
      const auto t = it->second;
      if (!t->too_slow(now)) {
        // A quarter of the window, kept between 10 ms and 1 s: a window of 200 ms gives 50, one of
        // 20 ms gives 10, and the default 30 s leaves the wait at 1000.
        if (t->rate) wait = std::min(wait, std::max(milliseconds(10), t->rate->window / 4));
        ++it;
        continue;
      }
      curl_multi_remove_handle(multi_, it->first);
      it = active.erase(it);
      // Has to be set before finish, whose signal lets the coroutine move the result away.
      t->result.too_slow = true;
      finish(*t, CURLE_OPERATION_TIMEDOUT, slower_than_text(*t->rate));
    }
    return static_cast<int>(wait.count());
  }

  // Whole seconds read as seconds, anything else as milliseconds: 30000 becomes "30 s" and 1500
  // stays "1500 ms".
  static std::string slower_than_text(const ReadRate& rate) {
    const auto ms = rate.window.count();
    return ms % 1000 ? fmt::format("slower than {} bytes in {} ms", rate.bytes, ms)
                     : fmt::format("slower than {} bytes in {} s", rate.bytes, ms / 1000);
  }

  CURLM* multi_ = nullptr;
  // Guards cmds_ and stop_.
  std::mutex m_;
  std::deque<Cmd> cmds_;
  bool stop_ = false;
  std::thread thread_;
};

// If the initialisation throws, call_once does not count it as done, and the next caller tries
// again.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("curl_global_init failed");
  });
}

std::shared_ptr<TransferEngine> make_transfer_engine() { return std::make_shared<TransferEngine>(); }

// Sets neither a filename nor a content type, so prepare sends it as a plain form field.
MultipartPart MultipartPart::text(std::string name, std::string value) {
  MultipartPart p;
  p.name = std::move(name);
  p.bytes = std::make_shared<const std::string>(std::move(value));
  return p;
}

// The bytes are shared, not copied. A null pointer is sent as an empty part.
MultipartPart MultipartPart::memory(std::string name, std::string filename, std::string content_type,
                                    std::shared_ptr<const std::string> bytes) {
  MultipartPart p;
  p.name = std::move(name);
  p.filename = std::move(filename);
  p.content_type = std::move(content_type);
  p.bytes = std::move(bytes);
  return p;
}

// The stream's position is shared with every other holder of `file`, so one stream must not feed
// two transfers at the same time.
MultipartPart MultipartPart::from_open_file(std::string name, std::string filename, std::string content_type,
                                            std::shared_ptr<std::FILE> file, std::uint64_t length) {
  MultipartPart p;
  p.name = std::move(name);
  p.filename = std::move(filename);
  p.content_type = std::move(content_type);
  p.open_file = std::move(file);
  p.length = length;
  return p;
}

// Only records the path. The file is opened by prepare at each hop, so a missing file shows up as
// the error of send.
MultipartPart MultipartPart::from_file(std::string name, std::string filename, std::string content_type,
                                       std::filesystem::path path) {
  MultipartPart p;
  p.name = std::move(name);
  p.filename = std::move(filename);
  p.content_type = std::move(content_type);
  p.file = std::move(path);
  return p;
}

// Takes effect at the next body piece; one already being handed over is not interrupted.
void ReadGate::close() {
  std::lock_guard l(m_);
  closed_ = true;
}

void ReadGate::open() {
  std::function<void()> resume;
  {
    std::lock_guard l(m_);
    closed_ = false;
    // Moved out and called after the lock is released, so the callback can take the engine's lock
    // or use this gate again without a deadlock.
    resume = std::move(resume_);
    resume_ = nullptr;
  }
  if (resume) resume();
}

// Testing the flag and storing the callback under one lock leaves no gap in which open() could run
// and miss the waiter. There is room for one callback, so a gate serves one transfer at a time.
bool ReadGate::hold(std::function<void()> resume) {
  std::lock_guard l(m_);
  if (closed_) resume_ = std::move(resume);
  return closed_;
}

// Stored names are already lower-case, so only the asked name is converted. The first of several
// equal names wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  auto want = text::ascii_lower(name);
  for (auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

bool fits_header_line(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    // As plain char, bytes from 0x80 up may be negative and would pass for control characters;
    // unsigned, UTF-8 text gets through.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::optional<Origin> url_origin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{text::ascii_lower(scheme), text::ascii_lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

namespace {

// A socket of a pinned transfer, opened only to one of its own addresses.
curl_socket_t open_pinned_socket(void* arg, curlsocktype, curl_sockaddr* a) {
  const auto& allowed = static_cast<Transfer*>(arg)->pinned;
  std::optional<asio::ip::address> to;
  if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    to = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a->addr);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), in->sin6_addr.s6_addr, b.size());
    to = asio::ip::address_v6(b);
  }
  // Any other address family leaves `to` empty and is refused as well; curl then treats this
  // connection attempt as failed.
  if (!to || std::find(allowed.begin(), allowed.end(), *to) == allowed.end()) return CURL_SOCKET_BAD;
  return ::socket(a->family, a->socktype, a->protocol);
}

// "+host:port:addr,addr": an entry of the transfer's own, which replaces what
// an earlier transfer left for the name and times out like a looked-up one.
std::string resolve_entry(const HttpRequest::Pin& pin) {
  std::string entry = fmt::format("+{}:{}:", pin.host, pin.port);
  for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
    if (i) entry += ',';
    const auto& a = pin.addresses[i];
    entry += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  }
  return entry;
}

// Builds the easy handle for one hop; a failure text when that is impossible.
std::optional<std::string> prepare(Transfer& t, const HttpRequest& req, std::chrono::milliseconds timeout) {
  // Refused before anything is built; the value itself is never quoted.
  for (auto& [k, v] : req.headers)
    if (!fits_header_line(k) || !fits_header_line(v)) return "a header holds a control character";
  if (req.bearer && !fits_header_line(*req.bearer)) return "the access token holds a control character";
  if (!fits_header_line(req.content_type)) return "the content type holds a control character";
  // A failure from here on leaves the handle and lists in `t`, whose destructor frees them.
  t.easy = curl_easy_init();
  if (!t.easy) return "curl_easy_init failed";
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  // Redirects must come back to send, which checks the origin before it asks the next address.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // What remains of the overall deadline. Zero stands for no deadline here; send has already
  // turned away one that ran out.
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (req.keepalive) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(req.keepalive->idle.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(req.keepalive->interval.count()));
  }
  if (req.stall_after) {
    // Under a byte a second (libcurl averages over its last few seconds)
    // for the whole interval: nothing moves.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // A time of 0 would switch curl's check off, so less than a second is raised to 1.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, req.stall_after->count())));
  }
  if (req.no_proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (req.pin) {
    // An empty pin fails the request; it must not fall back to an ordinary lookup.
    if (req.pin->addresses.empty() || !fits_header_line(req.pin->host)) return "no vetted address to reach";
    // A proxy would look the name up itself.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    t.resolve = curl_slist_append(t.resolve, resolve_entry(*req.pin).c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve);
    // Kept in the transfer because open_pinned_socket reads the list from the transfer thread
    // later on.
    t.pinned = req.pin->addresses;
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_pinned_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  }

  bool has_content_type = false;
  for (auto& [k, v] : req.headers) {
    // Caller's header names come in any case. One found here stops the default content type from
    // being added further down.
    if (text::iequals_ascii(k, "content-type")) has_content_type = true;
    // libcurl drops "Name:" with a blank value; "Name;" sends it empty.
    t.slist = curl_slist_append(t.slist, (v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  if (req.bearer) t.slist = curl_slist_append(t.slist, ("Authorization: Bearer " + *req.bearer).c_str());
  // A name without a value removes curl's own "Expect: 100-continue", which can make an upload
  // wait for an interim answer before its body goes out.
  t.slist = curl_slist_append(t.slist, "Expect:");

  const std::string& m = req.method;
  // Multipart fields take precedence: `body` is not looked at when there are any.
  if (!req.multipart.empty()) {
    t.mime = curl_mime_init(e);
    for (auto& p : req.multipart) {
      auto* part = curl_mime_addpart(t.mime);
      curl_mime_name(part, p.name.c_str());
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
      auto r = std::make_unique<PartReader>();
      if (p.open_file) {
        // Rewound for each hop, since a 307 or 308 sends the same stream again after an earlier
        // hop has read it.
        if (std::fseek(p.open_file.get(), 0, SEEK_SET) != 0) return std::string("cannot read the file: ") + std::strerror(errno);
        r->file = p.open_file;
        r->size = p.length;
      } else if (p.file) {
        std::error_code ec;
        auto size = std::filesystem::file_size(*p.file, ec);
        if (ec) return "cannot read " + p.file->string() + ": " + ec.message();
        std::FILE* f = std::fopen(p.file->c_str(), "rb");
        if (!f) return "cannot read " + p.file->string() + ": " + std::strerror(errno);
        r->file = std::shared_ptr<std::FILE>(f, [](std::FILE* x) { std::fclose(x); });
        r->size = size;
      } else {
        r->bytes = p.bytes ? p.bytes : std::make_shared<const std::string>();
        r->size = r->bytes->size();
      }
      curl_mime_data_cb(part, static_cast<curl_off_t>(r->size), &PartReader::read, &PartReader::seek, nullptr,
                        r.get());
      // curl keeps the raw pointer passed above. The reader sits behind a unique_ptr, so its
      // address holds while the vector grows.
      t.readers.push_back(std::move(r));
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
    // Setting the mime body makes the request a POST; this changes just the method word.
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (req.body) {
    t.body = *req.body;
    if (!has_content_type) t.slist = curl_slist_append(t.slist, ("Content-Type: " + req.content_type).c_str());
    // The explicit size lets the body contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    // No body at all: libcurl would otherwise label the empty body as a form.
    if (!has_content_type) t.slist = curl_slist_append(t.slist, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  // Set once the list is complete, as the branches above may still append to it.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.slist);
  return std::nullopt;
}

}  // namespace

// The engine may be shared with other clients and must not be null, because send uses it directly.
HttpClient::HttpClient(std::shared_ptr<TransferEngine> engine, bool follow_redirects)
    : engine_(std::move(engine)), follow_(follow_redirects) {}

std::shared_ptr<HttpClient> HttpClient::make(bool follow_redirects) {
  return std::make_shared<HttpClient>(make_transfer_engine(), follow_redirects);
}

// Takes the request by value since following a redirect rewrites its method, body and address.
awaitable<HttpResult> HttpClient::send(HttpRequest req) const {
  using clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  // Fixed once for all hops: with a time-out of 10 s and a first hop of 4 s, the second has 6 s
  // left.
  const auto deadline = req.timeout ? std::optional(clock::now() + *req.timeout) : std::nullopt;
  auto engine = engine_;
  // Every hop is held to the origin of the address first asked.
  const auto origin = url_origin(req.url);

  for (int hop = 0;; ++hop) {
    std::chrono::milliseconds left{0};
    if (deadline) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
      // Caught here because prepare would take a remainder of 0 for no time-out at all.
      if (left.count() <= 0) {
        HttpResult r;
        r.error = "Operation timed out after " + std::to_string(req.timeout->count()) + " milliseconds";
        r.timed_out = true;
        co_return r;
      }
    }
    auto t = std::make_shared<Transfer>(ex);
    t->follow = follow_;
    // Copied, not moved, since a further hop needs the callbacks again.
    t->on_chunk = req.on_chunk;
    t->on_head = req.on_head;
    t->accept_head = req.accept_head;
    t->max_body = req.max_body;
    t->stall_after = req.stall_after;
    if (!req.event_stream) t->rate = req.min_rate.value_or(min_rate_);
    if (req.gate) {
      t->gate = req.gate;
      // Weak on both sides: the transfer holds the gate and the gate may hold this callback, so a
      // strong pointer would keep the transfer alive in a circle.
      t->wake = [e = std::weak_ptr(engine), w = std::weak_ptr(t)] {
        auto engine = e.lock();
        auto transfer = w.lock();
        if (engine && transfer) engine->resume(std::move(transfer));
      };
    }
    t->no_body = req.method == "HEAD";
    if (auto err = prepare(*t, req, left)) {
      HttpResult r;
      r.error = *err;
      co_return r;
    }

    // From here until the signal the transfer's fields belong to the engine's thread.
    engine->start(t);
    boost::system::error_code ec;
    co_await t->done->async_receive(asio::redirect_error(use_awaitable, ec));
    if (ec) {
      // Cancelled by the caller: stop the transfer and wait until the
      // transfer thread has let go of the callbacks before unwinding.
      co_await asio::this_coro::throw_if_cancelled(false);
      // While the coroutine still counts as cancelled, the next co_await could throw; the state is
      // cleared so that the waits below can run.
      co_await asio::this_coro::reset_cancellation_state();
      // (A channel whose receive was cancelled may swallow the next value,
      // so the wait watches the flag instead.)
      engine->abort(t);
      asio::steady_timer timer(ex);
      while (!t->settled) {
        timer.expires_after(std::chrono::milliseconds(2));
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ignored));
      }
      // Cancellation reaches the caller as an exception, not as an HttpResult.
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    HttpResult result = std::move(t->result);
    if (!t->redirecting) co_return result;
    // A redirect that is not followed to its end leaves no final answer.
    auto unfollowed = [&result](std::string why) {
      // An empty reason keeps the error that the hop itself ended with.
      if (!why.empty()) result.error = std::move(why);
      result.got_head = false;
      return std::move(result);
    };
    if (!result.ok()) co_return unfollowed({});

    // Follow the redirect ourselves.
    if (hop + 1 >= kMaxRedirects)
      co_return unfollowed("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    // An empty or unreadable address yields no origin and is refused just below.
    auto to = url_origin(t->redirect_url);
    if (!origin || !to || (to->scheme != "http" && to->scheme != "https"))
      co_return unfollowed("redirect to an unusable address refused");
    // Another scheme (https to http included), host or port is another
    // origin: nothing of it is asked, whatever the address.
    if (!(*to == *origin)) co_return unfollowed("redirect to another origin refused");
    const long status = result.response.status;
    // A POST answered with 302 goes on as a GET without a body, while a PUT answered with 302, or
    // anything answered with 307 or 308, is repeated as it was. HEAD stays HEAD.
    if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) {
      if (req.method != "HEAD") req.method = "GET";
      req.body.reset();
      req.multipart.clear();
    }
    // The headers and bearer token go along to the next hop; the origin check above is what ties
    // them to the first host.
    req.url = t->redirect_url;
  }
}

std::optional<std::uint64_t> declared_body_length(const Headers& headers) {
  std::optional<std::uint64_t> length;
  for (auto& [name, value] : headers) {
    if (name == "transfer-encoding") return std::nullopt;  // chunked: the length is not known
    // The first well-formed length counts and malformed ones are passed over. The loop still runs
    // on, so a later transfer-encoding overrides a length already found.
    if (name != "content-length" || length) continue;
    // Nineteen digits at most always fit in 64 bits, so stoull cannot overflow.
    if (value.empty() || value.size() > 19 || !std::all_of(value.begin(), value.end(), [](char c) {
          return c >= '0' && c <= '9';
        }))
      continue;
    length = std::stoull(value);
  }
  return length;
}

std::optional<std::string> header_media_type(const std::optional<std::string>& content_type) {
  if (!content_type || !std::all_of(content_type->begin(), content_type->end(), [](char c) {
        return c == '\t' || (c >= 32 && c <= 126);
      }))
    return std::nullopt;
  std::string_view value = *content_type;
  // "text/html; charset=utf-8" gives "text/html"; without a semicolon the whole value is taken.
  return std::string(text::trim(value.substr(0, value.find(';'))));
}

}  // namespace vq::api
