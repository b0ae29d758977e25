#pragma once
// What tests set and read of files besides their content: permission bits,
// last-write time, a folder's entries; sizes in MiB.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vq::test {

inline constexpr std::uint64_t kMiB = 1'048'576;

// The permission bits of a file or folder (links followed). Throws when it
// cannot be looked up.
unsigned mode_of(const std::filesystem::path& p);

// Sets a file's last-write time (a link's own, not its target's).
void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t);

// The names of a folder's entries, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace vq::test
