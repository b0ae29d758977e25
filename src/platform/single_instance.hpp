#pragma once
// One desktop instance per user. The first start holds a lock and listens on a
// Unix socket in a private 0700 folder of its own (opened without following a
// link at it); a second start sends its arguments and working folder there
// and ends. Only peers of the same uid are heard.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// $XDG_RUNTIME_DIR/velqor-studio when usable, else "instance" in the studio
// data folder (a place no other user can take first), and only without a
// data folder /tmp/velqor-studio-<uid>.
std::filesystem::path default_instance_dir();

struct InstanceStart {
  std::unique_ptr<SingleInstance> primary;  // set when this process is the first instance
  bool forwarded = false;                   // the running instance took the arguments (or what fit of them)
  // Another instance runs (it holds the lock): this start must end, whether
  // or not the hand-over worked.
  bool running_elsewhere = false;
  std::string error;  // not primary and nothing forwarded: why
};

// Becomes the first instance (calling `on_message` on a listener thread for
// every later start) or forwards `self` to the running one.
InstanceStart start_single_instance(const std::filesystem::path& dir, const InstanceMessage& self,
                                    SingleInstance::Handler on_message);

// The longest hand-over line the running instance reads (without its line end).
inline constexpr std::size_t kInstanceMessageLimit = 256 * 1024;

// The hand-over lines of a start: one when its arguments fit, else several,
// each with the program path and the working folder and a run of the other
// arguments in order. An argument too long for any line is left out.
std::vector<std::string> encode_instance_messages(const InstanceMessage& m);
// One line as the running instance reads it; nothing when it is not one.
std::optional<InstanceMessage> decode_instance_message(std::string_view line);

}  // namespace vq::platform
