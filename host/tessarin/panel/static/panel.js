// The TESSARIN front panel: draws the state the server pushes (server-sent events) and sends
// each click as one action; a refusal is shown next to the control that asked.
"use strict";

const NUM_PORTS = 6;
// A refused event stream (503 when the panel has too many) is asked for again this much
// later, twice as late after each refusal up to the last figure (the browser itself retries
// only a stream that broke, never a refused one).
const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 4000;
const token = new URLSearchParams(location.search).get("token");
const $ = (id) => document.getElementById(id);
let last = null;
let streamOpen = false;
let retryMs = RETRY_FIRST_MS;

function withToken(path) {
  return token ? path + "?token=" + encodeURIComponent(token) : path;
}

async function act(body, errorBox) {
  errorBox.textContent = "";
  try {
    const reply = await fetch("/api/action", {
      method: "POST",
      headers: Object.assign({"Content-Type": "application/json"},
                             token ? {"X-Panel-Token": token} : {}),
      body: JSON.stringify(body),
    });
    const result = await reply.json();
    if (!result.ok) errorBox.textContent = result.error || "refused";
  } catch (err) {
    errorBox.textContent = "panel unreachable: " + err.message;
  }
}

function setPressed(button, on, text) {
  button.setAttribute("aria-pressed", on ? "true" : "false");
  button.classList.toggle("on", on);
  if (text !== undefined) button.textContent = text;
}

// A button says what a click does; the state it changes is shown beside it.
function showSwitch(button, state, on, what, whose) {
  button.dataset.on = on ? "true" : "false";
  button.textContent = on ? "Switch off" : "Switch on";
  button.setAttribute("aria-label", "Switch " + whose + (on ? " off" : " on"));
  state.textContent = what + ": " + (on ? "on" : "off");
  state.classList.toggle("on", on);
}

// What a port's input pin at `level` means for the port, under the device's settings.
function inputMeaning(level, st) {
  if (!st) return {state: "", effect: ""};
  if (st.switching_controller !== "EXT") {
    return {state: "ignored (controller: commands only)", effect: "ignored"};
  }
  const active = level === st.input_logic.toLowerCase();
  if (st.input_action === "SET") {
    return {state: active ? "active: holds the port on" : "inactive: holds the port off",
            effect: active ? "port on" : "port off"};
  }
  return {state: active ? "active" : "inactive",
          effect: active ? "switches the port over" : "no change"};
}

// The LED's brightness as a person sees it, 0 to 100: the firmware maps its 8-bit level
// through a cubic table to the compare value (full: 32767), so the cube root gives it back.
function ledPercent(compare) {
  return Math.round(100 * Math.cbrt(Math.min(Math.max(compare, 0), 32767) / 32767));
}

function buildPorts() {
  const list = $("ports");
  const template = $("port-template");
  for (let n = 1; n <= NUM_PORTS; n++) {
    const item = template.content.firstElementChild.cloneNode(true);
    item.id = "port-" + n;
    item.dataset.port = n;
    const q = (cls) => item.querySelector("." + cls);
    const err = q("error");
    err.id = "port-" + n + "-error";
    q("port-title").textContent = "Port " + n;
    q("power").id = "port-" + n + "-power";
    q("data").id = "port-" + n + "-data";
    q("name").id = "port-" + n + "-name";
    q("clear").id = "port-" + n + "-clear";
    q("ocur-drive").id = "port-" + n + "-ocur-drive";
    q("pin").id = "port-" + n + "-pin";
    q("clear").setAttribute("aria-label", "Clear port " + n + " overcurrent flag");
    q("rename-go").setAttribute("aria-label", "Rename port " + n);
    q("name").setAttribute("aria-label", "Port " + n + " name");
    q("power").addEventListener("click", (e) =>
      act({action: "power", port: n, on: e.currentTarget.dataset.on !== "true"}, err));
    q("data").addEventListener("click", (e) =>
      act({action: "data", port: n, on: e.currentTarget.dataset.on !== "true"}, err));
    q("clear").addEventListener("click", () => act({action: "clear", port: n}, err));
    q("rename").addEventListener("submit", (e) => {
      e.preventDefault();
      q("name").dataset.editing = "";
      act({action: "name", port: n, name: q("name").value}, err);
    });
    q("name").addEventListener("input", () => { q("name").dataset.editing = "1"; });
    q("ocur-drive").addEventListener("click", (e) =>
      act({action: "overcurrent", port: n,
           active: e.currentTarget.getAttribute("aria-pressed") !== "true"}, err));
    q("pin").addEventListener("click", (e) =>
      act({action: "input", input: String(n),
           level: e.currentTarget.dataset.level === "high" ? "low" : "high"}, err));
    list.appendChild(item);
  }
}

function bindControls() {
  for (const h of [1, 2]) {
    $("host-" + h).addEventListener("click", () =>
      act({action: "host", host: h}, $("host-error")));
    $("plug-" + h).addEventListener("click", (e) =>
      act({action: "plug", host: h,
           present: e.currentTarget.getAttribute("aria-pressed") !== "true"}, $("plug-error")));
  }
  $("save").addEventListener("click", () => act({action: "save"}, $("settings-error")));
  $("recall").addEventListener("click", () => act({action: "recall"}, $("settings-error")));
  $("button").addEventListener("click", () => act({action: "button"}, $("reset-error")));
  $("power-cycle").addEventListener("click", () =>
    act({action: "power-cycle"}, $("reset-error")));
  for (const pin of ["host2", "toggle"]) {
    $("input-" + pin).addEventListener("click", (e) =>
      act({action: "input", input: pin,
           level: e.currentTarget.dataset.level === "low" ? "high" : "low"}, $("pin-error")));
  }
}

