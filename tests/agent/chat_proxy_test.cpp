/*
 * Tests the chat proxy from its small helpers up to the registered commands. The helpers check
 * stream ids, take the activity record out of a request body, split a byte stream into lines and
 * read text from them. The ChatCommands tests then run the same path against a fake back end: the
 * body without its activity goes to /ai-proxy/chat, streamed text comes back as delta messages and
 * as one joined result, and the activity is posted to the analytics route. Those tests sign in and
 * set their routes before the call that depends on them.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/client.hpp"
#include "studio/setup.hpp"
#include "auth/service.hpp"
#include "agent/chat_proxy.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_backend.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

// ---- stream ids, activity records, event-stream lines ----------------------

TEST(ChatStreamId, AcceptsOnlyShortAsciiIds) {
  // Letters, digits, hyphen and underscore pass, up to 64 characters. Ids are not trimmed, so a
  // leading space is refused.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{"abc-DEF_09", true},           {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
               {"", false},                    {"a.b", false},               {"a b", false},
               {"스트림", false},              {" abc", false}};
  for (auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(chat::validate_chat_stream_id(c.id)) << c.id;
    } else {
      // Caught by hand because the message is checked as well as the throw.
      try {
        chat::validate_chat_stream_id(c.id);
        ADD_FAILURE() << "accepted " << c.id;
      } catch (const Error& e) {
        EXPECT_EQ(e.what(), std::string(chat::kInvalidStreamId));
      }
    }
  }
}

json::value body_with(json::value activity) {
  return json::object{{"model", "m"}, {"_studioActivity", std::move(activity)}};
}

// Query and platform carry outer spaces, so tests built on this record also see the trimming.
json::object good_activity() {
  return json::object{{"mode", "critic"}, {"query", "  벽 두께는?  "}, {"platform", " autocad "}, {"taskId", "t-1"}};
}

TEST(StudioActivity, RulesAndTheirTexts) {
  // Copies the good record and sets one key, either replacing a value or adding an unknown member,
  // so each row differs from an accepted record in one place.
  auto with = [](std::string_view key, const auto& v) {
    auto o = good_activity();
    o[key] = boost::json::value_from(v);
    return json::value(o);
  };
  auto without = [](std::string_view key) {
    auto o = good_activity();
    o.erase(key);
    return json::value(o);
  };
  // The limit applies after trimming: q4000 with a space on each side is 4002 characters and still
  // passes, while q4001 does not.
  std::string q4000(4000, 'x'), q4001(4001, 'x');
  // An unknown key, a missing required one and a wrong type share the unreadable text; the other
  // errors belong to one field. Mode is matched exactly, without trimming, whereas taskId is
  // trimmed first. Tab, line feed and carriage return are allowed in a query, but other control
  // characters are not, including U+0085, given here by its two UTF-8 bytes. Platform may be null
  // or absent.
  struct Case {
    json::value activity;
    std::string error;  // empty: accepted
  } cases[] = {
      {good_activity(), ""},
      {nullptr, std::string(chat::kActivityUnreadable)},
      {"critic", std::string(chat::kActivityUnreadable)},
      {with("extra", 1), std::string(chat::kActivityUnreadable)},
      {without("query"), std::string(chat::kActivityUnreadable)},
      {with("taskId", 5), std::string(chat::kActivityUnreadable)},
      {with("mode", "Critic"), std::string(chat::kActivityMode)},
      {with("mode", " critic"), std::string(chat::kActivityMode)},
      {with("query", "   "), std::string(chat::kActivityQuery)},
      {with("query", q4000), ""},
      {with("query", " " + q4000 + " "), ""},
      {with("query", q4001), std::string(chat::kActivityQuery)},
      {with("query", "a\tb\nc\r"), ""},
      {with("query", "a\x07"), std::string(chat::kActivityQuery)},
      {with("query", "a\xc2\x85z"), std::string(chat::kActivityQuery)},
      {with("taskId", "task one"), std::string(chat::kActivityTaskId)},
      {with("taskId", std::string(129, 't')), std::string(chat::kActivityTaskId)},
      {with("taskId", " t:1.a_b-c "), ""},
      {with("platform", nullptr), ""},
      {without("platform"), ""},
      {with("platform", "auto/cad"), std::string(chat::kActivityPlatform)},
      {with("platform", std::string(33, 'p')), std::string(chat::kActivityPlatform)},
  };
  for (auto& c : cases) {
    auto body = body_with(c.activity);
    // Stays empty when nothing is thrown, so one comparison covers both accepted and refused rows.
    std::string got;
    try {
      chat::take_studio_activity(body);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << json::write(c.activity);
    // The member never stays in the body, valid or not.
    EXPECT_FALSE(body.get_object().contains("_studioActivity"));
    // The rest of the body has to survive a refusal too.
    EXPECT_TRUE(body.get_object().contains("model"));
  }
}

TEST(StudioActivity, TrimmedValuesReachTheEvent) {
  json::value body = body_with(good_activity());
  auto meta = chat::take_studio_activity(body);
  ASSERT_TRUE(meta);
  auto t0 = std::chrono::steady_clock::now();
  // Both times are passed in, so the duration is exactly 1500 and does not depend on how fast the
  // test runs.
  auto event = chat::make_chat_activity_event(*meta, true, t0, t0 + 1500ms);
  EXPECT_EQ(json::write(event),
            R"({"source":"studio_critic","eventType":"critic","action":"query_submitted","platform":"autocad",)"
            R"("success":true,"durationMs":1500,"payload":{"query":"벽 두께는?","taskId":"t-1"}})");
  // A clock that went backwards gives 0; no platform gives null.
  meta->platform.reset();
  event = chat::make_chat_activity_event(*meta, false, t0, t0 - 5ms);
  EXPECT_EQ(event.at("durationMs").as_int64(), 0);
  EXPECT_TRUE(event.at("platform").is_null());
}

TEST(StudioActivity, BodiesWithoutTheMemberStayUnchanged) {
  for (json::value body : {json::value("text"), json::value(json::array{1, 2}), json::value(nullptr),
                           json::value(json::object{{"a", 1}})}) {
    // Written out beforehand because the call may change the body it is given.
    auto before = json::write(body);
    EXPECT_FALSE(chat::take_studio_activity(body));
    EXPECT_EQ(json::write(body), before);
  }
}

// Wraps a parts array in the envelope of one stream event. No line feed is added, so callers that
// build a stream append their own.
std::string data_line(std::string_view parts_json) {
  return std::string("data: {\"candidates\":[{\"content\":{\"parts\":") + std::string(parts_json) + "}}]}";
}

TEST(ChatStreamLine, ReadsTheTextOfNonThoughtParts) {
  struct Case {
    // The "data:" prefix must start the line in lower case, while the space after the colon is
    // optional. The "Data: " row swaps the six-character prefix and keeps the rest valid, so only
    // the letter case can be the cause.
    std::string line;
    // Empty optional when the line carries no visible text; broken JSON counts as that and does
    // not throw. Only a boolean true marks a thought, so a part with the string "true" is still
    // read. Parts that are not objects, or whose text is not a string, are skipped.
    std::optional<std::string> text;
  } cases[] = {
      {data_line(R"([{"text":"안녕"}])"), "안녕"},
      {data_line(R"([{"text":"a"},{"text":"b"}])"), "ab"},
      {data_line(R"([{"text":"a","thought":true},{"text":"b"}])"), "b"},
      {data_line(R"([{"text":"a","thought":true}])"), std::nullopt},
      {data_line(R"([{"text":"a","thought":"true"}])"), "a"},
      {data_line(R"([1,{"text":"x"},{"text":2}])"), "x"},
      {R"(data:{"candidates":[{"content":{"parts":[{"text":"tight"}]}}]})", "tight"},
      {"Data: " + data_line(R"([{"text":"a"}])").substr(6), std::nullopt},
      {" " + data_line(R"([{"text":"a"}])"), std::nullopt},
      {"data: [DONE]", std::nullopt},
      {"data:   ", std::nullopt},
      {"data: {not json", std::nullopt},
      {R"(data: {"candidates":[]})", std::nullopt},
      {R"(data: {"candidates":[{"content":{"parts":{}}}]})", std::nullopt},
      {"event: message", std::nullopt},
      {": keep-alive", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(chat::read_chat_stream_line(c.line), c.text) << c.line;
}

TEST(ChatStreamLines, WholeLinesAcrossChunksAndCharacters) {
  chat::ChatStreamLines lines;
  std::string korean = "가나";  // 6 bytes
  // Ends two bytes into the three-byte "가". Bytes have to be joined into a line before they are
  // decoded, or the character would be lost at the chunk border.
  EXPECT_TRUE(lines.append("data: ab" + korean.substr(0, 2)));
  EXPECT_FALSE(lines.next_line());
  // Finishes the first line, adds a whole second one and leaves a stray byte pending. The space
  // and carriage return before the line feed are trimmed from the result.
  EXPECT_TRUE(lines.append(korean.substr(2) + " \r\nnext\n\xff"));
  EXPECT_EQ(lines.next_line(), "data: ab가나");
  EXPECT_EQ(lines.next_line(), "next");
  EXPECT_FALSE(lines.next_line());
  EXPECT_EQ(lines.rest(), "\xEF\xBF\xBD");  // an invalid byte becomes U+FFFD
}

TEST(ChatStreamLines, APendingLineIsBounded) {
  chat::ChatStreamLines lines;
  // A line of exactly the bound is accepted and can still be ended by a line feed; one byte more
  // without a line feed makes append return false.
  std::string big(chat::kMaxStreamLineBytes, 'x');
  EXPECT_TRUE(lines.append(big));
  EXPECT_TRUE(lines.append("\n"));
  EXPECT_EQ(lines.next_line()->size(), big.size());
  EXPECT_FALSE(lines.append(big + "y"));
}

TEST(ChatStreamRegistryTest, AFinishedStreamRemovesOnlyItsOwnEntry) {
  chat::ChatStreamRegistry reg;
  // Opening an id that is in use replaces the entry, but the first caller keeps its own flag. That
  // is why close takes the flag: it tells whose entry is being removed.
  auto first = reg.open("same");
  auto second = reg.open("same");
  // The first stream ends: the second's entry stays, and cancels still reach it.
  reg.close("same", first);
  // True means an entry was found. Only the flag of the newer stream is raised.
  EXPECT_TRUE(reg.cancel("same"));
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load());
  reg.close("same", second);
  EXPECT_FALSE(reg.cancel("same"));
  // Ids differ by letter case.
  auto lower = reg.open("abc");
  EXPECT_FALSE(reg.cancel("ABC"));
  EXPECT_FALSE(lower->load());
}

// ---- the commands against the fake back end -------------------------------

struct ChatCommands : ::testing::Test {
  // Members are built from top to bottom, and the later ones use the earlier: api needs the back
  // end's address, and auth needs the app's executor and api. Moving them would read members that
  // don't exist yet.
  TempEnv env;
  AppFixture app;
  FakeBackend backend;
  std::shared_ptr<api::ApiClient> api = api::make_api_client(backend.base_url());
  std::shared_ptr<auth::AuthService> auth = std::make_shared<auth::AuthService>(
      app.runtime().executor(), api, "com.velqor.studio", std::make_shared<MemoryCredentialStore>());

  // The app is handed the same shared pointers the fixture keeps, so a test can change the client
  // the commands use.
  ChatCommands() {
    app.app()->manage(api);
    app.app()->manage(auth);
    // Answers the activity posts in every test of this fixture; a test that expects none counts
    // the requests instead.
    backend.route("POST", "/analytics/events/batch", FakeResponse::empty(204));
  }
  // Stores the session directly, without a login request. The token "acc-1" is the one looked for
  // later in the authorization headers. A fatal assertion here leaves only this helper, not the
  // calling test.
  void sign_in() {
    auth::TokensDto tokens{"acc-1", "ref-1", 3600};
    auto err = app.run(auth->save_auth_session(tokens, std::nullopt, false));
    ASSERT_FALSE(err) << *err;
  }
  Outcome invoke(std::string_view name, json::object args) { return app.invoke(command_table(), name, args); }
  // Runs the command on its own thread so that the test can act while it is in progress. Name and
  // arguments are captured by value because the call outlives this function's parameters.
  std::future<Outcome> invoke_later(std::string name, json::object args) {
    return std::async(std::launch::async, [this, name, args] { return invoke(name, args); });
  }
  // Returns the texts in channel order and checks on the way that each message is a delta: the
  // first 16 characters are exactly the type member and its comma.
  std::vector<std::string> deltas(std::uint64_t channel) {
    std::vector<std::string> out;
    for (auto& m : app.channel_messages(channel)) {
      EXPECT_EQ(json::write(m).substr(0, 16), R"({"type":"delta",)");
      out.emplace_back(m.at("text").as_string());
    }
    return out;
  }
  // Waits for the post instead of expecting it to be there when the command returns. Gives null if
  // none arrives, otherwise the first event of the batch.
  json::value activity_event() {
    auto r = backend.wait_for_request("POST", "/analytics/events/batch");
    if (!r) return nullptr;
    EXPECT_EQ(r->header("authorization"), "Bearer acc-1");
    return r->json().at("events").at(0);
  }
  // The default channel 7 is the one to pass to deltas(); a test that names another has to read
  // that one.
  json::object stream_args(std::string id, json::value body, std::uint64_t channel = 7) {
    return json::object{{"streamId", id}, {"body", std::move(body)}, {"onEvent", channel}};
  }
};

TEST_F(ChatCommands, PlainChatForwardsTheBodyAndReportsTheActivity) {
  sign_in();
  backend.route("POST", "/ai-proxy/chat", FakeResponse::json(200, json::object{{"answer", "ok"}}));
  auto r = invoke("proxy_chat", {{"body", body_with(good_activity())}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::write(r.value), R"({"answer":"ok"})");
  auto sent = backend.requests("POST", "/ai-proxy/chat").at(0);
  // The activity member is gone, and what remains is forwarded.
  EXPECT_EQ(sent.body, R"({"model":"m"})");
  EXPECT_EQ(sent.header("authorization"), "Bearer acc-1");
  auto event = activity_event();
  EXPECT_EQ(event.at("success").as_bool(), true);
  EXPECT_EQ(event.at("payload").at("query").as_string(), "벽 두께는?");
}

TEST_F(ChatCommands, PlainChatFailuresPassOnUnchanged) {
  // Nobody signed in: nothing is sent and no event is made.
  auto r = invoke("proxy_chat", {{"body", body_with(good_activity())}});
  EXPECT_EQ(r.error, "로그인이 필요합니다");
  EXPECT_EQ(backend.requests().size(), 0u);

  sign_in();
  // An invalid activity stops the command before anything is sent.
  auto bad = good_activity();
  bad["mode"] = "other";
  r = invoke("proxy_chat", {{"body", body_with(bad)}});
  EXPECT_EQ(r.error, std::string(chat::kActivityMode));
  EXPECT_EQ(backend.count("POST", "/ai-proxy/chat"), 0u);

  // The credit code in the answer is turned into a short error with the number of available
  // credits after the colon.
  backend.route("POST", "/ai-proxy/chat",
                FakeResponse::json(402, json::object{{"code", "INSUFFICIENT_CREDITS"}, {"availableCredits", 5}}));
  r = invoke("proxy_chat", {{"body", body_with(good_activity())}});
  EXPECT_EQ(r.error, "CREDIT_INSUFFICIENT:5");
  // A chat that was sent and failed is still reported, as unsuccessful, unlike the two calls above
  // that stopped before sending.
  EXPECT_EQ(activity_event().at("success").as_bool(), false);
}

TEST_F(ChatCommands, StreamSplitMidLineAndMidCharacter) {
  sign_in();
  std::string line1 = data_line(R"([{"text":"첫 줄"}])") + "\n";
  std::string line2 = data_line(R"([{"text":"생각","thought":true},{"text":"두번째"},{"text":"!"}])") + "\r\n";
  std::string line3 = data_line(R"([{"text":"끝"}])");  // no final line feed
  // Mixes in lines that must add no text: an event name, a comment, a blank line, the end marker
  // and broken JSON. None of them may stop the stream.
  std::string all = "event: message\n" + line1 + ": ping\n\ndata: [DONE]\ndata: {oops\n" + line2 + line3;
  // Cut inside the first Korean character of line 1 and inside line 2's prefix.
  auto cut1 = all.find("첫") + 1;
  // Leaves "dat" in the second piece and starts the third with "a: ".
  auto cut2 = all.find("data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"생각") + 3;
  std::vector<std::string> pieces = {all.substr(0, cut1), all.substr(cut1, cut2 - cut1), all.substr(cut2)};
  backend.route("POST", "/ai-proxy/chat", FakeResponse::sse([pieces](StreamWriter& w) {
                  for (auto& p : pieces) {
                    // The pause makes it likely that the pieces are read separately rather than
                    // joined; a failed send ends the handler.
                    if (!w.send(p) || !w.sleep(30ms)) return;
                  }
                }));
  auto r = invoke("proxy_chat_stream", stream_args("s-split", body_with(good_activity())));
  ASSERT_TRUE(r.ok) << r.error;
  // The thought is left out, and "끝" appears although its line has no line feed, so what is
  // pending at the end of the stream is read too.
  EXPECT_EQ(json::write(r.value), R"({"text":"첫 줄두번째!끝","cancelled":false})");
  // One delta per line, not per part: "두번째" and "!" arrive together.
  EXPECT_EQ(deltas(7), (std::vector<std::string>{"첫 줄", "두번째!", "끝"}));
  EXPECT_EQ(backend.requests("POST", "/ai-proxy/chat").at(0).body, R"({"model":"m"})");
  EXPECT_EQ(activity_event().at("success").as_bool(), true);
}

TEST_F(ChatCommands, EmptyStreamAndBodiesThatAreNotObjects) {
  sign_in();
  backend.route("POST", "/ai-proxy/chat", FakeResponse::sse([](StreamWriter&) {}));
  // An array body cannot hold an activity, so it is forwarded as it is and no event follows. A
  // stream without any text is a success with an empty string.
  auto r = invoke("proxy_chat_stream", stream_args("s-empty", json::array{1, 2}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::write(r.value), R"({"text":"","cancelled":false})");
  EXPECT_EQ(backend.requests("POST", "/ai-proxy/chat").at(0).body, "[1,2]");
  // An absent request can't be waited for, so this leaves time for a stray event to arrive before
  // counting.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(backend.count("POST", "/analytics/events/batch"), 0u);
}

TEST_F(ChatCommands, CancelMidStreamKeepsTheTextSoFar) {
  sign_in();
  // Raised by the test once the cancel has been given, which fixes the order: three deltas,
  // cancel, then the late line.
  std::atomic<bool> more{false};
  backend.route("POST", "/ai-proxy/chat", FakeResponse::sse([&](StreamWriter& w) {
                  for (auto t : {"a", "b", "c"})
                    w.send(data_line(std::string(R"([{"text":")") + t + R"("}])") + "\n");
                  while (!more.load() && w.sleep(10ms)) {
                  }
                  // Arrives after the cancel, so neither the late text nor the unfinished line may
                  // reach the result.
                  w.send(data_line(R"([{"text":"late"}])") + "\n" + "data: unfinished");
                  w.sleep(2000ms);
                }));
  auto pending = invoke_later("proxy_chat_stream", stream_args("s-cancel", body_with(good_activity()), 9));
  // Polls for up to 60 seconds (6000 times 10 ms) until the three deltas are in. Cancelling
  // earlier would make the expected "abc" depend on timing.
  for (int i = 0; i < 6000 && app.channel_messages(9).size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(deltas(9).size(), 3u);
  auto c = invoke("proxy_chat_stream_cancel", {{"streamId", "s-cancel"}});
  EXPECT_TRUE(c.ok && c.value.is_null());
  more = true;
  auto r = pending.get();
  ASSERT_TRUE(r.ok) << r.error;
  // A cancel is a normal result with the text so far, not an error, and the activity event below
  // counts it as a success.
  EXPECT_EQ(json::write(r.value), R"({"text":"abc","cancelled":true})");
  EXPECT_EQ(deltas(9).size(), 3u);
  EXPECT_EQ(activity_event().at("success").as_bool(), true);
  // The entry is gone; cancelling again is still null.
  c = invoke("proxy_chat_stream_cancel", {{"streamId", "s-cancel"}});
  EXPECT_TRUE(c.ok && c.value.is_null());
  // Asks the registry itself, because the command answers null whether or not the stream existed.
  EXPECT_FALSE(chat::chat_stream_registry().cancel("s-cancel"));
}

TEST_F(ChatCommands, StreamStatusFailures) {
  sign_in();
  json::value credits = json::object{{"code", "INSUFFICIENT_CREDITS"}, {"availableCredits", 5}};
  // The credit code outranks the status: a 503 that carries it gives the credit error and is not
  // logged. Other bodies are added to the text for a 400 with control characters removed, so
  // "bad\x01 model" becomes "bad model", and a blank body adds nothing.
  struct Case {
    unsigned status;
    std::string body;
    std::string error;
    bool logged;
  } cases[] = {
      {402, json::write(credits), "CREDIT_INSUFFICIENT:5", false},
      {503, json::write(credits), "CREDIT_INSUFFICIENT:5", false},
      {503, "overloaded", "AI 서비스가 일시적으로 혼잡합니다. 잠시 후 다시 시도해 주세요. (HTTP 503)", true},
      {400, "bad\x01 model", "AI 응답 실패 (HTTP 400) - bad model", false},
      {404, "  ", "AI 응답 실패 (HTTP 404)", false},
  };
  for (auto& c : cases) {
    // Made anew for each row, so a line logged by one case can't satisfy the next.
    log::Capture cap;
    backend.route("POST", "/ai-proxy/chat", FakeResponse::text(c.status, c.body));
    auto r = invoke("proxy_chat_stream", stream_args("s-status", body_with(good_activity())));
    EXPECT_EQ(r.error, c.error);
    // Compared with the flag, so the check also fails when a line is logged that should not be.
    EXPECT_EQ(cap.contains("[api] chat stream transient failure (HTTP 503): overloaded"), c.logged) << c.body;
    EXPECT_EQ(activity_event().at("success").as_bool(), false);
    // Comes after the event was read; otherwise the next row could pick up this row's event.
    backend.clear_requests();
  }
}

TEST_F(ChatCommands, StreamBreaksAndBounds) {
  sign_in();
  // The back end goes away mid-answer.
  {
    FakeResponse broken = FakeResponse::text(200, data_line(R"([{"text":"x"}])") + "\nmore");
    broken.abort_after = 20;
    backend.route("POST", "/ai-proxy/chat", broken);
    auto r = invoke("proxy_chat_stream", stream_args("s-broken", json::object{}));
    // Only the prefix is fixed, since the rest describes the connection failure.
    EXPECT_TRUE(r.error.starts_with(std::string(chat::kStreamReadFailurePrefix))) << r.error;
  }
  // A line that never ends is cut off at its bound instead of growing.
  backend.route("POST", "/ai-proxy/chat", FakeResponse::sse([](StreamWriter& w) {
                  // Blocks of 65536 bytes without a line feed: 16 of them reach the bound of
                  // 1048576 and the 17th passes it, well before all 40 are sent. The send fails
                  // once the reader has gone, which ends the loop.
                  std::string block(64 << 10, 'z');
                  for (int i = 0; i < 40; ++i)
                    if (!w.send(block)) return;
                }));
  auto r = invoke("proxy_chat_stream", stream_args("s-long", json::object{}));
  EXPECT_EQ(r.error, std::string(chat::kStreamReadFailurePrefix) + "event-stream line longer than 1048576 bytes");
  // No back end at all.
  auto gone = api::make_api_client("http://127.0.0.1:1");
  api->base_url = gone->base_url;
  r = invoke("proxy_chat_stream", stream_args("s-gone", json::object{}));
  EXPECT_TRUE(r.error.starts_with("백엔드 연결 실패: ")) << r.error;
  // A stream that fails before it begins must not leave its entry behind either.
  EXPECT_FALSE(chat::chat_stream_registry().cancel("s-gone"));
}

TEST_F(ChatCommands, ArgumentChecksComeFirst) {
  // Signed in, so the errors below come from the arguments and not from a missing session.
  sign_in();
  auto r = invoke("proxy_chat_stream", stream_args("bad id", json::object{}));
  EXPECT_EQ(r.error, std::string(chat::kInvalidStreamId));
  // Cancel applies the same id rule and reports a bad id instead of answering null.
  r = invoke("proxy_chat_stream_cancel", {{"streamId", ""}});
  EXPECT_EQ(r.error, std::string(chat::kInvalidStreamId));
  // The channel must be a number; only the failure is checked here, not its text.
  r = invoke("proxy_chat_stream", {{"streamId", "ok"}, {"body", json::object{}}, {"onEvent", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(backend.count("POST", "/ai-proxy/chat"), 0u);
  EXPECT_TRUE(command_table().is_sync("proxy_chat_stream_cancel"));
}

}  // namespace
}  // namespace vq::test
