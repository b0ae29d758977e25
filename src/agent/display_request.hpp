#pragma once
// Whether a request asks to show/select/isolate something, or to hide it, and
// which object candidates of the canvas evidence may be targeted directly.
#include <string_view>

namespace vq::agent {

bool detect_display_request(std::string_view intent, std::string_view request);
bool request_has_hide_words(std::string_view request);
bool request_negates_hide(std::string_view request);
// A candidate's decision and source (exact bytes) and its posterior (NaN fails).
bool is_approved_object_candidate(std::string_view decision, std::string_view source,
                                  double posterior);

}  // namespace vq::agent
