#pragma once
// A browser stand-in: records the URLs and paths it is asked to open, or
// fails with a set text.
#include <mutex>
#include <string>
#include <vector>

#include "platform/opener.hpp"
#include "util/error.hpp"

namespace vq::test {

struct RecordingOpener : platform::Opener {
  std::string failure;  // thrown when not empty
  void open_url(const std::string& url) override {
    if (!failure.empty()) throw Error(failure);
    std::lock_guard l(m_);
    urls_.push_back(url);
  }
  void open_path(const std::filesystem::path& path) override { open_url(path.string()); }
  std::vector<std::string> urls() const {
    std::lock_guard l(m_);
    return urls_;
  }
  void clear() {
    std::lock_guard l(m_);
    urls_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> urls_;
};

}  // namespace vq::test
