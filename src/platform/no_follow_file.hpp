#pragma once
// File operations that never follow a symbolic link in the last component
// of a path (O_NOFOLLOW), so a link placed after a check is not followed.
// Windows has reparse points where this layer has symbolic links.
#include <filesystem>
#include <string>
#include <string_view>

namespace vq::platform {

// A file created (or truncated) for writing. Throws vq::Error with the
// system's text.
class NoFollowWriter {
 public:
  explicit NoFollowWriter(const std::filesystem::path& path, unsigned mode = 0644);
  ~NoFollowWriter();
  NoFollowWriter(const NoFollowWriter&) = delete;
  NoFollowWriter& operator=(const NoFollowWriter&) = delete;

  void write(std::string_view bytes);
  void close();

 private:
  int fd_ = -1;
};

// Copies one regular file, replacing the target; the target keeps the
// source's permission bits. Throws vq::Error with the system's text.
void copy_file_no_follow(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole regular file. Throws vq::Error with the system's text.
std::string read_file_no_follow(const std::filesystem::path& path);

}  // namespace vq::platform
