// The page side of the shell: the invoke channel, events, the window's own
// label and the plugin interfaces, on the page global `__HALVETS__`.
// Injected into each window's top frame before any page script runs. The
// invoke key lives only in this closure: a message without it is dropped.
(() => {
  "use strict";
  const KEY = "@INVOKE_KEY@";
  const LABEL = "@WINDOW_LABEL@";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvets;
  if (!channel || window.__HALVETS__) return;

  function invoke(cmd, args = {}) {
    const message = JSON.stringify({ key: KEY, cmd: String(cmd), args: args === undefined ? {} : args });
    return channel.postMessage(message).then((text) => {
      if (text.startsWith("!")) throw JSON.parse(text.slice(1));
      return JSON.parse(text);
    });
  }

  // event name -> Map(id -> handler)
  const listeners = new Map();
  let nextListener = 1;

  function listen(event, handler) {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => unlisten(event, id));
  }

  function unlisten(event, id) {
    const forEvent = listeners.get(event);
    if (forEvent) forEvent.delete(id);
  }

  // Native code delivers events here; it alone knows the key.
  Object.defineProperty(window, "__halvetsDeliver", {
    value: (key, event, payload) => {
      if (key !== KEY) return;
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      for (const handler of [...forEvent.values()]) {
        try {
          handler({ event, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  });

  const plugin = (name, commands) =>
    Object.freeze(Object.fromEntries(commands.map((cmd) => [
      cmd.replace(/_([a-z])/g, (_, c) => c.toUpperCase()),
      (args) => invoke(`plugin:${name}|${cmd}`, args),
    ])));

  const windowApi = Object.freeze({
    label: LABEL,
    create: (label, options = {}) =>
      invoke("plugin:webview|create_webview_window", { options: { ...options, label } }),
    show: (label = LABEL) => invoke("plugin:window|show", { label }),
    hide: (label = LABEL) => invoke("plugin:window|hide", { label }),
    setFocus: (label = LABEL) => invoke("plugin:window|set_focus", { label }),
    unminimize: (label = LABEL) => invoke("plugin:window|unminimize", { label }),
    close: (label = LABEL) => invoke("plugin:window|close", { label }),
    destroy: (label = LABEL) => invoke("plugin:window|destroy", { label }),
    setTitle: (title, label = LABEL) => invoke("plugin:window|set_title", { label, value: title }),
    getAll: () => invoke("plugin:window|get_all_windows"),
  });

  Object.defineProperty(window, "__HALVETS__", {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({
        listen,
        emit: (event, payload) => invoke("plugin:event|emit", { event, payload }),
        emitTo: (target, event, payload) => invoke("plugin:event|emit_to", { target, event, payload }),
      }),
      window: windowApi,
      clipboardManager: plugin("clipboard-manager", ["read_text", "write_text"]),
      deepLink: Object.freeze({
        getCurrent: () => invoke("plugin:deep-link|get_current"),
        onOpenUrl: (handler) => listen("deep-link://new-url", (e) => handler(e.payload)),
      }),
      dialog: plugin("dialog", ["message", "ask", "confirm", "open", "save"]),
      log: Object.freeze(Object.fromEntries([["trace", 1], ["debug", 2], ["info", 3], ["warn", 4], ["error", 5]].map(
        ([name, level]) => [name, (message) => invoke("plugin:log|log", { level, message: String(message) })]))),
      notification: plugin("notification", ["is_permission_granted", "request_permission", "notify"]),
      opener: plugin("opener", ["open_url", "open_path"]),
      store: plugin("store", ["load", "get", "set", "delete", "save"]),
      updater: plugin("updater", ["check", "download_and_install"]),
      windowState: plugin("window-state", ["save_window_state", "restore_state"]),
    }),
  });
})();
