/*
 * Carries out agent runs and the commands around them. A run is checked, registered, raced against
 * a time bound, released and then reported, in that order, and its error is thrown only at the
 * end. Cancelling uses the same run registry and CAD access: it withdraws the CAD tool the run is
 * waiting for and then marks the run. The two canvas commands work without a registered run, one
 * computing card changes and the other reading layers or buckets from the plug-in.
 */
#include "agent/commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/analytics.hpp"
#include "app/record_reader.hpp"
#include "api/chat.hpp"
#include "auth/service.hpp"
#include "cad/listing.hpp"
#include "cad/platform.hpp"
#include "agent/canvas/canvas_context.hpp"
#include "agent/canvas/cards.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

// A reading of the drawing waits as long as a tool the page runs itself.
constexpr std::uint64_t kCanvasReadSeconds = 120;

// Used when the bound passes with a CAD request still open. The job may yet be applied, so the
// text names the request and asks that it not be rerun automatically.
std::string outcome_unknown_text(const ActiveCadRequest& a) {
  return "OUTCOME_UNKNOWN: " + a.platform + " CAD 작업(" + a.request_id +
         ")의 최종 결과를 확인하지 못했습니다. 작업이 아직 반영될 수 있으므로 자동으로 다시 실행하지 마십시오";
}

// Fires at the run's bound: withdraws the CAD tool the run waits for (when the
// plug-in has not started it) and tells which request was still open.
awaitable<std::optional<ActiveCadRequest>> wait_for_bound(std::chrono::steady_clock::duration bound,
                                                          AgentRunRegistry& registry, AgentCadAccess& cad,
                                                          const std::string& task) {
  co_await sleep_for(bound);
  // Looked up only after the sleep, so it is the request open at the bound that gets withdrawn,
  // not one from the start of the run.
  auto active = co_await registry.lookup_active_cad_request(task);
  if (active) {
    const std::string platform = active->platform;
    const std::string request_id = active->request_id;
    auto w = co_await cad.cancel_pending_tool(platform, request_id);
    if (w.kind == ToolWithdrawal::Kind::refused) log::f("[software-agent] {}", w.refusal);
  }
  // Returned whether or not the withdrawal worked, so the run reports an unknown outcome in both
  // cases.
  co_return active;
}

// A failed post is only logged; by then the run's result no longer depends on it.
awaitable<void> post_run_activity(std::shared_ptr<api::ApiClient> api, std::string token, json::object event) {
  const json::value batch_event = std::move(event);
  try {
    co_await api::post_analytics_events(*api, std::move(token), batch_event);
  } catch (const std::exception& e) {
    log::f("[software-agent] {}", e.what());
  }
}

}  // namespace

// Accepts 1 to 64 ASCII letters, digits or hyphens. Unlike a chat stream id, a task id may not
// contain an underscore.
void validate_agent_task_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (char c : id)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok) throw Error(std::string(kInvalidTaskId));
}

// Reads the fields without judging the task id, the text length or the platform;
// software_agent_run checks those.
SoftwareAgentRunInput read_agent_run_input(const Call& c) {
  json::value input = c.object("input");
  RecordReader r(c, "input", input, "struct SoftwareAgentRunInput");
  SoftwareAgentRunInput in;
  in.task_id = r.text("taskId");
  in.text = r.text("text");
  in.platform = r.text("platform");
  in.client_id = r.opt_text("clientId");
  in.locale = r.opt_text("locale");
  try {
    in.canvas_context = read_canvas_context_of(input.get_object());
  } catch (const Error& e) {
    throw Error(r.invalid(e.what()));
  }
  return in;
}

json::object make_agent_run_event(const SoftwareAgentRunInput& input, bool success,
                                  std::chrono::steady_clock::duration elapsed) {
  // A negative duration is raised to 0, and fractions of a millisecond are dropped.
  std::int64_t ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  json::object e;
  e["source"] = "studio_software";
  e["eventType"] = "software";
  e["action"] = "query_submitted";
  e["platform"] = input.platform;
  e["success"] = success;
  e["durationMs"] = ms;
  e["payload"] = json::object{{"query", text::trim(input.text)}, {"taskId", input.task_id}};
  return e;
}

