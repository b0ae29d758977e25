#pragma once
// The envelope of every bridge message: {type, payload, timestamp}, one per
// transport frame, read strictly and written compactly.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vq::cad {

struct CadMessage {
  std::string type;
  json::value payload;                   // null when absent on input
  std::optional<std::string> timestamp;  // set by the transport writer just before sending
};

inline CadMessage make_cad_message(std::string type, json::value payload) {
  return CadMessage{std::move(type), std::move(payload), std::nullopt};
}

// Compact JSON: type, payload, then timestamp only when present.
std::string serialize_cad_message(const CadMessage& m);

// An object with `type` (string), optional `payload`, optional `timestamp`
// (string or null), other keys skipped, none of the three twice; or an array
// of exactly those three members. Anything else is unreadable.
std::optional<CadMessage> read_cad_message(std::string_view text);

// The first alias key whose value is a JSON string that is not empty after
// trimming and dropping control characters; at most 1024 characters.
std::optional<std::string> read_cad_text(const json::value& payload, std::initializer_list<std::string_view> keys);

// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ": every time text of the bridge.
std::string bridge_timestamp_now();

}  // namespace vq::cad
