// The notch island: empty until there is something to show.
const root = document.getElementById("root");
root.replaceChildren();
