#include "mcp/clients/commands.hpp"

#include "mcp/clients/registration.hpp"
#include "mcp/control/script_gate.hpp"
#include "runtime/runtime.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::mcp_clients {

namespace {

json::value with_last_seen(json::object report, const mcp_control::McpLiveClients& live) {
  for (auto [key, name] : {std::pair{"claudeCode", "claude-code"}, std::pair{"codex", "codex"}}) {
    auto seen = live.last_seen(name);
    report[key].as_object()["lastSeenMs"] = seen ? json::value(*seen) : json::value(nullptr);
  }
  return report;
}

constexpr const char* kRegisterTaskFailed = "MCP 등록 작업 실패: ";
constexpr const char* kStatusTaskFailed = "MCP 상태 조회 작업 실패: ";

// The work's own refusals are vq::Error and pass unchanged; anything else
// thrown means the work itself broke off, and the text says which work.
template <typename F>
auto naming_failure(const char* prefix, F job) {
  return [prefix, job = std::move(job)]() mutable {
    try {
      return job();
    } catch (const Error&) {
      throw;
    } catch (...) {
      throw Error(prefix + current_exception_text());
    }
  };
}

}  // namespace

void register_mcp_clients_commands(CommandTable& t) {
  t.async("mcp_client_register", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto live = c.state<mcp_control::McpLiveClients>("live");
    auto client = c.text("client");
    auto job = naming_failure(kRegisterTaskFailed, [client]() -> json::object {
      auto ctx = resolve_mcp_launcher();
      auto which = std::string(text::trim(client));
      if (which == "all") {
        // The first failure ends the command; a later client is not touched.
        auto claude = inspect_claude_code_registration(ctx);
        if (claude.installed && !claude.registered) register_claude_code(ctx);
        auto codex = inspect_codex_registration(ctx);
        if (codex.installed && !codex.registered) register_codex(ctx);
      } else if (which == "claude-code") {
        register_claude_code(ctx);
      } else if (which == "codex") {
        register_codex(ctx);
      } else {
        throw Error("지원하지 않는 MCP 클라이언트입니다.");
      }
      return build_mcp_clients_report(ctx);
    });
    auto report = co_await run_blocking(job);
    co_return with_last_seen(std::move(report), *live);
  });
  t.async("mcp_clients_status", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto live = c.state<mcp_control::McpLiveClients>("live");
    auto job = naming_failure(kStatusTaskFailed, [] { return build_mcp_clients_report(resolve_mcp_launcher()); });
    auto report = co_await run_blocking(job);
    co_return with_last_seen(std::move(report), *live);
  });
}

}  // namespace vq::mcp_clients
