// The live view: the graph as SVG, the figures over a WebSocket, a node's properties on
// click. The token came with the first request and is kept as a cookie by the browser.
"use strict";

let stats = null;
let selected = null;
// Port path -> the SVG text beside the port's box that shows its figures.
let portLabels = null;
const SVG = "http://www.w3.org/2000/svg";

function text(tag, content, cls) {
  const e = document.createElement(tag);
  e.textContent = content;
  if (cls) e.className = cls;
  return e;
}

function number(v, digits) {
  return typeof v === "number" ? v.toFixed(digits) : "";
}

async function loadGraph() {
  const res = await fetch("graph.svg");
  const box = document.getElementById("graph");
  if (!res.ok) {
    box.textContent = "the graph could not be drawn: " + (await res.text());
    return;
  }
  box.innerHTML = await res.text();
  portLabels = null;
  // The clusters come in the order of the statistics' nodes: the top node, then depth first.
  box.querySelectorAll("g.cluster").forEach((g) => {
    const title = g.querySelector("title");
    const index = title ? parseInt(title.textContent.replace("cluster_", ""), 10) : NaN;
    g.dataset.index = index;
    g.addEventListener("click", (ev) => {
      ev.stopPropagation();
      if (stats && stats.nodes[index]) selectNode(stats.nodes[index].path);
    });
  });
}

function inside(inner, outer) {
  return inner.x >= outer.x && inner.y >= outer.y &&
    inner.x + inner.width <= outer.x + outer.width && inner.y + inner.height <= outer.y + outer.height;
}

// Finds each port's box: a record inside its node's cluster (the innermost one around it),
// its first text the port's name; inputs and outputs differ by their fill.
function findPorts(s) {
  const svg = document.querySelector("#graph svg");
  if (!svg) return null;
  const clusters = [...svg.querySelectorAll("g.cluster")].map((g) => ({
    node: s.nodes[g.dataset.index], box: g.getBBox(),
  })).filter((c) => c.node);
  const labels = new Map();
  for (const g of svg.querySelectorAll("g.node")) {
    const shape = g.querySelector("polygon");
    const name = g.querySelector("text");
    if (!shape || !name) continue;
    const fill = (shape.getAttribute("fill") || "").toLowerCase();
    const kind = fill === "#dbe9f6" ? "input" : fill === "#fdf1c7" ? "output" : null;
    if (!kind) continue;
    const box = g.getBBox();
    let owner = null;
    for (const c of clusters) {
      if (inside(box, c.box) && (!owner || inside(c.box, owner.box))) owner = c;
    }
    if (!owner) continue;
    const path = (owner.node.path ? owner.node.path + "." : "") + name.textContent;
    const label = document.createElementNS(SVG, "text");
    label.setAttribute("x", box.x + box.width / 2);
    label.setAttribute("y", box.y + box.height + 9);
    label.setAttribute("text-anchor", "middle");
    label.setAttribute("class", "figure");
    g.append(label);
    labels.set(kind + " " + path, label);
  }
  return labels;
}

function showOnGraph(s) {
  if (!portLabels) portLabels = findPorts(s);
  if (!portLabels) return;
  for (const p of s.ports) {
    const label = portLabels.get(p.kind + " " + p.path);
    if (!label) continue;
    let t = p.messages + " msgs, " + number(p.rate, 1) + "/s";
    const node = s.nodes.find((n) => n.path === p.node);
    if (p.kind === "input" && node && node.counters && "dropped" in node.counters)
      t += ", " + node.counters.dropped + " dropped";
    label.textContent = t;
  }
}

function markSelection() {
  document.querySelectorAll("#graph g.cluster").forEach((g) => {
    const node = stats && stats.nodes[g.dataset.index];
    g.classList.toggle("selected", !!node && node.path === selected);
  });
}

async function selectNode(path) {
  selected = path;
  markSelection();
  document.getElementById("refusal").textContent = "";
  const res = await fetch("node?path=" + encodeURIComponent(path));
  if (!res.ok) {
    document.getElementById("node-title").textContent = await res.text();
    return;
  }
  showNode(await res.json());
}

function showNode(node) {
  document.getElementById("node-title").textContent =
    (node.path || "(root)") + (node.typeName ? " (" + node.typeName + ")" : "");
  const body = document.querySelector("#properties tbody");
  body.replaceChildren();
  for (const p of node.properties) {
    const row = document.createElement("tr");
    row.dataset.property = p.name;
    row.append(text("td", p.name), text("td", p.type));
    const cell = document.createElement("td");
    if (node.editable && !p.readOnly && p.changeableWhileRunning) {
      const input = document.createElement("input");
      input.className = "value";
      input.value = p.value;
      input.addEventListener("keydown", (ev) => {
        if (ev.key === "Enter") change(node.path, p.name, input.value);
      });
      cell.append(input);
    } else {
      cell.textContent = p.value;
    }
    const flags = [];
    if (p.readOnly) flags.push("read-only");
    if (p.changeableWhileRunning && !p.readOnly) flags.push("changeable while running");
    row.append(cell, text("td", p.allowed), text("td", flags.join(", ")),
               text("td", p.description));
    body.append(row);
  }
}

async function change(nodePath, name, value) {
  const property = nodePath ? nodePath + "." + name : name;
  const res = await fetch("change", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ property: property, value: value }),
  });
  const out = document.getElementById("refusal");
  let answer = null;
  try { answer = await res.json(); } catch (e) { answer = null; }
  if (res.ok) {
    out.textContent = "";
    selectNode(nodePath);
    // The graph shows values too: drawn again with the new one.
    await loadGraph();
  } else {
    out.textContent = answer && answer.refusal ? answer.refusal : await res.text().catch(() => res.statusText) || res.statusText;
  }
}

function showStats(s) {
  stats = s;
  const body = document.querySelector("#figures tbody");
  const rows = [];
  for (const p of s.ports) {
    const row = document.createElement("tr");
    row.dataset.path = p.path;
    if (selected !== null && p.node === selected) row.className = "selected";
    row.append(text("td", p.path), text("td", p.kind), text("td", p.messageType),
               text("td", String(p.messages), "number"), text("td", number(p.rate, 1), "number"),
               text("td", p.kind === "input" ? number(p.busyMeanUs, 1) : "", "number"),
               text("td", p.latency && p.latency.count ? number(p.latency.p50Us, 0) : "", "number"),
               text("td", p.latency && p.latency.count ? number(p.latency.p99Us, 0) : "", "number"));
    rows.push(row);
  }
  body.replaceChildren(...rows);
  const counters = document.querySelector("#counters tbody");
  const crow = [];
  for (const n of s.nodes) {
    for (const [name, value] of Object.entries(n.counters || {})) {
      const row = document.createElement("tr");
      row.dataset.counter = (n.path ? n.path + "." : "") + name;
      row.append(text("td", n.path || "(root)"), text("td", name),
                 text("td", String(value), "number"));
      crow.push(row);
    }
  }
  counters.replaceChildren(...crow);
  showOnGraph(s);
  markSelection();
}

function connect() {
  const status = document.getElementById("status");
  const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
  ws.onopen = () => { status.textContent = "live"; status.className = "live"; };
  ws.onmessage = (ev) => showStats(JSON.parse(ev.data));
  ws.onclose = () => {
    status.textContent = "disconnected";
    status.className = "lost";
    setTimeout(connect, 1000);
  };
}

loadGraph();
connect();
