import { interfaceNames, invokeShell, listen, pageGlobal, windowLabel } from "./shell-K5On6rLu.js";
import { loadMessages } from "./messages-LMApq9bv.js";
import { appendItem, element, section } from "./view-O73wA__p.js";
import { watchDesktopEvents } from "./events-7hteJqPR.js";
import { listenMenu } from "./menu-R7cW1yHd.js";
import { watchDeepLinks } from "./deeplinks-M2bX9fJq.js";
import { mainStartRoute, recordRoute, restoreSessions } from "./sessions-Lk4pT2sA.js";
import { openAuxiliaryWindow, openInMainWindow, openWorkspaceWindow } from "./windows-Q3nV8xKe.js";

// The moment the page's modules start running, for start-up measurements.
performance.mark("halvets:modules-running");

const root = document.getElementById("root");
const messages = await loadMessages("français");
const label = windowLabel();

document.documentElement.lang = messages.locale === "en" ? "en" : "fr";
root.dataset.label = label ?? "";
root.dataset.shell = pageGlobal() ? "present" : "absent";

// The signed-in workspace, as the page keeps it.
async function authStore() {
  return pageGlobal().store.load("halvets-auth.json");
}

async function signedInWorkspace() {
  try {
    const workspace = await (await authStore()).get("workspace");
    return typeof workspace === "string" && workspace !== "" ? workspace : null;
  } catch {
    return null;
  }
}

// What the page did, for whoever watches it (the gui tests among them).
const sample = {
  menu: [],
  deepLinks: [],
  navigations: [],
  restored: null,
  workspace: null,
  openWorkspaceWindow,
  openAuxiliaryWindow,
  openInMainWindow,
};

async function navigate(route) {
  history.pushState(null, "", route);
  root.dataset.route = location.pathname;
  sample.navigations.push(route);
  if (sample.workspace) await recordRoute(label, sample.workspace);
}
sample.navigate = navigate;

async function signIn(workspace) {
  const store = await authStore();
  await store.set("workspace", workspace);
  await store.save();
  sample.workspace = workspace;
  await recordRoute(label, workspace);
}
sample.signIn = signIn;
window.halvetsSample = sample;

const shellPresent = pageGlobal() !== null && label !== null;
if (shellPresent && label !== "sync-host") {
  sample.workspace = await signedInWorkspace();
  const atStart = location.pathname === "/" || location.pathname === "/index.html";
  if (label === "main" && atStart && sample.workspace) {
    const route = await mainStartRoute(sample.workspace);
    if (route) history.replaceState(null, "", route);
  }
}
root.dataset.route = window.location.pathname;

root.append(
  element("header", {}, [
    element("h1", {}, ["Halvets"]),
    element("p", { id: "window-label" }, [
      label ? `${messages.window}: ${label}` : messages.noShell,
    ]),
  ]),
  section(messages.interfaces, "interfaces", interfaceNames(), messages.noInterfaces),
  section(messages.events, "events", [], messages.noEvents),
);

const events = document.getElementById("events");
const show = (name, payload) => {
  const detail = payload === undefined ? "" : ` ${JSON.stringify(payload)}`;
  appendItem(events, `${name}${detail}`);
};
await watchDesktopEvents(show);

if (shellPresent && label !== "sync-host") {
  if (label === "main") {
    await listen("workspace-window-navigate", (e) => {
      if (typeof e.payload === "string" && e.payload.startsWith("/")) navigate(e.payload);
    });
  }
  if (label === "settings" || label === "team-setup") {
    await listen("auxiliary-window-navigate", (e) => typeof e.payload === "string" && navigate(e.payload));
  }
  for (const event of ["menu-command", "menu-navigate", "menu-new-window", "menu-open-search"]) {
    await listenMenu(event, (payload) => {
      sample.menu.push({ event, payload: payload ?? null });
      show(`claimed ${event}`, payload);
    });
  }
  await watchDeepLinks((url) => {
    sample.deepLinks.push(url);
    show("handled deep link", url);
  });
  if (sample.workspace) {
    await recordRoute(label, sample.workspace);
    if (label === "main") sample.restored = await restoreSessions(sample.workspace);
  }
}

root.dataset.state = "ready";
