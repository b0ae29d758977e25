#include "app/shell/ipc_call.hpp"

#include "util/error.hpp"

namespace vq::shell {

std::optional<IpcCall> read_ipc_call(std::string_view text) {
  auto split = text.find('\n');
  auto envelope = json::try_parse(text.substr(0, split));
  if (!envelope || !envelope->is_object()) return std::nullopt;
  const auto& o = envelope->get_object();
  auto token = json::get_string(o, "token");
  auto* id = json::find(o, "callbackId");
  if (!token || !id || !(id->is_uint64() || id->is_int64())) return std::nullopt;

  IpcCall call;
  call.token = std::string(*token);
  call.callback_id = id->is_uint64() ? id->get_uint64() : static_cast<std::uint64_t>(id->get_int64());
  if (auto cmd = json::get_string(o, "cmd")) call.cmd = std::string(*cmd);
  std::string_view args_text = split == std::string_view::npos ? std::string_view("{}") : text.substr(split + 1);
  std::string error;
  auto args = json::try_parse(args_text, &error);
  if (!args) {
    call.refusal = "invalid args for command `" + call.cmd.value_or("") + "`: " + error;
    return call;
  }
  if (args->is_object()) call.args = std::move(args->get_object());
  return call;
}

std::string answer_script(std::uint64_t callback_id, const Outcome& o) {
  std::string answer;
  if (o.ok) {
    try {
      answer = "true," + json::write(o.value);
    } catch (const Error& e) {
      answer = "false," + json::write(json::value(e.what()));
    }
  } else {
    answer = "false," + json::write(json::value(o.error));
  }
  return "window.__VELQOR__&&window.__VELQOR__.__resolve(" + std::to_string(callback_id) + "," + answer + ")";
}

}  // namespace vq::shell
