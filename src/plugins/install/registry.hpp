#pragma once
// The registry reads and writes of the plug-in installers, all through reg.exe.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.hpp"

namespace vq::plugins {

// Trimmed, trailing backslashes removed, the long hive names HKEY_CURRENT_USER
// and HKEY_LOCAL_MACHINE (upper case only) made HKCU and HKLM, ASCII letters
// lower-cased.
std::string normalize_registry_path(std::string_view key);

// The names of the direct sub-keys of `key` among the key lines of a
// "reg query" answer, in output order; value lines, blank lines and deeper
// keys are not sub-keys.
std::vector<std::string> parse_registry_subkeys(std::string_view key, std::string_view output);

// The direct sub-keys of a key; empty when reg cannot run or fails.
std::vector<std::string> list_registry_subkeys(std::string_view key,
                                               std::chrono::milliseconds limit = platform::kRegRunLimit);

// Writes one value (overwriting it). Throws vq::Error naming the value.
void reg_add_value(std::string_view key, std::string_view name, std::string_view type, std::string_view data,
                   std::chrono::milliseconds limit = platform::kRegRunLimit);

}  // namespace vq::plugins
