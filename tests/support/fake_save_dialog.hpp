#pragma once
// A save dialog that answers with a preset path (or cancels) and records what
// it was asked.
#include <mutex>
#include <optional>
#include <vector>

#include "platform/save_dialog.hpp"

namespace vq::test {

class FakeSaveDialog : public platform::SaveDialog {
 public:
  std::optional<std::filesystem::path> answer;
  std::optional<std::filesystem::path> choose(const platform::SaveDialogRequest& r) override {
    std::lock_guard l(m_);
    requests_.push_back(r);
    return answer;
  }
  std::vector<platform::SaveDialogRequest> requests() const {
    std::lock_guard l(m_);
    return requests_;
  }

 private:
  mutable std::mutex m_;
  std::vector<platform::SaveDialogRequest> requests_;
};

}  // namespace vq::test
