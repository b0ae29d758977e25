/*
 * Declares the shell command registration and the constants those commands report.
 */
#pragma once
#include "app/dispatcher.hpp"

namespace vq {

inline constexpr const char* kAppVersion = VELQOR_VERSION;
inline constexpr const char* kCoreName = "cpp";

void register_shell_commands(CommandTable& t);

}  // namespace vq
