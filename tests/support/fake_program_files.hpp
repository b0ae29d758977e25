#pragma once
// Fake Program Files folders for the CAD detection and launch: two roots in a
// TempEnv named by ProgramFiles and ProgramFiles(x86), a Windows folder named
// by SystemRoot, and installed programs that are small shell scripts
// recording how they were started (arguments, working folder, open
// descriptors, environment)
// in "<program>.launch" beside themselves.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_env.hpp"

namespace vq::test {

struct RecordedLaunch {
  std::vector<std::string> args;
  std::string cwd;
  std::vector<int> fds;  // descriptors open in the program
  std::map<std::string, std::string> env;
};

class FakeProgramFiles {
 public:
  // Makes the roots and sets ProgramFiles, ProgramFiles(x86) and SystemRoot
  // (WINDIR and windir unset) in `env`.
  explicit FakeProgramFiles(TempEnv& env);

  const std::filesystem::path& root() const { return root_; }          // ProgramFiles
  const std::filesystem::path& root_x86() const { return root_x86_; }  // ProgramFiles(x86)
  const std::filesystem::path& windows_dir() const { return windows_; }
  // A folder outside both roots.
  const std::filesystem::path& outside() const { return outside_; }

  // Writes a recording program at `root / relative` (folders created) and
  // returns its path.
  std::filesystem::path install(const std::filesystem::path& root, const std::filesystem::path& relative) const;
  // explorer.exe in the Windows folder.
  std::filesystem::path install_explorer() const { return install(windows_, "explorer.exe"); }

  static void write_recorder(const std::filesystem::path& program);
  static std::filesystem::path record_path(const std::filesystem::path& program);
  static std::optional<RecordedLaunch> read_launch(const std::filesystem::path& program);
  static std::optional<RecordedLaunch> wait_for_launch(const std::filesystem::path& program,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::filesystem::path root_;
  std::filesystem::path root_x86_;
  std::filesystem::path windows_;
  std::filesystem::path outside_;
};

}  // namespace vq::test
