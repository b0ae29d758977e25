#pragma once
// One call of the page's bridge script: a flat envelope {token, cmd,
// callbackId} as JSON, a line feed, then the arguments as JSON. The envelope
// is read on its own, so a call whose arguments cannot be read (nested too
// deep, broken) still names the callback that must get an answer.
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
  json::object args;               // arguments that are not an object count as none
  // Arguments that could not be read: the error the call is answered with.
  std::optional<std::string> refusal;
};

// Nothing when the envelope cannot be read or has no token or callback id:
// there is nobody to answer then.
std::optional<IpcCall> read_ipc_call(std::string_view text);

// The script that hands the page the answer of a call (a value or an error
// text; binary answers go by their own road). A value the writer refuses, one
// holding a number JSON cannot spell, is answered as a failure with its text.
std::string answer_script(std::uint64_t callback_id, const Outcome& o);

}  // namespace vq::shell
