// The main window's page: a plain home until the interface is drawn here.
const root = document.getElementById("root");
const heading = document.createElement("h1");
heading.textContent = "VelkOS";
const line = document.createElement("p");
line.textContent = "Velk is running.";
root.replaceChildren(heading, line);
