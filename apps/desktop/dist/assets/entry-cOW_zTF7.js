// The entry panel: one field for a typed request.
const root = document.getElementById("root");
const field = document.createElement("input");
field.type = "text";
field.placeholder = "Ask Velk…";
field.setAttribute("aria-label", "Type to Velk");
root.replaceChildren(field);
