/*
 * Runs one blocking HTTP exchange per call on a fresh curl handle and sorts the result into a
 * reply or a failure kind. The two callbacks share a Transfer with perform: they collect the body,
 * note that the final head has arrived and stop the exchange once the size cap is passed. After
 * curl returns, perform reads those flags to tell a failure before the head from one after it.
 */
#include "mcp_control/http_call.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vq::http_call {

namespace {

struct Transfer {
  CURL* h = nullptr;
  std::size_t max_body = 0;
  bool head_done = false;
  bool too_large = false;
  std::string body;
};

// Called by curl once per header line; the bare CRLF marks the end of a head. Heads with a 1xx
// status are passed over, since the real answer is still to come.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (len == 2 && data[0] == '\r' && data[1] == '\n') {
    long code = 0;
    curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->head_done = true;
      curl_off_t announced = -1;
      curl_easy_getinfo(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      // Without a Content-Length curl reports -1, and the cap is then left to on_body. With
      // max_body 1000 and 5000 announced, returning 0 instead of len makes curl abort before any
      // body is read.
      if (announced >= 0 && static_cast<std::uint64_t>(announced) > t->max_body) {
        t->too_large = true;
        return 0;
      }
    }
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Reply perform(const Request& req) {
  global_init();
  Reply reply;
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) {
    reply.failure = Failure::Send;
    reply.error = "curl_easy_init failed";
    return reply;
  }
  Transfer t;
  t.h = h.get();
  t.max_body = req.max_body;
  curl_slist* headers = nullptr;
  for (auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());
  // A header name with nothing after the colon removes the header, so curl does not wait for a 100
  // Continue before a larger body.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hold(headers, curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(t.h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(t.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.h, CURLOPT_PROXY, "");
  curl_easy_setopt(t.h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(t.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(t.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(t.h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(t.h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(t.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(t.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(t.h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(t.h, CURLOPT_WRITEDATA, &t);
  if (req.method == "GET") {
    curl_easy_setopt(t.h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(t.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // curl keeps only this pointer, so req.body must stay unchanged until perform returns; the
    // explicit size lets the body hold NUL bytes.
    curl_easy_setopt(t.h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(t.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }

  CURLcode rc = curl_easy_perform(t.h);
  curl_easy_getinfo(t.h, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc == CURLE_OK) {
    reply.body = std::move(t.body);
    return reply;
  }
  reply.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // Tested first because a cap abort reaches here as a plain write error with head_done already
  // set, which would otherwise count as Read.
  if (t.too_large) reply.failure = Failure::TooLarge;
  else if (!t.head_done) reply.failure = rc == CURLE_OPERATION_TIMEDOUT ? Failure::SendTimeout : Failure::Send;
  else reply.failure = rc == CURLE_OPERATION_TIMEDOUT ? Failure::ReadTimeout : Failure::Read;
  return reply;
}

}  // namespace vq::http_call
