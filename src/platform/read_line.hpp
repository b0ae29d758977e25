#pragma once
// One line from a stream descriptor (a socket, a pipe), for the short
// messages of the single instance and the test display helper.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace vq::platform {

// Reads until '\n' (not kept) or the end of the stream (what came before
// it). Nothing when the line passes `max` bytes, however the writer splits
// it, or the time-out passes first. Reads no further than the bound allows,
// so a line is never held beyond `max` + 1 bytes.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout, std::size_t max);

}  // namespace vq::platform
