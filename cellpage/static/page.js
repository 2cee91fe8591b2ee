// The cell, live: everything shown comes from the page server's event stream
// (/events); the buttons post to /api/robot and /api/fault (the cell) and
// /api/drive (travix-daemon over XML-RPC, as the teach-pendant plug-in).
"use strict";

const WINDOW_SECONDS = 30;
const PLOT_REDRAW_MS = 100;
const JOG_REPEAT_MS = 250;       // a jog is kept alive by repeating the call while the button is held
const SPEED_SEND_MS = 100;       // the speed slider is sent at most this often while dragged
const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#8c564b", "#e377c2"];
const MARKED_KINDS = new Set(["robot", "stop"]);
const EVENTS_KEPT = 200;

const state = {
  hello: null,       // what the server says about the cell: drives, periods, its clock
  samples: [],       // the cell every 20 ms, the last 35 s
  events: new Map(), // id -> event
  travix: {},        // drive name -> what travix-daemon answered
  dirty: false,
  plotsDrawn: 0,
};
let plots = null;

// ---- small helpers ---------------------------------------------------------

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (key === "class") node.className = value;
    else if (key.startsWith("data-")) node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) node.append(child);
  return node;
}

function yesNo(value) {
  return el("span", {class: value ? "yes" : "no"}, value ? "yes" : "no");
}

function fixed(value, digits = 4) {
  return value === undefined || value === null ? "-" : Number(value).toFixed(digits);
}

// Wall-clock text of a time on the server's clock (seconds since it started).
function clockText(t) {
  const date = new Date((state.hello.epoch + t) * 1000);
  return date.toLocaleTimeString("en-GB", {hour12: false}) + "." + String(date.getMilliseconds()).padStart(3, "0");
}

async function post(path, body) {
  try {
    const response = await fetch(path, {
      method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body),
    });
    const answer = await response.json();
    return response.ok ? answer : {ok: false, result: answer.error || response.statusText};
  } catch (error) {
    return {ok: false, result: "page server unreachable: " + error};
  }
}

function showResult(node, answer) {
  node.textContent = (answer.command ? answer.command + " \u2192 " : "") + answer.result +
    (answer.ms !== undefined ? " (" + answer.ms + " ms)" : "");
  node.classList.toggle("bad", !answer.ok);
}

// ---- the event stream ------------------------------------------------------

function connect() {
  const source = new EventSource("/events");
  const link = document.getElementById("link");
  source.onopen = () => { link.textContent = "live"; link.classList.remove("off"); };
  source.onerror = () => { link.textContent = "no connection, retrying"; link.classList.add("off"); };
  const on = (kind, handler) => source.addEventListener(kind, e => { handler(JSON.parse(e.data)); changed(); });
  on("hello", hello);
  on("sample", sample => {
    state.samples.push(sample);
    const oldest = sample.t - WINDOW_SECONDS - 5;
    while (state.samples.length && state.samples[0].t < oldest) state.samples.shift();
  });
  on("event", event => {
    state.events.set(event.id, event);
    while (state.events.size > EVENTS_KEPT) state.events.delete(Math.min(...state.events.keys()));
  });
  on("travix", view => { state.travix[view.name] = view; });
  on("call", addCall);
}

function hello(message) {
  const first = state.hello === null;
  state.hello = message;
  state.samples = message.samples;
  state.events = new Map(message.events.map(e => [e.id, e]));
  state.travix = message.travix;
  document.getElementById("call-list").replaceChildren();
  message.calls.forEach(addCall);
  if (first) {
    buildDrives();
    plots = buildPlots();
  }
}

function changed() {
  if (!state.dirty) {
    state.dirty = true;
    requestAnimationFrame(render);
  }
}

// ---- building the page -----------------------------------------------------

function buildDrives() {
  const body = document.querySelector("#drive-table tbody");
  const controls = document.getElementById("drive-controls");
  state.hello.drives.forEach((drive, i) => {
    drive.colour = COLOURS[i % COLOURS.length];
    const cell = field => el("td", {"data-field": field, class: ["position", "velocity", "target"].includes(field) ? "num" : ""});
    body.append(el("tr", {"data-drive": drive.name},
      el("td", {}, el("span", {class: "swatch", style: ""}), drive.name),
      el("td", {}, drive.make), el("td", {}, String(drive.slot)), el("td", {}, drive.address),
      ...["powered", "homed", "fault", "in_target", "link", "position", "velocity", "target", "travix"].map(cell)));
    body.lastChild.querySelector(".swatch").style.background = drive.colour;
    controls.append(driveControls(drive));
  });
}

