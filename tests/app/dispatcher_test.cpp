/*
 * Checks how a command table looks up a name, reads JSON arguments and delivers an Outcome: a
 * value, raw bytes or an error text. A call enters through dispatch, which reports whether the
 * name is known and hands the Outcome to a callback; the fixture's invoke and invoke_blocking give
 * it back directly. Async bodies are held open with timers or a CancelSignal used as a gate, so
 * the tests can act while a call is pending. Callbacks and bodies capture test locals by
 * reference, so a test has to see its calls answered before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/async.hpp"
#include "studio/setup.hpp"
#include "support/app_fixture.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

// Names match exactly: a capital, a leading or trailing space, an empty name and a 40-letter name
// all miss. The error quotes the name untouched, so the empty one gives two spaces in a row,
// "Command  not found".
TEST(Dispatcher, PingAndNotFoundTexts) {
  test::AppFixture f;
  auto& t = command_table();
  auto ok = f.invoke(t, "ping");
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(json::write(ok.value), R"({"ok":true,"core":"cpp"})");
  for (const std::string& name : std::vector<std::string>{"Ping", " ping", "ping ", "", std::string(40, 'a')}) {
    auto r = f.invoke(t, name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Command " + name + " not found");
  }
  // An unknown name answers nothing itself: the shell gives the not-found text.
  bool answered = false;
  EXPECT_FALSE(t.dispatch(f.app(), "no_such_command", {}, [&](Outcome) { answered = true; }));
  EXPECT_FALSE(answered);
}

// State for needs_state to ask for. It is managed without a name and found by its type; the
// "marker" string passed to state() shows up in the error text.
struct Marker {
  int value = 0;
};

// Commands that read their arguments the way real bodies do.
CommandTable test_table(std::atomic<int>* body_runs) {
  // The bodies keep the raw body_runs pointer, so the counter has to outlive the table; callers
  // declare it first.
  CommandTable t;
  t.sync("echo_text", [body_runs](Call& c) -> json::value {
    auto project = c.text("projectId");
    auto note = c.opt_text("note");
    // Counted after the reads, so a reader that throws leaves the count alone and the caller can
    // tell that the body went no further.
    ++*body_runs;
    // Both arms are json::value, giving the conditional one type; an absent or null note comes
    // back as JSON null.
    return json::array{json::value(project), note ? json::value(*note) : json::value(nullptr)};
  });
  t.sync("typed", [body_runs](Call& c) -> json::value {
    json::object out;
    // The one required argument of this command, and the first read: without a valid flag the
    // error would be about flag, so cases aimed at the later fields supply it.
    out["b"] = c.boolean("flag");
    // Tests presence, not value: a count of 0 would still be written, while an absent key is left
    // out of the answer.
    if (auto n = c.opt_int64("count")) out["count"] = *n;
    if (auto u = c.opt_uint64("size")) out["size"] = *u;
    if (auto d = c.opt_number("scale")) out["scale"] = *d;
    if (auto o = c.opt_object("options")) out["options"] = *o;
    if (auto a = c.opt_array("items")) out["items"] = *a;
    // One element of the wrong type fails the whole argument: ["a",2] is refused with a text that
    // describes the 2, not the array.
    if (auto ts = c.opt_texts("names")) out["names"] = json::value(json::array(ts->begin(), ts->end()));
    ++*body_runs;
    return out;
  });
  t.sync("needs_state", [body_runs](Call& c) -> json::value {
    auto m = c.state<Marker>("marker");
    // Read only for its requirement; the value is dropped. State is asked for first, so a missing
    // Marker is reported before a missing projectId would be.
    c.text("projectId");
    ++*body_runs;
    return m->value;
  });
  t.sync("fails_sync", [](Call& c) -> json::value { throw Error(c.text("message")); });
  t.async("fails_async", [](Call& c) -> awaitable<json::value> {
    auto m = c.text("message");
    // Suspends first, so the throws below happen in a resumed coroutine rather than during the
    // initial call.
    co_await sleep_for(1ms);
    // The message "std" selects an exception that is not an Error, to show that its what() text is
    // answered too.
    if (m == "std") throw std::runtime_error("plain failure");
    throw Error(m);
  });
  return t;
}

// Runs each case against a fresh count. The needs_state case depends on no Marker being managed
// yet, so the manage() call has to stay after the loop.
TEST(Dispatcher, ArgumentTexts) {
  test::AppFixture f;
  std::atomic<int> runs{0};
  auto t = test_table(&runs);
  struct Case {
    const char* name;
    const char* args;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"echo_text", R"({"projectId":"p1"})", ""},
      {"echo_text", R"({"projectId":"p1","extra":[1,2],"note":null})", ""},  // extras ignored, null absent
      {"echo_text", R"({})",
       "invalid args `projectId` for command `echo_text`: command echo_text missing required key projectId"},
      {"echo_text", R"({"projectId":null})",
       "invalid args `projectId` for command `echo_text`: command echo_text missing required key projectId"},
      {"echo_text", R"({"projectid":"p1"})",  // keys are matched exactly
       "invalid args `projectId` for command `echo_text`: command echo_text missing required key projectId"},
      {"echo_text", R"({"projectId":7})",
       "invalid args `projectId` for command `echo_text`: invalid type: integer `7`, expected a string"},
      {"echo_text", R"({"projectId":"p","note":false})",
       "invalid args `note` for command `echo_text`: invalid type: boolean `false`, expected a string"},
      {"typed", R"({"flag":"true"})",
       "invalid args `flag` for command `typed`: invalid type: string \"true\", expected a boolean"},
      {"typed", R"({"flag":1})", "invalid args `flag` for command `typed`: invalid type: integer `1`, expected a boolean"},
      {"typed", R"({"flag":true,"count":1.5})",
       "invalid args `count` for command `typed`: invalid type: floating point `1.5`, expected i64"},
      {"typed", R"({"flag":true,"size":-1})",
       "invalid args `size` for command `typed`: invalid type: integer `-1`, expected u64"},
      {"typed", R"({"flag":true,"scale":"2"})",
       "invalid args `scale` for command `typed`: invalid type: string \"2\", expected f64"},
      {"typed", R"({"flag":true,"options":[]})",
       "invalid args `options` for command `typed`: invalid type: sequence, expected a map"},
      {"typed", R"({"flag":true,"items":{}})",
       "invalid args `items` for command `typed`: invalid type: map, expected a sequence"},
      {"typed", R"({"flag":true,"names":["a",2]})",
       "invalid args `names` for command `typed`: invalid type: integer `2`, expected a string"},
      {"needs_state", R"({"projectId":"p"})",
       "state not managed for field `marker` on command `needs_state`. You must call `.manage()` before using this "
       "command"},
  };
  for (const auto& c : cases) {
    // Taken before the call, since the counter runs on across cases: a success must add exactly
    // one, a refusal nothing.
    int before = runs;
    auto r = f.invoke(t, c.name, json::parse(c.args).as_object());
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.name << " " << c.args << ": " << r.error;
      EXPECT_EQ(runs, before + 1) << c.args;
    } else {
      EXPECT_FALSE(r.ok) << c.name << " " << c.args;
      EXPECT_EQ(r.error, c.error) << c.args;
      EXPECT_EQ(runs, before) << "body ran for " << c.args;
    }
  }
  // Values come through as given; whole numbers widen for f64.
  auto r = f.invoke(t, "typed",
                    json::parse(R"({"flag":false,"count":-3,"size":5,"scale":2,"options":{"k":1},"items":[1],"names":["한"]})")
                        .as_object());
  ASSERT_TRUE(r.ok) << r.error;
  // Keys are expected in the order the body assigned them, so reordering its lines changes this
  // text. The given scale of 2 returns as 2.0, while count and size stay whole.
  EXPECT_EQ(json::write(r.value),
            R"({"b":false,"count":-3,"size":5,"scale":2.0,"options":{"k":1},"items":[1],"names":["한"]})");
  auto e = f.invoke(t, "echo_text", json::parse(R"({"projectId":"p1","note":"n"})").as_object());
  EXPECT_EQ(json::write(e.value), R"(["p1","n"])");
  // Once the state is managed the same call succeeds.
  f.app()->manage(std::make_shared<Marker>(Marker{9}));
  auto s = f.invoke(t, "needs_state", json::parse(R"({"projectId":"p"})").as_object());
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(json::write(s.value), "9");
}

// The readers for an unsigned 32-bit count and for a value whose null the
// body checks itself.
TEST(Dispatcher, Uint32AndNullKeepingReaders) {
  test::AppFixture f;
  CommandTable t;
  t.sync("limit", [](Call& c) -> json::value {
    // The top of the range is 4294967295, which passes; 4294967296 and -1 are whole numbers out of
    // range and fail as "invalid value". 1.5 and even 2.0 are floating point and fail as "invalid
    // type".
    auto limit = c.opt_uint32("limit");
    // A limit of 0 is present, so it answers 0 and not "none".
    return limit ? json::value(*limit) : json::value("none");
  });
  t.sync("payload", [](Call& c) -> json::value {
    // Unlike the opt_ readers, this one tells null from absent: a null payload reaches the body as
    // a null value, a missing key is an error.
    auto v = c.any_or_null("payload");
    return json::array{json::value(std::string(json::kind_name(v))), v};
  });
  struct Case {
    const char* command;
    const char* args;
    std::string answer;  // JSON text, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"limit", R"({})", R"("none")", true},
      {"limit", R"({"limit":null})", R"("none")", true},
      {"limit", R"({"limit":0})", "0", true},
      {"limit", R"({"limit":4294967295})", "4294967295", true},
      {"limit", R"({"limit":4294967296})",
       "invalid args `limit` for command `limit`: invalid value: integer `4294967296`, expected u32", false},
      {"limit", R"({"limit":-1})", "invalid args `limit` for command `limit`: invalid value: integer `-1`, expected u32",
       false},
      {"limit", R"({"limit":1.5})",
       "invalid args `limit` for command `limit`: invalid type: floating point `1.5`, expected u32", false},
      {"limit", R"({"limit":2.0})",
       "invalid args `limit` for command `limit`: invalid type: floating point `2.0`, expected u32", false},
      {"limit", R"({"limit":"5"})", "invalid args `limit` for command `limit`: invalid type: string \"5\", expected u32",
       false},
      {"payload", R"({"payload":null})", R"(["null",null])", true},
      {"payload", R"({"payload":{"a":[1]}})", R"(["object",{"a":[1]}])", true},
      {"payload", R"({"payload":"x"})", R"(["string","x"])", true},
      {"payload", R"({})",
       "invalid args `payload` for command `payload`: command payload missing required key payload", false},
  };
  for (const auto& c : cases) {
    auto r = f.invoke(t, c.command, json::parse(c.args).as_object());
    EXPECT_EQ(r.ok, c.ok) << c.args;
    EXPECT_EQ(r.ok ? json::write(r.value) : r.error, c.answer) << c.args;
  }
}

// No prefix or command name is added to a body's own text. The empty message shows that a failure
// is told by ok, since error may be empty.
TEST(Dispatcher, BodyErrorTextsPassUnchanged) {
  test::AppFixture f;
  std::atomic<int> runs{0};
  auto t = test_table(&runs);
  for (const char* cmd : {"fails_sync", "fails_async"}) {
    for (const std::string& text : {std::string("OUTCOME_UNKNOWN: 도구 실행 결과를 확인하지 못했습니다"),
                                    std::string("invalid project id"), std::string("")}) {
      auto r = f.invoke(t, cmd, json::object{{"message", text}});
      EXPECT_FALSE(r.ok) << cmd;
      EXPECT_EQ(r.error, text) << cmd;
    }
  }
  auto r = f.invoke(t, "fails_async", json::object{{"message", "std"}});
  EXPECT_EQ(r.error, "plain failure");
}

TEST(Dispatcher, SyncAnswersBeforeReturning) {
  test::AppFixture f;
  std::atomic<int> runs{0};
  auto t = test_table(&runs);
  // Written by the callback with no lock or wait, and read right after dispatch. That works
  // because a sync command calls back before dispatch returns; an async one would need a promise,
  // as in the tests below.
  std::optional<Outcome> got;
  EXPECT_TRUE(t.dispatch(f.app(), "echo_text", json::object{{"projectId", "p"}}, [&](Outcome o) { got = o; }));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ok);
  EXPECT_TRUE(t.is_sync("echo_text"));
  EXPECT_FALSE(t.is_sync("fails_async"));
}

TEST(Dispatcher, AsyncCallsOverlap) {
  test::AppFixture f;
  // Used as a gate: cancel() ends the wait and the body then carries on normally to its answer.
  CancelSignal release_first(f.app()->executor());
  std::atomic<int> started{0};
  CommandTable t;
  t.async("slow_or_fast", [&](Call& c) -> awaitable<json::value> {
    ++started;
    if (c.boolean("slow")) co_await release_first.wait();
    // Reads the argument again after the wait, so the call's arguments must stay readable long
    // after dispatch has returned.
    co_return json::value(c.boolean("slow") ? "slow done" : "fast done");
  });
  // A promise carries each Outcome from the callback to the waiting test thread. It also accepts
  // one value only: a second set_value would throw.
  std::promise<Outcome> first, second;
  // The first call waits inside its body; dispatch returns at once all the same.
  ASSERT_TRUE(t.dispatch(f.app(), "slow_or_fast", json::object{{"slow", true}},
                         [&](Outcome o) { first.set_value(std::move(o)); }));
  ASSERT_TRUE(t.dispatch(f.app(), "slow_or_fast", json::object{{"slow", false}},
                         [&](Outcome o) { second.set_value(std::move(o)); }));
  auto second_f = second.get_future();
  auto first_f = first.get_future();
  ASSERT_EQ(second_f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(json::write(second_f.get().value), R"("fast done")");
  EXPECT_EQ(first_f.wait_for(50ms), std::future_status::timeout);  // still waiting
  // Both bodies were entered while the first is still unanswered, which is the overlap being
  // tested. Has to be checked before the gate opens.
  EXPECT_EQ(started.load(), 2);
  // Lets the first body finish. The wait that follows is needed for more than its result, because
  // body and callback refer to locals of this test.
  release_first.cancel();
  ASSERT_EQ(first_f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(json::write(first_f.get().value), R"("slow done")");
}

// A call its caller cancels answers the cancel text once its body has
// unwound (what the body held is given back first); a signal that fires after
// the answer changes nothing, and a call without one runs to its end.
TEST(Dispatcher, ACancelledCallUnwindsItsBody) {
  test::AppFixture f;
  std::atomic<int> unwound{0};
  CommandTable t;
  t.async("sleepy", [&](Call& c) -> awaitable<json::value> {
    // Counts its own destruction, so the count shows whether the body's locals were released, on a
    // normal return and on a cancelled sleep alike.
    struct Unwinds {
      std::atomic<int>& n;
      ~Unwinds() { ++n; }
    } held{unwound};
    co_await sleep_for(std::chrono::milliseconds(c.int64("ms")));
    co_return json::value("slept");
  });
  struct Case {
    const char* what;
    std::int64_t ms;
    bool cancel;
    std::string want;
  };
  // The first case would sleep a minute, so an answer within the 5 s limit can only come from the
  // cancel. The other two sleep 1 ms and are answered before cancel() is called.
  const Case cases[] = {
      {"cancelled while it sleeps", 60'000, true, "ERR:" + std::string(kCallCancelledText)},
      {"cancelled after its answer", 1, true, "\"slept\""},
      {"never cancelled", 1, false, "\"slept\""},
  };
  for (const auto& c : cases) {
    unwound = 0;
    // Made for every case but handed to dispatch only when cancel is set; in the last case
    // cancel() fires a signal the call never received.
    auto signal = std::make_shared<CancelSignal>(f.app()->executor());
    std::promise<Outcome> answer;
    auto got = answer.get_future();
    ASSERT_TRUE(t.dispatch(f.app(), "sleepy", json::object{{"ms", c.ms}},
                           [&](Outcome o) { answer.set_value(std::move(o)); }, c.cancel ? signal : nullptr));
    // The long sleeper gets 50 ms to enter its body and construct held; cancelled sooner, it might
    // have nothing to unwind and the count could stay 0. The short ones are waited for, so the
    // cancel surely comes after the answer.
    if (c.ms > 1) std::this_thread::sleep_for(50ms);
    else ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << c.what;
    signal->cancel();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << c.what;
    auto o = got.get();
    EXPECT_EQ(o.ok ? json::write(o.value) : "ERR:" + o.error, c.want) << c.what;
    // Read once the answer is in, so a count of 1 means the body was unwound before the caller
    // heard, and no more than once.
    EXPECT_EQ(unwound.load(), 1) << c.what;
  }
}

// A binary answer carries its bytes unchanged (zero bytes and invalid UTF-8
// included) and no JSON value; a failing bytes body answers its error text.
TEST(Dispatcher, BinaryAnswersCarryRawBytes) {
  test::AppFixture f;
  CommandTable t;
  t.async_bytes("raw", [](Call& c) -> awaitable<Bytes> {
    auto what = c.text("what");
    co_await sleep_for(1ms);
    if (what == "fail") throw Error("아티팩트 다운로드 실패 (HTTP 404)");
    // A non-null pointer to an empty string: the answer is still binary, with zero bytes.
    if (what == "empty") co_return std::make_shared<const std::string>();
    // The explicit length 5 is needed because the literal holds a zero byte; without it the string
    // would stop there and keep 2 bytes. With the 100000 letters the total is 100005.
    co_return std::make_shared<const std::string>(std::string("\x1f\x8b\0\xff\xfe", 5) + std::string(100000, 'x'));
  });
  auto r = invoke_blocking(t, f.app(), "raw", json::object{{"what", "bytes"}});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.is_binary());
  EXPECT_EQ(r.bytes->size(), 100005u);
  EXPECT_EQ(r.bytes->substr(0, 5), std::string("\x1f\x8b\0\xff\xfe", 5));
  EXPECT_TRUE(r.value.is_null());

  auto empty = invoke_blocking(t, f.app(), "raw", json::object{{"what", "empty"}});
  ASSERT_TRUE(empty.is_binary());
  EXPECT_EQ(*empty.bytes, "");

  auto failed = invoke_blocking(t, f.app(), "raw", json::object{{"what", "fail"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.is_binary());
  EXPECT_EQ(failed.error, "아티팩트 다운로드 실패 (HTTP 404)");

  // Passes no arguments at all; a bytes command reports a missing key with the same wording as a
  // JSON one.
  auto missing = invoke_blocking(t, f.app(), "raw");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "invalid args `what` for command `raw`: command raw missing required key what");

  // A JSON answer is never binary.
  auto ping = invoke_blocking(command_table(), f.app(), "ping");
  EXPECT_TRUE(ping.ok);
  EXPECT_FALSE(ping.is_binary());
}

TEST(Dispatcher, InvokeFromACoroutine) {
  test::AppFixture f;
  std::atomic<int> runs{0};
  auto t = test_table(&runs);
  // The closure is a temporary that lives to the end of this statement, and the coroutine uses its
  // captures, so run has to finish the coroutine before it returns.
  auto outcomes = f.run([&]() -> awaitable<std::vector<Outcome>> {
    std::vector<Outcome> out;
    const std::string names[] = {"echo_text", "fails_async", "nope"};
    json::object args[] = {json::object{{"projectId", "p"}}, json::object{{"message", "boom"}}, {}};
    // Awaited one at a time, so outcomes[i] belongs to names[i]. A failing body and an unknown
    // name both come back as an Outcome; an exception here would end the loop early.
    for (int i = 0; i < 3; ++i) out.push_back(co_await invoke(t, f.app(), names[i], args[i]));
    co_return out;
  }());
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].ok);
  EXPECT_EQ(outcomes[1].error, "boom");
  EXPECT_EQ(outcomes[2].error, "Command nope not found");
}

// Who is signed in, moved by the test: each switch a new session.
class SwitchedAccounts : public Accounts {
 public:
  // Returns a copy made under the lock, because command bodies and the switching test may be on
  // different threads.
  Account account() const override {
    std::lock_guard l(m_);
    return now_;
  }
  bool is_current(const Account& a) const override {
    std::lock_guard l(m_);
    // Compares the generation alone. Signing in again with the same key still makes an earlier
    // Account stale.
    return a.generation == now_.generation;
  }
  awaitable<std::string> access_token_of(const Account& a) override {
    // The lock is taken and released inside is_current; holding m_ here as well would lock a
    // non-recursive mutex twice.
    if (!is_current(a)) throw Error(std::string(kAccountChangedText));
    co_return "token-" + a.key;
  }
  // Both callbacks are dropped, so switch_to notifies nobody: a switch is noticed only by asking
  // this object.
  void on_new_generation(std::function<void(std::uint64_t)>) override {}
  void on_known_account(std::function<void(const Account&)>) override {}
  void switch_to(std::string key) {
    std::lock_guard l(m_);
    // Reads the old generation and stores the new one under a single lock. From the initial {1,
    // "u1"}, switch_to("u1") gives {2, "u1"}, a new session for the same key.
    now_ = Account{now_.generation + 1, std::move(key)};
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex m_;
  Account now_{1, "u1"};
};

// Whatever an account's command computed (a value, bytes, a failure of its
// own) reaches the page only while its account is still the one signed in;
// the machine's commands and those of neither answer as they end, and have
// no account to ask for.
TEST(Dispatcher, AnAccountsAnswerGoesToItsAccountAlone) {
  test::AppFixture f;
  auto accounts = std::make_shared<SwitchedAccounts>();
  // Registered as the Accounts interface, since state is found by type; the test keeps its own
  // pointer to reach switch_to.
  f.app()->manage(std::shared_ptr<Accounts>(accounts));
  // Each case's bodies wait for its own signal, given when the account moved.
  std::shared_ptr<CancelSignal> release;
  auto wait_for_release = [&]() -> awaitable<void> {
    // The copy keeps this body's signal alive in the coroutine frame, even if release is later
    // pointed at the next case's signal.
    auto signal = release;
    co_await signal->wait();
  };
  CommandTable t;
  auto value = [&](Call& c) -> awaitable<json::value> {
    // The owner is checked first because account() throws for a command that is not an account's;
    // those answer "-" instead.
    const std::string key = c.owner() == Owner::account ? c.account().key() : std::string("-");
    co_await wait_for_release();
    // Thrown after the gate, so in the switched cases the failure arises when the account has
    // already moved.
    if (c.opt_boolean("fail").value_or(false)) throw Error("its own failure");
    co_return json::value(key);
  };
  // With no Owner given, a command is the account's, as the owner() check at the end confirms.
  t.async("of_account", value);
  t.async("of_machine", Owner::machine, value);
  t.async("of_neither", Owner::neither, value);
  t.async_bytes("bytes_of_account", [&](Call& c) -> awaitable<Bytes> {
    co_await wait_for_release();
    co_return std::make_shared<const std::string>(c.account().key());
  });
  t.async("token_of_account", [&](Call& c) -> awaitable<json::value> {
    co_await wait_for_release();
    // Asks for the token after the gate, so following a switch the request itself is made for an
    // account no longer current.
    co_return json::value(co_await c.account().access_token());
  });
  t.async("asks_for_none", Owner::machine, [](Call& c) -> awaitable<json::value> {
    co_return json::value(c.account().key());
  });

  struct Case {
    const char* command;
    json::object args;
    bool switched;
    std::string want;
  };
  const std::string changed = "ERR:" + std::string(kAccountChangedText);
  // After a switch, a value, bytes, a token and the body's own failure all turn into the same
  // changed text. The machine's value and the failure of the command of neither pass through
  // despite the switch.
  const Case cases[] = {
      {"of_account", {}, false, "\"u1\""},
      {"of_account", {}, true, changed},
      {"of_account", {{"fail", true}}, true, changed},
      {"of_account", {{"fail", true}}, false, "ERR:its own failure"},
      {"bytes_of_account", {}, false, "BIN:u1"},
      {"bytes_of_account", {}, true, changed},
      {"token_of_account", {}, false, "\"token-u1\""},
      {"token_of_account", {}, true, changed},
      {"of_machine", {}, true, "\"-\""},
      {"of_neither", {{"fail", true}}, true, "ERR:its own failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.switched ? " after a switch" : ""));
    // Opens a new u1 session for each case, since the one before may have ended signed in as u2.
    accounts->switch_to("u1");
    release = std::make_shared<CancelSignal>(f.app()->executor());
    std::promise<Outcome> answer;
    auto got = answer.get_future();
    ASSERT_TRUE(t.dispatch(f.app(), c.command, c.args, [&](Outcome o) { answer.set_value(std::move(o)); }));
    // The order matters: dispatch while u1 is signed in, then switch, then open the gate. The body
    // thus starts as u1's and ends in u2's session.
    if (c.switched) accounts->switch_to("u2");
    release->cancel();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    auto o = got.get();
    // The ERR: and BIN: prefixes keep the three kinds of answer apart in one string, so bytes u1
    // cannot pass for the JSON text "u1".
    EXPECT_EQ(!o.ok ? "ERR:" + o.error : o.is_binary() ? "BIN:" + *o.bytes : json::write(o.value), c.want);
  }
  EXPECT_EQ(t.owner("of_machine"), Owner::machine);
  EXPECT_EQ(t.owner("of_account"), Owner::account);
  // A body asking for what its registration said it has no use of is a fault.
  auto o = f.invoke(t, "asks_for_none");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "command asks_for_none is not an account's: it has no account");
}

}  // namespace
}  // namespace vq
