// The remembered windows: the route check, recording this window's route,
// and restoring the others once per load of "main".
import { invokeShell } from "./shell-K5On6rLu.js";
import { openAuxiliaryWindow, openWorkspaceWindow } from "./windows-Q3nV8xKe.js";

const MAX_ROUTE = 4096;
const MAX_TITLE = 512;
const MAX_ENTRIES = 35;
const PLACEHOLDER = "https://placeholder.invalid";
const SECRET_NAMES = new Set(["accesstoken", "refreshtoken", "idtoken", "token", "code", "state", "secret", "password"]);
const ROLES = new Set(["workspace", "settings", "account-portal"]);

export function sessionRole(label) {
  if (label === "main" || label.startsWith("workspace-")) return "workspace";
  if (label === "settings") return "settings";
  if (label === "account-portal") return "account-portal";
  return null;
}

function decode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

// The window a route belongs to: "settings", "team-setup" or null (a
// workspace route). `rest` is the path after the workspace.
export function auxiliaryWindowFor(rest) {
  if (rest[0] === "settings" && rest[1] !== "halvets") return "settings";
  if (rest[0] === "account-portal") return "settings";
  if (rest[0] === "team-setup") return "team-setup";
  return null;
}

function carriesSecret(part) {
  for (const parameter of part.split(/[?&;]/)) {
    const name = decode(parameter.split("=")[0]) ?? parameter;
    if (SECRET_NAMES.has(name.toLowerCase().replace(/[-_]/g, ""))) return true;
  }
  return false;
}

// The route as recorded, or null when it must not be.
export function checkRoute(route, workspace, role) {
  if (!workspace || typeof route !== "string") return null;
  if (!route.startsWith("/") || route.startsWith("//") || route.length > MAX_ROUTE) return null;
  let url;
  try {
    url = new URL(route, PLACEHOLDER);
  } catch {
    return null;
  }
  if (url.origin !== PLACEHOLDER) return null;
  if (carriesSecret(url.search.slice(1)) || carriesSecret(url.hash.slice(1))) return null;
  const segments = url.pathname.split("/").slice(1);
  if (decode(segments[0] ?? "") !== workspace) return null;
  const rest = segments.slice(1);
  if (rest[0] === "meeting") return null;
  if ((rest[0] === "slack" || rest[0] === "google") && rest[1] === "connection-result") return null;
  if (segments[segments.length - 1] === "new") return null;
  const auxiliary = auxiliaryWindowFor(rest);
  if (role === "settings" || role === "account-portal") {
    if (auxiliary !== "settings") return null;
  } else if (auxiliary !== null) {
    return null;
  }
  return url.pathname + url.search + url.hash;
}

export async function recordRoute(label, workspace) {
  const role = sessionRole(label);
  if (!role || !workspace) return false;
  const route = checkRoute(location.pathname + location.search + location.hash, workspace, role);
  if (!route) return false;
  const trimmed = document.title.trim();
  const title = trimmed === "" ? null : trimmed.slice(0, MAX_TITLE);
  try {
    await invokeShell("desktop_window_session_upsert", { entry: { label, role, route, workspace, title } });
    return true;
  } catch (error) {
    console.warn(`Failed to remember desktop window route: ${error}`);
    return false;
  }
}

// The listed entries the page may use.
export async function readSessions() {
  const listed = await invokeShell("desktop_window_session_list");
  const kept = [];
  const seen = new Set();
  for (const entry of Array.isArray(listed) ? listed : []) {
    if (kept.length >= MAX_ENTRIES) break;
    if (!entry || typeof entry !== "object") continue;
    const { label, role, route, workspace, title } = entry;
    if (typeof label !== "string" || !ROLES.has(role) || typeof route !== "string" || typeof workspace !== "string") continue;
    if (!(title === null || (typeof title === "string" && title.length <= MAX_TITLE))) continue;
    if (sessionRole(label) !== role || seen.has(label)) continue;
    const checked = checkRoute(route, workspace, role);
    if (!checked) continue;
    seen.add(label);
    kept.push({ label, role, route: checked, workspace, title });
  }
  return kept;
}

const forget = (label) => invokeShell("desktop_window_session_forget", { label }).catch(() => {});

// Opens the remembered windows of `workspace`; what cannot be restored is
// forgotten. Answers the labels opened.
export async function restoreSessions(workspace) {
  const opened = [];
  try {
    for (const entry of await readSessions()) {
      if (entry.label === "main") continue;
      if (entry.workspace !== workspace) {
        await forget(entry.label);
        continue;
      }
      try {
        if (entry.role === "workspace") {
          opened.push(await openWorkspaceWindow(entry.route, entry.title ?? "", { restoreLabel: entry.label, restoring: true }));
        } else {
          opened.push(await openAuxiliaryWindow("settings", entry.route, { restoring: true }));
          if (entry.label !== "settings") await forget(entry.label);
        }
      } catch {
        await forget(entry.label);
      }
    }
  } catch (error) {
    console.warn(`Failed to restore desktop window session: ${error}`);
  }
  return opened;
}

// The route "main" starts at: its remembered one, when it belongs to the
// signed-in workspace.
export async function mainStartRoute(workspace) {
  try {
    const entry = (await readSessions()).find((e) => e.label === "main");
    return entry && entry.workspace === workspace ? entry.route : null;
  } catch {
    return null;
  }
}
