#pragma once
// Native sidecars that versions lack, uploaded from the copies the CAD export
// left in the staging root, and the purge of loose staging files older than
// 60 days.
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "app/dispatcher.hpp"

namespace vq::transfer {

inline constexpr std::size_t kRepairCandidatesPerCall = 20;
inline constexpr std::chrono::seconds kStagingFileMaxAge{5'184'000};  // 60 days

// Removes the direct files (not folders, not links) of `root` last written
// strictly more than 60 days before `now`; a time in the future is kept. The
// number removed; never fails. Blocking.
std::uint64_t purge_stale_staging_files(const std::filesystem::path& root);
std::uint64_t purge_stale_staging_files(const std::filesystem::path& root,
                                        std::chrono::system_clock::time_point now);

void register_sidecar_repair_commands(CommandTable& t);

}  // namespace vq::transfer
