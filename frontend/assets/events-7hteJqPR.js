// Desktop events that the page shows as they arrive.
import { listen } from "./shell-K5On6rLu.js";

export const watchedEvents = [
  "desktop-did-wake",
  "desktop-auth-credentials-changed",
  "menu-command",
  "menu-navigate",
  "deep-link://new-url",
];

export async function watchDesktopEvents(onEvent) {
  for (const name of watchedEvents) {
    try {
      await listen(name, (event) => onEvent(name, event ? event.payload : undefined));
    } catch (error) {
      console.warn(`cannot listen to ${name}:`, error);
    }
  }
}
