// Small DOM helpers: the page has no framework.

export function element(tag, attributes = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    node.setAttribute(name, value);
  }
  for (const child of children) {
    node.append(child);
  }
  return node;
}

export function section(title, id, items, emptyText) {
  const list = element("ul", { id });
  if (items.length === 0) {
    list.append(element("li", { class: "empty" }, [emptyText]));
  }
  for (const item of items) {
    list.append(element("li", {}, [item]));
  }
  return element("section", {}, [element("h2", {}, [title]), list]);
}

export function appendItem(list, text) {
  const empty = list.querySelector(".empty");
  if (empty) empty.remove();
  list.append(element("li", {}, [text]));
}
