/*
 * Supplies the JavaScript through which the page calls the shell, and the test for developer mode.
 * bridge_script fills three placeholders in one template and returns the text to inject. In the
 * page, invoke numbers a call, keeps its promise in pending and posts an envelope line followed by
 * an arguments line to the WebKit message handler; the answer comes back by id through __resolve,
 * or through __resolveBytes when its bytes are to be fetched. __callback feeds values to functions
 * registered with transformCallback. The maps, the id counter and the token stay inside the
 * closure; only the frozen API object is put on window.
 */
#include "desktop/bridge_script.hpp"

#include "app/shell/byte_answers.hpp"
#include "app/shell/config.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace vq::desktop {

namespace {

// Calls and callbacks draw ids from the same counter, so no number names both. In __resolveBytes
// the abort listener stays on after the id leaves pending, so a signal can still stop the fetch.
// The next piece is requested before the current one is decoded, while the decoded chain keeps the
// text in order: a 600000-byte piece goes through as slices of 262144, 262144 and 75712 bytes.
// Streaming mode carries a character split between slices over to the next, and the last decode()
// flushes the decoder. A length of 0 finishes without a fetch. The early return keeps a second
// injection from redefining the locked property.
constexpr const char* kScript = R"JS((function () {
  if (window.__VELQOR__) return;
  var token = __TOKEN__;
  var port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velqor;
  var next = 1;
  var pending = new Map();
  var callbacks = new Map();
  // A turn for the page between pieces of long work: a message to itself,
  // which timers would hold back 4 ms each once nested.
  var turns = [];
  var turnPort = null;
  function nextTurn() {
    return new Promise(function (go) {
      if (!turnPort) {
        var channel = new MessageChannel();
        channel.port1.onmessage = function () {
          var next = turns.shift();
          if (next) next();
        };
        turnPort = channel.port2;
      }
      turns.push(go);
      turnPort.postMessage(0);
    });
  }
  // The envelope first and flat: arguments the shell cannot read are still
  // answered.
  function post(envelope, args) {
    port.postMessage(JSON.stringify(envelope) + "\n" + JSON.stringify(args || {}));
  }
  // The call is over for the page: its answer no longer goes anywhere.
  function settle(id, call) {
    pending.delete(id);
    if (call.onAbort) call.signal.removeEventListener("abort", call.onAbort);
  }
  // A call with a signal is cancelled in the core when the signal fires,
  // and a binary answer it was given is let go there.
  function invoke(cmd, args, options) {
    var signal = options && options.signal;
    return new Promise(function (resolve, reject) {
      if (signal && signal.aborted) {
        reject(signal.reason);
        return;
      }
      var id = next++;
      var call = { resolve: resolve, reject: reject, signal: signal, key: "", aborted: false,
                   parse: options && typeof options.parse === "function" ? options.parse : null };
      pending.set(id, call);
      if (signal) {
        call.onAbort = function () {
          call.aborted = true;
          settle(id, call);
          try {
            post({ token: token, callbackId: id, cancel: true, answer: call.key });
          } catch (e) {}
          reject(signal.reason);
        };
        signal.addEventListener("abort", call.onAbort);
      }
      try {
        post({ token: token, cmd: String(cmd), callbackId: id, cancellable: !!signal }, args);
      } catch (e) {
        settle(id, call);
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
      var call = pending.get(id);
      if (!call) return;
      settle(id, call);
      if (ok) call.resolve(value); else call.reject(value);
    },
    // An answer through the byte channel: its bytes wait in the shell under
    // a one-time key and are fetched from the app's own scheme piece by
    // piece, each once the one before has arrived. The call gets what the
    // command answers: the bytes as one ArrayBuffer of the answer's length
    // (form 0), or their UTF-8 text (1) or the JSON value that text spells
    // (2), each piece decoded while the next one is on its way, a slice of it
    // at a time, with a turn for the page every 8 ms: one decode of a 4 MiB
    // piece held the page for 35-75 ms. JSON is read by the call's own parse
    // where it gave one (the page reads a long answer in turns).
    __resolveBytes: function (id, key, length, form) {
      var call = pending.get(id);
      var drop = function () {
        try {
          post({ token: token, callbackId: id, cancel: true, answer: key });
        } catch (e) {}
      };
      if (!call) {
        if (key) drop();
        return;
      }
      pending.delete(id);
      call.key = key;
      var at = 0;
      var index = 0;
      var out = null;
      // A byte-order mark is part of the text, as in an answer written into
      // a script: the decoder keeps it.
      var decoder = form === 1 || form === 2 ? new TextDecoder("utf-8", { ignoreBOM: true }) : null;
      var parts = [];
      var fail = function (e) {
        if (call.aborted) return;
        settle(id, call);
        if (key && at < length) drop();
        call.reject("answer unavailable: " + String((e && e.message) || e));
      };
      try {
        if (!decoder) out = new Uint8Array(length);
      } catch (e) {
        fail(e);
        return;
      }
      var unreadable = function (e) {
        call.reject("answer unreadable: " + String((e && e.message) || e));
      };
      var finish = function () {
        if (call.aborted) return;
        var value;
        try {
          if (decoder) {
            parts.push(decoder.decode());
            var text = parts.length === 1 ? parts[0] : parts.join("");
            parts = null;
            if (form === 2 && call.parse) {
              // The signal still cancels the call while the page reads it.
              Promise.resolve(text).then(call.parse).then(function (v) {
                if (call.aborted) return;
                settle(id, call);
                call.resolve(v);
              }, function (e) {
                if (call.aborted) return;
                settle(id, call);
                unreadable(e);
              });
              return;
            }
            value = form === 2 ? JSON.parse(text) : text;
          } else {
            value = out.buffer;
          }
        } catch (e) {
          settle(id, call);
          unreadable(e);
          return;
        }
        settle(id, call);
        out = null;
        call.resolve(value);
      };
      var SLICE = 262144;
      var decoded = Promise.resolve();
      var decode = function (piece) {
        var bytes = new Uint8Array(piece);
        var from = 0;
        var slices = function () {
          var started = performance.now();
          while (from < bytes.length) {
            if (call.aborted) return;
            parts.push(decoder.decode(bytes.subarray(from, from + SLICE), { stream: true }));
            from += SLICE;
            if (from < bytes.length && performance.now() - started > 8) return nextTurn().then(slices);
          }
        };
        decoded = decoded.then(slices);
      };
      var step = function () {
        if (call.aborted) return;
        if (at === length) {
          finish();
          return;
        }
        fetch(__ANSWERS__ + key + "/" + index, call.signal ? { signal: call.signal } : undefined).then(function (r) {
          if (!r.ok) throw new Error("HTTP " + r.status);
          return r.arrayBuffer();
        }).then(function (piece) {
          if (call.aborted) return;
          if (piece.byteLength === 0 || piece.byteLength > length - at) throw new Error("a piece of the wrong size");
          if (out) out.set(new Uint8Array(piece), at);
          at += piece.byteLength;
          index++;
          var last = at === length;
          if (!last) step();
          if (decoder) decode(piece);
          if (last && decoder) decoded.then(finish).catch(fail);
          else if (last) finish();
        }).catch(fail);
      };
      step();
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

// Works on a copy of the template, so each call can carry its own token. The replacements run one
// after another over the text already filled in, and each takes the first match: the token must
// not contain a later placeholder's name, and a placeholder must stand just once in the template.
// If one is missing, find returns npos and replace throws std::out_of_range.
std::string bridge_script(const std::string& token, bool devtools) {
  std::string s = kScript;
  std::string quoted;
  // The template puts no quotes round the placeholder, so the value has to arrive as a complete
  // string literal with its own quotes and escapes.
  json::write_string(quoted, token);
  // The count is the placeholder's length, 9 here, 12 and 11 below. Renaming a placeholder means
  // changing its number too, or part of it stays in the script or the code after it is cut.
  s.replace(s.find("__TOKEN__"), 9, quoted);
  // Written bare, so the page reads a boolean; a quoted "false" would count as true there.
  s.replace(s.find("__DEVTOOLS__"), 12, devtools ? "true" : "false");
  std::string answers;
  // The script appends the key, a slash and the piece number to this base: key k is fetched as
  // k/0, then k/1. Origin and path are joined as they are, so the path must end where a key can
  // follow directly.
  json::write_string(answers, std::string(shell::kAppOrigin) + std::string(shell::kByteAnswerPath));
  s.replace(s.find("__ANSWERS__"), 11, answers);
  return s;
}

// Just the exact value 1 turns it on: "true" or "01" leaves it off, as does an unset variable,
// which value_or turns into empty text.
bool devtools_requested() { return fs::env_nonempty("VELQOR_DEVTOOLS").value_or("") == "1"; }

}  // namespace vq::desktop
