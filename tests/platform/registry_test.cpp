/*
 * Checks how the Windows reg tool is located, how its output bytes become UTF-8, and how a run is
 * reported and limited in time. Path and decoding are plain functions of their arguments. The run
 * goes through a fake reg in a temporary environment, whose keys, answer encoding and hanging are
 * switched step by step, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/registry.hpp"
#include "support/error_text.hpp"
#include "support/fake_reg.hpp"
#include "support/temp_env.hpp"

namespace vq::platform {
namespace {

using namespace std::chrono_literals;

// "찾을 수 없습니다" in Windows code page 949.
const std::string kNotFoundCp949 = "\xC3\xA3\xC0\xBB \xBC\xF6 \xBE\xF8\xBD\xC0\xB4\xCF\xB4\xD9";

TEST(RegExePath, SystemRootOrTheDefaultWindowsFolder) {
  EXPECT_EQ(windows_reg_exe_path("D:\\WINNT"), "D:\\WINNT\\System32\\reg.exe");
  EXPECT_EQ(windows_reg_exe_path("D:\\WINNT\\"), "D:\\WINNT\\System32\\reg.exe");
  EXPECT_EQ(windows_reg_exe_path(std::nullopt), "C:\\Windows\\System32\\reg.exe");
}

TEST(RegOutput, DecodedFromTheCodePageUnlessUtf8) {
  // A lone FF byte becomes U+FFFD, and an unknown code page name gives that same result instead of
  // an error.
  struct Case {
    std::string bytes, code_page, text;
  } cases[] = {
      {"찾을 수 없습니다", "windows-949", "찾을 수 없습니다"},  // valid UTF-8 stays
      {kNotFoundCp949, "windows-949", "찾을 수 없습니다"},
      {kNotFoundCp949 + "\r\n", "windows-949", "찾을 수 없습니다\r\n"},
      {"caf\xE9", "windows-1252", "café"},
      {"a\xFF", "UTF-8", "a\xEF\xBF\xBD"},
      {"a\xFF", "no-such-code-page", "a\xEF\xBF\xBD"},
  };
  for (auto& c : cases) EXPECT_EQ(decode_reg_output(c.bytes, c.code_page), c.text) << c.code_page;
}

TEST(RegRunner, NeedsItsProgramAndIsBounded) {
  test::TempEnv env;
  // Must come before the fake is built: with no program set, the run throws.
  EXPECT_EQ(test::error_text_of([] { run_reg({"query", "HKCU\\Software"}); }), "reg 프로그램이 설정되지 않았습니다");

  test::FakeReg reg(env);
  reg.add_key("HKCU\\Software\\A");
  auto run = run_reg({"query", "HKCU\\Software"});
  EXPECT_TRUE(run.succeeded());
  EXPECT_EQ(run.out, "\r\nHKEY_CURRENT_USER\\Software\r\n\r\nHKEY_CURRENT_USER\\Software\\A\r\n");

  reg.answer_in("windows-949", true);
  run = run_reg({"delete", "HKCU\\Software\\A", "/v", "missing", "/f"});
  // A non-zero exit is an ordinary result, not an exception.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("찾을 수 없습니다"), std::string::npos) << run.err;

  reg.hang();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(test::error_text_of([] { run_reg({"query", "HKCU\\Software"}, 1500ms); }), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

}  // namespace
}  // namespace vq::platform
