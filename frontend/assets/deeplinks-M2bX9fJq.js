// Deep links: one window handles them ("main", or with no "main" the shell
// window whose label sorts first); every window remembers what it saw.
import { invokeShell, listen, pageGlobal, windowLabel } from "./shell-K5On6rLu.js";
import { isShellWindow } from "./windows-Q3nV8xKe.js";

async function handlesLinks() {
  const label = windowLabel();
  if (label === "main") return true;
  const open = await pageGlobal().window.getAll();
  if (open.includes("main")) return false;
  return open.filter(isShellWindow).sort()[0] === label;
}

export async function watchDeepLinks(handle) {
  const seen = new Set();
  await listen("deep-link://new-url", async (e) => {
    const urls = Array.isArray(e.payload) ? e.payload : [];
    urls.forEach((url) => seen.add(url));
    if (await handlesLinks()) urls.forEach(handle);
  });
  if (!(await handlesLinks())) return;
  try {
    for (const url of await invokeShell("take_launch_deep_links")) {
      if (seen.has(url)) continue;
      seen.add(url);
      handle(url);
    }
  } catch {
    // Launch links are a bonus.
  }
}