function drawLink() {
  const device = last ? last.device : {};
  $("link").textContent = !streamOpen ? "reconnecting…"
    : device.gone ? "device gone" : device.stale ? "stale" : "live";
  // what is shown is the last state read, not the device's now
  document.body.classList.toggle("stale", streamOpen && Boolean(device.stale));
}

function drawDevice(device) {
  $("device-error").textContent = device.error ? "device: " + device.error : "";
  const st = device.status;
  if (!st) return;
  $("serial").textContent = st.serial;
  $("identity").textContent = st.identity + " at " + st.address + " (" + st.way + ")";
  $("switching").textContent = st.switching_behavior;
  $("controller").textContent = st.switching_controller;
  $("input-logic").textContent = st.input_logic;
  $("input-action").textContent = st.input_action;
  for (const h of [1, 2]) setPressed($("host-" + h), st.host === h);
  for (const p of st.ports) {
    const item = $("port-" + p.port);
    const q = (cls) => item.querySelector("." + cls);
    item.classList.toggle("powered", p.power);
    item.classList.toggle("tripped", p.overcurrent);
    showSwitch(q("power"), q("power-state"), p.power, "Power", "port " + p.port + " power");
    showSwitch(q("data"), q("data-state"), p.data, "Data", "port " + p.port + " data lines");
    q("ocur-text").textContent = p.overcurrent ? "yes" : "no";
    q("clear").disabled = !p.overcurrent;
    const name = q("name");
    if (document.activeElement !== name && !name.dataset.editing) name.value = p.name;
  }
}

function drawBoard(board) {
  $("board").hidden = false;
  $("board-link").textContent = board.connected ? "board control connected"
                                                : (board.error || "board control not connected");
  const show = board.show;
  if (!show) return;
  for (const h of [1, 2]) {
    const present = show.host.present[h - 1];
    setPressed($("plug-" + h), present, "Host " + h + (present ? " plugged" : " unplugged"));
  }
  for (const p of show.ports) {
    const item = $("port-" + p.port);
    const q = (cls) => item.querySelector("." + cls);
    q("sim").hidden = false;
    setPressed(q("ocur-drive"), p.overcurrent,
               p.overcurrent ? "Drop overcurrent" : "Raise overcurrent");
    q("ocur-drive").setAttribute("aria-label", (p.overcurrent ? "Drop" : "Raise") +
                                 " overcurrent on port " + p.port);
    const next = p.input === "high" ? "low" : "high";
    const st = last && last.device ? last.device.status : null;
    q("pin").dataset.level = p.input;
    q("pin").textContent = "Set input " + next;
    q("pin").setAttribute("aria-label", "Set port " + p.port + " input " + next + ": " +
                          inputMeaning(next, st).effect);
    q("pin-state").textContent = "Input " + p.input + ": " + inputMeaning(p.input, st).state;
    const effect = inputMeaning(next, st).effect;
    q("pin-effect").textContent = effect ? "Set " + next + ": " + effect : "";
  }
  // Only the green channel has a pin: the LED shows white at that channel's level.
  const percent = ledPercent(show.led.compare[1]);
  const grey = Math.round(255 * percent / 100);
  $("led").style.backgroundColor = percent > 0 ? "rgb(" + grey + "," + grey + "," + grey + ")" : "";
  $("led").classList.toggle("lit", percent > 0);
  $("led-level").value = percent;
  $("led-text").textContent = percent > 0 ? "brightness " + percent + " %" : "dark";
  const r = show.resets;
  $("resets").textContent = r.starts + " starts (power-on " + r.powerOns + ", software " +
    r.software + ", bootloader " + r.bootloader + ", watchdog " + r.watchdog + ", pin " +
    r.pin + ")";
  if (board.cause) $("cause").textContent = board.cause;
  $("trace-where").textContent = board.traceFile
    ? "from " + board.traceFile
    : "The trace goes to " + board.traceWhere + "; start the simulator with --trace FILE to see it here.";
  $("trace").hidden = !board.traceFile;
  $("trace").textContent = (board.trace || []).join("\n");
}

function draw(state) {
  last = state;
  drawDevice(state.device);
  if (state.board) drawBoard(state.board);
  drawLink();
}

function listen() {
  const source = new EventSource(withToken("/api/events"));
  source.onopen = () => { streamOpen = true; retryMs = RETRY_FIRST_MS; drawLink(); };
  source.onmessage = (e) => draw(JSON.parse(e.data));
  source.onerror = () => {
    streamOpen = false;
    drawLink();
    if (source.readyState === EventSource.CLOSED) {  // refused: the browser gives up on it
      setTimeout(listen, retryMs);
      retryMs = Math.min(2 * retryMs, RETRY_MAX_MS);
    }  // otherwise it broke, and the browser asks again by itself
  };
}

document.addEventListener("DOMContentLoaded", () => {
  buildPorts();
  bindControls();
  listen();
});
