/*
 * Reads the bridge's calls and writes the scripts that settle them. read_ipc_call parses the
 * envelope before the arguments, so bad arguments become a refusal tied to a callback id.
 * page_answer then turns an outcome into either a finished script or bytes with an empty script;
 * for the latter, channel_answer_script announces the key, length and form.
 */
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
  // The parser may hold a whole number as signed or unsigned, so both are taken; a negative id
  // wraps, -1 becoming 2^64 - 1.
  call.callback_id = id->is_uint64() ? id->get_uint64() : static_cast<std::uint64_t>(id->get_int64());
  if (auto cmd = json::get_string(o, "cmd")) call.cmd = std::string(*cmd);
  auto flag = [&o](std::string_view key) {
    auto* v = json::find(o, key);
    return v && v->is_bool() && v->get_bool();
  };
  call.cancellable = flag("cancellable");
  call.cancel = flag("cancel");
  if (auto answer = json::get_string(o, "answer"); answer && !answer->empty()) call.answer = std::string(*answer);
  // Without a line feed the whole text was the envelope, and the arguments count as an empty
  // object.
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

namespace {

std::string resolve_script(std::uint64_t callback_id, std::string_view answer) {
  return "window.__VELQOR__&&window.__VELQOR__.__resolve(" + std::to_string(callback_id) + "," + std::string(answer) +
         ")";
}

std::string failure_script(std::uint64_t callback_id, std::string_view error) {
  std::string answer = "false,";
  json::write_string(answer, error);
  return resolve_script(callback_id, answer);
}

PageAnswer through_channel(Bytes bytes, AnswerForm form) { return {{}, std::move(bytes), form}; }

}  // namespace

PageAnswer page_answer(std::uint64_t callback_id, Outcome o) {
  if (!o.ok) return {failure_script(callback_id, o.error), nullptr};
  if (o.is_binary()) return through_channel(std::move(o.bytes), AnswerForm::bytes);
  if (o.is_text()) {
    // The limit applies to the raw text before quoting: 65536 bytes still go inline, 65537 go
    // through the channel.
    if (o.bytes->size() > kInlineAnswerBytes) return through_channel(std::move(o.bytes), AnswerForm::text);
    std::string answer = "true,";
    json::write_string(answer, *o.bytes);
    return {resolve_script(callback_id, answer), nullptr};
  }
  std::string text;
  // The writer throws on a value it cannot spell; catching that here still settles the call, as a
  // failure.
  try {
    text = json::write(o.value);
  } catch (const Error& e) {
    return {failure_script(callback_id, e.what()), nullptr};
  }
  // Frees the tree before the script is put together, so the tree and the script's copy of the
  // text are not held at once.
  o.value = nullptr;
  if (text.size() > kInlineAnswerBytes)
    return through_channel(std::make_shared<const std::string>(std::move(text)), AnswerForm::json);
  return {resolve_script(callback_id, "true," + text), nullptr};
}

std::string channel_answer_script(std::uint64_t callback_id, std::string_view key, std::size_t length,
                                  AnswerForm form) {
  std::string quoted;
  json::write_string(quoted, key);
  return "window.__VELQOR__&&window.__VELQOR__.__resolveBytes(" + std::to_string(callback_id) + "," + quoted + "," +
         std::to_string(length) + "," + std::to_string(static_cast<int>(form)) + ")";
}

}  // namespace vq::shell
