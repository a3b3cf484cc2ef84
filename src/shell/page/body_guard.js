// Keeps bodies the shell cannot read away from its IPC scheme (page_script.h). Everything the
// guard relies on is taken before the page can replace it, and called through Reflect.apply, so
// no later change to the page's built-ins reaches it. The URL is resolved once and handed on
// absolute, so the request goes where the check looked. The shell fills in the @NAME@ placeholders
// with its IPC scheme and unreadable-body type constants when it loads this text.
(function () {
  "use strict";
  const IPC_PROTOCOL = "@IPC_SCHEME@:";
  const MARKER = "@UNREADABLE_BODY_TYPE@";
  const apply = Reflect.apply, construct = Reflect.construct;
  const getter = (proto, name) => Object.getOwnPropertyDescriptor(proto, name).get;
  const NativeURL = URL, NativeHeaders = Headers, NativeRequest = Request;
  const urlProtocol = getter(URL.prototype, "protocol"), urlHref = getter(URL.prototype, "href");
  const baseURI = getter(Node.prototype, "baseURI"), doc = document;
  const requestURL = getter(Request.prototype, "url");
  const headersSet = Headers.prototype.set;
  const blobSize = getter(Blob.prototype, "size");
  const formValues = FormData.prototype.values;
  const formNext = Object.getPrototypeOf(apply(formValues, new FormData(), [])).next;
  const streamLocked = typeof ReadableStream === "function" ? getter(ReadableStream.prototype, "locked") : null;
  const marks = new WeakMap(), markSet = WeakMap.prototype.set, markGet = WeakMap.prototype.get;
  const INIT_KEYS = ["method", "headers", "body", "mode", "credentials", "cache", "redirect",
    "referrer", "referrerPolicy", "integrity", "keepalive", "signal", "priority", "duplex", "window"];

  const is = (fn, value) => { try { apply(fn, value, []); return true; } catch (e) { return false; } };
  function unreadable(body) {
    if (body === null || (typeof body !== "object" && typeof body !== "function")) return false;
    if (is(blobSize, body) || (streamLocked && is(streamLocked, body))) return true;
    if (!is(formValues, body)) return false;
    const values = apply(formValues, body, []);
    for (let r = apply(formNext, values, []); !r.done; r = apply(formNext, values, []))
      if (is(blobSize, r.value)) return true;
    return false;
  }
  // The absolute address and whether it is the shell's, or null when it does not parse.
  function target(input) {
    try {
      const url = construct(NativeURL, [String(input), apply(baseURI, doc, [])]);
      return { href: apply(urlHref, url, []), ipc: apply(urlProtocol, url, []) === IPC_PROTOCOL };
    } catch (e) {
      return null;
    }
  }
  // The arguments for the native fetch or Request: each option read once, an unreadable body
  // replaced by the marked empty one.
  function guarded(input, init) {
    const isRequest = is(requestURL, input);
    const to = target(isRequest ? apply(requestURL, input, []) : input);
    if (!to || !to.ipc) return [input, init];
    const copy = {};
    if (init !== undefined && init !== null)
      for (const key of INIT_KEYS) {
        const value = init[key];
        if (value !== undefined) copy[key] = value;
      }
    if ("body" in copy && unreadable(copy.body)) {
      const headers = construct(NativeHeaders, [copy.headers === undefined && isRequest ? [] : copy.headers]);
      apply(headersSet, headers, ["Content-Type", MARKER]);
      copy.body = "";
      copy.headers = headers;
    }
    return [isRequest ? input : to.href, copy];
  }
  function define(owner, name, value) {
    const d = Object.getOwnPropertyDescriptor(owner, name);
    Object.defineProperty(owner, name, { value, writable: d.writable, enumerable: d.enumerable, configurable: d.configurable });
  }

  const nativeFetch = fetch;
  define(window, "fetch", function fetch(input, init) { return apply(nativeFetch, this, guarded(input, init)); });

  function GuardedRequest(input, init) {
    if (new.target === undefined) return construct(NativeRequest, []);  // throws as the native does
    return construct(NativeRequest, guarded(input, init), new.target);
  }
  GuardedRequest.prototype = NativeRequest.prototype;
  define(NativeRequest.prototype, "constructor", GuardedRequest);
  define(window, "Request", GuardedRequest);

  const xhr = XMLHttpRequest.prototype, nativeOpen = xhr.open, nativeSend = xhr.send;
  const nativeSetHeader = xhr.setRequestHeader;
  define(xhr, "open", function open(method, url, ...rest) {
    const to = target(url);
    const args = [method, to ? to.href : url, ...rest];
    apply(markSet, marks, [this, to && to.ipc ? args : null]);
    return apply(nativeOpen, this, args);
  });
  define(xhr, "send", function send(body) {
    const args = apply(markGet, marks, [this]);
    if (args && unreadable(body)) {
      apply(nativeOpen, this, args);  // drops the headers set so far
      apply(nativeSetHeader, this, ["Content-Type", MARKER]);
      return apply(nativeSend, this, [""]);
    }
    return apply(nativeSend, this, [body]);
  });

  if (typeof Navigator === "function" && Navigator.prototype.sendBeacon) {
    const nativeBeacon = Navigator.prototype.sendBeacon;
    define(Navigator.prototype, "sendBeacon", function sendBeacon(url, data) {
      const to = target(url);
      if (to && to.ipc && unreadable(data)) return false;  // not queued: it has no answer to carry
      return apply(nativeBeacon, this, [to ? to.href : url, data]);
    });
  }

  for (const name of ["Worker", "SharedWorker"])
    if (typeof window[name] === "function")
      define(window, name, function () { throw new TypeError(name + " is not available in this window"); });
})();
