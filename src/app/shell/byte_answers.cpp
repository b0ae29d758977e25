#include "app/shell/byte_answers.hpp"

#include "util/crypto.hpp"

namespace vq::shell {

std::optional<std::string_view> byte_answer_id(std::string_view path) {
  if (!path.starts_with(kByteAnswerPath)) return std::nullopt;
  auto id = path.substr(kByteAnswerPath.size());
  if (id.empty()) return std::nullopt;
  return id;
}

std::string ByteAnswers::put(std::shared_ptr<const std::string> bytes, Clock::time_point now) {
  std::string id = crypto::hex(crypto::random_bytes(32));
  std::lock_guard l(m_);
  drop_expired_locked(now);
  entries_[id] = Entry{std::move(bytes), now + ttl_};
  return id;
}

std::shared_ptr<const std::string> ByteAnswers::take(std::string_view id, Clock::time_point now) {
  std::lock_guard l(m_);
  drop_expired_locked(now);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  auto bytes = std::move(it->second.bytes);
  entries_.erase(it);
  return bytes;
}

void ByteAnswers::drop_expired(Clock::time_point now) {
  std::lock_guard l(m_);
  drop_expired_locked(now);
}

void ByteAnswers::drop_expired_locked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires <= now) it = entries_.erase(it);
    else ++it;
  }
}

std::size_t ByteAnswers::held() const {
  std::lock_guard l(m_);
  return entries_.size();
}

}  // namespace vq::shell
