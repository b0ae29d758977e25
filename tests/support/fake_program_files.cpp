/*
 * Builds Windows-like program folders inside a test environment and puts shell scripts there in
 * place of real programs. A started script writes prefixed lines to a record beside itself, and
 * read_launch turns them back into a RecordedLaunch. The two share the record's name and the
 * prefixes cwd=, arg=, fd= and env=, so a change to one needs the same change in the other. The
 * script renames its finished record into place, so wait_for_launch can take the existence of the
 * record as proof that it is complete.
 */
#include "support/fake_program_files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/child_process.hpp"

namespace vq::test {

namespace fs = std::filesystem;

// The roots are canonical so that paths built from them compare equal to the symlink-free cwd the
// script gets from pwd -P. env.root() must exist already, since fs::canonical fails on a missing
// path.
FakeProgramFiles::FakeProgramFiles(TempEnv& env)
    : root_(fs::canonical(env.root()) / "Program Files"),
      root_x86_(fs::canonical(env.root()) / "Program Files (x86)"),
      windows_(fs::canonical(env.root()) / "Windows"),
      outside_(fs::canonical(env.root()) / "elsewhere") {
  for (auto& d : {root_, root_x86_, windows_, outside_}) fs::create_directories(d);
  env.set("ProgramFiles", root_.string());
  env.set("ProgramFiles(x86)", root_x86_.string());
  env.set("SystemRoot", windows_.string());
  env.set("WINDIR", std::nullopt);
  env.set("windir", std::nullopt);
  env.set("ProgramData", std::nullopt);
}

fs::path FakeProgramFiles::install(const fs::path& root, const fs::path& relative) const {
  auto program = root / relative;
  write_recorder(program);
  return program;
}

void FakeProgramFiles::write_recorder(const fs::path& program) {
  // Written under another name and renamed, so no start ever finds the
  // script half-written or still open for writing.
  auto tmp = program.string() + ".writing";
  write_text(tmp,
             "#!/bin/sh\n"
             "out=\"$0.launch\"\n"
             "{\n"
             "  printf 'cwd=%s\\n' \"$(pwd -P)\"\n"
             "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
             "  for f in /proc/$$/fd/*; do printf 'fd=%s\\n' \"${f##*/}\"; done\n"
             "  /usr/bin/env | /usr/bin/sed 's/^/env=/'\n"
             "} > \"$out.tmp\"\n"
             "/usr/bin/mv \"$out.tmp\" \"$out\"\n");
  ::chmod(tmp.c_str(), 0755);
  fs::rename(tmp, program);
}

fs::path FakeProgramFiles::record_path(const fs::path& program) { return program.string() + ".launch"; }

std::optional<RecordedLaunch> FakeProgramFiles::read_launch(const fs::path& program) {
  auto path = record_path(program);
  if (!fs::exists(path)) return std::nullopt;
  std::istringstream in(read_text(path));
  RecordedLaunch r;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("cwd=")) {
      r.cwd = line.substr(4);
    } else if (line.starts_with("arg=")) {
      r.args.push_back(line.substr(4));
    } else if (line.starts_with("fd=")) {
      r.fds.push_back(std::stoi(line.substr(3)));
    } else if (line.starts_with("env=")) {
      auto kv = line.substr(4);
      auto eq = kv.find('=');
      // Split at the first '=' only: A=b=c gives A the value b=c.
      if (eq != std::string::npos) r.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  return r;
}

std::optional<RecordedLaunch> FakeProgramFiles::wait_for_launch(const fs::path& program,
                                                                std::chrono::milliseconds timeout) {
  if (!wait_until([&] { return fs::exists(record_path(program)); }, timeout)) return std::nullopt;
  return read_launch(program);
}

}  // namespace vq::test
