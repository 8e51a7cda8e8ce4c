// The page's side of the bridge to the program, injected into the top frame
// before any script of the page runs. It gives the page
//   __velkBridge.invoke(name, args): a promise of the command's one answer,
//     rejected with the one error text it answers instead;
//   __velkBridge.listen(event, handler): handler({event, payload}) for each
//     such event sent to this window; returns a function that stops it.
// It reaches the program only through the bridge's own script world, which
// the page's scripts cannot enter; answers and events come back as JSON text
// and are only ever parsed.
(() => {
  "use strict";
  const REQUEST = "velk-bridge:request";
  const ANSWER = "velk-bridge:answer";
  const EVENT = "velk-bridge:event";

  // Kept before the page can replace them.
  const doc = document;
  const apply = Reflect.apply;
  const addListener = EventTarget.prototype.addEventListener;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const fromCharCode = String.fromCharCode;
  const toBase64 = btoa;
  const fromBase64 = atob;
  const isView = ArrayBuffer.isView;
  const Buffer = ArrayBuffer;
  const Bytes = Uint8Array;
  const report = typeof reportError === "function" ? reportError : (e) => setTimeout(() => { throw e; });

  const waiting = new Map();
  const handlers = new Map();
  let nextId = 1;

  const text = (e) => (e && typeof e.message === "string" ? e.message : String(e));

  function encodeBytes(value) {
    const bytes = value instanceof Buffer ? new Bytes(value) : new Bytes(value.buffer, value.byteOffset, value.byteLength);
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) binary += apply(fromCharCode, null, bytes.subarray(i, i + 0x8000));
    return toBase64(binary);
  }

  function decodeBytes(base64) {
    const binary = fromBase64(base64);
    const bytes = new Bytes(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes.buffer;
  }

  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      let request;
      try {
        const call = { cmd: String(name) };
        if (args instanceof Buffer || isView(args)) call.bytes = encodeBytes(args);
        else if (args !== undefined) call.args = args;
        request = stringify(call);
      } catch (e) {
        reject(text(e));
        return;
      }
      const id = nextId++;
      waiting.set(id, { resolve, reject });
      apply(dispatch, doc, [new Custom(REQUEST, { detail: id + ":" + request })]);
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") throw new TypeError("listen needs a function to call");
    const name = String(event);
    let set = handlers.get(name);
    if (!set) handlers.set(name, (set = new Set()));
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  apply(addListener, doc, [ANSWER, (e) => {
    let id, answer;
    try {
      [id, answer] = parse(e.detail);
    } catch {
      return;
    }
    const entry = waiting.get(id);
    if (!entry) return;
    waiting.delete(id);
    try {
      answer = parse(answer);
    } catch {
      answer = null;
    }
    if (answer && answer.ok === true) {
      entry.resolve("bytes" in answer ? decodeBytes(answer.bytes) : answer.value);
    } else {
      entry.reject(answer && typeof answer.error === "string" ? answer.error : "the program's answer could not be read");
    }
  }]);

  apply(addListener, doc, [EVENT, (e) => {
    let event, payload;
    try {
      [event, payload] = parse(e.detail);
      payload = parse(payload);
    } catch {
      return;
    }
    const set = handlers.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler({ event, payload });
      } catch (err) {
        report(err);
      }
    }
  }]);

  Object.defineProperty(window, "__velkBridge", { value: Object.freeze({ invoke, listen }) });
})();
