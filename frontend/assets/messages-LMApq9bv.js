// The page's texts. The English ones are built in; a locale file, when it
// loads, replaces them.

const builtIn = {
  window: "Window",
  noShell: "No desktop shell: this page runs outside the application.",
  interfaces: "Desktop interfaces",
  noInterfaces: "None",
  events: "Desktop events",
  noEvents: "None yet",
};

export async function loadMessages(locale) {
  const url = `/assets/locales/${encodeURIComponent(locale)}/messages.json`;
  try {
    const response = await fetch(url);
    if (!response.ok) return { ...builtIn, locale: "en" };
    return { ...builtIn, ...(await response.json()), locale };
  } catch (error) {
    console.warn(`messages for ${locale} unavailable:`, error);
    return { ...builtIn, locale: "en" };
  }
}
