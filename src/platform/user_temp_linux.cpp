#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/user_temp.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vq::platform {

std::filesystem::path user_temp_dir() {
  auto base = fs::local_app_data_dir();
  if (!base) throw Error("no local application data folder");
  return *base / "@velqor" / "tmp";
}

std::filesystem::path ensure_user_temp_dir() {
  auto dir = user_temp_dir();
  const auto refuse = [&] { return Error(dir.string() + ": not a private folder owned by the current user"); };
  struct stat st {};
  // Checked before the mode is set, so a link in its place never has its
  // target's mode changed.
  if (::lstat(dir.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())) throw refuse();
  fs::ensure_dir(dir, 0700);
  if (::lstat(dir.c_str(), &st) != 0) throw Error(dir.string() + ": " + std::strerror(errno));
  // Our own folder, left open to others by an earlier start: closed again.
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), 0700) != 0 || ::lstat(dir.c_str(), &st) != 0)
      throw Error(dir.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) throw refuse();
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dir, ec);
  if (ec) throw Error(dir.string() + ": " + ec.message());
  return canonical;
}

}  // namespace vq::platform
