"use strict";
// The control page of qlume play: a tab per plug-in of the chain, drawn from
// what each plug-in says of itself (its descriptor, its VST 2 categories, or
// for Q-LUME the layout file the server sends), kept in step with the host
// over one WebSocket (PROTOCOL.md). Every value shown is the plug-in's own
// display text.
(function () {
  // The messages' names, once: what the page sends (in "t") ...
  const MSG = Object.freeze({
    SET: "set", TEXT: "text", DEFAULT: "default", NOTE: "note", NOTE_OFF: "off", PANIC: "panic", PROGRAM: "program",
    PRESET: "preset",
    BYPASS: "bypass", COMPARE: "compare", LEARN: "learn", CANCEL_LEARN: "unlearn", FORGET: "forget",
  });
  // ... and what it is told (in "type").
  const SAY = Object.freeze({
    HELLO: "hello", VALUES: "values", PROGRAMS: "programs", PLUGIN: "plugin", MIDIMAP: "midimap",
    STATUS: "status", METERS: "meters", REFUSED: "refused",
  });

  // Knob gestures: a drag of this many pixels sweeps the whole range; a
  // wheel notch or an arrow key moves 1 %; the fine modifier divides by ten.
  const DRAG_PIXELS = 200;
  const STEP = 0.01, FINE = 0.1, PAGE = 0.1;
  // A finger held this long on a control starts MIDI learn.
  const LONG_PRESS_MS = 600;
  // Integer parameters with at most this many steps get a stepper, more a knob.
  const STEPPER_STEPS = 16;
  // Choices shown side by side when there are few and short ones, else a menu.
  const SEGMENTS = 5, SEGMENT_CHARS = 6;
  // Meters: the scale's floor, and where red starts.
  const METER_FLOOR_DB = -60, METER_HOT_DB = -3;

  const token = new URLSearchParams(location.search).get("token") || "";
  const withToken = (path, query) => path + "?" + (query ? query + "&" : "") + "token=" + encodeURIComponent(token);
  const $ = (id) => document.getElementById(id);
  const el = (tag, attrs, ...children) => {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "class") node.className = v;
      else if (k === "text") node.textContent = v;
      else node.setAttribute(k, v);
    }
    for (const c of children) if (c) node.append(c);
    return node;
  };
  const svg = (tag, attrs) => {
    const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
    return node;
  };

  let socket = null;
  let plugins = [];      // per chain position: {p, name, params, panel, tab, ...}
  let selected = 0;      // the tab shown
  let learnOffered = false;
  const busyUntil = new Map();  // "p:i" -> time until which the hand's move wins over the host's

  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }
  function say(text) { $("message").textContent = text; }
  const busyKey = (p) => p.plugin + ":" + p.index;
  const isBusy = (p) => (busyUntil.get(busyKey(p)) || 0) > performance.now();
  const holdFor = (p, ms) => busyUntil.set(busyKey(p), Math.max(busyUntil.get(busyKey(p)) || 0, performance.now() + ms));

  // ---- controls -----------------------------------------------------------
  function controlKind(p) {
    if (!p.described || p.kind === "float") return "knob";
    if (p.kind === "bool") return "toggle";
    if (p.kind === "choice") {
      const short = p.choices.every((c) => c.length <= SEGMENT_CHARS);
      return p.choices.length <= SEGMENTS && short ? "segments" : "menu";
    }
    return p.max - p.min <= STEPPER_STEPS ? "stepper" : "knob";
  }

  // The editable display text: the plug-in's text shown once; typing a value
  // and Enter hands it to the plug-in.
  function valueBox(p) {
    const box = el("input", { type: "text", class: "value", "aria-label": p.name + " value", spellcheck: "false",
                              autocomplete: "off" });
    box.addEventListener("keydown", (e) => {
      if (e.key === "Enter") { send({ t: MSG.TEXT, p: p.plugin, i: p.index, s: box.value }); box.blur(); }
      else if (e.key === "Escape") { box.value = p.shown; box.blur(); }
    });
    box.addEventListener("blur", () => { box.value = p.shown; });
    return box;
  }
  const unitOf = (p, text) => (p.unit && text !== "" && !text.endsWith(p.unit) ? text + " " + p.unit : text);

  function toDefault(p) {
    if (p.described) send({ t: MSG.DEFAULT, p: p.plugin, i: p.index });
    else say("This plug-in reports no defaults.");
  }

  function makeKnob(p, cell, labelId) {
    const knob = el("div", { class: "knob control", role: "slider", tabindex: "0", id: p.domId,
                             "aria-labelledby": labelId, "aria-valuemin": "0", "aria-valuemax": "100" });
    const drawing = svg("svg", { viewBox: "0 0 40 40", "aria-hidden": "true" });
    const arcPath = "M 11.5 31.5 A 14 14 0 1 1 28.5 31.5";
    drawing.append(svg("path", { class: "track", d: arcPath, pathLength: "100" }));
    const arc = svg("path", { class: "arc", d: arcPath, pathLength: "100", "stroke-dasharray": "0 100" });
    drawing.append(arc, svg("circle", { class: "cap", cx: "20", cy: "20", r: "9" }));
    const pointer = svg("line", { class: "pointer", x1: "20", y1: "20", x2: "20", y2: "12" });
    drawing.append(pointer);
    knob.append(drawing);
    const box = valueBox(p);
    cell.append(knob, box);
    const draw = (v) => {
      arc.setAttribute("stroke-dasharray", (v * 100).toFixed(2) + " 100");
      pointer.setAttribute("transform", "rotate(" + (-135 + 270 * v).toFixed(1) + " 20 20)");
      knob.setAttribute("aria-valuenow", (v * 100).toFixed(1));
    };
    let position = 0;  // what the knob shows
    const moveTo = (v, holdMs) => {
      v = Math.min(1, Math.max(0, v));
      if (v === position) return;
      position = v;
      draw(v);
      holdFor(p, holdMs);
      send({ t: MSG.SET, p: p.plugin, i: p.index, v });
    };
    let drag = null;
    knob.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      knob.focus();
      knob.setPointerCapture(e.pointerId);
      drag = { id: e.pointerId, y: e.clientY };
      busyUntil.set(busyKey(p), Infinity);
    });
    knob.addEventListener("pointermove", (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      const fine = e.shiftKey || e.ctrlKey || e.altKey ? FINE : 1;
      const dy = drag.y - e.clientY;
      drag.y = e.clientY;
      moveTo(position + (dy / DRAG_PIXELS) * fine, 0);
    });
    const release = (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      drag = null;
      busyUntil.set(busyKey(p), performance.now() + 150);
    };
    knob.addEventListener("pointerup", release);
    knob.addEventListener("pointercancel", release);
    knob.addEventListener("wheel", (e) => {
      e.preventDefault();
      const fine = e.shiftKey || e.ctrlKey || e.altKey ? FINE : 1;
      moveTo(position - Math.sign(e.deltaY || -e.deltaX) * STEP * fine, 300);
    }, { passive: false });
    knob.addEventListener("keydown", (e) => {
      const fine = e.shiftKey ? FINE : 1;
      const steps = { ArrowUp: STEP * fine, ArrowRight: STEP * fine, ArrowDown: -STEP * fine, ArrowLeft: -STEP * fine,
                      PageUp: PAGE, PageDown: -PAGE };
      if (e.key in steps) moveTo(position + steps[e.key], 300);
      else if (e.key === "Home") moveTo(0, 300);
      else if (e.key === "End") moveTo(1, 300);
      else if (e.key === "Delete" || e.key === "Backspace") toDefault(p);
      else return;
      e.preventDefault();
      e.stopPropagation();
    });
    knob.addEventListener("dblclick", () => toDefault(p));
    return (n, text) => {
      if (document.activeElement !== box) box.value = unitOf(p, text);
      knob.setAttribute("aria-valuetext", unitOf(p, text));
      if (!isBusy(p)) { position = n; draw(n); return; }
      if (p.catchUp) return;
      // Once the hand is off, the knob shows the host's latest value.
      p.catchUp = true;
      const settle = () => {
        const wait = (busyUntil.get(busyKey(p)) || 0) - performance.now();
        if (wait > 0) { setTimeout(settle, Math.min(wait, 1000) + 5); return; }
        p.catchUp = false;
        position = p.value;
        draw(p.value);
      };
      settle();
    };
  }

  function makeToggle(p, cell, labelId) {
    const button = el("button", { type: "button", class: "toggle control", role: "switch", id: p.domId,
                                  "aria-labelledby": labelId, "aria-checked": "false" });
    button.addEventListener("click", () =>
      send({ t: MSG.TEXT, p: p.plugin, i: p.index, s: button.getAttribute("aria-checked") === "true" ? "Off" : "On" }));
    cell.append(button);
    return (n, text) => {
      button.setAttribute("aria-checked", String(n >= 0.5));
      button.textContent = text || (n >= 0.5 ? "On" : "Off");
    };
  }

  function choiceOf(p, n) {
    const c = p.choices.length;
    return c < 2 ? 0 : Math.min(c - 1, Math.max(0, Math.round(n * (c - 1))));
  }

  function makeSegments(p, cell, labelId) {
    const group = el("div", { class: "segmented control", role: "radiogroup", id: p.domId, "aria-labelledby": labelId });
    const buttons = p.choices.map((c, k) => {
      const b = el("button", { type: "button", role: "radio", "aria-checked": "false", tabindex: "-1", text: c });
      b.addEventListener("click", () => send({ t: MSG.TEXT, p: p.plugin, i: p.index, s: c }));
      b.addEventListener("keydown", (e) => {
        const d = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
        if (!d) return;
        e.preventDefault();
        e.stopPropagation();
        const next = Math.min(p.choices.length - 1, Math.max(0, k + d));
        buttons[next].focus();
        send({ t: MSG.TEXT, p: p.plugin, i: p.index, s: p.choices[next] });
      });
      return b;
    });
    group.append(...buttons);
    cell.append(group);
    cell.classList.add("wide");
    return (n) => {
      const k = choiceOf(p, n);
      buttons.forEach((b, j) => {
        b.setAttribute("aria-checked", String(j === k));
        b.tabIndex = j === k ? 0 : -1;
      });
    };
  }

  function makeMenu(p, cell, labelId) {
    const select = el("select", { class: "control", id: p.domId, "aria-labelledby": labelId });
    p.choices.forEach((c, k) => select.append(el("option", { value: String(k), text: c })));
    select.addEventListener("change", () => send({ t: MSG.TEXT, p: p.plugin, i: p.index, s: p.choices[select.value] }));
    cell.append(select);
    return (n) => { if (document.activeElement !== select) select.value = String(choiceOf(p, n)); };
  }

  function makeStepper(p, cell, labelId) {
    const row = el("div", { class: "stepper control", role: "group", id: p.domId, "aria-labelledby": labelId });
    const box = valueBox(p);
    const step = (d) => {
      const v = Math.min(p.max, Math.max(p.min, Math.round(p.min + p.value * (p.max - p.min)) + d));
      send({ t: MSG.TEXT, p: p.plugin, i: p.index, s: String(v) });
    };
    const down = el("button", { type: "button", "aria-label": "Decrease " + p.name, text: "−" });
    const up = el("button", { type: "button", "aria-label": "Increase " + p.name, text: "+" });
    down.addEventListener("click", () => step(-1));
    up.addEventListener("click", () => step(1));
    box.addEventListener("keydown", (e) => {
      if (e.key === "ArrowUp" || e.key === "ArrowDown") { e.preventDefault(); step(e.key === "ArrowUp" ? 1 : -1); }
    });
    row.append(down, box, up);
    cell.append(row);
    return (n, text) => { if (document.activeElement !== box) box.value = unitOf(p, text); };
  }

  function makeCell(p, quiet) {
    const labelId = p.domId + "-name";
    const cell = el("div", { class: "cell", "data-plugin": String(p.plugin), "data-index": String(p.index),
                             "data-kind": p.kind, "data-id": p.id || "", "data-control": controlKind(p) });
    cell.append(el("span", { class: "name", id: labelId, text: p.name || ("Parameter " + p.index),
                             title: (p.name || "") + (p.unit ? " (" + p.unit + ")" : "") }));
    const makers = { knob: makeKnob, toggle: makeToggle, segments: makeSegments, menu: makeMenu, stepper: makeStepper };
    const show = makers[controlKind(p)](p, cell, labelId);
    const badge = el("button", { type: "button", class: "badge", hidden: "" });
    badge.addEventListener("click", () => {
      if (p.mapping) send({ t: MSG.FORGET, p: p.plugin, i: p.index });
      else send({ t: MSG.CANCEL_LEARN, p: p.plugin });
    });
    cell.append(badge);
    if (quiet) cell.classList.add("quiet");
    // MIDI learn: right-click, or a finger held still on the control.
    const learn = () => { if (learnOffered) send({ t: MSG.LEARN, p: p.plugin, i: p.index }); else say("MIDI learn needs qlume play."); };
    cell.addEventListener("contextmenu", (e) => { e.preventDefault(); learn(); });
    let press = null;
    cell.addEventListener("pointerdown", (e) => {
      if (e.pointerType !== "touch") return;
      const at = { x: e.clientX, y: e.clientY };
      press = { at, timer: setTimeout(() => { press = null; learn(); }, LONG_PRESS_MS) };
    });
    const endPress = () => { if (press) { clearTimeout(press.timer); press = null; } };
    cell.addEventListener("pointermove", (e) => {
      if (press && Math.hypot(e.clientX - press.at.x, e.clientY - press.at.y) > 8) endPress();
    });
    cell.addEventListener("pointerup", endPress);
    cell.addEventListener("pointercancel", endPress);

    p.update = (n, text) => {
      p.value = n;
      p.shown = unitOf(p, text);
      show(n, text);
      cell.dataset.display = text;
    };
    p.showMapping = (mapping, learning) => {
      p.mapping = mapping;
      cell.classList.toggle("learning", learning);
      if (learning) {
        badge.hidden = false;
        badge.textContent = "move a controller…";
        badge.setAttribute("aria-label", "Stop learning");
      } else if (mapping) {
        badge.hidden = false;
        badge.textContent = "CC " + mapping.cc + (mapping.channel ? " ch " + (mapping.channel + 1) : "");
        badge.setAttribute("aria-label", "Controller " + mapping.cc + " on channel " + (mapping.channel + 1) +
                           " moves " + p.name + "; click to forget it");
      } else {
        badge.hidden = true;
      }
      cell.dataset.cc = mapping ? String(mapping.cc) : "";
    };
    p.node = cell;
    return cell;
  }

  // ---- layout -------------------------------------------------------------
  function paramsOf(entry, k) {
    const names = entry.names || [];
    const described = entry.descriptor && Array.isArray(entry.descriptor.params) ? entry.descriptor.params : null;
    const list = names.map((nl, i) => ({ plugin: k, index: i, kind: "float", name: nl[0], unit: nl[1],
                                          category: nl[2] || "", described: false, min: 0, max: 1, choices: [] }));
    if (described) {
      for (const d of described) {
        if (!(d.index >= 0 && d.index < list.length)) continue;
        const kind = ["float", "int", "bool", "choice"].includes(d.kind) ? d.kind : "float";
        Object.assign(list[d.index], { id: d.id, kind, name: d.name, unit: d.unit || "", described: true,
                                       min: d.min, max: d.max, choices: d.choices || [] });
      }
    }
    for (const p of list) p.domId = "p" + k + "-" + p.index;
    return list;
  }

  // Sections as the plug-in declares them (VST 2 categories), else from the
  // layout file the server sent for it, else one grid. The sections of
  // parameters that change nothing in the sound go last, closed.
  function sectionsOf(entry, params) {
    if (params.some((p) => p.category)) {
      const byName = new Map();
      for (const p of params) {
        const name = p.category || "Other";
        if (!byName.has(name)) byName.set(name, []);
        byName.get(name).push(p);
      }
      return [...byName].map(([title, list]) => ({ title, params: list, inert: false }));
    }
    const layout = entry.layout;
    if (layout && Array.isArray(layout.sections)) {
      const byId = new Map(params.filter((p) => p.id).map((p) => [p.id, p]));
      const named = new Set();
      const out = layout.sections.map((s) => {
        const list = (s.params || []).map((id) => byId.get(id)).filter(Boolean);
        list.forEach((p) => named.add(p));
        return { title: s.title, params: list, inert: !!s.inert, rest: !!s.rest };
      });
      for (const s of out) if (s.rest) s.params = params.filter((p) => !named.has(p));
      return out.filter((s) => s.params.length).sort((a, b) => a.inert - b.inert);
    }
    return [{ title: entry.descriptor ? "Parameters" : "Parameters (from the plug-in's VST 2 names)", params,
              inert: false }];
  }

  function presetBar(plugin) {
    const k = plugin.p;
    const bar = el("div", { class: "presetbar", role: "toolbar", "aria-label": "Presets of " + plugin.name });
    const select = el("select", { id: "program-" + k, "aria-label": "Program of " + plugin.name });
    select.addEventListener("change", () => send({ t: MSG.PROGRAM, p: k, n: parseInt(select.value, 10) }));
    const stepProgram = (d) => {
      const n = plugin.programs.length;
      if (n < 2) return;
      send({ t: MSG.PROGRAM, p: k, n: (Math.max(0, plugin.program) + d + n) % n });
    };
    const prev = el("button", { type: "button", id: "program-prev-" + k, "aria-label": "Previous program", text: "◀" });
    const next = el("button", { type: "button", id: "program-next-" + k, "aria-label": "Next program", text: "▶" });
    prev.addEventListener("click", () => stepProgram(-1));
    next.addEventListener("click", () => stepProgram(1));
    const save = el("a", { class: "button", id: "save-" + k, href: withToken("/state.fxp", "p=" + k), download: "",
                           text: "Save state" });
    const load = el("input", { type: "file", id: "load-" + k, accept: ".fxp,.fxb,.bin,application/octet-stream" });
    load.addEventListener("change", () => loadState(k, load));
    const loadLabel = el("label", { class: "button file", text: "Load state" }, load);
    const compare = el("button", { type: "button", id: "compare-" + k, "aria-pressed": "false",
                                   title: "Flip between the preset loaded last and your edits", text: "Compare" });
    compare.addEventListener("click", () => send({ t: MSG.COMPARE, p: k }));
    const bypass = el("button", { type: "button", id: "bypass-" + k, role: "switch", "aria-checked": "false",
                                  text: "Bypass" });
    bypass.addEventListener("click", () =>
      send({ t: MSG.BYPASS, p: k, on: bypass.getAttribute("aria-checked") !== "true" }));
    // The host's bank (Q-LUME's factory presets), by category.
    const bank = el("select", { id: "bank-" + k, "aria-label": "Factory preset of " + plugin.name });
    const bankPrev = el("button", { type: "button", id: "bank-prev-" + k, "aria-label": "Previous factory preset",
                                    text: "◀" });
    const bankNext = el("button", { type: "button", id: "bank-next-" + k, "aria-label": "Next factory preset",
                                    text: "▶" });
    const bankGroup = el("span", { class: "bankgroup", role: "group", "aria-label": "Factory presets" },
                         bankPrev, bank, bankNext);
    bank.addEventListener("change", () => { if (bank.value !== "") send({ t: MSG.PRESET, p: k, n: +bank.value }); });
    const stepPreset = (d) => {
      const n = plugin.presets.length;
      if (n) send({ t: MSG.PRESET, p: k, n: ((plugin.preset < 0 ? (d > 0 ? -1 : 0) : plugin.preset) + d + n) % n });
    };
    bankPrev.addEventListener("click", () => stepPreset(-1));
    bankNext.addEventListener("click", () => stepPreset(1));
    bar.append(prev, select, next, bankGroup, save, loadLabel, compare, el("span", { class: "spacer" }), bypass);
    plugin.showPresets = (presets) => {
      plugin.presets = presets;
      bankGroup.hidden = !presets.length;
      bank.replaceChildren(el("option", { value: "", text: "Factory presets…" }));
      const groups = new Map();
      presets.forEach(([name, category, description], i) => {
        if (!groups.has(category)) {
          groups.set(category, el("optgroup", { label: category || "Presets" }));
          bank.append(groups.get(category));
        }
        groups.get(category).append(el("option", { value: String(i), text: name, title: description || "" }));
      });
    };
    plugin.showPrograms = (names, current) => {
      plugin.programs = names;
      plugin.program = current;
      select.replaceChildren();
      if (!names.length) {
        select.append(el("option", { text: "no programs" }));
        select.disabled = prev.disabled = next.disabled = true;
        return;
      }
      // Numbered from 0, as qlume info and --program number them.
      const options = names.map((n, i) => el("option", { value: String(i), text: i + ": " + n }));
      select.append(...options);
      select.disabled = false;
      prev.disabled = next.disabled = names.length < 2;
      if (current >= 0) select.value = String(current);
    };
    plugin.showState = (bypassed, comparing, preset) => {
      plugin.preset = preset === undefined ? -1 : preset;
      bank.value = plugin.preset >= 0 ? String(plugin.preset) : "";
      bypass.hidden = bypassed === null || bypassed === undefined;
      bypass.setAttribute("aria-checked", String(!!bypassed));
      plugin.tab.classList.toggle("bypassed", !!bypassed);
      compare.setAttribute("aria-pressed", String(!!comparing));
      compare.textContent = comparing ? "Compare: preset" : "Compare";
    };
    return bar;
  }

  function selectTab(k) {
    selected = Math.min(Math.max(0, k), plugins.length - 1);
    plugins.forEach((plugin, j) => {
      plugin.tab.setAttribute("aria-selected", String(j === selected));
      plugin.tab.tabIndex = j === selected ? 0 : -1;
      plugin.panel.hidden = j !== selected;
    });
  }

  function build(hello) {
    const panels = $("panels");
    const tabs = $("tabs");
    panels.replaceChildren();
    tabs.replaceChildren();
    learnOffered = !!hello.learn;
    plugins = (hello.plugins || []).map((entry, k) => {
      const name = entry.name || (entry.descriptor && entry.descriptor.name) || "plug-in " + (k + 1);
      const plugin = { p: k, name, params: paramsOf(entry, k), programs: [], program: -1, presets: [], preset: -1 };
      plugin.tab = el("button", { type: "button", class: "tab", role: "tab", id: "tab-" + k,
                                  "aria-controls": "panel-" + k, text: (k + 1) + " " + name });
      plugin.tab.addEventListener("click", () => selectTab(k));
      plugin.tab.addEventListener("keydown", (e) => {
        const d = { ArrowRight: 1, ArrowLeft: -1 }[e.key];
        if (!d) return;
        selectTab((selected + d + plugins.length) % plugins.length);
        plugins[selected].tab.focus();
      });
      tabs.append(plugin.tab);
      plugin.panel = el("section", { class: "panel", role: "tabpanel", id: "panel-" + k, "aria-labelledby": "tab-" + k });
      plugin.panel.append(presetBar(plugin));
      const sections = el("div", { class: "sections" });
      for (const s of sectionsOf(entry, plugin.params)) {
        const box = el("details", { class: "section" + (s.inert ? " quiet" : "") });
        if (!s.inert) box.open = true;
        box.append(el("summary", { text: s.title }));
        const cells = el("div", { class: "cells" });
        for (const p of s.params) cells.append(makeCell(p, s.inert));
        box.append(cells);
        sections.append(box);
      }
      plugin.panel.append(sections);
      panels.append(plugin.panel);
      for (const [i, n, text] of entry.values || []) if (plugin.params[i]) plugin.params[i].update(n, text);
      plugin.showPrograms(entry.programs || [], entry.program);
      plugin.showPresets(entry.presets || []);
      plugin.showState(entry.bypassed, entry.comparing, entry.preset);
      return plugin;
    });
    const title = plugins.map((x) => x.name).join(" → ") || "plug-in";
    $("title").textContent = title;
    document.title = title + " — qlume play";
    selectTab(selected);
    showMidiMap(hello.maps || [], hello.learning);
  }

  function showMidiMap(maps, learning) {
    const byParam = new Map(maps.map(([p, i, channel, cc]) => [p + ":" + i, { channel, cc }]));
    const armed = learning ? learning[0] + ":" + learning[1] : "";
    for (const plugin of plugins)
      for (const p of plugin.params) {
        const key = busyKey(p);
        if (p.showMapping) p.showMapping(byParam.get(key) || null, key === armed);
      }
    document.body.dataset.learning = armed;
  }

  // ---- meters and status -------------------------------------------------
  const meterNodes = [];
  function showMeters(m) {
    const box = $("meters");
    if (meterNodes.length !== m.peak.length) {
      box.replaceChildren();
      meterNodes.length = 0;
      m.peak.forEach((_, c) => {
        const meter = el("div", { class: "meter", role: "meter", "aria-label": "Output " + (c + 1),
                                  "aria-valuemin": String(METER_FLOOR_DB), "aria-valuemax": "0" });
        const rms = el("div", { class: "rms" });
        const peak = el("div", { class: "peak" });
        meter.append(rms, peak);
        box.append(meter);
        meterNodes.push({ meter, rms, peak });
      });
      const text = el("span", { class: "meter-text", id: "meter-text" });
      box.append(text);
    }
    const db = (x) => (x > 0 ? 20 * Math.log10(x) : -Infinity);
    const at = (x) => Math.max(0, Math.min(1, (db(x) - METER_FLOOR_DB) / -METER_FLOOR_DB)) * 100 + "%";
    let loudest = 0;
    m.peak.forEach((peak, c) => {
      const node = meterNodes[c];
      node.rms.style.width = at(m.rms[c]);
      node.peak.style.left = at(peak);
      node.meter.classList.toggle("hot", db(peak) > METER_HOT_DB);
      node.meter.dataset.peak = String(peak);
      node.meter.dataset.rms = String(m.rms[c]);
      node.meter.setAttribute("aria-valuenow", String(Math.max(METER_FLOOR_DB, Math.round(db(peak)))));
      loudest = Math.max(loudest, peak);
    });
    $("meter-text").textContent = loudest > 0 ? Math.max(METER_FLOOR_DB, db(loudest)).toFixed(1) + " dB" : "−∞ dB";
    $("dsp").textContent = "DSP " + (Math.round(m.dspLoad * 10) / 10).toFixed(1) + " %";
    $("dsp").dataset.load = String(m.dspLoad);
  }

  function showStatus(s) {
    const pct = (x) => (Math.round(x * 10) / 10).toFixed(1) + " %";
    $("status").textContent = "plug-ins " + pct(s.pluginShare) + " · xruns " + s.xruns + " · notes " + s.notes +
      (s.sampleRate ? " · " + s.sampleRate + " Hz, " + s.period + " frames" : "");
    $("status").dataset.xruns = String(s.xruns);
    $("status").dataset.moves = s.movesReceived + "/" + s.movesForwarded;
  }

  // ---- connection -----------------------------------------------------------
  function connect() {
    const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + withToken("/ws"));
    socket = ws;
    ws.onopen = () => { $("connection").textContent = "connected"; say(""); };
    ws.onclose = () => {
      $("connection").textContent = "disconnected — retrying";
      document.body.dataset.ready = "";
      setTimeout(connect, 1000);
    };
    ws.onmessage = (event) => {
      const m = JSON.parse(event.data);
      const plugin = plugins[m.p];
      if (m.type === SAY.HELLO) {
        build(m);
        document.body.dataset.ready = "1";
      } else if (m.type === SAY.VALUES && plugin) {
        for (const [i, n, text] of m.v) if (plugin.params[i] && plugin.params[i].update) plugin.params[i].update(n, text);
      } else if (m.type === SAY.PROGRAMS && plugin) {
        plugin.showPrograms(m.names, m.current);
      } else if (m.type === SAY.PLUGIN && plugin) {
        plugin.showState(m.bypassed, m.comparing, m.preset);
      } else if (m.type === SAY.MIDIMAP) {
        showMidiMap(m.maps, m.learning);
      } else if (m.type === SAY.STATUS) {
        showStatus(m);
      } else if (m.type === SAY.METERS) {
        showMeters(m);
      } else if (m.type === SAY.REFUSED) {
        const p = plugin && m.i !== undefined && plugin.params[m.i];
        if (m.i === undefined) say("“" + m.text + "” did not load: " + m.message);
        else say("The plug-in did not accept “" + m.text + "” for " + (p ? p.name : "parameter " + m.i) + ".");
      }
    };
  }

  // ---- state files -----------------------------------------------------------
  async function loadState(k, input) {
    const file = input.files[0];
    if (!file) return;
    try {
      const response = await fetch(withToken("/state", "p=" + k), { method: "POST", body: await file.arrayBuffer(),
                                                                  headers: { "Content-Type": "application/octet-stream" } });
      const text = (await response.text()).trim();
      say(response.ok ? "" : "Load failed: " + text);
      $("connection").textContent = response.ok ? "state loaded from " + file.name : "connected";
    } catch (error) {
      say("Load failed: " + error);
    }
    input.value = "";
  }

  // ---- keyboard ---------------------------------------------------------------
  const NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"];
  // Key codes by position, so the layout of the computer's keyboard does not matter.
  const CODES = ["KeyA", "KeyW", "KeyS", "KeyE", "KeyD", "KeyF", "KeyT", "KeyG", "KeyY", "KeyH", "KeyU", "KeyJ",
                 "KeyK", "KeyO", "KeyL", "KeyP", "Semicolon"];
  const LETTERS = ["A", "W", "S", "E", "D", "F", "T", "G", "Y", "H", "U", "J", "K", "O", "L", "P", ";"];
  // Two octaves and a C; on a phone one octave and a C, moved by octave.
  const phone = window.matchMedia("(max-width: 40rem)");
  const keyCount = () => (phone.matches ? 13 : 25);
  let base = 48;  // the lowest key: C3
  const sounding = new Map();  // source ("pointer:ID", "code:KeyA", "focus") -> note
  const keyNodes = [];

  function velocity() { return parseInt($("velocity").value, 10); }
  function noteName(n) { return NAMES[n % 12] + (Math.floor(n / 12) - 1); }
  function mark(note) {
    const held = [...sounding.values()].includes(note);
    const k = keyNodes[note - base];
    if (k) { k.classList.toggle("down", held); k.setAttribute("aria-pressed", String(held)); }
  }
  function start(source, note) {
    if (note < 0 || note > 127) return;
    stop(source);
    sounding.set(source, note);
    send({ t: MSG.NOTE, n: note, v: velocity() });
    mark(note);
  }
  function stop(source) {
    if (!sounding.has(source)) return;
    const note = sounding.get(source);
    sounding.delete(source);
    if (![...sounding.values()].includes(note)) send({ t: MSG.NOTE_OFF, n: note });
    mark(note);
  }
  // Every note off, also those another page or a MIDI keyboard holds.
  $("panic").addEventListener("click", () => {
    const notes = [...sounding.values()];
    sounding.clear();
    notes.forEach(mark);
    send({ t: MSG.PANIC });
  });
  function drawKeyboard() {
    const board = $("keyboard");
    board.replaceChildren();
    keyNodes.length = 0;
    const keys = keyCount();
    const whites = [];
    for (let k = 0; k < keys; k++) if (![1, 3, 6, 8, 10].includes((base + k) % 12)) whites.push(k);
    const width = 100 / whites.length;
    let white = 0;
    for (let k = 0; k < keys; k++) {
      const note = base + k;
      const black = [1, 3, 6, 8, 10].includes(note % 12);
      const letter = k < LETTERS.length ? LETTERS[k] : "";
      const label = note % 12 === 0 ? noteName(note) : "";
      const key = el("button", { type: "button", class: "key" + (black ? " black" : " white"),
                                 "aria-label": noteName(note) + (letter ? ", key " + letter : ""),
                                 "aria-pressed": "false", "data-note": String(note) });
      key.textContent = label + (letter && !phone.matches ? (label ? " " : "") + letter : "");
      if (black) {
        key.style.left = (white * width - width * 0.3) + "%";
        key.style.width = (width * 0.6) + "%";
      } else {
        white++;
      }
      key.addEventListener("pointerdown", (e) => {
        e.preventDefault();
        key.setPointerCapture(e.pointerId);
        start("pointer:" + e.pointerId, note);
      });
      const release = (e) => stop("pointer:" + e.pointerId);
      key.addEventListener("pointerup", release);
      key.addEventListener("pointercancel", release);
      key.addEventListener("keydown", (e) => {
        if ((e.key === " " || e.key === "Enter") && !e.repeat) { e.preventDefault(); start("focus", note); }
      });
      key.addEventListener("keyup", (e) => { if (e.key === " " || e.key === "Enter") stop("focus"); });
      key.addEventListener("blur", () => stop("focus"));
      keyNodes.push(key);
      board.append(key);
    }
    $("octave").textContent = noteName(base) + "–" + noteName(base + keys - 1);
  }
  function shiftOctave(d) {
    const next = base + 12 * d;
    if (next < 0 || next + keyCount() - 1 > 127) return;
    for (const source of [...sounding.keys()]) stop(source);
    base = next;
    drawKeyboard();
  }
  phone.addEventListener("change", () => {
    for (const source of [...sounding.keys()]) stop(source);
    drawKeyboard();
  });
  $("octave-down").addEventListener("click", () => shiftOctave(-1));
  $("octave-up").addEventListener("click", () => shiftOctave(1));
  $("velocity").addEventListener("input", () => { $("velocity-value").textContent = $("velocity").value; });
  const typing = (t) => t && (t.tagName === "INPUT" && t.type !== "range" && t.type !== "checkbox" ||
                              t.tagName === "SELECT" || t.tagName === "TEXTAREA");
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && document.body.dataset.learning) { send({ t: MSG.CANCEL_LEARN }); return; }
    if (!$("computer-keys").checked || typing(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.target && e.target.getAttribute && e.target.getAttribute("role") === "slider" && e.code.startsWith("Arrow"))
      return;
    if (e.code === "KeyZ") { shiftOctave(-1); e.preventDefault(); return; }
    if (e.code === "KeyX") { shiftOctave(1); e.preventDefault(); return; }
    const k = CODES.indexOf(e.code);
    if (k < 0) return;
    e.preventDefault();
    if (!e.repeat) start("code:" + e.code, base + k);
  });
  document.addEventListener("keyup", (e) => stop("code:" + e.code));
  window.addEventListener("blur", () => { for (const source of [...sounding.keys()]) stop(source); });
  // The knobs' drags may be let go anywhere on the page.
  const letGo = () => {
    for (const [k, until] of busyUntil) if (until === Infinity) busyUntil.set(k, performance.now() + 150);
  };
  document.addEventListener("pointerup", letGo, true);
  document.addEventListener("pointercancel", letGo, true);

  drawKeyboard();
  connect();
})();
