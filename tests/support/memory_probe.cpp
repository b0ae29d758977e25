#include "support/memory_probe.hpp"

#include <fstream>
#include <string>

namespace vq::test {

namespace {

std::size_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

}  // namespace

bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::size_t peak_rss_bytes() { return status_kib("VmHWM") * 1024; }
std::size_t current_rss_bytes() { return status_kib("VmRSS") * 1024; }

}  // namespace vq::test
