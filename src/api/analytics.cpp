#include "api/analytics.hpp"

namespace vq::api {

awaitable<void> post_analytics_events(const ApiClient& api, std::string access_token, const json::value& event) {
  // Built before the co_await: GCC 12 cannot keep string-literal temporaries
  // alive across a suspension.
  ApiCall call(std::string("POST"), std::string("/analytics/events/batch"), std::string("활동 기록"));
  call.auth(std::move(access_token))
      .body(json::object{{"events", json::array{event}}})
      .time_out(kAnalyticsTimeout)
      .send_failure(std::string("활동 기록 실패: "))
      .discard_answer();
  auto ignored = co_await api_send(api, std::move(call));
  (void)ignored;
}

}  // namespace vq::api
