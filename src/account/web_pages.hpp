#pragma once
// The pricing page, the terms page and tool downloads, opened in the browser.
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"

namespace vq::account {

// The pricing page of the web studio whose origin is `configured`
// (VELQOR_STUDIO_WEB_URL; the built-in origin when absent or blank), or
// throws the refusal.
std::string pricing_url(const std::optional<std::string>& configured);
// The download path "/tools/downloads/" + 1-100 of A-Z, a-z, 0-9, "-", "_",
// or throws.
void check_download_path(std::string_view path);

// account_open_pricing, account_open_legal, tools_download_open.
void register_web_page_commands(CommandTable& t);

}  // namespace vq::account
