// The page side of the shell: the invoke channel, events, the window's own
// label, windows, the application's identity and folders, and the plugin
// interfaces, on the page global `__HALVETS__`.
// Injected into each window's top frame before any page script runs. The
// invoke key lives only in this closure: a message without it is dropped.
(() => {
  "use strict";
  const KEY = "@INVOKE_KEY@";
  const LABEL = "@WINDOW_LABEL@";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvets;
  if (!channel || window.__HALVETS__) return;

  // Async, so arguments that cannot become JSON (a BigInt, too deep a
  // nesting) reject its promise rather than throw at the caller.
  async function invoke(cmd, args = {}) {
    const message = JSON.stringify({ key: KEY, cmd: String(cmd), args: args === undefined ? {} : args });
    const text = await channel.postMessage(message);
    if (text.startsWith("!")) throw JSON.parse(text.slice(1));
    return JSON.parse(text);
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

  const onWindow = (label) => ({ label });

  const windowApi = Object.freeze({
    label: LABEL,
    // Resolves once the window exists; the shell also sends the caller
    // "window://created" {label} or "window://error" {label, message}.
    create: (label, options = {}) =>
      invoke("plugin:webview|create_webview_window", { options: { ...options, label } }),
    show: (label = LABEL) => invoke("plugin:window|show", onWindow(label)),
    hide: (label = LABEL) => invoke("plugin:window|hide", onWindow(label)),
    setFocus: (label = LABEL) => invoke("plugin:window|set_focus", onWindow(label)),
    unminimize: (label = LABEL) => invoke("plugin:window|unminimize", onWindow(label)),
    minimize: (label = LABEL) => invoke("plugin:window|minimize", onWindow(label)),
    maximize: (label = LABEL) => invoke("plugin:window|maximize", onWindow(label)),
    unmaximize: (label = LABEL) => invoke("plugin:window|unmaximize", onWindow(label)),
    toggleMaximize: (label = LABEL) => invoke("plugin:window|toggle_maximize", onWindow(label)),
    center: (label = LABEL) => invoke("plugin:window|center", onWindow(label)),
    startDragging: (label = LABEL) => invoke("plugin:window|start_dragging", onWindow(label)),
    // direction: "North", "NorthEast", "East", … "NorthWest".
    startResizeDragging: (direction, label = LABEL) =>
      invoke("plugin:window|start_resize_dragging", { label, value: direction }),
    setFullscreen: (value, label = LABEL) => invoke("plugin:window|set_fullscreen", { label, value: !!value }),
    // Logical pixels.
    setSize: (width, height, label = LABEL) => invoke("plugin:window|set_size", { label, value: { width, height } }),
    isMaximized: (label = LABEL) => invoke("plugin:window|is_maximized", onWindow(label)),
    isMinimized: (label = LABEL) => invoke("plugin:window|is_minimized", onWindow(label)),
    isFullscreen: (label = LABEL) => invoke("plugin:window|is_fullscreen", onWindow(label)),
    isVisible: (label = LABEL) => invoke("plugin:window|is_visible", onWindow(label)),
    isFocused: (label = LABEL) => invoke("plugin:window|is_focused", onWindow(label)),
    // Physical pixels.
    innerSize: (label = LABEL) => invoke("plugin:window|inner_size", onWindow(label)),
    outerSize: (label = LABEL) => invoke("plugin:window|outer_size", onWindow(label)),
    outerPosition: (label = LABEL) => invoke("plugin:window|outer_position", onWindow(label)),
    scaleFactor: (label = LABEL) => invoke("plugin:window|scale_factor", onWindow(label)),
    close: (label = LABEL) => invoke("plugin:window|close", onWindow(label)),
    destroy: (label = LABEL) => invoke("plugin:window|destroy", onWindow(label)),
    setTitle: (title, label = LABEL) => invoke("plugin:window|set_title", { label, value: title }),
    getAll: () => invoke("plugin:window|get_all_windows"),
    // This window's own focus (true, false) and inner size ({width, height}).
    onFocusChanged: (handler) =>
      Promise.all([
        listen("window://focus", () => handler(true)),
        listen("window://blur", () => handler(false)),
      ]).then((stops) => () => stops.forEach((stop) => stop())),
    onResized: (handler) => listen("window://resized", (e) => handler(e.payload)),
  });

  // One open store file of the data folder.
  const storeApi = (rid) => {
    const call = (cmd, args = {}) => invoke(`plugin:store|${cmd}`, { ...args, rid });
    return Object.freeze({
      rid,
      get: (key) => call("get", { key }).then(([value, exists]) => (exists ? value : undefined)),
      set: (key, value) => call("set", { key, value }),
      has: (key) => call("has", { key }),
      delete: (key) => call("delete", { key }),
      keys: () => call("keys"),
      values: () => call("values"),
      entries: () => call("entries"),
      length: () => call("length"),
      clear: () => call("clear"),
      reset: () => call("reset"),
      reload: () => call("reload"),
      save: () => call("save"),
      close: () => invoke("plugin:resources|close", { rid }),
    });
  };

  // Progress of the one download reaches `onEvent` until its answer:
  // {event: "Started", data: {contentLength}}, {event: "Progress", data:
  // {chunkLength}} for each chunk, then {event: "Finished"}.
  const downloadAndInstall = async (onEvent) => {
    const stop = await listen("updater://download-progress", (e) => {
      if (typeof onEvent === "function") onEvent(e.payload);
    });
    try {
      return await invoke("plugin:updater|download_and_install");
    } finally {
      stop();
    }
  };

  const message = (text, options = {}) =>
    invoke("plugin:dialog|message", { ...(typeof options === "string" ? { title: options } : options), message: String(text) });

  Object.defineProperty(window, "__HALVETS__", {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({
        listen,
        emit: (event, payload) => invoke("plugin:event|emit", { event, payload }),
        emitTo: (target, event, payload) => invoke("plugin:event|emit_to", { target, event, payload }),
      }),
      window: windowApi,
      webview: Object.freeze({ getAll: () => invoke("plugin:webview|get_all_webviews") }),
      app: Object.freeze({
        getVersion: () => invoke("plugin:app|version"),
        getName: () => invoke("plugin:app|name"),
        getIdentifier: () => invoke("plugin:app|identifier"),
        getShellVersion: () => invoke("plugin:app|vessa_version"),
        getBundleType: () => invoke("plugin:app|bundle_type"),
        supportsMultipleWindows: () => invoke("plugin:app|supports_multiple_windows"),
      }),
      path: Object.freeze({
        resolveDirectory: (directory, path) => invoke("plugin:path|resolve_directory", { directory, path }),
        homeDir: () => invoke("plugin:path|resolve_directory", { directory: "Home" }),
      }),
      clipboardManager: Object.freeze({
        readText: () => invoke("plugin:clipboard-manager|read_text"),
        writeText: (text) => invoke("plugin:clipboard-manager|write_text", { text: String(text) }),
      }),
      deepLink: Object.freeze({
        getCurrent: () => invoke("plugin:deep-link|get_current"),
        onOpenUrl: (handler) => listen("deep-link://new-url", (e) => handler(e.payload)),
      }),
      dialog: Object.freeze({
        // { directory: true, multiple, title, defaultPath }: a folder, a
        // list of folders, or null when cancelled.
        open: (options = {}) => invoke("plugin:dialog|open", { options }),
        save: (options = {}) => invoke("plugin:dialog|save", { options }),
        message,
        ask: (text, options = {}) => message(text, { okButtonLabel: "Yes", cancelButtonLabel: "No", ...options }),
        confirm: (text, options = {}) => message(text, { okButtonLabel: "OK", cancelButtonLabel: "Cancel", ...options }),
      }),
      log: Object.freeze(Object.fromEntries([["trace", 1], ["debug", 2], ["info", 3], ["warn", 4], ["error", 5]].map(
        ([name, level]) => [name, (message) => invoke("plugin:log|log", { level, message: String(message) })]))),
      notification: plugin("notification", ["is_permission_granted", "request_permission", "permission_state", "notify"]),
      opener: Object.freeze({
        openUrl: (url, with_) => invoke("plugin:opener|open_url", { url, with: with_ }),
        openPath: (path, with_) => invoke("plugin:opener|open_path", { path, with: with_ }),
        revealItemInDir: (path) => invoke("plugin:opener|reveal_item_in_dir", { path }),
      }),
      store: Object.freeze({
        // path: relative to the application's data folder.
        load: (path, options = {}) => invoke("plugin:store|load", { ...options, path }).then(storeApi),
        getStore: (path) =>
          invoke("plugin:store|get_store", { path }).then((rid) => (rid === null ? null : storeApi(rid))),
      }),
      updater: Object.freeze({
        // null, or the newer release {version, currentVersion, date, body}
        // with its own downloadAndInstall(onEvent).
        check: () => invoke("plugin:updater|check").then((release) =>
          release === null ? null : Object.freeze({ ...release, downloadAndInstall })),
        downloadAndInstall,
      }),
      windowState: plugin("window-state", ["save_window_state", "restore_state"]),
    }),
  });
})();