function numberInput(name, value, step) {
  return el("label", {}, name + " ", el("input", {type: "number", name: name.toLowerCase(), value, step}));
}

function driveControls(drive) {
  const set = el("fieldset", {"data-drive": drive.name});
  const result = el("span", {class: "result"});
  const value = name => Number(set.querySelector("input[name=" + name + "]").value);
  const call = async (action, extra = {}) => showResult(result, await post("/api/drive", {axis: drive.name, action, ...extra}));
  const button = (action, text, handler) => {
    const b = el("button", {"data-action": action}, text);
    b.addEventListener("click", handler || (() => call(action)));
    return b;
  };
  set.append(el("legend", {}, drive.name + " (slot " + drive.slot + "): travix-daemon"),
    button("power-on", "Power on"), button("power-off", "Power off"), button("reset", "Reset"),
    button("home", "Home"), el("span", {class: "sep"}),
    numberInput("Position", "0.5", "0.1"), numberInput("Speed", "0.2", "0.05"), numberInput("Acceleration", "0.5", "0.1"),
    button("move", "Move", () => call("move", {position: value("position"), velocity: value("speed"),
                                               acceleration: value("acceleration")})),
    el("span", {class: "sep"}), jogButton(drive, 2, "Jog \u2212", call, value), jogButton(drive, 1, "Jog +", call, value),
    button("halt", "Halt"), result);
  if (!drive.commanded) {
    set.append(el("span", {class: "note"}, "Travix only reads this drive's position; its motion calls answer 0 and move nothing."));
  }
  const cellResult = el("span", {class: "result"});
  const fault = async body => showResult(cellResult, await post("/api/fault", {axis: drive.name, ...body}));
  const faultButton = (action, text, body) => {
    const b = el("button", {"data-action": action}, text);
    b.addEventListener("click", () => fault({action, ...body()}));
    return b;
  };
  set.append(el("span", {class: "sep"}), el("span", {class: "note"}, "cell:"),
    faultButton("fault", "Drive fault", () => ({code: value("code")})), numberInput("Code", "7", "1"),
    faultButton("link-down", "Link down", () => ({})), faultButton("link-up", "Link up", () => ({})), cellResult);
  return set;
}

// Held down: the jog call again every JOG_REPEAT_MS; let go: direction 0 (halt).
function jogButton(drive, direction, text, call, value) {
  const b = el("button", {"data-action": "jog-" + (direction === 1 ? "plus" : "minus")}, text);
  let timer = null;
  const send = d => call("jog", {direction: d, velocity: value("speed"), acceleration: value("acceleration")});
  const stop = () => {
    if (timer !== null) {
      clearInterval(timer);
      timer = null;
      send(0);
    }
  };
  b.addEventListener("pointerdown", event => {
    if (timer !== null) return;
    b.setPointerCapture(event.pointerId);
    send(direction);
    timer = setInterval(() => send(direction), JOG_REPEAT_MS);
  });
  b.addEventListener("pointerup", stop);
  b.addEventListener("pointercancel", stop);
  b.addEventListener("lostpointercapture", stop);
  window.addEventListener("blur", stop);
  return b;
}

function buildRobotControls() {
  const result = document.getElementById("robot-result");
  for (const b of document.querySelectorAll("button[data-robot]")) {
    b.addEventListener("click", async () => showResult(result, await post("/api/robot", {action: b.dataset.robot})));
  }
  const slider = document.getElementById("speed");
  // While the slider is held, the cell's value does not move it.
  slider.addEventListener("pointerdown", () => { slider.dataset.held = "1"; });
  for (const end of ["pointerup", "pointercancel", "change"]) {
    slider.addEventListener(end, () => { delete slider.dataset.held; });
  }
  let lastSent = 0, pending = null;
  const send = async () => {
    pending = null;
    lastSent = performance.now();
    showResult(result, await post("/api/robot", {action: "speed", speed: Number(slider.value) / 100}));
    if (pending === null) delete slider.dataset.sending;
  };
  slider.addEventListener("input", () => {
    slider.dataset.sending = "1";
    document.getElementById("speed-value").textContent = slider.value + " %";
    if (pending === null) pending = setTimeout(send, Math.max(0, SPEED_SEND_MS - (performance.now() - lastSent)));
  });
}

