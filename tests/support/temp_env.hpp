#pragma once
// A private temporary HOME with APPDATA, LOCALAPPDATA and the XDG folders
// inside it; the previous environment comes back when it goes.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vq::test {

class TempEnv {
 public:
  TempEnv();
  ~TempEnv();
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path appdata() const { return root_ / "appdata"; }
  std::filesystem::path local_appdata() const { return root_ / "localappdata"; }
  std::filesystem::path studio_dir() const { return appdata() / "@velqor" / "studio"; }

  // Sets (or with nullopt unsets) a variable until this object goes.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes a file, creating parent folders.
void write_text(const std::filesystem::path& p, const std::string& content);
std::string read_text(const std::filesystem::path& p);

}  // namespace vq::test
