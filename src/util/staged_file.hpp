#pragma once
// A file written piece by piece under a unique temporary name beside its
// target and renamed into place only by commit(): readers of the target see
// the old content or the whole new one, and a file dropped unfinished leaves
// nothing behind. atomic_write is this with one piece.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/fs.hpp"

namespace vq::fs {

// The temporary names StagedFile makes: "." + the target's name + "." + 12
// hexadecimal digits + ".tmp". One that a killed writer left behind is a
// leftover for the start-up sweep.
bool is_staged_temp_name(std::string_view name);
// The same, made for the file named `target`.
bool is_staged_temp_name_of(std::string_view name, std::string_view target);

class StagedFile {
 public:
  // Creates the temporary file (mode set exactly; with keep_mode a replaced
  // regular file's permission bits win). Throws WriteError.
  StagedFile(const stdfs::path& target, unsigned mode, bool keep_mode);
  ~StagedFile();  // removes the temporary file unless committed
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Throws WriteError (temporary stage).
  void append(std::string_view bytes);
  // fsync and close; throws WriteError (temporary stage).
  void finish();
  // finish() if not yet done, rename into place, fsync of the folder.
  // Throws WriteError (replace stage for the last two).
  void commit();
  // Drops the temporary file now (also what the destructor does).
  void discard() noexcept;

  std::uint64_t size() const { return size_; }
  const stdfs::path& target() const { return target_; }

 private:
  WriteError fail(int err, WriteStage stage);

  stdfs::path target_;
  stdfs::path tmp_;
  int fd_ = -1;
  bool finished_ = false;
  bool done_ = false;  // committed or discarded
  std::uint64_t size_ = 0;
};

}  // namespace vq::fs
