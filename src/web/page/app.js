// The live view: the graph as SVG, the figures over a WebSocket, a node's properties on
// click. The token came with the first request and is kept as a cookie by the browser.
"use strict";

let stats = null;
let selected = null;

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
    if (!p.readOnly && p.changeableWhileRunning) {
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
