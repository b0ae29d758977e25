#pragma once
// One desktop instance per user. The first start holds a lock and listens on a
// Unix socket in a private 0700 folder; a second start sends its arguments and
// working folder there and ends. Only peers of the same uid are heard.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vq::platform {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  using Handler = std::function<void(InstanceMessage)>;
  virtual ~SingleInstance() = default;
};

// $XDG_RUNTIME_DIR/velqor-studio when usable, else /tmp/velqor-studio-<uid>.
std::filesystem::path default_instance_dir();

struct InstanceStart {
  std::unique_ptr<SingleInstance> primary;  // set when this process is the first instance
  bool forwarded = false;                   // the running instance took the arguments
  std::string error;                        // neither: why
};

// Becomes the first instance (calling `on_message` on a listener thread for
// every later start) or forwards `self` to the running one.
InstanceStart start_single_instance(const std::filesystem::path& dir, const InstanceMessage& self,
                                    SingleInstance::Handler on_message);

}  // namespace vq::platform