// Robot events as dashed vertical lines with their names, read upwards from
// the top; where names would overlap, stops and releases keep theirs.
function eventMarks() {
  const rank = event => event.kind === "stop" || event.text.startsWith("release") ? 0 : 1;
  return {
    hooks: {
      draw: [u => {
        if (!state.hello) return;
        const ctx = u.ctx;
        const dpr = devicePixelRatio;
        const [min, max] = [u.scales.x.min, u.scales.x.max];
        const marks = [...state.events.values()]
          .filter(e => MARKED_KINDS.has(e.kind) && state.hello.epoch + e.t >= min && state.hello.epoch + e.t <= max)
          .sort((a, b) => rank(a) - rank(b) || a.t - b.t);
        const labelled = [];
        ctx.save();
        ctx.font = 11 * dpr + "px sans-serif";
        ctx.textAlign = "right";
        ctx.textBaseline = "bottom";
        for (const event of marks) {
          const px = u.valToPos(state.hello.epoch + event.t, "x", true);
          ctx.strokeStyle = event.kind === "stop" ? "#c0262d" : rank(event) === 0 ? "#2e8540" : "#77818b";
          ctx.setLineDash([5 * dpr, 4 * dpr]);
          ctx.lineWidth = dpr;
          ctx.beginPath();
          ctx.moveTo(px, u.bbox.top);
          ctx.lineTo(px, u.bbox.top + u.bbox.height);
          ctx.stroke();
          if (labelled.some(x => Math.abs(x - px) < 13 * dpr)) continue;
          labelled.push(px);
          ctx.save();
          ctx.translate(px - 2 * dpr, u.bbox.top + 4 * dpr);
          ctx.rotate(-Math.PI / 2);
          ctx.fillStyle = "#333";
          ctx.fillText(event.text, 0, 0);
          ctx.restore();
        }
        ctx.restore();
      }],
    },
  };
}

function timeOfDay(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString("en-GB", {hour12: false});
}

function buildPlots() {
  const width = () => Math.max(400, document.getElementById("plots").clientWidth - 30);
  const make = (id, label, unit) => new uPlot({
    width: width(), height: 220,
    scales: {x: {time: true}},
    axes: [{values: (u, ticks) => ticks.map(timeOfDay)}, {label: label + " (" + unit + ")", size: 60}],
    series: [{label: "time"}, ...state.hello.drives.map(d => ({
      label: d.name, stroke: d.colour, width: 2, value: (u, v) => v === null || v === undefined ? "-" : v.toFixed(4),
    }))],
    plugins: [eventMarks()],
    cursor: {drag: {x: false, y: false}},
  }, [[], ...state.hello.drives.map(() => [])], document.getElementById(id));
  const made = {position: make("plot-position", "position", "units"), velocity: make("plot-velocity", "velocity", "units/s")};
  window.addEventListener("resize", () => Object.values(made).forEach(p => p.setSize({width: width(), height: 220})));
  return made;
}

// ---- showing the state -----------------------------------------------------

function render() {
  state.dirty = false;
  if (!state.hello) return;
  const latest = state.samples[state.samples.length - 1];
  if (latest) {
    renderRobot(latest.robot);
    for (const drive of state.hello.drives) renderDrive(drive, latest.axes[drive.name], state.travix[drive.name]);
    document.getElementById("clock").textContent = "cell at " + clockText(latest.t);
  }
  renderEvents();
  const now = performance.now();
  if (now - state.plotsDrawn >= PLOT_REDRAW_MS) {
    state.plotsDrawn = now;
    renderPlots();
  } else {
    setTimeout(changed, PLOT_REDRAW_MS - (now - state.plotsDrawn));
  }
}

function setText(id, text, className) {
  const node = document.getElementById(id);
  if (node.textContent !== text) node.textContent = text;
  if (className !== undefined && node.className !== className) node.className = className;
}

function renderRobot(robot) {
  setText("robot-power", robot.power ? "on" : "off", "value " + (robot.power ? "yes" : "no"));
  setText("robot-program", robot.program, "value");
  const safetyClass = {"normal": "state-normal", "reduced": "state-reduced", "safeguard stop": "state-stop",
                       "emergency stop": "state-estop"}[robot.safety] || "";
  setText("robot-safety", robot.safety, "value " + safetyClass);
  const slider = document.getElementById("speed");
  if (!slider.dataset.held && !slider.dataset.sending) {
    slider.value = Math.round(robot.speed * 100);
    setText("speed-value", Math.round(robot.speed * 100) + " %");
  }
}

