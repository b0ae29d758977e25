#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace vq {

// Proves that `path` names a regular file directly inside `staging_dir` (no
// sub-folder, no link) and returns its canonical path. With must_exist off a
// missing file gives the canonical folder joined with the name. Blocking;
// throws vq::Error with the user text.
std::filesystem::path resolve_staged_bundle_path(const std::filesystem::path& staging_dir,
                                                 const std::filesystem::path& path, bool must_exist);

// Reads a file that resolve_staged_bundle_path accepted, opening it without
// following links and checking that the opened file is the one resolved.
// A file of more than `max_bytes` (by its size when opened, or by what a
// growing file yields) is refused with kBundleTooLarge before it is read whole.
std::string read_staged_file(const std::filesystem::path& resolved, const char* error_prefix, std::uint64_t max_bytes);

}  // namespace vq
