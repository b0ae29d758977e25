/*
 * Runs text/uri-list samples through local_paths_from_uri_list and compares the whole vector, so
 * the order of the kept paths counts as well as their text.
 */
#include <gtest/gtest.h>

#include "app/shell/file_drop_uris.hpp"

namespace vq::shell {
namespace {

TEST(FileDropUris, LocalPathsOnly) {
  struct Case {
    std::string list;
    std::vector<std::string> paths;
  };
  // Percent escapes are decoded once: "100%25.rvt" becomes "100%.rvt", and that new "%" is not
  // read again. An entry that decodes to a zero byte or to text that is not UTF-8 yields no path.
  const Case cases[] = {
      {"file:///home/kim/plan.dwg\r\n", {"/home/kim/plan.dwg"}},
      {"file:///home/kim/%ED%8F%89%EB%A9%B4%EB%8F%84%202%EC%B8%B5.dwg", {"/home/kim/평면도 2층.dwg"}},
      {"FILE://localhost/tmp/a.3dm\r\nfile://LocalHost/tmp/b.skp", {"/tmp/a.3dm", "/tmp/b.skp"}},
      {"file:/tmp/short.dxf\n", {"/tmp/short.dxf"}},
      {"# a comment\r\nfile:///a.dwg\r\n\r\n  file:///b.dwg  \r\n", {"/a.dwg", "/b.dwg"}},
      {"file:///x/100%25.rvt", {"/x/100%.rvt"}},
      // Other schemes, remote hosts and malformed entries are left out.
      {"https://example.com/a.dwg\r\nsmb://server/share/a.dwg", {}},
      {"file://server/share/a.dwg", {}},
      {"file://host", {}},
      {"file:relative/a.dwg", {}},
      {"file:///a%2.dwg\r\nfile:///a%zz.dwg", {"/a%2.dwg", "/a%zz.dwg"}},  // a stray "%" stays
      {"file:///a%00b.dwg", {}},
      {"file:///a%FF.dwg", {}},  // not UTF-8
      {"file:///a.dwg?x=1\r\nfile:///a.dwg#frag", {}},
      {"", {}},
      {"file:///keep.dwg\r\nhttp://x/y\r\nfile:///also.dxf", {"/keep.dwg", "/also.dxf"}},
  };
  // The list is streamed because the cases carry no name.
  for (const auto& c : cases) EXPECT_EQ(local_paths_from_uri_list(c.list), c.paths) << c.list;
}

}  // namespace
}  // namespace vq::shell
