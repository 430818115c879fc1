import { interfaceNames, pageGlobal, windowLabel } from "./shell-K5On6rLu.js";
import { loadMessages } from "./messages-LMApq9bv.js";
import { appendItem, element, section } from "./view-O73wA__p.js";
import { watchDesktopEvents } from "./events-7hteJqPR.js";

// The moment the page's modules start running, for start-up measurements.
performance.mark("halvets:modules-running");

const root = document.getElementById("root");
const messages = await loadMessages("français");
const label = windowLabel();

document.documentElement.lang = messages.locale === "en" ? "en" : "fr";
root.dataset.label = label ?? "";
root.dataset.shell = pageGlobal() ? "present" : "absent";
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
await watchDesktopEvents((name, payload) => {
  const detail = payload === undefined ? "" : ` ${JSON.stringify(payload)}`;
  appendItem(events, `${name}${detail}`);
});

root.dataset.state = "ready";
