#pragma once
#include "app/dispatcher.hpp"

namespace vq::plugins {

// cad_open_platform, plugin_scan, plugin_install.
void register_plugin_commands(CommandTable& t);

}  // namespace vq::plugins
