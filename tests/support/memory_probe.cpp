/*
 * Takes memory figures from the Linux /proc status file, resets peak marks, and lowers the
 * address-space limit for an object's lifetime.
 */
#include "support/memory_probe.hpp"

#include <malloc.h>

#include <fstream>
#include <string>

namespace vq::test {

namespace {

std::size_t status_kib(const std::string& field, const std::string& process = "self") {
  std::ifstream in("/proc/" + process + "/status");
  std::string line;
  // The colon keeps a field from matching a longer name; stoull skips the blanks and stops at the
  // unit, so "VmRSS:   2048 kB" gives 2048.
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

}  // namespace

bool reset_peak_rss() {
  ::malloc_trim(0);
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // The text is buffered until this flush, so a refusal by the kernel shows in the stream state
  // only afterwards.
  out.flush();
  return static_cast<bool>(out);
}

std::size_t peak_rss_bytes() { return status_kib("VmHWM") * 1024; }
std::size_t current_rss_bytes() { return status_kib("VmRSS") * 1024; }
std::size_t address_space_bytes() { return status_kib("VmSize") * 1024; }

bool reset_peak_rss_of(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}
std::size_t peak_rss_bytes_of(int pid) { return status_kib("VmHWM", std::to_string(pid)) * 1024; }
std::size_t current_rss_bytes_of(int pid) { return status_kib("VmRSS", std::to_string(pid)) * 1024; }

AddressSpaceRoom::AddressSpaceRoom(std::size_t room) {
#if !defined(__SANITIZE_ADDRESS__)
  if (::getrlimit(RLIMIT_AS, &saved_) != 0) return;
  rlimit low = saved_;
  low.rlim_cur = static_cast<rlim_t>(address_space_bytes() + room);
  // A tighter soft limit already in force stays: with 300 MiB mapped and 200 of room, an existing
  // 400 is kept, and set_ remains false so nothing is restored.
  if (saved_.rlim_cur != RLIM_INFINITY && saved_.rlim_cur < low.rlim_cur) return;
  set_ = ::setrlimit(RLIMIT_AS, &low) == 0;
#else
  (void)room;
#endif
}

AddressSpaceRoom::~AddressSpaceRoom() {
  if (set_) ::setrlimit(RLIMIT_AS, &saved_);
}

}  // namespace vq::test
