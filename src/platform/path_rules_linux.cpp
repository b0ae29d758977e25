/*
 * Supplies the host rules that keep letter case, use "/" and name no folder of their own.
 */
#include "platform/path_rules.hpp"

namespace vq::platform {

const PathRules& host_path_rules() {
  static const PathRules rules{
      .fixed_search_roots = {},
      .fixed_containment_roots = {},
      .default_windows_dir = std::nullopt,
      .separator = '/',
      .ignore_case = false,
  };
  return rules;
}

}  // namespace vq::platform
