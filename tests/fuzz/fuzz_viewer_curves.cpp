// libFuzzer target: any bytes through the viewer-curves envelope builder,
// which ends in a well-formed envelope or in one of its own texts, and
// refuses as JSON exactly what the program's reader refuses. Seeds:
// corpus/viewer_curves/.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "transfer/viewer_curves.hpp"
#include "util/error.hpp"
#include "util/gzip.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

// An entry ending in a colon and a space is a prefix with a varying tail; the others are whole
// messages. A refusal worded in another way aborts the run.
constexpr std::string_view kTexts[] = {
    "gunzip failed: ", "bundle exceeds 256MB", "bundle is not UTF-8", "bundle parse failed: ",
    "curves parse failed: ", "bundle exceeds viewer instance expansion limit", "bundle exceeds viewer vertex limit",
};

bool known(std::string_view text) {
  for (auto t : kTexts)
    if (t.ends_with(": ") ? text.starts_with(t) : text == t) return true;
  return false;
}

// Reads four bytes, lowest first, so 01 02 00 00 gives 513. The index is not checked: at + 4 must
// not pass the end of b.
std::uint32_t u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v * 256 + static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Gzip input leaves parsed empty, so the two comparisons with the program's own reader below
  // apply to plain input alone.
  const bool gzipped = size >= 3 && vq::gzip::has_magic(bytes);
  std::optional<vq::json::value> parsed;
  if (!gzipped && vq::text::is_valid_utf8(bytes)) parsed = vq::json::try_parse(bytes);
  std::string envelope;
  try {
    envelope = vq::transfer::build_viewer_curves_envelope(bytes);
  } catch (const vq::Error& e) {
    std::string_view message = e.what();
    if (!known(message)) std::abort();
    if (!gzipped && message.starts_with("bundle parse failed: ") && parsed && parsed->is_object()) std::abort();
    return 0;
  }
  if (!gzipped && !(parsed && parsed->is_object())) std::abort();
  if (envelope.size() < 20 || envelope.compare(0, 4, "VVC1") != 0) std::abort();
  const std::uint64_t curves = u32(envelope, 4), floats = u32(envelope, 8), json_len = u32(envelope, 12);
  // The JSON is padded to a multiple of four: a length of 5 takes 8 bytes and puts the table at
  // 28. The 64-bit operands keep the size sum below from wrapping around.
  const std::uint64_t table = 20 + (json_len + 3) / 4 * 4;
  if (u32(envelope, 16) != 0 || envelope.size() != table + 16 * curves + 4 * floats) std::abort();
  auto header = vq::json::try_parse(std::string_view(envelope).substr(20, json_len));
  if (!header || !header->is_object()) std::abort();
  // Each 16-byte record holds a first vertex, a vertex count and two bounded words, and the runs
  // must join without a gap. Counts 2 and 3 need starts 0 and 2, which leaves next at 5 and floats
  // at 15.
  std::uint64_t next = 0;
  for (std::uint64_t i = 0; i < curves; ++i) {
    if (u32(envelope, table + 16 * i) != next || u32(envelope, table + 16 * i + 4) < 2 ||
        u32(envelope, table + 16 * i + 12) > 1 || u32(envelope, table + 16 * i + 8) > 0xFFFFFF)
      std::abort();
    next += u32(envelope, table + 16 * i + 4);
  }
  if (3 * next != floats) std::abort();
  return 0;
}
