// What this page can learn about the desktop side: the page global that the
// shell injects, when there is one. A plain browser has none, and every
// function here must then answer without it.

export function pageGlobal() {
  const value = typeof window === "undefined" ? undefined : window.__HALVETS__;
  return value && typeof value === "object" ? value : null;
}

export function windowLabel() {
  const shell = pageGlobal();
  const label = shell && shell.window && shell.window.label;
  return typeof label === "string" && label !== "" ? label : null;
}

// The interfaces that the global carries, by name, in a stable order.
export function interfaceNames() {
  const shell = pageGlobal();
  return shell ? Object.keys(shell).sort() : [];
}

export function listen(event, handler) {
  const shell = pageGlobal();
  if (!shell || !shell.event || typeof shell.event.listen !== "function") {
    return Promise.resolve(() => {});
  }
  return shell.event.listen(event, handler);
}

export function invokeShell(command, args = {}) {
  const shell = pageGlobal();
  if (!shell) return Promise.reject(new Error("No desktop shell"));
  return shell.core.invoke(command, args);
}
