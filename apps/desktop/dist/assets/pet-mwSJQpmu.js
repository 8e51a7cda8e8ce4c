// The desktop pet.
const root = document.getElementById("root");
const pet = document.createElement("div");
pet.className = "pet";
root.replaceChildren(pet);