awaitable<json::value> software_agent_run(AgentRunServices& services, const SoftwareAgentRunInput& input) {
  // All checks stand before the registration, so rejected input leaves no registry entry and sends
  // no activity event.
  validate_agent_task_id(input.task_id);
  // Counted in Unicode scalars after trimming, so a text of blanks alone has length 0 and is
  // refused.
  auto count = text::scalar_count(text::trim(input.text));
  if (count == 0 || count > 4000) throw Error(std::string(kTaskTextLength));
  if (!cad::parse_cad_platform(input.platform)) throw Error("unknown platform: " + input.platform);
  const auto started = std::chrono::steady_clock::now();
  const std::string& task = input.task_id;
  co_await services.registry->register_agent_run(task);
  // Created only after the registration went through, so a run that could not register has nothing
  // to release.
  AgentRunGuard guard(services.registry, task);

  AgentCadAccess& cad = *services.cad;
  // The listing function holds cad by reference, so services must outlive the run. The command
  // handler keeps it in its own frame while awaiting.
  AgentRunPorts ports{*services.registry, services.model, cad, [&cad]() { return cad.list_clients(); }};
  std::optional<json::object> result;
  // Each way of failing ends up as this text, so that the release and the activity event below
  // happen before the error is thrown.
  std::string failure;
  try {
    using namespace asio::experimental::awaitable_operators;
    // The side that first finishes without an exception wins and the other is cancelled. Index 0
    // is the run itself, index 1 the elapsed bound.
    auto outcome = co_await (run_software_agent(services.app, ports, input) ||
                             wait_for_bound(services.bound, *services.registry, cad, task));
    if (outcome.index() == 0) {
      auto& r = std::get<0>(outcome);
      if (r) result = std::move(*r);
      else failure = r.error();
    } else {
      auto& active = std::get<1>(outcome);
      // Without an open CAD request nothing is in doubt about the drawing, so the plain timeout
      // text is enough.
      failure = active ? outcome_unknown_text(*active) : std::string(kRunTimedOut);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Awaited explicitly, which a destructor could not do, and placed before the token fetch so that
  // the task is not held while analytics waits.
  co_await release_agent_run(guard);

  auto event = make_agent_run_event(input, result.has_value(), std::chrono::steady_clock::now() - started);
  // Without a token the event is dropped and the run's result stays as it is.
  if (auto token = co_await services.analytics_token()) {
    // The captures are copied into the coroutine's by-value parameters, so the detached post needs
    // nothing from this frame, which may be gone first.
    spawn(services.app->executor(), [api = services.api, token = *token, event = std::move(event)]() {
      return post_run_activity(api, token, event);
    }, "[software-agent]");
  }
  if (!result) throw Error(failure);
  co_return std::move(*result);
}

awaitable<json::value> software_agent_cancel(AgentRunRegistry& registry, AgentCadAccess& cad, const std::string& task) {
  validate_agent_task_id(task);
  auto active = co_await registry.lookup_active_cad_request(task);
  bool closing = false;
  if (active) {
    const std::string platform = active->platform;
    const std::string request_id = active->request_id;
    // A tool that cannot be withdrawn may still change the drawing: the run
    // stays unmarked so the model sees that result and can check it.
    ToolWithdrawal w = co_await cad.cancel_pending_tool(platform, request_id);
    if (w.kind == ToolWithdrawal::Kind::refused) throw Error(w.refusal);
    // Only remembered here: the closing connection is reported after the run has been marked.
    closing = w.kind == ToolWithdrawal::Kind::connection_closing;
  }
  // The run may end while the withdrawal is awaited, so the answer rests on the mark's own result
  // and not on the lookup above.
  bool marked = co_await registry.mark_agent_run_cancelled(task);
  if (!marked) throw Error(std::string(kRunNotRunning));
  // Honoured either way; the closing connection is worth telling.
  if (closing) co_return json::value(kToolWithdrawnByClose);
  co_return nullptr;
}

void register_agent_commands(CommandTable& t) {
  t.async("software_agent_run", [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    auto api = c.state<api::ApiClient>("api");
    auto registry = c.state<AgentRunRegistry>("cancel");
    auto cad = c.state<AgentCadAccess>("cad");
    auto input = read_agent_run_input(c);

    AgentRunServices s;
    s.app = c.app_ptr();
    s.registry = registry;
    s.cad = cad;
    s.api = api;
    // These callbacks hold the services by shared pointer, so they stay usable for as long as the
    // callbacks exist.
    s.model.access_token = [auth]() -> awaitable<std::string> {
      auto t = co_await auth->access_token();
      if (!t.ok()) throw Error(t.error());
      co_return t.value();
    };
    s.model.post_chat = [api](const std::string& token, const json::value& body) -> awaitable<json::value> {
      co_return co_await api::post_ai_chat(*api, token, body);
    };
    s.model.sleep = [](std::chrono::milliseconds d) -> awaitable<void> { co_await sleep_for(d); };
    // Unlike the model's token function, this one answers a failure with nullopt: the run cannot
    // go on without a token, but its activity report can be left out.
    s.analytics_token = [auth]() -> awaitable<std::optional<std::string>> {
      auto t = co_await auth->access_token();
      if (!t.ok()) co_return std::nullopt;
      co_return t.value();
    };
    // Awaited here instead of handed on, because s and input are passed by reference and live in
    // this frame.
    co_return co_await software_agent_run(s, input);
  });

  // The agent screen's cards: every change of them, the run's canvas action
  // included, is computed here; the page keeps the answer.
  t.async("agent_canvas_change", Owner::neither, [](Call& c) -> awaitable<json::value> {
    auto cards = read_canvas_cards(json::value(c.array("cards")));
    json::object change = c.object("change");
    auto drawing = c.opt_object("drawing");
    // An absent drawing becomes empty rows, so one call serves changes with and without a reading.
    auto rows = drawing ? read_canvas_drawing_rows(json::value(std::move(*drawing))) : CanvasDrawingRows{};
    co_return canvas_change_answer(
        apply_card_change(std::move(cards), change, rows, [] { return "card-" + crypto::uuid_v4(); }));
  });

  // The drawing's layers (buckets on a program that groups by category) as
  // the panel shows them, read from its plug-in by the one listing reader
  // the run's own checks use. The drawing is the machine's.
  t.async("agent_canvas_read", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto cad = c.state<AgentCadAccess>("cad");
    auto platform = c.text("platform");
    auto client_id = c.opt_text("clientId");
    auto p = cad::parse_cad_platform(platform);
    if (!p) throw Error("unknown platform: " + platform);
    // Stays empty when no client id was given; a given one must pass the check, with a limit of
    // 128, before it reaches the plug-in call.
    std::optional<std::string> client;
    if (client_id) {
      auto checked = cad::validate_cad_identifier(*client_id, 128, cad::kInvalidClientId);
      if (!checked) throw Error(std::move(checked.error().text));
      client = std::move(*checked);
    }
    const std::string tool = cad::lists_buckets(platform) ? "query-buckets" : "query-layers";
    // The request gets a fresh id of its own with the prefix "canvas-", separate from any run's
    // task id.
    auto answer = co_await cad->execute_tool(platform, client, tool, json::object{}, kCanvasReadSeconds,
                                             "canvas-" + crypto::uuid_v4());
    co_return canvas_reading_answer(platform, answer);
  });

  t.async("software_agent_cancel", Owner::neither, [](Call& c) -> awaitable<json::value> {
    // The same "cancel" state as in software_agent_run, which is how a task id given here finds
    // the running task.
    auto registry = c.state<AgentRunRegistry>("cancel");
    auto cad = c.state<AgentCadAccess>("cad");
    std::string task = c.text("taskId");
    co_return co_await software_agent_cancel(*registry, *cad, task);
  });
}

}  // namespace vq::agent
