#pragma once
// The picture service's downloads, reaching the fake back end: a vetted
// https link is fetched over plain HTTP at the fake's port through the real
// pinned download (its redirect rule and body cap included), pinned to the
// loopback address.
#include <atomic>
#include <cstdint>

#include "api/picture_hosts.hpp"

namespace vq::test {

// Each download adds one to `count` when it is given.
api::PictureDownloader loopback_picture_downloads(std::uint16_t port, std::atomic<int>* count = nullptr);

}  // namespace vq::test
