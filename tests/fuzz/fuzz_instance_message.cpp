// The hand-over of a second start: a line as the running instance reads it,
// and the lines a start makes of its arguments (the input split at zero
// bytes, the first part the working folder). Every line made fits the limit
// and reads back, and the arguments that fit arrive in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/single_instance.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

using namespace vq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static log::Capture quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)platform::decode_instance_message(text);

  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    auto nul = text.find('\0', at);
    parts.emplace_back(text.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  platform::InstanceMessage m{std::vector<std::string>(parts.begin() + 1, parts.end()), parts.front()};
  auto lines = platform::encode_instance_messages(m);
  if (lines.empty()) std::abort();
  std::vector<std::string> handed;
  for (const auto& line : lines) {
    if (line.size() > platform::kInstanceMessageLimit || line.find('\n') != std::string::npos) std::abort();
    auto back = platform::decode_instance_message(line);
    if (!back) std::abort();
    if (!m.args.empty() && !back->args.empty()) handed.insert(handed.end(), back->args.begin() + 1, back->args.end());
  }
  // Short inputs always fit: each argument arrives, in order, as valid UTF-8.
  if (size < 4096 && m.args.size() > 1) {
    if (handed.size() != m.args.size() - 1) std::abort();
    for (std::size_t i = 0; i < handed.size(); ++i)
      if (handed[i] != text::lossy_utf8(m.args[i + 1])) std::abort();
  }
  return 0;
}
