/*
 * Gives each test its own database and a signed-in account, and the helpers to work on them.
 * Arguments are built as JSON objects and sent through one call function; the wrappers around it
 * record a failure when the outcome is not the expected one. Direct SQL reads let a test check
 * stored rows apart from the command answers.
 */
#pragma once
// A real studio.db in a temporary data folder, driven through the dispatcher.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/db.hpp"
#include "studio/setup.hpp"
#include "support/app_fixture.hpp"
#include "support/local_sign_in.hpp"
#include "support/temp_env.hpp"
#include "util/json.hpp"

namespace vq::test {

class SessionFixture : public ::testing::Test {
 protected:
  SessionFixture() {
    auto opened = open_studio_db(env.studio_dir());
    // If opening failed, std::get throws here and the test fails before its body runs.
    db = std::get<std::shared_ptr<StudioDb>>(opened);
    app.app()->manage(db);
    // The sessions are an account's: the tests work as one signed in.
    auth = manage_local_auth(app);
    // ADD_FAILURE is used because the ASSERT macros return from the function, which a constructor
    // does not allow.
    if (auto failure = sign_in_locally(app, *auth, "u1")) ADD_FAILURE() << *failure;
  }

  Outcome call(std::string_view name, json::object args) { return app.invoke(command_table(), name, std::move(args)); }
  // The answer of a call that must succeed.
  json::value ok(std::string_view name, json::object args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }
  std::string fails(std::string_view name, json::object args) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << ": " << json::write(r.value);
    return r.error;
  }

  // "<platform>-<kind>-" and 64 copies of `fill`.
  static std::string doc_id(std::string_view platform = "autocad", std::string_view kind = "path", char fill = 'a') {
    return std::string(platform) + "-" + std::string(kind) + "-" + std::string(64, fill);
  }

  json::value open_scope(const std::string& document, std::optional<std::string> name = std::nullopt) {
    // The platform is the text before the first dash: "revit-native-aaa…" gives "revit".
    json::object args{{"documentId", document}, {"platform", document.substr(0, document.find('-'))}};
    if (name) args["displayName"] = *name;
    return ok("software_sessions_open_scope", std::move(args));
  }

  // Values not given are left out of the object, not sent as null.
  static json::object save_input(const std::string& document, std::optional<std::string> session_id,
                                 std::optional<std::int64_t> expected, json::object payload = {{"v", 1}}) {
    json::object in{{"documentId", document}, {"name", "Session"}, {"payload", std::move(payload)}};
    if (session_id) in["sessionId"] = *session_id;
    if (expected) in["expectedRevision"] = *expected;
    return in;
  }
  Outcome save(std::string_view kind, json::object input) {
    return call(kind == "draft" ? "software_sessions_save_draft" : "software_sessions_save_named",
                {{"input", std::move(input)}});
  }

  // One value of a row, read straight from the database.
  template <typename T>
  T scalar(const std::string& sql) {
    return db->with_lock([&](Connection& c) {
      auto st = c.prepare(sql);
      EXPECT_TRUE(st.step()) << sql;
      // T must be std::int64_t or an optional string, so text callers dereference the result.
      if constexpr (std::is_same_v<T, std::int64_t>) return st.int64(0);
      else return st.opt_text(0);
    });
  }

  // Declared first, so the folder's owner outlives the database and app members, which are
  // destroyed before it.
  TempEnv env;
  AppFixture app;
  std::shared_ptr<StudioDb> db;
  std::shared_ptr<auth::AuthService> auth;
};

inline std::string str(const json::value& v, std::string_view key) {
  return std::string(v.as_object().at(key).as_string());
}
inline std::int64_t num(const json::value& v, std::string_view key) { return v.as_object().at(key).to_number<std::int64_t>(); }

}  // namespace vq::test
