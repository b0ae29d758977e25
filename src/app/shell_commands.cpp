/*
 * Registers the shell's commands: two that answer with constants and two that read or change
 * autostart. Autostart failures are rethrown as Error with a Korean prefix saying whether reading
 * or saving failed.
 */
#include "app/shell_commands.hpp"

#include "platform/autostart.hpp"

namespace vq {

namespace {
constexpr const char* kReadFailed = "자동 시작 상태를 읽지 못했습니다: ";
constexpr const char* kSaveFailed = "자동 시작 설정을 저장하지 못했습니다: ";

bool read_enabled(platform::Autostart& a) {
  try {
    return a.is_enabled();
  } catch (const std::exception& e) {
    throw Error(std::string(kReadFailed) + e.what());
  }
}
}  // namespace

void register_shell_commands(CommandTable& t) {
  t.sync("ping", Owner::neither, [](Call&) -> json::value { return json::object{{"ok", true}, {"core", kCoreName}}; });
  t.sync("app_version", Owner::neither, [](Call&) -> json::value { return kAppVersion; });
  t.sync("autostart_enabled", Owner::machine, [](Call& c) -> json::value {
    auto a = c.state<platform::Autostart>("autostart");
    return read_enabled(*a);
  });
  t.sync("autostart_set", Owner::machine, [](Call& c) -> json::value {
    // The argument is read before anything changes, so a call that fails here leaves autostart as
    // it was.
    bool enabled = c.boolean("enabled");
    auto a = c.state<platform::Autostart>("autostart");
    try {
      enabled ? a->enable() : a->disable();
    } catch (const std::exception& e) {
      throw Error(std::string(kSaveFailed) + e.what());
    }
    // The answer is the state read back, not the requested value. It stands outside the try, so a
    // failure here is reported as a read failure although the change went through.
    return read_enabled(*a);
  });
}

}  // namespace vq
