#pragma once
// Files dropped on the window from the file manager arrive as a URI list
// (text/uri-list); the page gets their local paths in "window:file-drop".
#include <string>
#include <string_view>
#include <vector>

namespace vq::shell {

inline constexpr std::string_view kFileDropEvent = "window:file-drop";

// The local paths of a text/uri-list: "file:" URIs without a host or with
// "localhost", percent-decoded as URLs are, absolute and valid UTF-8, in
// order. Comment lines, other schemes and remote hosts are left out.
std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list);

}  // namespace vq::shell
