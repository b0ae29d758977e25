#pragma once
// The render store on a real studio.db in a temporary data folder, driven
// through the dispatcher the way the rendering screen drives it, for the
// account signed in (the store keeps nothing with nobody signed in).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/db.hpp"
#include "auth/service.hpp"
#include "rendering/store.hpp"
#include "studio/setup.hpp"
#include "support/app_fixture.hpp"
#include "support/local_sign_in.hpp"
#include "support/studio_db.hpp"
#include "support/temp_env.hpp"

namespace vq::test {

class RenderStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = open_test_db();
    f.app()->manage(db);
    sign_in_as("u1");
  }

  void sign_in_as(const std::string& user) { ASSERT_EQ(sign_in_locally(f, *auth, user), std::nullopt); }
  void sign_out() { f.run(auth->clear_auth_session()); }
  // The key the signed-in account's rows and files are kept under.
  std::string account() const { return auth->account().key; }
  // The account signed in now, as a command takes it.
  AccountHandle handle() const { return AccountHandle::taken_in(*f.app()); }

  Outcome call(std::string_view name, json::object args = {}) { return f.invoke(command_table(), name, std::move(args)); }
  json::value ok(std::string_view name, json::object args = {}) { return f.ok(command_table(), name, std::move(args)); }
  std::string err(std::string_view name, json::object args = {}) {
    return f.fails(command_table(), name, std::move(args));
  }

  // A node stored the way the render command stores one.
  rendering::RenderHistoryItem item(const std::string& id, const std::string& session, const std::string& created,
                                    std::optional<std::string> parent = std::nullopt) {
    rendering::RenderHistoryItem it;
    it.id = id;
    it.session_id = session;
    it.prompt = "prompt " + id;
    it.image_path = (images_dir() / (id + ".png")).string();
    it.created_at = created;
    it.parent_id = std::move(parent);
    return it;
  }
  void add(const std::string& id, const std::string& session, const std::string& created,
           std::optional<std::string> parent = std::nullopt) {
    rendering::insert_render_history_row(*db, handle(), item(id, session, created, std::move(parent)));
  }

  void exec(const std::string& sql) {
    db->with_lock([&](Connection& c) { c.exec(sql); });
  }
  std::int64_t count(const std::string& sql) {
    return db->with_lock([&](Connection& c) {
      auto st = c.prepare(sql);
      st.step();
      return st.int64(0);
    });
  }
  std::optional<std::string> text_of(const std::string& sql) {
    return db->with_lock([&](Connection& c) -> std::optional<std::string> {
      auto st = c.prepare(sql);
      if (!st.step()) return std::nullopt;
      return st.opt_text(0);
    });
  }
  std::optional<std::string> parent_of(const std::string& id) {
    return text_of("SELECT parent_id FROM render_history WHERE id = '" + id + "'");
  }

  std::filesystem::path images_dir() const { return env.studio_dir() / "rendering-images"; }
  std::filesystem::path thumbs_dir() const { return env.studio_dir() / "render-thumbs"; }
  std::vector<std::filesystem::path> files_of(const std::string& id) const {
    return {images_dir() / (id + ".png"), images_dir() / (id + ".source.png"), images_dir() / (id + ".view.json"),
            thumbs_dir() / (id + ".jpg")};
  }
  void write_files(const std::string& id) {
    for (const auto& p : files_of(id)) write_text(p, "bytes of " + p.filename().string());
  }
  // Which of the node's four files are on disk, as "1111"-style flags.
  std::string present(const std::string& id) const {
    std::string out;
    for (const auto& p : files_of(id)) out += std::filesystem::exists(p) ? '1' : '0';
    return out;
  }

  TempEnv env;
  AppFixture f;
  std::shared_ptr<auth::AuthService> auth = manage_local_auth(f);
  std::shared_ptr<StudioDb> db;
};

// A JSON string's text; any other value as "<its JSON>", so that a wrong kind
// shows in the expectation instead of throwing.
inline std::string str(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "<" + json::write(v) + ">";
}

// "2025-01-01T00:00:00.000Z" plus n seconds (n < 86400).
inline std::string at(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-01-01T%02d:%02d:%02d.000Z", n / 3600, n / 60 % 60, n % 60);
  return buf;
}

}  // namespace vq::test
