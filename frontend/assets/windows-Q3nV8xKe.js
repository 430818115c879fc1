// Windows this page opens: workspace windows, the settings and team-setup
// windows, each created hidden (the desktop side shows it by its
// remembered placement) and waited for.
import { invokeShell, listen, pageGlobal, windowLabel } from "./shell-K5On6rLu.js";

const WAIT_MS = 1000;
const MAX_NUMBERED = 32;
const OFFSET_STEPS = 8;
const OFFSET_PX = 32;

const shellLabels = new Set(["main", "settings", "account-portal", "team-setup"]);

export function isShellWindow(label) {
  return shellLabels.has(label) || label.startsWith("workspace-");
}

function windows() {
  const shell = pageGlobal();
  if (!shell) throw new Error("No desktop shell");
  return shell.window;
}

function randomBase36(length) {
  const bytes = crypto.getRandomValues(new Uint8Array(length));
  return Array.from(bytes, (b) => (b % 36).toString(36)).join("");
}

// The label of a new workspace window: a restored one's own, the first
// free number from 1 to 32, or one made from the time.
export async function workspaceLabel(restoreLabel) {
  if (typeof restoreLabel === "string" && restoreLabel.startsWith("workspace-")) return restoreLabel;
  const open = new Set(await windows().getAll());
  for (let n = 1; n <= MAX_NUMBERED; n++) {
    if (!open.has(`workspace-${n}`)) return `workspace-${n}`;
  }
  return `workspace-${Date.now().toString(36)}-${randomBase36(6)}`;
}

// Each window places the windows it opens 32 px further, in 8 steps.
const offsets = new Map();
function nextOffset(label) {
  const k = (offsets.get(label) ?? 0) % OFFSET_STEPS + 1;
  offsets.set(label, k);
  return k * OFFSET_PX;
}

async function position() {
  const offset = nextOffset(windowLabel());
  try {
    const outer = await windows().outerPosition();
    const scale = await windows().scaleFactor();
    return { x: outer.x / scale + offset, y: outer.y / scale + offset };
  } catch {
    return null;
  }
}

// Asks for a window and waits up to a second for its created or error
// event; silence counts as created.
export async function createAndWait(label, options, failure) {
  let settle;
  const outcome = new Promise((resolve) => (settle = resolve));
  const stops = await Promise.all([
    listen("window://created", (e) => e.payload?.label === label && settle({ ok: true })),
    listen("window://error", (e) => e.payload?.label === label && settle({ ok: false, message: e.payload.message })),
  ]);
  const timer = setTimeout(() => settle({ ok: true }), WAIT_MS);
  windows().create(label, options).catch(() => {});
  const result = await outcome;
  clearTimeout(timer);
  stops.forEach((stop) => stop());
  if (!result.ok) throw new Error(result.message || failure);
  return label;
}

const baseOptions = {
  width: 1200,
  height: 800,
  minWidth: 800,
  minHeight: 600,
  resizable: true,
  visible: false,
  focus: true,
  titleBarStyle: "overlay",
  hiddenTitle: true,
};

function fallback(route) {
  window.open(route, "_blank", "noopener,noreferrer");
}

export async function openWorkspaceWindow(route, title, { restoreLabel, restoring = false } = {}) {
  const label = await workspaceLabel(restoreLabel);
  const placed = await position();
  const options = {
    ...baseOptions,
    url: route,
    title: (title ?? "").trim() || "Halvets",
    dragDropEnabled: false,
    ...(placed ? placed : { center: true }),
  };
  try {
    return await createAndWait(label, options, "Failed to open workspace window");
  } catch (error) {
    if (!restoring) fallback(route);
    throw error;
  }
}

async function bringForward(label) {
  const w = windows();
  await w.show(label);
  await w.unminimize(label);
  await w.setFocus(label);
}

// A route in the main window: navigate it there, or create it.
export async function openInMainWindow(route) {
  const open = await windows().getAll();
  if (open.includes("main")) {
    await pageGlobal().event.emitTo("main", "workspace-window-navigate", route).catch(() => {});
    await bringForward("main");
    return;
  }
  try {
    await createAndWait("main", { ...baseOptions, url: route, title: "Halvets", center: true, dragDropEnabled: false },
      "Failed to open workspace window");
  } catch {
    fallback(route);
  }
}

// The "settings" or "team-setup" window at `route`.
export async function openAuxiliaryWindow(label, route, { restoring = false } = {}) {
  const title = label === "settings" ? "Settings" : "Create a team";
  const failure = `Failed to open ${title}`;
  const open = await windows().getAll();
  if (open.includes(label)) {
    await pageGlobal().event.emitTo(label, "auxiliary-window-navigate", route).catch(() => {});
    await bringForward(label);
    return label;
  }
  try {
    await createAndWait(label, { ...baseOptions, url: route, title, center: true }, failure);
    if (!(await windows().getAll()).includes(label)) throw new Error(failure);
    return label;
  } catch (error) {
    if (!restoring) fallback(route);
    throw error;
  }
}

export { invokeShell };
