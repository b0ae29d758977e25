/*
 * Cuts a byte stream into length-prefixed frames and builds such frames for sending. Bytes are
 * appended as they arrive, then next() is called until it asks for more; a consumed frame only
 * moves start_, and the next append erases it.
 */
#include "cad/pipe_frames.hpp"

#include "util/text.hpp"

namespace vq::cad {

namespace {
std::uint32_t get_le32(const char* b) {
  std::uint32_t n = 0;
  // Going from the last byte down, 00 01 00 00 gives 256.
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(b[i]);
  return n;
}
}  // namespace

void CadPipeFrameReader::append(std::string_view bytes) {
  // Drop what was handed on before growing the buffer.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

CadPipeFrameReader::Next CadPipeFrameReader::next(std::uint32_t limit) {
  if (buf_.size() - start_ < 4) return NeedMore{};
  auto n = get_le32(buf_.data() + start_);
  if (n > limit) return TooLarge{n};
  // Widened before adding 4, so a length near the 32-bit maximum can't wrap to a small one.
  if (buf_.size() - start_ < std::size_t(n) + 4) return NeedMore{};
  auto text = text::lossy_utf8(std::string_view(buf_).substr(start_ + 4, n));
  start_ += std::size_t(n) + 4;
  return text;
}

std::string cad_pipe_frame(std::string_view text) {
  std::string frame;
  frame.reserve(text.size() + 4);
  auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  frame += text;
  return frame;
}

}  // namespace vq::cad
