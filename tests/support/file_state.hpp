#pragma once
// What tests set and read of a file besides its content: permission bits and
// last-write time.
#include <chrono>
#include <filesystem>

namespace vq::test {

// The permission bits of a file or folder (links followed). Throws when it
// cannot be looked up.
unsigned mode_of(const std::filesystem::path& p);

// Sets a file's last-write time (a link's own, not its target's).
void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t);

}  // namespace vq::test
