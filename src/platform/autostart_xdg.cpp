#include <fmt/format.h>

#include <system_error>

#include "platform/autostart.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vq::platform {

namespace {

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
    return content->find("\nHidden=true") == std::string::npos &&
           content->find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
  }

  void enable() override {
    // Exec quoting per the desktop entry spec: the path in double quotes with
    // the reserved characters escaped.
    std::string quoted;
    for (char c : exe_.string()) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
      quoted += c;
    }
    auto content = fmt::format(
        "[Desktop Entry]\nType=Application\nName=VELQOR Studio\nExec=\"{}\" --autostart\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        quoted);
    fs::ensure_dir(entry_.parent_path(), 0700);
    fs::atomic_write(entry_, content, 0644);
  }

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
  if (auto x = fs::env("XDG_CONFIG_HOME"); x && std::filesystem::path(*x).is_absolute()) config = *x;
  else if (auto h = fs::home_dir()) config = *h / ".config";
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return make_xdg_autostart(config / "autostart" / "velqor-studio.desktop", ec ? "velqor-studio" : exe);
}

}  // namespace vq::platform
