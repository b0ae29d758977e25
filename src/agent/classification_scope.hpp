#pragma once
// Whether a classify/group request is limited to part of the drawing ("only
// the wall layers") rather than the whole of it. Inputs are lower-cased.
#include <string_view>

namespace vq::agent {

bool request_restricts_classification_ko(std::string_view t);
bool request_restricts_classification_en(std::string_view t);
bool request_restricts_classification_zh(std::string_view t);
// A word without its final "만": true when it is a number (3만 = 30,000).
bool is_numeral_stem(std::string_view stem);

}  // namespace vq::agent
