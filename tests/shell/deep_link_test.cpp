/*
 * Picks links out of a program's arguments and registers the program as the handler of its link
 * schemes. Registering writes a desktop entry into the applications folder and names that entry as
 * the default in the MIME list. Both steps take the same scheme list from the shell's
 * configuration.
 */
#include <gtest/gtest.h>

#include "app/shell/config.hpp"
#include "platform/deep_link.hpp"
#include "support/temp_env.hpp"

namespace vq::platform {
namespace {

TEST(DeepLink, OnlyLinksOfOurSchemes) {
  std::vector<std::string> args{"/usr/bin/velqor-studio", "velqor://open?x=1",  "--autostart",
                                "VELQOR-WORKSHARE://p/1", "https://velqor.studio", "velqorx://no",
                                ":velqor",                "velqor-workshare:join"};
  // The whole scheme up to the colon has to match, in any case, so "velqorx" fails. Links keep
  // their spelling, and "//" is not required.
  EXPECT_EQ(deep_link_urls(args, shell::kDeepLinkSchemes),
            (std::vector<std::string>{"velqor://open?x=1", "VELQOR-WORKSHARE://p/1", "velqor-workshare:join"}));
}

TEST(DeepLink, InstallsHandlerAndKeepsOtherDefaults) {
  test::TempEnv env;
  auto apps = env.home() / ".local/share/applications";
  auto mimeapps = env.home() / ".config/mimeapps.list";
  test::write_text(mimeapps,
                   "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
                   "x-scheme-handler/http=firefox.desktop\nx-scheme-handler/velqor=old.desktop\n\n"
                   "[Removed Associations]\n");
  install_scheme_handler(apps, mimeapps, "/opt/velqor $tudio/velqor-studio", shell::kDeepLinkSchemes);
  // The path is quoted for its space. The file holds two backslashes before the dollar: one level
  // is undone when the entry's string is read, the other by the quoting rules of Exec.
  EXPECT_EQ(test::read_text(apps / kHandlerEntryName),
            "[Desktop Entry]\nType=Application\nName=VELQOR Studio\nExec=\"/opt/velqor \\\\$tudio/velqor-studio\" %u\n"
            "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/velqor;x-scheme-handler/velqor-workshare;\n");
  // The stale handler is replaced where it stood, the missing one joins the end of its section,
  // and other defaults stay.
  EXPECT_EQ(test::read_text(mimeapps),
            "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/http=firefox.desktop\nx-scheme-handler/velqor=com.velqor.studio.desktop\n"
            "x-scheme-handler/velqor-workshare=com.velqor.studio.desktop\n\n[Removed Associations]\n");
  // Idempotent.
  install_scheme_handler(apps, mimeapps, "/opt/velqor $tudio/velqor-studio", shell::kDeepLinkSchemes);
  // A second copy appended by the repeated install would show up as another scheme line right
  // after this one.
  EXPECT_EQ(test::read_text(mimeapps).find("velqor-workshare=com.velqor.studio.desktop\nx-scheme"), std::string::npos);

  // No list yet: the section is created.
  auto fresh = env.root() / "fresh/mimeapps.list";
  install_scheme_handler(apps, fresh, "/x", shell::kDeepLinkSchemes);
  EXPECT_EQ(test::read_text(fresh),
            "[Default Applications]\nx-scheme-handler/velqor=com.velqor.studio.desktop\n"
            "x-scheme-handler/velqor-workshare=com.velqor.studio.desktop\n");
}

}  // namespace
}  // namespace vq::platform
