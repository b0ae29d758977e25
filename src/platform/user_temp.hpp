#pragma once
// The user's private temporary folder, where CAD plug-ins leave files for
// this process to pick up. On Windows this is the per-user %TEMP%; on Linux
// <local app data>/@velqor/tmp, kept at mode 0700.
#include <filesystem>

namespace vq::platform {

// Names the folder without touching the disk; throws vq::Error when no
// local application-data folder is known.
std::filesystem::path user_temp_dir();
// Creates the folder when missing, sets it to 0700 and checks that it is a
// real folder owned by this user; returns its canonical path. Throws
// vq::Error with the system's text.
std::filesystem::path ensure_user_temp_dir();

}  // namespace vq::platform
