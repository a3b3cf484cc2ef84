// window.__SHELL__, installed by the shell at document start in its own pages (page_script.h).
// The shell fills in the @NAME@ placeholder with its IPC scheme constant when it loads this text.
(function () {
  "use strict";
  if (window.__SHELL__) return;
  const callbacks = new Map();
  // Each page's ids start at a random point below 2^52, so that an event or channel message
  // still addressed to a page that is gone (its web process ended and the page was loaded
  // again) finds no callback in this one.
  let nextId = crypto.getRandomValues(new Uint32Array(1))[0] * 0x100000 + 1;
  function transformCallback(fn, once) {
    const id = nextId++;
    callbacks.set(id, { fn: typeof fn === "function" ? fn : function () {}, once: !!once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function run(id, data) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(data);
  }
  async function viaFetch(name, body) {
    const response = await fetch("@IPC_SCHEME@://localhost/" + encodeURIComponent(name), {
      method: "POST",
      body: body,
      headers: { "Content-Type": "application/json" },
    });
    return JSON.parse(await response.text());
  }
  async function viaMessage(name, body) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const handler = handlers && handlers.__shell;
    if (!handler) throw new Error("IPC unavailable");
    const reply = await handler.postMessage(JSON.stringify({ cmd: name, body: body }));
    return JSON.parse(reply);
  }
  let useFetch = true;
  async function send(name, body) {
    if (useFetch) {
      try {
        return await viaFetch(name, body);
      } catch (e) {
        useFetch = false;
      }
    }
    return viaMessage(name, body);
  }
  function invoke(name, args) {
    let body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return send(String(name), body).then(function (envelope) {
      if (envelope && envelope.ok) return envelope.value;
      throw envelope ? envelope.value : "IPC failed";
    });
  }
  async function listen(event, handler, options) {
    const target = options && options.target !== undefined
      ? (typeof options.target === "string" ? { kind: "AnyLabel", label: options.target } : options.target)
      : { kind: "Any" };
    const id = transformCallback(handler);
    const eventId = await invoke("plugin:event|listen", { event: event, target: target, handler: id });
    return function () {
      unregisterCallback(id);
      return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
    };
  }
  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload });
  }
  function emitTo(target, event, payload) {
    if (typeof target === "string") target = { kind: "AnyLabel", label: target };
    return invoke("plugin:event|emit_to", { target: target, event: event, payload: payload });
  }
  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage || function () {};
      this.id = transformCallback((message) => this.onmessage(message));
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }
  Object.defineProperty(window, "__SHELL__", {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      listen: listen,
      emit: emit,
      emitTo: emitTo,
      Channel: Channel,
      __run: run,
    }),
    writable: false,
    configurable: false,
  });
})();
