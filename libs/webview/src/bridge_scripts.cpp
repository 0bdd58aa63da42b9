/*
 * Holds the two JavaScript halves of the page's bridge to native code. The shim numbers each
 * message and sends it as a kestrova:call event; the isolated script posts it to the native
 * handler and returns the outcome as kestrova:reply under the same number. Event names and the
 * fields seq, message, ok and error must match in both.
 */
#include "bridge_scripts.hpp"

namespace kestrova::webview::detail {

// A malformed call is dropped without a reply. DOM events are not queued, so this listener must be
// in place before the page's first call.
const std::string_view kIsolatedBridgeScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.kestrova;
  if (!handler) return;
  const send = (seq, outcome) =>
    document.dispatchEvent(new CustomEvent('kestrova:reply', { detail: JSON.stringify(Object.assign({ seq }, outcome)) }));
  document.addEventListener('kestrova:call', (event) => {
    if (typeof event.detail !== 'string') return;
    let call;
    try { call = JSON.parse(event.detail); } catch (_) { return; }
    if (typeof call !== 'object' || call === null || typeof call.seq !== 'number' || typeof call.message !== 'string') return;
    handler.postMessage(call.message).then(
      (value) => send(call.seq, { ok: value }),
      (error) => send(call.seq, { error: String(error && error.message !== undefined ? error.message : error) }));
  });
})();)JS";

// The waiter is stored before the dispatch because listeners run synchronously, and removed on the
// first reply, so a repeated one is ignored. JSON.stringify gives undefined for a bare function,
// hence the type check.
const std::string_view kMainWorldShimScript = R"JS((() => {
  if (window.webkit !== undefined) return;
  let next = 1;
  const pending = new Map();
  document.addEventListener('kestrova:reply', (event) => {
    if (typeof event.detail !== 'string') return;
    let reply;
    try { reply = JSON.parse(event.detail); } catch (_) { return; }
    const waiter = pending.get(reply.seq);
    if (!waiter) return;
    pending.delete(reply.seq);
    if ('ok' in reply) waiter.resolve(reply.ok);
    else waiter.reject(new Error(String(reply.error)));
  });
  const postMessage = (message) => new Promise((resolve, reject) => {
    let text;
    try { text = JSON.stringify(message); } catch (error) { reject(error); return; }
    if (typeof text !== 'string') { reject(new TypeError('the message is not JSON')); return; }
    const seq = next++;
    pending.set(seq, { resolve, reject });
    document.dispatchEvent(new CustomEvent('kestrova:call', { detail: JSON.stringify({ seq, message: text }) }));
  });
  const kestrova = Object.freeze({ postMessage });
  const webkit = Object.freeze({ messageHandlers: Object.freeze({ kestrova }) });
  Object.defineProperty(window, 'webkit', { value: webkit, configurable: false, enumerable: false, writable: false });
})();)JS";

}  // namespace kestrova::webview::detail
