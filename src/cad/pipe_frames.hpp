#pragma once
// The length-prefixed frames of the local-socket transport: 4 bytes of
// little-endian length, then that many bytes of UTF-8 JSON text.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vq::cad {

// Splits the bytes read from a connection into frames. A frame's length is
// checked against the limit as soon as its 4 length bytes are there.
class CadPipeFrameReader {
 public:
  struct NeedMore {};
  struct TooLarge {
    std::uint32_t announced;
  };
  using Next = std::variant<NeedMore, std::string, TooLarge>;

  void append(std::string_view bytes);
  // The next whole frame's text (invalid UTF-8 mended), more bytes needed, or
  // a length over `limit`.
  Next next(std::uint32_t limit);

 private:
  std::string buf_;
  std::size_t start_ = 0;  // consumed bytes at the front of buf_
};

// One frame: the length, then the text.
std::string cad_pipe_frame(std::string_view text);

}  // namespace vq::cad
