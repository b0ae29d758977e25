#pragma once
// workshare_send: one shared version brought into the connected CAD program,
// as its native file or as its mesh bundle in chunks, with progress events,
// replace-previous and the record of the objects it created.
#include <cstdint>
#include <optional>

#include "app/dispatcher.hpp"

namespace vq::transfer {

// The "downloading" percent after `received` of `total` bytes: 10 to 55, or
// 30 when the length is unknown or 0.
std::uint8_t download_percent(std::uint64_t received, std::optional<std::uint64_t> total);

void register_transfer_commands(CommandTable& t);

}  // namespace vq::transfer
