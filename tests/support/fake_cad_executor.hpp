#pragma once
// A scripted CAD program for agent tool execution: each tool call takes the
// next scripted answer (a result or a bridge error text) and is recorded
// with its request id, time-out and parameters.
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/run/cad_executor.hpp"
#include "util/error.hpp"

namespace vq::test {

class FakeCadExecutor : public agent::CadToolExecutor {
 public:
  struct Sent {
    std::string platform;
    std::optional<std::string> client_id;
    std::string tool;
    json::value params;
    std::uint64_t timeout_seconds = 0;
    std::string request_id;
  };
  using Answer = std::variant<json::value, std::string>;  // result, or bridge error text

  void push_result(json::value v) { answers.emplace_back(std::move(v)); }
  void push_error(std::string text) { answers.emplace_back(std::move(text)); }

  awaitable<json::value> execute_tool(std::string platform, std::optional<std::string> client_id, std::string tool,
                                      json::value params, std::uint64_t timeout_seconds,
                                      std::string request_id) override {
    sent.push_back({platform, client_id, tool, params, timeout_seconds, request_id});
    if (during_call) co_await during_call(sent.back());
    if (answers.empty()) throw Error("no scripted CAD answer left");
    Answer a = std::move(answers.front());
    answers.pop_front();
    if (auto* e = std::get_if<std::string>(&a)) throw Error(*e);
    co_return std::get<json::value>(std::move(a));
  }

  std::optional<std::string> check_script_code(std::string_view, std::string_view, const json::value&) override {
    return script_refusal;
  }

  awaitable<json::value> read_script_result(std::string, std::string, json::value result) override {
    if (script_result_error) throw Error(*script_result_error);
    co_return result;
  }

  std::deque<Answer> answers;
  std::vector<Sent> sent;
  std::optional<std::string> script_refusal;
  std::optional<std::string> script_result_error;
  // Runs while a call is in flight (e.g. to look at the run registry).
  std::function<awaitable<void>(const Sent&)> during_call;
};

}  // namespace vq::test