function renderDrive(drive, axis, travix) {
  const row = document.querySelector('#drive-table tr[data-drive="' + drive.name + '"]');
  const put = (field, content) => {
    const cell = row.querySelector('[data-field="' + field + '"]');
    const text = typeof content === "string" ? content : content.textContent;
    if (cell.textContent !== text || cell.dataset.value !== String(content.className || "")) {
      cell.replaceChildren(content);
      cell.dataset.value = String(content.className || "");
    }
  };
  if (axis) {
    put("powered", yesNo(axis.powered));
    put("homed", yesNo(axis.homed));
    put("fault", axis.fault ? el("span", {class: "alarm"}, "fault " + axis.fault_code) : el("span", {class: "no"}, "none"));
    put("in_target", yesNo(axis.in_target));
    put("link", axis.link ? el("span", {class: "yes"}, "up") : el("span", {class: "alarm"}, "down"));
    put("position", fixed(axis.position));
    put("velocity", fixed(axis.velocity));
    put("target", fixed(axis.target));
  }
  put("travix", travixText(travix));
}

function travixText(view) {
  if (!view) return "-";
  if (!view.reachable) return el("span", {class: "alarm"}, "no answer");
  if (view.status !== 0) return el("span", {class: "alarm"}, "status " + view.status);
  const flags = [view.powered ? "on" : "off", view.homed ? "homed" : "not homed"];
  if (view.fault) flags.push("fault");
  return (view.position !== undefined ? fixed(view.position) + " " : "") + flags.join(", ");
}

function renderEvents() {
  const list = document.getElementById("event-list");
  const events = [...state.events.values()].sort((a, b) => b.id - a.id);
  const shown = new Map([...list.children].map(li => [Number(li.dataset.id), li]));
  let before = list.firstChild;
  for (const event of events) {
    const key = JSON.stringify(event);
    let li = shown.get(event.id);
    if (!li || li.dataset.key !== key) {
      const fresh = eventItem(event);
      fresh.dataset.key = key;
      if (li) li.replaceWith(fresh); else list.insertBefore(fresh, before);
      li = fresh;
    }
    before = li.nextSibling;
  }
}

function eventItem(event) {
  const li = el("li", {class: "kind-" + event.kind, "data-id": event.id, "data-kind": event.kind},
    el("span", {class: "time"}, event.clock || clockText(event.t)), el("span", {class: "text"}, event.text));
  if (event.kind === "stop") {
    const rows = event.axes.map(a => el("tr", {"data-axis": a.axis},
      el("td", {}, a.axis),
      el("td", {}, a.state === "standing" ? "was standing" : fixed(a.speed, 3) + " u/s"),
      el("td", {"data-field": "braking_ms"}, a.braking_ms === null ? "" : "braking after " + Math.round(a.braking_ms) + " ms"),
      el("td", {"data-field": "stood_ms"}, a.stood_ms === null ? (a.state === "standing" ? "" : a.state) : "stood after " + Math.round(a.stood_ms) + " ms"),
      el("td", {}, a.distance === null ? "" : fixed(a.distance) + " u")));
    li.append(el("table", {}, el("tbody", {}, ...rows)));
  }
  return li;
}

function addCall(call) {
  const list = document.getElementById("call-list");
  list.prepend(el("li", {class: call.ok ? "call-ok" : "call-bad"},
    el("span", {class: "time"}, call.clock), el("span", {}, call.target + ": "), el("code", {}, call.command),
    el("span", {class: "result"}, " \u2192 " + call.result + " (" + call.ms + " ms)")));
  while (list.children.length > 100) list.lastChild.remove();
}

function renderPlots() {
  if (!plots || !state.samples.length) return;
  const epoch = state.hello.epoch;
  const xs = state.samples.map(s => epoch + s.t);
  const series = field => state.hello.drives.map(d => state.samples.map(s => s.axes[d.name] ? s.axes[d.name][field] : null));
  const max = xs[xs.length - 1];
  for (const [field, plot] of Object.entries(plots)) {
    plot.batch(() => {
      plot.setData([xs, ...series(field)], false);
      plot.setScale("x", {min: max - WINDOW_SECONDS, max});
    });
  }
}

buildRobotControls();
connect();
