// Menu events: each listener, once registered, claims the menu command the
// desktop side kept while no window could take it.
import { invokeShell, listen } from "./shell-K5On6rLu.js";

export async function listenMenu(event, handler) {
  const stop = await listen(event, (e) => handler(e ? e.payload : undefined));
  try {
    const claimed = await invokeShell("claim_pending_menu_command", { event });
    if (claimed !== null && claimed !== undefined) handler(claimed.payload);
  } catch {
    // Nothing to claim.
  }
  return stop;
}
