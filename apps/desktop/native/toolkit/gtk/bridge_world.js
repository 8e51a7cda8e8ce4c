// The bridge's own script world, injected into the top frame only. It holds
// the one channel to the program (a script message handler that exists in
// this world alone), forwards the page's calls over it and hands answers and
// events back to the page as text.
(() => {
  "use strict";
  const REQUEST = "velk-bridge:request";
  const ANSWER = "velk-bridge:answer";
  const EVENT = "velk-bridge:event";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.velk;
  if (!channel) return;
  const doc = document;

  const answer = (id, text) => doc.dispatchEvent(new CustomEvent(ANSWER, { detail: JSON.stringify([id, text]) }));
  const failure = (error) =>
    JSON.stringify({ ok: false, error: error && typeof error.message === "string" ? error.message : String(error) });

  doc.addEventListener(REQUEST, (e) => {
    const request = e.detail;
    if (typeof request !== "string") return;
    const colon = request.indexOf(":");
    const id = Number(request.slice(0, colon));
    if (colon < 1 || !Number.isSafeInteger(id)) return;
    let sent;
    try {
      sent = channel.postMessage(request.slice(colon + 1));
    } catch (error) {
      answer(id, failure(error));
      return;
    }
    Promise.resolve(sent).then(
      (text) => answer(id, typeof text === "string" ? text : failure("the program gave no answer")),
      (error) => answer(id, failure(error)));
  });

  globalThis.velkDeliver = (event, payload) => {
    doc.dispatchEvent(new CustomEvent(EVENT, { detail: JSON.stringify([event, payload]) }));
    return true;
  };
})();
