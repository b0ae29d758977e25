#pragma once
// Images of shared prompts, handed to the user interface as data URLs. Only
// addresses on the back end or on the web app are fetched, following no
// redirect, and only what re-encodes is answered; a gallery image
// is tried first as its small WebP thumbnail, re-encoded to a JPEG of at most
// 640 px and kept in a file cache that is answered without any request.
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "app/leftovers.hpp"

namespace vq::community {

inline constexpr std::string_view kPromptImageRefused = "허용되지 않은 이미지 주소입니다";
inline constexpr std::string_view kPromptImageFolder = "community-images";
inline constexpr std::string_view kPromptImageFallbackLog =
    "[community_prompt_image] thumbnail fetch failed, falling back to original: ";

// VELQOR_WEB_APP_URL as normalize_api_base_url accepts it, read at every
// call; otherwise the built-in web studio origin.
std::string web_app_origin();
// A value beginning with one "/" (not "//") gets the origin in front; any
// other value is used as it is.
std::string prompt_image_address(std::string_view url, std::string_view origin);
// The WebP thumbnail under /prompts/thumbs/ for a gallery image of the web
// app (jpg, jpeg, png or webp); the address itself for anything else.
std::string prompt_image_fetch_address(std::string_view address, std::string_view origin);
// The two 64-bit FNV-1a hashes of "v4|" + the account's key + "|" + the fetch
// address as 16 hex digits each, then ".jpg": a picture is found only by the
// account it was fetched for (those fetched with nobody signed in, among
// themselves), and no name of an earlier start is found by anyone.
std::string prompt_image_cache_name(std::string_view account, std::string_view fetch_address);

// community_prompt_image.
void register_prompt_image_commands(CommandTable& t);

// What killed writes of the prompt image cache leave: its temporary files.
LeftoverRule prompt_image_leftover_rule();

}  // namespace vq::community
