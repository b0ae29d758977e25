#pragma once
// Messages of an authenticated plug-in that change the bridge's state.
#include "app/app.hpp"
#include "cad/bridge.hpp"

namespace vq::cad {

struct CadSessionContext {
  AppPtr app;
  const std::string& client_id;
  CadBridgePtr bridge;
  CadHubPtr hub;
  const CadOutSender& out;
};

awaitable<void> handle_cad_status(const CadSessionContext& c, const json::value& payload);
awaitable<void> handle_cad_data(const CadSessionContext& c, const json::value& payload);
awaitable<void> handle_cad_tool_started(const CadSessionContext& c, const json::value& payload);
awaitable<void> handle_cad_tool_result(const CadSessionContext& c, const json::value& payload);
awaitable<void> handle_cad_failure(const CadSessionContext& c, const json::value& payload);

// One entry of a plug-in's open-document list, or nothing when it names no document.
std::optional<CadOpenDocument> read_cad_open_document(CadPlatform platform, const json::value& entry);

json::object cad_error_payload(std::string_view code, std::string_view message);

}  // namespace vq::cad
