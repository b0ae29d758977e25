/*
 * Chooses the model candidates from environment settings and limits how many runs use one primary
 * model at a time. The registry holds a mutex-guarded table with one semaphore per
 * "provider/model" key; a run creates or finds its entry there and then waits for a permit, which
 * travels in the returned slot.
 */
#include "agent/model_slots.hpp"

#include "util/fs.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

constexpr std::size_t kMaxModelPartChars = 80;

std::optional<std::string> read_env_unicode(const char* name) {
  auto v = fs::env(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool is_model_part(std::string_view s) {
  if (s.empty() || s.size() > kMaxModelPartChars) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::vector<ModelCandidate> select_model_candidates() {
  bool luna = false;
  if (auto profile = read_env_unicode("VELQOR_AGENT_MODEL_PROFILE")) {
    luna = text::ascii_lower(text::trim(*profile)) == "luna";
  }
  std::vector<ModelCandidate> out;
  if (luna) {
    out.push_back({"openai", "gpt-5.6-luna", "max"});
  } else {
    out.push_back({"openai", "gpt-5.6-terra", std::nullopt});
  }

  auto fallback = read_env_unicode("VELQOR_AGENT_PLANNER_FALLBACK");
  if (!fallback) return out;
  std::string_view v = text::trim(*fallback);
  auto slash = v.find('/');
  // Exactly one slash is required; "a/b/c" is ignored and only the first candidate is returned.
  if (slash == std::string_view::npos || v.find('/', slash + 1) != std::string_view::npos) return out;
  std::string_view provider = v.substr(0, slash), model = v.substr(slash + 1);
  if (!is_model_part(provider) || !is_model_part(model)) return out;
  ModelCandidate second{std::string(provider), std::string(model),
                        luna ? std::optional<std::string>("max") : std::nullopt};
  // A fallback equal to the first candidate is dropped, so the same model is not tried in two
  // rounds.
  if (second != out.front()) out.push_back(std::move(second));
  return out;
}

awaitable<AgentResult<ModelSlot>> acquire_model_slot(AgentRunRegistry& registry, const ModelCandidate& primary) {
  ModelSlot slot;
  slot.key = primary.provider + "/" + primary.model;
  {
    auto& table = registry.model_slots();
    auto lock = co_await table.mutex.lock();
    auto& entry = table.slots[slot.key];
    if (!entry) {
      // The limit is read only when the entry is created; a later change of the variables does not
      // resize an existing semaphore.
      entry = std::make_shared<Semaphore>(registry.executor(),
                                          read_agent_model_concurrency(primary.provider, primary.model));
    }
    slot.semaphore = entry;
  }
  try {
    // Waits after the table lock is released; otherwise one busy model would hold up runs of all
    // others.
    slot.permit = co_await acquire_permit(*slot.semaphore);
  } catch (const boost::system::system_error&) {
    co_return agent_error<ModelSlot>(std::string(kModelQueueClosed));
  }
  co_return slot;
}

}  // namespace vq::agent
