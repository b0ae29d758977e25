/*
 * Points the process environment at a fresh temporary folder and puts it back on destruction. The
 * constructor creates the root first, because the other folders derive from root_, then sends
 * every variable through set(), which records what was there before. The destructor replays that
 * record and then deletes the tree.
 */
#include "support/temp_env.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vq::test {

TempEnv::TempEnv() {
  // mkdtemp replaces the X's in place, so root_ can be taken from tmpl only after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velqor-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (auto d : {home(), appdata(), local_appdata()}) std::filesystem::create_directories(d);
  set("HOME", home().string());
  set("USERPROFILE", home().string());
  set("APPDATA", appdata().string());
  set("LOCALAPPDATA", local_appdata().string());
  set("XDG_CONFIG_HOME", (home() / ".config").string());
  set("XDG_DATA_HOME", (home() / ".local/share").string());
  set("XDG_RUNTIME_DIR", (root_ / "run").string());
  std::filesystem::create_directories(root_ / "run");
  // The XDG specification wants this folder open to its owner alone (0700).
  std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
  set("CODEX_HOME", std::nullopt);
  set("VELQOR_MCP_AUTO_REGISTER", "off");
  set("VELQOR_MCP_CONTROL", "off");
  set("BACKEND_API_URL", std::nullopt);
  set("VELQOR_API_URL", std::nullopt);
  // No registry program unless a test names one (FakeReg).
  set("VELQOR_REG_PROGRAM", std::nullopt);
  set("VELQOR_REG_CODEPAGE", std::nullopt);
}

TempEnv::~TempEnv() {
  for (auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void TempEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change records: unset, then "1", then "2" still restores to unset.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

void write_text(const std::filesystem::path& p, const std::string& content) {
  // A bare file name has an empty parent, so there is nothing to create.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace vq::test
