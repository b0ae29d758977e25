/*
 * Checks how paths become comparable keys and how containment is decided on those keys, for the
 * Windows rules and for the host's. Both sides go through path_key before key_within sees them,
 * while same_text takes the text as it is.
 */
#include <gtest/gtest.h>

#include "platform/path_rules.hpp"

namespace vq::platform {
namespace {

TEST(WindowsPathRules, KeysAsText) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Program Files", "c:\\program files"},
      {"C:/Program Files/Autodesk/", "c:\\program files\\autodesk"},
      {"\\\\?\\C:\\Program Files\\Rhino 8", "c:\\program files\\rhino 8"},
      {"\\\\?\\\\\\?\\D:\\X", "d:\\x"},
      {"C:\\Program Files\\\\\\", "c:\\program files"},
      {"C:\\PROGRAM FILES (X86)\\ÄÖ", "c:\\program files (x86)\\ÄÖ"},
      {"", ""},
  };
  for (auto [path, key] : cases) EXPECT_EQ(normalize_windows_path_key(path), key) << path;
}

TEST(WindowsPathRules, ContainmentAndDefaults) {
  const auto& w = windows_path_rules();
  EXPECT_EQ(w.fixed_search_roots, (std::vector<std::string>{"C:\\Program Files"}));
  EXPECT_EQ(w.fixed_containment_roots,
            (std::vector<std::string>{"C:\\Program Files", "C:\\Program Files (x86)"}));
  EXPECT_EQ(w.default_windows_dir, "C:\\Windows");
  auto root = w.path_key("C:\\Program Files");
  EXPECT_TRUE(w.key_within(w.path_key("c:/program files/Autodesk/AutoCAD 2024"), root));
  EXPECT_TRUE(w.key_within(w.path_key("\\\\?\\C:\\PROGRAM FILES\\"), root));
  // The root's key is a plain text prefix of both rejected paths, so a match must also end at a
  // separator or at the end of the key.
  EXPECT_FALSE(w.key_within(w.path_key("C:\\Program Files (x86)\\Rhino"), root));
  EXPECT_FALSE(w.key_within(w.path_key("C:\\Program FilesX"), root));
  EXPECT_TRUE(w.same_text("C:\\PROGRAM FILES", "c:\\program files"));
}

TEST(HostPathRules, ComparesExactly) {
  const auto& h = host_path_rules();
  EXPECT_TRUE(h.fixed_search_roots.empty());
  EXPECT_TRUE(h.fixed_containment_roots.empty());
  EXPECT_FALSE(h.default_windows_dir);
  // A trailing slash is dropped here too, but the case of letters is kept.
  EXPECT_EQ(h.path_key("/opt/pf/"), "/opt/pf");
  EXPECT_TRUE(h.key_within(h.path_key("/opt/pf/x"), h.path_key("/opt/pf")));
  EXPECT_FALSE(h.key_within(h.path_key("/PF/x"), h.path_key("/pf")));
  EXPECT_FALSE(h.key_within(h.path_key("/opt/pfx"), h.path_key("/opt/pf")));
  EXPECT_FALSE(h.same_text("ProgramFiles", "PROGRAMFILES"));
}

}  // namespace
}  // namespace vq::platform
