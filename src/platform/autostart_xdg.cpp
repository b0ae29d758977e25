/*
 * Switches start at login on and off by writing or deleting one desktop entry. The file on disk is
 * the only state, so each query reads it afresh. The default factory picks the config folder and
 * the executable, and hands out an object that throws on each call when there is no folder to use.
 */
#include <fmt/format.h>

#include <system_error>

#include "platform/autostart.hpp"
#include "platform/desktop_entry.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vq::platform {

namespace {

// No config folder can be named (neither XDG_CONFIG_HOME nor HOME): refuse
// rather than write an entry relative to the working folder.
class NoAutostartFolder : public Autostart {
 public:
  bool is_enabled() override { throw Error(kNoFolder); }
  void enable() override { throw Error(kNoFolder); }
  void disable() override { throw Error(kNoFolder); }

 private:
  static constexpr const char* kNoFolder = "no config folder (HOME not set)";
};

class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::filesystem::path entry, std::filesystem::path exe) : entry_(std::move(entry)), exe_(std::move(exe)) {}

  bool is_enabled() override {
    std::error_code ec;
    bool exists = std::filesystem::exists(entry_, ec);
    if (ec) throw Error(ec.message());
    if (!exists) return false;
    std::string err;
    auto content = fs::read_file(entry_, &err);
    if (!content) throw Error(err);
    // An entry can exist and still be switched off by either key. The leading newline ties the
    // match to the start of a line, so "#Hidden=true" does not count.
    return content->find("\nHidden=true") == std::string::npos &&
           content->find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
  }

  void enable() override {
    auto content = fmt::format(
        "[Desktop Entry]\nType=Application\nName=VELQOR Studio\nExec={} --autostart\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        desktop_exec_quote(exe_.string()));
    fs::ensure_dir(entry_.parent_path(), 0700);
    fs::atomic_write(entry_, content, 0644);
  }

  // Removing an entry that is not there sets no error code, so a repeated call succeeds.
  void disable() override {
    std::error_code ec;
    std::filesystem::remove(entry_, ec);
    if (ec) throw Error(ec.message());
  }

 private:
  std::filesystem::path entry_;
  std::filesystem::path exe_;
};

}  // namespace

std::shared_ptr<Autostart> make_xdg_autostart(std::filesystem::path entry, std::filesystem::path executable) {
  return std::make_shared<XdgAutostart>(std::move(entry), std::move(executable));
}

std::shared_ptr<Autostart> make_default_autostart() {
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is ignored, and the home folder is used as if it were unset.
  if (auto x = fs::env("XDG_CONFIG_HOME"); x && std::filesystem::path(*x).is_absolute()) config = *x;
  else if (auto h = fs::home_dir()) config = *h / ".config";
  if (config.empty()) return std::make_shared<NoAutostartFolder>();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the entry holds the bare program name, which the desktop looks up
  // on PATH at login.
  return make_xdg_autostart(config / "autostart" / "velqor-studio.desktop", ec ? "velqor-studio" : exe);
}

}  // namespace vq::platform
