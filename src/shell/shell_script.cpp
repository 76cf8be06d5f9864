/*
 * Assembles the page-side script as text. It is a function expression that returns early when
 * window.quorlaneShell already exists. The chosen transport part comes next, then the common part,
 * which builds the frozen quorlaneShell object on top of the transport's send, windowOp and
 * subscribe. Placeholders written as @NAME@ are then replaced with the emit global's name, the
 * build version and the two channel names.
 */
#include "shell/shell_script.h"

#include "build_info.h"

namespace quorlane::shell {
namespace {

// Shared part: listeners, the event entry point and the frozen global. The
// transport part defines send(cmd, args) -> Promise of {ok}/{error},
// windowOp(name) and, where events need a connection, subscribe().
constexpr const char* kCommon = R"JS(
  const listeners = new Map();
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const cb of Array.from(set)) {
      try { cb({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '@EMIT@', {
    value: (event, payloadJson) => deliver(String(event), JSON.parse(payloadJson)),
    writable: false, configurable: false, enumerable: false,
  });
  const unwrap = (reply) => {
    if (reply && Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
    throw (reply && typeof reply.error === 'string') ? reply.error : 'invalid reply from the shell';
  };
  const shell = {
    invoke(cmd, args) {
      return Promise.resolve()
        .then(() => send(String(cmd), args === undefined || args === null ? {} : args))
        .then(unwrap, (e) => { throw typeof e === 'string' ? e : String((e && e.message) || e); });
    },
    listen(event, cb) {
      const name = String(event);
      if (typeof cb !== 'function') return Promise.reject('listen needs a function');
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (e) => cb(e);
      listeners.get(name).add(entry);
      subscribe();
      return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(entry); });
    },
    appVersion() { return Promise.resolve('@VERSION@'); },
    window: Object.freeze({
      minimize() { return windowOp('minimize'); },
      toggleMaximize() { return windowOp('toggleMaximize'); },
      close() { return windowOp('close'); },
      startDragging() { return windowOp('startDragging'); },
    }),
  };
  Object.defineProperty(window, 'quorlaneShell', {
    value: Object.freeze(shell), writable: false, configurable: false, enumerable: true,
  });
)JS";

// send hands back whatever postMessage returns, and unwrap reads that as the envelope. windowOp
// resolves at once without waiting for the host. Events arrive through the emit global, so
// subscribe does nothing.
constexpr const char* kWebkit = R"JS(
  const handlers = window.webkit && window.webkit.messageHandlers;
  const invokeChannel = handlers && handlers['@INVOKE@'];
  const windowChannel = handlers && handlers['@WINDOW@'];
  const send = (cmd, args) => {
    if (!invokeChannel) return Promise.reject('the shell is not available in this window');
    return invokeChannel.postMessage({ cmd, args });
  };
  const windowOp = (op) => {
    if (windowChannel) windowChannel.postMessage(op);
    return Promise.resolve();
  };
  const subscribe = () => {};
)JS";

// The /events stream opens on the first listen only. A message that is not JSON, or that has no
// string event, is dropped.
constexpr const char* kHttp = R"JS(
  const send = (cmd, args) =>
    fetch('/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd, args }),
    }).then((r) => r.json());
  // A browser tab has no window of its own to move or close.
  const windowOp = () => Promise.resolve();
  let source = null;
  const subscribe = () => {
    if (source) return;
    source = new EventSource('/events');
    source.onmessage = (m) => {
      let e;
      try { e = JSON.parse(m.data); } catch (_) { return; }
      if (e && typeof e.event === 'string') deliver(e.event, e.payload);
    };
  };
)JS";

// The search resumes after the inserted text, so a replacement that contains the marker cannot
// loop. For example, replacing '@V@' with 'x@V@' in 'a@V@' gives 'ax@V@' and stops, because the
// next search starts at 5, the end of the string.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string shell_script(Transport transport) {
  // The early return stops a second injection into the same page from redefining the
  // non-configurable globals, which would throw.
  std::string s = "(function () {\n  'use strict';\n  if (window.quorlaneShell) return;\n";
  // Both parts share one function scope. kCommon's references to send, windowOp and subscribe bind
  // to the chosen transport's consts, and kHttp's subscribe sees kCommon's deliver.
  s += transport == Transport::webkit ? kWebkit : kHttp;
  s += kCommon;
  s += "})();\n";
  replace_all(s, "@EMIT@", kEmitFunction);
  replace_all(s, "@VERSION@", build_info::kVersion);
  replace_all(s, "@INVOKE@", kInvokeChannel);
  replace_all(s, "@WINDOW@", kWindowChannel);
  return s;
}

}  // namespace quorlane::shell
