#pragma once
// One plain HTTP exchange on libcurl: no proxy, no redirects, a whole-exchange
// time-out and a cap on the answer body. Blocking; callers run it off the
// asynchronous runtime.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vq::http_call {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{15000};
  std::size_t max_body = static_cast<std::size_t>(-1);
};

enum class Failure {
  None,
  SendTimeout,  // no answer head within the time-out
  Send,         // no answer head: refused, reset, name resolution, TLS, bad URL
  TooLarge,     // announced or received body above max_body
  ReadTimeout,  // head arrived, body did not finish in time
  Read,         // head arrived, body could not be read
};

struct Reply {
  Failure failure = Failure::None;
  std::string error;  // libcurl's description when failure != None
  long status = 0;
  std::string body;
};

Reply perform(const Request& req);

}  // namespace vq::http_call
