// The project event-stream reader on any bytes: no crash; the same items
// whatever the piece boundaries; every event is one valid JSON text and every
// id could go out as a header.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/text.hpp"
#include "workshare/event_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vq::workshare::EventStreamReader;
  using vq::workshare::StreamItem;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<StreamItem> whole, pieces;
  EventStreamReader a, b;
  a.feed(bytes, whole);
  for (std::size_t at = 0; at < bytes.size(); at += piece) b.feed(bytes.substr(at, piece), pieces);
  if (whole != pieces) std::abort();

  for (std::size_t i = 0; i < whole.size(); ++i) {
    const auto& item = whole[i];
    if (item.kind == StreamItem::Kind::event && !vq::json::is_valid(item.text)) std::abort();
    if (item.kind == StreamItem::Kind::id) {
      if (item.text.size() > vq::workshare::kMaxEventIdBytes || vq::text::has_control(item.text)) std::abort();
      // An id is committed only together with its event.
      if (i + 1 >= whole.size() || whole[i + 1].kind != StreamItem::Kind::event) std::abort();
    }
  }
  return 0;
}
