#pragma once
// Port blocks for bridges under test: never the studio's own ports, and free
// at the moment they are handed out.
#include <cstdint>

namespace vq::test {

// A base whose six blocks of ten ports (60 in a row) can all be bound on
// 127.0.0.1 now; picked at random below the kernel's ephemeral range so
// test programs running side by side rarely meet.
std::uint16_t free_cad_port_base();

}  // namespace vq::test
