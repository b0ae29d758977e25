// Start-up self test for automated runs: with VELQOR_SELF_TEST_RESULT set to
// a file, the shell drives its own page once it has loaded: a `ping` through
// the bridge (and one whose arguments are nested too deep to read), one event
// from the core to the page, and the answers written to
// that file. Off unless the variable is set. VELQOR_SELF_TEST_SCRIPT names a
// further script run once that probe is ready; what it reports as
// "self-test:report" goes to "<result>.report".
#include <cstdlib>

#include "desktop/shell.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace vq::desktop {

namespace {

constexpr const char* kProbe = R"JS((async () => {
  const v = window.__VELQOR__;
  const report = (r) => v.invoke("plugin:event|emit", { event: "self-test:result", payload: r });
  try {
    const ping = await v.invoke("ping", {});
    const refused = await v.invoke("plugin:dialog|open", {}).then(() => "allowed", (e) => e);
    const notFound = await v.invoke("Ping", {}).then(() => "found", (e) => e);
    let deep = {};
    for (let i = 0; i < 10000; i++) deep = { d: deep };
    const tooDeep = await v.invoke("ping", deep).then(() => "answered", (e) => String(e));
    let cspBlocksEval = false;
    try { eval("1"); } catch (e) { cspBlocksEval = true; }
    const handler = v.transformCallback((e) => {
      report({ ping, event: e.payload, href: location.href, title: document.title,
               app: !!document.getElementById("app"), cspBlocksEval, refused, notFound, tooDeep });
    }, true);
    await v.invoke("plugin:event|listen", { event: "self-test:event", handler });
    const links = v.transformCallback((e) => v.invoke("plugin:event|emit", { event: "self-test:link", payload: e.payload }));
    await v.invoke("plugin:event|listen", { event: "deep-link://new-url", handler: links });
    await v.invoke("plugin:event|emit", { event: "self-test:ready", payload: null });
  } catch (e) {
    report({ error: String(e) });
  }
})();)JS";

bool g_started = false;

void write_result(const std::filesystem::path& p, const json::value& v) {
  try {
    fs::atomic_write(p, json::write(v), 0600);
  } catch (const std::exception& e) {
    log::f("[desktop] self test: {}", e.what());
  }
}

}  // namespace

std::optional<std::filesystem::path> self_test_result_path() {
  auto v = fs::env_nonempty("VELQOR_SELF_TEST_RESULT");
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

void self_test_page_loaded(Shell& s) {
  if (g_started || !self_test_result_path()) return;
  g_started = true;
  s.eval(kProbe);
}

void self_test_page_event(Shell& s, const std::string& event, const json::value& payload) {
  auto path = self_test_result_path();
  if (!path) return;
  if (event == "self-test:ready") {
    s.app->emit("self-test:event", json::object{{"delivered", true}});
    if (auto script = fs::env_nonempty("VELQOR_SELF_TEST_SCRIPT")) {
      if (auto text = fs::read_file(*script)) s.eval(*text);
      else log::f("[desktop] self test: cannot read the script");
    }
  } else if (event == "self-test:result") write_result(*path, payload);
  else if (event == "self-test:report") write_result(path->string() + ".report", payload);
  else if (event == "self-test:link") write_result(path->string() + ".links", payload);
}

}  // namespace vq::desktop
