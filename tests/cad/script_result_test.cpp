/*
 * Covers the reader that turns a pending AutoCAD-family script answer into its final result. The
 * reader lets other answers through, checks the path named in the answer, polls that file until
 * its text is finished or time runs out, then parses and removes it. The tests take these stages
 * both alone and through run_reader, which drives the whole coroutine. Each test that touches the
 * disk creates its TempEnv before asking for the user temp folder, since that folder lies under
 * the environment's local app data.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cad/script_result.hpp"
#include "platform/user_temp.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace vq::agent {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Runs the reader and returns its result, or "error: " and its text.
std::string run_reader(test::AppFixture& f, std::string platform, std::string tool, json::value result,
                       ScriptResultOptions options = {}) {
  // Error is caught inside the coroutine, so success and failure both come back as one string that
  // a table can compare. Any other exception type is not turned into text.
  return f.run([&]() -> awaitable<std::string> {
    try {
      auto v = co_await read_autocad_script_result(platform, tool, result, options);
      co_return json::write(v);
    } catch (const Error& e) {
      co_return std::string("error: ") + e.what();
    }
  }());
}

// "operationName" is expected to reach the final result, while "other" is there to show that
// unrelated fields of the pending answer are dropped.
json::value pending(const std::string& path) {
  return json::object{{"pending", true}, {"resultPath", path}, {"operationName", "draw-walls"}, {"other", 1}};
}

TEST(ScriptResult, OtherAnswersPassUnchanged) {
  test::TempEnv env;
  test::AppFixture f;
  auto result = json::parse(R"({"pending":true,"resultPath":"/nowhere/velqor_x.result","n":1})");
  // Each pair misses the script tool narrowly: a platform outside the AutoCAD family, or a tool
  // name one letter too long. The path in the answer does not exist, so a call that did look at it
  // would give an error instead of the same JSON.
  const std::pair<const char*, const char*> calls[] = {
      {"rhino", "execute-script"}, {"autocad", "execute-scripts"}, {"revit", "EXECUTE-SCRIPT"}};
  for (auto [platform, tool] : calls) EXPECT_EQ(run_reader(f, platform, tool, result), json::write(result));
  // Only the boolean true marks an answer as pending. The string "true", a missing field, an array
  // and null all pass through untouched.
  for (const char* p : {R"({"pending":false,"resultPath":"x"})", R"({"pending":"true","resultPath":"x"})", R"({"ok":1})",
                        R"([1])", "null"}) {
    EXPECT_EQ(run_reader(f, "autocad", "execute-script", json::parse(p)), json::write(json::parse(p)));
  }
  // Upper-case tool and mixed-case platform are the script tool: the bad path is looked at.
  EXPECT_EQ(run_reader(f, "ZwCad", "EXECUTE-SCRIPT", json::parse(R"({"pending":true})")),
            "error: AutoCAD script resultPath is missing");
}

TEST(ScriptResult, PathValidation) {
  test::TempEnv env;
  auto dir = platform::ensure_user_temp_dir();
  // The folder must exist, or the "/sub/" row would stop at the missing-directory error and never
  // reach the comparison with the approved folder.
  stdfs::create_directories(dir / "sub");
  struct Case {
    json::value result;
    std::string error;  // empty: accepted
  };
  const std::string d = dir.string();
  // The rows follow the order of the checks: a string is present, it is usable text, the path is
  // absolute without "..", it has a file name, the name fits, the folder exists and is the
  // approved one. Trimming comes before the control character check, so a trailing newline passes
  // but an inner tab does not. The "sub/.." row is refused although it would resolve to the right
  // folder. The row with 504 letters comes to 520 characters, above the limit of 512.
  const Case cases[] = {
      {json::object{{"pending", true}}, "AutoCAD script resultPath is missing"},
      {json::object{{"resultPath", 5}}, "AutoCAD script resultPath is missing"},
      {json::object{{"resultPath", "   "}}, "AutoCAD script resultPath is invalid"},
      {json::object{{"resultPath", d + "/velqor_a\t.result"}}, "AutoCAD script resultPath is invalid"},
      {json::object{{"resultPath", "/" + std::string(504, 'a') + "/velqor_.result"}}, "AutoCAD script resultPath is invalid"},
      {json::object{{"resultPath", "velqor_a.result"}}, "AutoCAD script resultPath must be an absolute temp file path"},
      {json::object{{"resultPath", "C:velqor_a.result"}}, "AutoCAD script resultPath must be an absolute temp file path"},
      {json::object{{"resultPath", d + "/sub/../velqor_a.result"}},
       "AutoCAD script resultPath must be an absolute temp file path"},
      {json::object{{"resultPath", d + "/"}}, "AutoCAD script resultPath has no file name"},
      {json::object{{"resultPath", d + "/a.result"}}, "AutoCAD script resultPath is not a VELQOR result file"},
      {json::object{{"resultPath", d + "/VELQOR_a.result"}}, "AutoCAD script resultPath is not a VELQOR result file"},
      {json::object{{"resultPath", d + "/velqor_a.RESULT"}}, "AutoCAD script resultPath is not a VELQOR result file"},
      {json::object{{"resultPath", d + "/velqor_a.result.txt"}}, "AutoCAD script resultPath is not a VELQOR result file"},
      {json::object{{"resultPath", d + "/velqor_.result"}}, ""},
      {json::object{{"resultPath", "  " + d + "/velqor_7.result \n"}}, ""},
      {json::object{{"resultPath", d + "/sub/velqor_a.result"}},
       "AutoCAD script resultPath is outside the approved temp directory"},
      {json::object{{"resultPath", "/tmp/velqor_a.result"}}, "AutoCAD script resultPath is outside the approved temp directory"},
      {json::object{{"resultPath", d + "/missing/velqor_a.result"}},
       "Unable to validate AutoCAD script result directory: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::write(c.result));
    try {
      auto path = validate_script_result_path(c.result, std::nullopt);
      // Reached only when the path was accepted, so this fails for a row that expected an error.
      // The catch does the reverse: an unexpected error is compared with the empty string.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(path.parent_path(), dir);
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // 512 characters after trimming are accepted up to the folder check.
  std::string long_path = d + "/velqor_" + std::string(512 - d.size() - 1 - 14, 'x') + ".result";
  // The fixed parts are one slash plus 14 characters for "velqor_" and ".result"; the filler takes
  // the rest. The file itself does not exist, so validation must not require it.
  ASSERT_EQ(long_path.size(), 512u);
  EXPECT_NO_THROW(validate_script_result_path(json::object{{"resultPath", long_path}}, std::nullopt));
}

TEST(ScriptResult, TempFolderIsPrivate) {
  test::TempEnv env;
  auto dir = platform::ensure_user_temp_dir();
  struct stat st {};
  // lstat looks at the entry itself, so a link standing in for the folder would not be mistaken
  // for it.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The returned path has its links resolved, so the expected one must be made canonical too
  // before they can be equal.
  EXPECT_EQ(dir, stdfs::canonical(env.local_appdata() / "@velqor" / "tmp"));
  // A folder left open to others is closed again.
  ::chmod(dir.c_str(), 0777);
  // Called for its side effect on the existing folder: the mode has to go from 0777 back to 0700.
  platform::ensure_user_temp_dir();
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link in place of the folder is refused.
  stdfs::remove_all(dir);
  // The link's target gets mode 0755, which differs from 0700, so a permission change that went
  // through the link would show up below.
  stdfs::create_directories(env.root() / "elsewhere");
  ::chmod((env.root() / "elsewhere").c_str(), 0755);
  stdfs::create_directory_symlink(env.root() / "elsewhere", dir);
  EXPECT_THROW(platform::ensure_user_temp_dir(), Error);
  // The refusal has to come before any chmod, because chmod follows links and would have changed
  // this unrelated folder.
  ASSERT_EQ(::stat((env.root() / "elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  try {
    validate_script_result_path(json::object{{"resultPath", dir.string() + "/velqor_a.result"}}, std::nullopt);
    // Without this line the test would pass when nothing is thrown.
    ADD_FAILURE();
  } catch (const Error& e) {
    // Path validation wraps the folder's own error, so only the added prefix is compared.
    EXPECT_EQ(std::string(e.what()).rfind("Unable to validate temp directory: ", 0), 0u) << e.what();
  }
}

TEST(ScriptResult, FileText) {
  struct Case {
    const char* text;
    ScriptResultRead::Kind kind;
    // Holds the JSON for a finished file and the message for a failed one. It is empty for an
    // unfinished file, whose error must be empty as well.
    const char* result_or_error;
  };
  using K = ScriptResultRead::Kind;
  // The first line that is not blank decides: exactly SUCCESS or ERROR after trimming, anything
  // else means not finished yet. The first "entities_created=" line settles the count even if it
  // is unreadable, so "abc" followed by 5 gives 0, and neither line is listed as output. Negative
  // numbers give 0. The largest 64-bit value, 18446744073709551615, is kept, and one more gives 0
  // instead of wrapping. The key is case-sensitive, so "Entities_created=4" is ordinary output.
  const Case cases[] = {
      {"", K::not_finished, ""},
      {"\n  \r\n", K::not_finished, ""},
      {"RUNNING\nSUCCESS", K::not_finished, ""},
      {"success", K::not_finished, ""},
      {"\xEF\xBB\xBFSUCCESS\n", K::not_finished, ""},
      {"\n\n  SUCCESS \r\nentities_created= 7\r\nline one\n\n  line two  \n", K::finished,
       R"({"pendingResolved":true,"status":"SUCCESS","createdCount":7,"affectedCount":7,"artifacts":["line one","line two"],"output":["line one","line two"]})"},
      {"SUCCESS", K::finished,
       R"({"pendingResolved":true,"status":"SUCCESS","createdCount":0,"affectedCount":0,"artifacts":[],"output":[]})"},
      {"SUCCESS\nentities_created=-3\nx", K::finished,
       R"({"pendingResolved":true,"status":"SUCCESS","createdCount":0,"affectedCount":0,"artifacts":["x"],"output":["x"]})"},
      {"SUCCESS\nentities_created=+12\nentities_created=5", K::finished,
       R"({"pendingResolved":true,"status":"SUCCESS","createdCount":12,"affectedCount":12,"artifacts":[],"output":[]})"},
      {"SUCCESS\nentities_created=abc\nentities_created=5", K::finished,
       R"({"pendingResolved":true,"status":"SUCCESS","createdCount":0,"affectedCount":0,"artifacts":[],"output":[]})"},
      {"SUCCESS\nentities_created=+", K::finished,
       R"({"pendingResolved":true,"status":"SUCCESS","createdCount":0,"affectedCount":0,"artifacts":[],"output":[]})"},
      {"SUCCESS\nentities_created=18446744073709551615", K::finished,
       R"({"pendingResolved":true,"status":"SUCCESS","createdCount":18446744073709551615,"affectedCount":18446744073709551615,"artifacts":[],"output":[]})"},
      {"SUCCESS\nentities_created=18446744073709551616", K::finished,
       R"({"pendingResolved":true,"status":"SUCCESS","createdCount":0,"affectedCount":0,"artifacts":[],"output":[]})"},
      {"SUCCESS\nEntities_created=4", K::finished,
       R"({"pendingResolved":true,"status":"SUCCESS","createdCount":0,"affectedCount":0,"artifacts":["Entities_created=4"],"output":["Entities_created=4"]})"},
      {"ERROR", K::failed, "AutoCAD script failed without details"},
      {"ERROR\r\n\n", K::failed, "AutoCAD script failed without details"},
      {"ERROR\n layer locked \n\nretry later\n", K::failed, "layer locked\nretry later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_script_result_text(c.text);
    EXPECT_EQ(r.kind, c.kind);
    std::string got = c.kind == K::finished ? json::write(r.result) : r.error;
    EXPECT_EQ(got, c.result_or_error);
  }
}

TEST(ScriptResult, PollingPicksUpALaterWrite) {
  test::TempEnv env;
  test::AppFixture f;
  auto dir = platform::ensure_user_temp_dir();
  auto file = dir / "velqor_job1.result";
  // The write comes 150 ms after the start, so the reader has to treat a missing file as a reason
  // to keep waiting, not as an error.
  std::thread writer([file] {
    std::this_thread::sleep_for(150ms);
    // The text has to appear in one step: a file holding only its first line would already count
    // as finished, with a count of 0.
    fs::atomic_write(file, "SUCCESS\nentities_created=3\nhandle 1F\n");
  });
  ScriptResultOptions fast{5s, 20ms, std::nullopt};
  auto got = run_reader(f, "AutoCAD", "execute-script", pending("  " + file.string() + " "), fast);
  writer.join();
  // The file is found by the trimmed path, but "resultFile" is taken from the path as given, which
  // is why its trailing space stays. The pending fields follow the parsed ones, with "pending" now
  // false.
  EXPECT_EQ(got,
            R"({"pendingResolved":true,"status":"SUCCESS","createdCount":3,"affectedCount":3,"artifacts":["handle 1F"],)"
            R"("output":["handle 1F"],"pending":false,"operationName":"draw-walls","resultFile":"velqor_job1.result "})");
  EXPECT_FALSE(stdfs::exists(file));
}

TEST(ScriptResult, OutcomesDeleteTheFile) {
  test::TempEnv env;
  test::AppFixture f;
  auto dir = platform::ensure_user_temp_dir();
  // Short enough that the rows which never finish run out quickly, yet with room for several looks
  // at the file.
  ScriptResultOptions fast{300ms, 20ms, std::nullopt};
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  // The oversized file has no valid status line, so the size error shows that the limit is applied
  // before the text is judged. The invalid byte comes after a good SUCCESS line, so the whole file
  // must be valid UTF-8, not just its start. A byte-order mark makes the status line unknown, and
  // the reader waits until time runs out.
  const Case cases[] = {
      {"error file", "ERROR\nno layer\nA-WALL", "error: no layer\nA-WALL"},
      {"too large", std::string(kScriptResultMaxBytes + 1, 'x'), "error: AutoCAD script result file is too large"},
      {"invalid UTF-8", "SUCCESS\n\xff\n", "error: Unable to read AutoCAD script result file: stream did not contain valid UTF-8"},
      {"byte-order mark", "\xEF\xBB\xBFSUCCESS\n",
       "error: AutoCAD script result timed out before verification evidence was written"},
      {"never finished", "RUNNING", "error: AutoCAD script result timed out before verification evidence was written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir / "velqor_case.result";
    test::write_text(file, c.content);
    EXPECT_EQ(run_reader(f, "gstarcad", "execute-script", pending(file.string()), fast), c.expected);
    // Failures and time-outs must remove the file just as success does.
    EXPECT_FALSE(stdfs::exists(file));
  }
  // The largest allowed file is read.
  auto file = dir / "velqor_big.result";
  // "SUCCESS\n" is 8 bytes, so the file is exactly kScriptResultMaxBytes long, one byte less than
  // the refused one above.
  std::string big = "SUCCESS\n" + std::string(kScriptResultMaxBytes - 8, 'y');
  test::write_text(file, big);
  // The answer is written out here because pending() adds an operation name, and this case checks
  // that the key is left out when none was given.
  auto got = run_reader(f, "zwcad", "execute-script", json::object{{"pending", true}, {"resultPath", file.string()}}, fast);
  EXPECT_NE(got.find(R"("createdCount":0)"), std::string::npos);
  EXPECT_EQ(got.find("operationName"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(file));
  // No file at all: the time-out, and nothing to delete.
  EXPECT_EQ(run_reader(f, "autocad", "execute-script", pending((dir / "velqor_none.result").string()), fast),
            "error: AutoCAD script result timed out before verification evidence was written");
}

TEST(ScriptResult, LinksAndOtherFilesAreNotRead) {
  test::TempEnv env;
  test::AppFixture f;
  auto dir = platform::ensure_user_temp_dir();
  ScriptResultOptions fast{300ms, 20ms, std::nullopt};
  auto secret = env.root() / "secret.txt";
  // The target holds a valid finished result, so following the link would return its lines as a
  // success and fail the checks below.
  test::write_text(secret, "SUCCESS\nsecret line\n");
  auto link = dir / "velqor_link.result";
  stdfs::create_symlink(secret, link);
  auto got = run_reader(f, "autocad", "execute-script", pending(link.string()), fast);
  EXPECT_EQ(got.rfind("error: Unable to read AutoCAD script result metadata: ", 0), 0u) << got;
  EXPECT_EQ(got.find("secret"), std::string::npos);
  // is_symlink examines the link itself, whereas exists would follow it. Together with the next
  // check it shows that the link was removed and its target kept.
  EXPECT_FALSE(stdfs::is_symlink(link));
  EXPECT_TRUE(stdfs::exists(secret));

  // Opening a pipe for reading normally blocks until a writer appears, and none comes here, so the
  // reader must refuse it without getting stuck. The current user owns it, so its type is what
  // causes the refusal.
  auto fifo = dir / "velqor_fifo.result";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(run_reader(f, "autocad", "execute-script", pending(fifo.string()), fast),
            "error: Unable to read AutoCAD script result metadata: not a regular file owned by the current user");

  auto folder = dir / "velqor_dir.result";
  stdfs::create_directory(folder);
  EXPECT_EQ(run_reader(f, "autocad", "execute-script", pending(folder.string()), fast),
            "error: Unable to read AutoCAD script result metadata: not a regular file owned by the current user");
}

TEST(ScriptResult, FailedRemovalIsOnlyLogged) {
  test::TempEnv env;
  test::AppFixture f;
  // Must exist before the reader runs, so that the message logged during removal is captured.
  log::Capture logs;
  auto dir = platform::ensure_user_temp_dir();
  auto folder = dir / "velqor_dir2.result";
  stdfs::create_directory(folder);
  // A folder with something in it cannot be deleted by a plain, non-recursive remove, which forces
  // the removal to fail.
  test::write_text(folder / "inside", "x");
  ScriptResultOptions fast{100ms, 20ms, std::nullopt};
  // The returned text is ignored; the call only has to come back normally after the failed
  // removal.
  run_reader(f, "autocad", "execute-script", pending(folder.string()), fast);
  EXPECT_TRUE(logs.contains("[cad] unable to remove script result file: "));
}

}  // namespace
}  // namespace vq::agent
