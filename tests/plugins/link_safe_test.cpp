/*
 * Exercises the file operations that installs are built on: creating, copying, removing and
 * swapping folders without following symbolic links. Each test builds a small tree, plants a link
 * or a bad path in it, and compares the error text, where an empty text means that nothing was
 * thrown. A folder named outside with a known file serves as the place that links point to, and
 * its content shows whether an operation went through one.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/install/link_safe.hpp"
#include "support/error_text.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"

namespace vq::plugins {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

struct LinkSafeTest : ::testing::Test {
  test::TempEnv env;
  // Made canonical because the temporary folder may itself lie behind a link, which the checks
  // would refuse and which would change the paths in the messages. outside is built from root, so
  // root has to come first.
  fs::path root = fs::canonical(env.root());
  fs::path outside = root / "outside";
  LinkSafeTest() {
    fs::create_directories(outside);
    write_text(outside / "keep.txt", "keep");
  }
};

TEST_F(LinkSafeTest, LinksOnTheWayToATargetAreRefused) {
  fs::create_directories(root / "base");
  fs::create_directory_symlink(outside, root / "base" / "via");
  // The message names the link itself, not the longer path that was asked for.
  const auto refused = std::string(kLinkTargetRefused) + (root / "base" / "via").string();
  EXPECT_EQ(test::error_text_of([&] { ensure_no_link_on_path(root / "base" / "via" / "new" / "file"); }), refused);
  EXPECT_EQ(test::error_text_of([&] { create_dir_no_link(root / "base" / "via" / "new"); }), refused);
  // The refusal has to come before anything is created on the far side of the link.
  EXPECT_FALSE(fs::exists(outside / "new"));
  // Missing components are no failure.
  EXPECT_EQ(test::error_text_of([&] { create_dir_no_link(root / "base" / "a" / "b"); }), "");
  EXPECT_TRUE(fs::is_directory(root / "base" / "a" / "b"));
  EXPECT_EQ(test::error_text_of([&] { metadata_no_link(root / "base" / "via"); }),
            std::string(kLinkCopyRefused) + (root / "base" / "via").string());
  // The 4 bytes are the text "keep" written by the fixture.
  EXPECT_EQ(metadata_no_link(outside / "keep.txt").size, 4u);
  // A missing source is an error here, whereas missing folders on the way to a target are simply
  // created.
  EXPECT_NE(test::error_text_of([&] { metadata_no_link(root / "missing"); }), "");
}

// Each refusal is followed by a look at what should have survived, and the plain removal comes
// last, because the earlier steps need the base and the plugin in place.
TEST_F(LinkSafeTest, RemovalStaysInsideTheBase) {
  auto base = root / "base";
  write_text(base / "plugin" / "a.dll", "a");
  // A missing target is nothing to do.
  EXPECT_EQ(test::error_text_of([&] { remove_within_install_base(base / "missing", base); }), "");
  // A target outside the base is left alone.
  EXPECT_EQ(test::error_text_of([&] { remove_within_install_base(outside, base); }),
            "설치 기준 경로 밖은 삭제할 수 없습니다: " + outside.string());
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // So is a link named as the target, and what it points at.
  fs::create_directory_symlink(outside, base / "link");
  EXPECT_EQ(test::error_text_of([&] { remove_within_install_base(base / "link", base); }),
            std::string(kLinkTargetRefused) + (base / "link").string());
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // rfind with position 0 tests for a prefix, so the system's reason after it can vary. The plugin
  // is still there afterwards, as the last removal needs it.
  EXPECT_EQ(test::error_text_of([&] { remove_within_install_base(base / "plugin", root / "no-base"); }).rfind(
                "설치 기준 경로 확인 실패: ", 0),
            0u);
  EXPECT_EQ(test::error_text_of([&] { remove_within_install_base(base / "plugin", base); }), "");
  EXPECT_FALSE(fs::exists(base / "plugin"));
}

// The copy merges into an existing target: files of the same name are overwritten and others stay.
// That differs from a deploy, which replaces the whole folder.
TEST_F(LinkSafeTest, CopyKeepsExtraFilesAndRefusesLinks) {
  auto src = root / "src";
  auto dst = root / "dst";
  write_text(src / "a.dll", "new a");
  write_text(src / "sub" / "b.pdb", "b");
  write_text(dst / "a.dll", "old a");
  write_text(dst / "extra.txt", "extra");
  EXPECT_EQ(test::error_text_of([&] { copy_plugin_tree(src, dst); }), "");
  EXPECT_EQ(read_text(dst / "a.dll"), "new a");
  EXPECT_EQ(read_text(dst / "sub" / "b.pdb"), "b");
  EXPECT_EQ(read_text(dst / "extra.txt"), "extra");

  EXPECT_EQ(test::error_text_of([&] { copy_plugin_tree(src / "a.dll", dst); }),
            "복사 원본 디렉터리가 아닙니다: " + (src / "a.dll").string());
  // Placed one folder down, so the check has to run for entries met during the walk and not just
  // for the source itself.
  fs::create_symlink(outside / "keep.txt", src / "sub" / "link.txt");
  EXPECT_EQ(test::error_text_of([&] { copy_plugin_tree(src, root / "dst2"); }),
            std::string(kLinkCopyRefused) + (src / "sub" / "link.txt").string());
  // A link placed at a copy target is not written through.
  fs::remove(src / "sub" / "link.txt");
  // The link is made under another name and then renamed onto b.pdb. A copy that wrote through it
  // would turn the outside file's "keep" into "b".
  fs::create_symlink(outside / "keep.txt", dst / "sub" / "b.pdb.tmp");
  fs::remove(dst / "sub" / "b.pdb");
  fs::rename(dst / "sub" / "b.pdb.tmp", dst / "sub" / "b.pdb");
  EXPECT_EQ(test::error_text_of([&] { copy_plugin_tree(src, dst); }),
            std::string(kLinkTargetRefused) + (dst / "sub" / "b.pdb").string());
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
}

// The .pdb and Ombrix files are left out at the top level of the build only; files with such names
// in the runtimes subfolder are deployed.
TEST_F(LinkSafeTest, DeployReplacesTheTargetWithoutDebugFiles) {
  auto build = root / "build";
  auto target = root / "LOCAL" / "VELQOR" / "GSTAR" / "net48";
  write_text(build / "Velqor.AutoCAD.dll", "dll");
  write_text(build / "Velqor.AutoCAD.pdb", "pdb");
  write_text(build / "Ombrix.Core.dll", "ombrix");
  write_text(build / "runtimes" / "x.pdb", "sub pdb");
  write_text(build / "runtimes" / "Ombrix.x.dll", "sub ombrix");
  // A merging copy would leave this file behind; its absence afterwards shows that the folder was
  // replaced as a whole.
  write_text(target / "old.dll", "old");
  EXPECT_EQ(test::error_text_of([&] { deploy_autocad_output(build, target); }), "");
  EXPECT_EQ(read_text(target / "Velqor.AutoCAD.dll"), "dll");
  EXPECT_FALSE(fs::exists(target / "Velqor.AutoCAD.pdb"));
  EXPECT_FALSE(fs::exists(target / "Ombrix.Core.dll"));
  EXPECT_EQ(read_text(target / "runtimes" / "x.pdb"), "sub pdb");
  EXPECT_EQ(read_text(target / "runtimes" / "Ombrix.x.dll"), "sub ombrix");
  EXPECT_FALSE(fs::exists(target / "old.dll"));
  // Nothing of the swap is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// The link sits in a subfolder beside valid files, so the copy is refused while the previous
// plug-in is in place, and that one must remain the only entry.
TEST_F(LinkSafeTest, AFailedDeployLeavesThePreviousPlugInInPlace) {
  auto build = root / "build";
  auto target = root / "LOCAL" / "ZWCAD" / "net48";
  write_text(build / "Velqor.AutoCAD.dll", "new");
  write_text(build / "z" / "data.bin", "data");
  fs::create_symlink(outside / "keep.txt", build / "z" / "link.bin");
  write_text(target / "Velqor.AutoCAD.dll", "previous");
  EXPECT_EQ(test::error_text_of([&] { deploy_autocad_output(build, target); }),
            std::string(kLinkCopyRefused) + (build / "z" / "link.bin").string());
  EXPECT_EQ(read_text(target / "Velqor.AutoCAD.dll"), "previous");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  // A bare name has an empty parent path, and it is refused as a target before the build is looked
  // at: the link is still there, but the message is about the path.
  EXPECT_EQ(test::error_text_of([&] { deploy_autocad_output(build, "net48"); }),
            "AutoCAD 대상 경로가 잘못되었습니다: net48");
}

}  // namespace
}  // namespace vq::plugins
