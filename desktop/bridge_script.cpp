#include "desktop/bridge_script.hpp"

#include "app/shell/byte_answers.hpp"
#include "app/shell/config.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace vq::desktop {

namespace {

constexpr const char* kScript = R"JS((function () {
  if (window.__VELQOR__) return;
  var token = __TOKEN__;
  var port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velqor;
  var next = 1;
  var pending = new Map();
  var callbacks = new Map();
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        // The envelope first and flat: arguments the shell cannot read are
        // still answered.
        port.postMessage(JSON.stringify({ token: token, cmd: String(cmd), callbackId: id }) + "\n" +
          JSON.stringify(args || {}));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  function transformCallback(fn, once) {
    var id = next++;
    callbacks.set(id, function (value) {
      if (once) callbacks.delete(id);
      fn(value);
    });
    return id;
  }
  var api = {
    devtools: __DEVTOOLS__,
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: function (id) { callbacks.delete(id); },
    __resolve: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    // A binary answer: its bytes wait in the shell under a one-time key and
    // are fetched once from the app's own scheme, as an ArrayBuffer.
    __resolveBytes: function (id, key) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      fetch(__ANSWERS__ + key).then(function (r) {
        if (!r.ok) throw new Error("HTTP " + r.status);
        return r.arrayBuffer();
      }).then(p.resolve, function (e) {
        p.reject("binary answer unavailable: " + String((e && e.message) || e));
      });
    },
    __callback: function (id, value) {
      var cb = callbacks.get(id);
      if (cb) {
        try { cb(value); } catch (e) { console.error(e); }
      }
    }
  };
  Object.defineProperty(window, "__VELQOR__", { value: Object.freeze(api), writable: false, configurable: false });
})();
)JS";

}  // namespace

std::string bridge_script(const std::string& token, bool devtools) {
  std::string s = kScript;
  std::string quoted;
  json::write_string(quoted, token);
  s.replace(s.find("__TOKEN__"), 9, quoted);
  s.replace(s.find("__DEVTOOLS__"), 12, devtools ? "true" : "false");
  std::string answers;
  json::write_string(answers, std::string(shell::kAppOrigin) + std::string(shell::kByteAnswerPath));
  s.replace(s.find("__ANSWERS__"), 11, answers);
  return s;
}

bool devtools_requested() { return fs::env_nonempty("VELQOR_DEVTOOLS").value_or("") == "1"; }

}  // namespace vq::desktop
