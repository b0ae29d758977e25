#pragma once
// Records one user event at the back end's analytics endpoint.
#include "api/client.hpp"

namespace vq::api {

inline constexpr std::chrono::seconds kAnalyticsTimeout{20};

// POST /analytics/events/batch with a batch of one; throws vq::Error with
// the failure text. Callers run it detached and only log a failure.
awaitable<void> post_analytics_events(const ApiClient& api, std::string access_token, const json::value& event);

}  // namespace vq::api
