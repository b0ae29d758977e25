// One call of the page's bridge script as the shell reads it (envelope line,
// arguments). Whatever the text, a call that names its callback is either
// read with object arguments or carries the refusal it is answered with.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/ipc_call.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = vq::shell::read_ipc_call(text);
  if (!call) return 0;
  if (call->refusal) {
    if (!call->args.empty() || !call->refusal->starts_with("invalid args for command `")) std::abort();
    return 0;
  }
  // Readable arguments are JSON our writer can write.
  (void)vq::json::write(call->args);
  return 0;
}
