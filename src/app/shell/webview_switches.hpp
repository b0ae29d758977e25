#pragma once
// The web view's command-line switches: GPU use is switched off before any web
// view exists. WebKitGTK reads no such variable; the shell turns the switches
// into WebKit's hardware-acceleration policy.
#include <optional>
#include <string>
#include <string_view>

namespace vq::shell {

inline constexpr const char* kBrowserArgsVar = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

// Appends `--disable-gpu` then `--disable-gpu-compositing`, each unless it is
// already a whole token; `current` nullopt (unset or not Unicode) counts as empty.
std::string with_gpu_switches(std::optional<std::string_view> current);

// Applies the rule to this process's environment and returns the new value.
std::string apply_gpu_switches();

// True when the switches ask for no GPU (the token `--disable-gpu` is present).
bool gpu_disabled(std::string_view switches);

}  // namespace vq::shell
