#pragma once
// One call of the page's bridge script: a flat envelope {token, cmd,
// callbackId, cancellable} as JSON, a line feed, then the arguments as JSON.
// The envelope is read on its own, so a call whose arguments cannot be read
// (nested too deep, broken) still names the callback that must get an
// answer. {token, callbackId, cancel: true, answer} is no call: the page no
// longer wants that call's answer (nor the binary answer `answer` it holds).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "util/json.hpp"

namespace vq::shell {

struct IpcCall {
  std::string token;
  std::uint64_t callback_id = 0;
  std::optional<std::string> cmd;  // missing or not a text: nothing
  bool cancellable = false;        // the page may cancel it
  bool cancel = false;             // a cancel of the call callback_id
  std::optional<std::string> answer;  // with a cancel: the binary answer to drop
  json::object args;               // arguments that are not an object count as none
  // Arguments that could not be read: the error the call is answered with.
  std::optional<std::string> refusal;
};

// Nothing when the envelope cannot be read or has no token or callback id:
// there is nobody to answer then.
std::optional<IpcCall> read_ipc_call(std::string_view text);

// How the page gets the answer of a call, decided here for every answer: in
// a script that settles the call with the value written into it, or, for a
// binary answer and for a text or JSON answer past kInlineAnswerBytes, as
// bytes the page's bridge fetches through the byte channel in pieces and
// turns back into the value the call answers: an ArrayBuffer, a string
// (decoded from UTF-8), or a JSON value (parsed from its text). A large text
// is then held once on its way, never copied into a script. A value the
// writer refuses, one holding a number JSON cannot spell, is answered as a
// failure with its text.
enum class AnswerForm { bytes = 0, text = 1, json = 2 };
inline constexpr std::size_t kInlineAnswerBytes = std::size_t{64} << 10;
struct PageAnswer {
  std::string script;  // the answer inline, or
  Bytes bytes;         // what the page fetches,
  AnswerForm form = AnswerForm::bytes;  // and what it makes of them
};
// A JSON value's tree is let go once its text is written.
PageAnswer page_answer(std::uint64_t callback_id, Outcome o);
// The script that tells the page where the bytes of its answer wait.
std::string channel_answer_script(std::uint64_t callback_id, std::string_view key, std::size_t length,
                                  AnswerForm form);

}  // namespace vq::shell
