#pragma once
// The staging folder through which files reach a CAD plug-in: one private
// directory per transfer, every file written exclusively, read back under a
// read-only hold and checked by SHA-256, and the whole directory removed by
// one owner when the transfer ends. Blocking; failures throw vq::Error with
// the user text.
//
// On Linux the read-only hold is a stand-in for Windows sharing modes: a
// verified file becomes 0400 and the transfer directory 0500 once its files
// are held, with their descriptors kept open until the guard is released.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/leftovers.hpp"

namespace vq::transfer {

inline constexpr std::size_t kMaxStagedChunkBytes = 67'108'864;  // 64 MiB, compressed

// <APPDATA>/@velqor/workshare/send-mode-bundles; "APPDATA not set" without one.
std::filesystem::path workshare_staging_root();

// Creates the root with its missing parents (the root 0700 when made) and
// refuses a link in its place; the system's text on failure.
void create_staging_root(const std::filesystem::path& root);

// A new, empty "cad-stage-<uuid>" directory directly under the root (created
// 0700 when missing); its canonical path.
std::filesystem::path create_staging_dir(const std::filesystem::path& root);

// An open descriptor that is closed once.
class FileHold {
 public:
  FileHold() = default;
  explicit FileHold(int fd) : fd_(fd) {}
  FileHold(FileHold&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHold& operator=(FileHold&& o) noexcept;
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;
  ~FileHold() { close(); }
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

struct StagedFile {
  std::filesystem::path path;  // canonical, as the open file names it
  FileHold hold;               // read-only, at the start of the file
};
// Writes `name` (one plain component of 1 to 128 bytes) into the directory
// and returns it verified and held. Nothing of a failed attempt stays.
StagedFile write_staging_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);

// One gzip member at level 1, at most 64 MiB.
std::string compress_staging_chunk(std::string chunk);

// Owns one transfer directory: closes its holds, then removes it.
class StagingDirGuard {
 public:
  StagingDirGuard() = default;
  explicit StagingDirGuard(std::filesystem::path dir) : dir_(std::move(dir)) {}
  StagingDirGuard(StagingDirGuard&& o) noexcept;
  StagingDirGuard& operator=(StagingDirGuard&& o) noexcept;
  StagingDirGuard(const StagingDirGuard&) = delete;
  StagingDirGuard& operator=(const StagingDirGuard&) = delete;
  ~StagingDirGuard() { release(); }

  const std::filesystem::path& dir() const { return dir_; }
  void hold(FileHold h) { holds_.push_back(std::move(h)); }
  // The directory becomes read-only once every file is in it.
  void seal();
  // Closes every hold and removes the directory; never fails. Idempotent.
  void release() noexcept;

 private:
  std::filesystem::path dir_;
  std::vector<FileHold> holds_;
};

struct StagedTransfer {
  StagingDirGuard guard;
  std::vector<std::string> paths;  // in chunk order
};
// Chunk form: the limits checked, each chunk compressed and written as
// "chunk-NN.json.gz".
StagedTransfer stage_transfer_chunks(const std::filesystem::path& root, std::vector<std::string> chunks);
// Sidecar form: one file stored as it is.
StagedTransfer stage_transfer_file(const std::filesystem::path& root, std::string_view name, std::string_view bytes);

// A new UUID for a staging name (a transfer folder, a staging file of the
// page): random, unless a test set its source.
std::string next_staging_uuid();

// Tests only: the source of staging UUIDs, and a call between the write and
// the read-only reopen of a staged file (nothing restores the default).
void set_staging_uuid_source_for_tests(std::function<std::string()> source);
void set_staging_reopen_hook_for_tests(std::function<void(const std::filesystem::path&)> hook);

// The transfer folders a killed process left in the staging root
// ("cad-stage-" and a UUID), with all they hold; one a transfer holds is made
// after the start and stays.
LeftoverRule transfer_dir_leftover_rule();

}  // namespace vq::transfer
