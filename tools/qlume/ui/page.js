"use strict";
// The control page of qlume play: drawn from the plug-in's descriptor (or,
// without one, from its VST 2 names), kept in step with the host over one
// WebSocket. Every value shown is the plug-in's own display text.
(function () {
  const token = new URLSearchParams(location.search).get("token") || "";
  const withToken = (path) => path + "?token=" + encodeURIComponent(token);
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

  // Q-LUME's parameter tables: synthesis 0-63, the control surface's
  // performance keys, lamps and wheels 64-124, the oscillator shape
  // selectors 125-127 and the edit page 128-144. Only the shapes and the
  // synthesis parameters change the sound.
  const QLUME_SECTIONS = [
    { title: "Synthesis", from: 0, to: 63, groups: [
      ["Oscillators 1 and 2", 0, 10], ["Filter", 11, 20], ["Amplifier", 21, 26], ["LFO", 27, 33],
      ["Oscillator 3 and morph", 34, 38], ["Chorus and echo", 39, 42], ["Spectrum", 43, 45],
      ["Gate", 46, 54], ["Reverb", 55, 58], ["Unison, stereo and fold", 59, 63]] },
    { title: "Oscillator shapes", from: 125, to: 127 },
    { title: "Performance: keys, lamps and wheels", from: 64, to: 124, quiet: true, closed: true },
    { title: "Edit page", from: 128, to: 144, quiet: true },
  ];

  let socket = null;
  let params = [];         // per index: {index, kind, name, unit, ..., node, update(n, text)}
  let textOnly = null;      // [first, last] of indices set only by text
  const busyUntil = new Map();  // index -> time until which the hand's move wins over the host's

  // The slider's pointer may be let go anywhere on the page.
  const letGo = () => {
    for (const [i, until] of busyUntil) if (until === Infinity) busyUntil.set(i, performance.now() + 150);
  };
  document.addEventListener("pointerup", letGo, true);
  document.addEventListener("pointercancel", letGo, true);

  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }
  function say(text) { $("message").textContent = text; }

  // ---- parameters -------------------------------------------------------
  function rangeText(p) {
    if (p.kind === "float" && p.described) {
      const dec = p.decimals;
      const fmt = (x) => Number(x).toFixed(Math.max(0, Math.min(6, dec)));
      return fmt(p.min) + " to " + fmt(p.max) + (p.unit ? " " + p.unit : "") +
        (p.log ? ", logarithmic" : p.skew !== 1 ? ", skewed" : "");
    }
    if (p.kind === "int") return p.min + " to " + p.max + (p.unit ? " " + p.unit : "");
    if (p.kind === "choice") return p.choices.length + " choices";
    return "";
  }

  function makeParam(p, quiet) {
    const id = "p" + p.index;
    const box = el("div", { class: "param" + (quiet ? " quiet" : ""), "data-index": String(p.index),
                            "data-kind": p.kind, "data-id": p.id || "" });
    const name = el("label", { class: "name", for: id, text: p.name || ("Parameter " + p.index) });
    box.append(name, el("span", { class: "unit", text: p.unit || "" }));
    const row = el("div", { class: "control-row" });
    const meta = el("div", { class: "meta" });
    const range = rangeText(p);
    if (range) meta.append(el("span", { text: range }));
    if (quiet) meta.append(el("span", { class: "badge", text: "no effect on sound" }));
    let control;
    const textBox = el("input", { type: "text", class: "value", "aria-label": (p.name || "") + " value",
                                  spellcheck: "false", autocomplete: "off" });
    textBox.addEventListener("keydown", (e) => {
      if (e.key === "Enter") { send({ t: "text", i: p.index, s: textBox.value }); textBox.blur(); }
      else if (e.key === "Escape") { textBox.value = p.text; textBox.blur(); }
    });
    textBox.addEventListener("blur", () => { textBox.value = p.text; });

    if (p.kind === "bool") {
      control = el("input", { type: "checkbox", role: "switch", class: "switch control", id });
      control.addEventListener("change", () => send({ t: "text", i: p.index, s: control.checked ? "On" : "Off" }));
      row.append(control);
    } else if (p.kind === "choice") {
      control = el("select", { class: "control", id });
      p.choices.forEach((c, k) => control.append(el("option", { value: String(k), text: c })));
      control.addEventListener("change", () => send({ t: "text", i: p.index, s: p.choices[control.value] }));
      row.append(control);
    } else if (p.kind === "int") {
      control = el("input", { type: "number", class: "control", id, min: String(p.min), max: String(p.max),
                              step: "1", inputmode: "numeric" });
      const step = (d) => {
        const v = Math.min(p.max, Math.max(p.min, Math.round(p.plain) + d));
        send({ t: "text", i: p.index, s: String(v) });
      };
      const down = el("button", { type: "button", class: "stepper", "aria-label": "Decrease " + p.name, text: "−" });
      const up = el("button", { type: "button", class: "stepper", "aria-label": "Increase " + p.name, text: "+" });
      down.addEventListener("click", () => step(-1));
      up.addEventListener("click", () => step(1));
      control.addEventListener("change", () => {
        if (control.value !== "") send({ t: "text", i: p.index, s: control.value });
      });
      row.append(down, control, up);
    } else {
      // A float (or any parameter of a plug-in without a descriptor): the
      // slider moves the normalized value, so the plug-in's own mapping applies.
      control = el("input", { type: "range", class: "control", id, min: "0", max: "1", step: "any" });
      // While the slider is held, and briefly after a key moved it, the
      // values coming back are older than the hand's and do not move it.
      const moveTo = (v, holdMs) => {
        v = Math.min(1, Math.max(0, v));
        control.value = String(v);
        busyUntil.set(p.index, Math.max(busyUntil.get(p.index) || 0, performance.now() + holdMs));
        send({ t: "set", i: p.index, v });
      };
      control.addEventListener("pointerdown", () => busyUntil.set(p.index, Infinity));
      control.addEventListener("input", () => moveTo(parseFloat(control.value), 0));
      control.addEventListener("keydown", (e) => {
        const fine = e.shiftKey ? 0.001 : 0.01;
        const steps = { ArrowUp: fine, ArrowRight: fine, ArrowDown: -fine, ArrowLeft: -fine,
                        PageUp: 0.1, PageDown: -0.1 };
        if (e.key in steps) moveTo(parseFloat(control.value) + steps[e.key], 150);
        else if (e.key === "Home") moveTo(0, 150);
        else if (e.key === "End") moveTo(1, 150);
        else return;
        e.preventDefault();
      });
      row.append(control, textBox);
    }
    if (p.kind !== "float") row.append(textBox);
    const toDefault = () => {
      if (p.described) send({ t: "default", i: p.index });
      else say("This plug-in reports no defaults.");
    };
    control.addEventListener("dblclick", toDefault);
    control.addEventListener("keydown", (e) => {
      if (e.key === "Delete") { e.preventDefault(); toDefault(); }
    });
    control.title = "Double-click or press Delete for the default";
    box.append(row, meta);

    p.update = (n, text) => {
      p.value = n;
      p.text = text;
      if (document.activeElement !== textBox) textBox.value = text;
      const mine = (busyUntil.get(p.index) || 0) > performance.now();
      if (p.kind === "bool") {
        control.checked = n >= 0.5;
        control.setAttribute("aria-checked", String(n >= 0.5));
      } else if (p.kind === "choice") {
        const c = p.choices.length;
        const k = c < 2 ? 0 : Math.min(c - 1, Math.max(0, Math.round(n * (c - 1))));
        if (document.activeElement !== control) control.value = String(k);
        p.plain = k;
      } else if (p.kind === "int") {
        p.plain = Math.round(p.min + n * (p.max - p.min));
        if (document.activeElement !== control) control.value = String(p.plain);
      } else if (!mine) {
        control.value = String(n);
      } else if (!p.catchUp) {
        // Once the hand is off, the slider shows the host's latest value.
        p.catchUp = true;
        const settle = () => {
          const wait = (busyUntil.get(p.index) || 0) - performance.now();
          if (wait > 0) { setTimeout(settle, Math.min(wait, 1000) + 5); return; }
          p.catchUp = false;
          control.value = String(p.value);
        };
        settle();
      }
      control.setAttribute("aria-valuetext", text);
      box.dataset.display = text;
    };
    p.node = box;
    return box;
  }

  function paramsFrom(hello) {
    const names = hello.names || [];
    const described = hello.descriptor && Array.isArray(hello.descriptor.params) ? hello.descriptor.params : null;
    const list = names.map((nl, i) => ({ index: i, kind: "float", name: nl[0], unit: nl[1], described: false,
                                          min: 0, max: 1, skew: 1, log: false, decimals: 3, choices: [] }));
    if (described) {
      for (const d of described) {
        if (!(d.index >= 0 && d.index < list.length)) continue;
        const kind = ["float", "int", "bool", "choice"].includes(d.kind) ? d.kind : "float";
        list[d.index] = { index: d.index, id: d.id, kind, name: d.name, unit: d.unit || "", described: true,
                          min: d.min, max: d.max, def: d.default, skew: d.skew, log: d.log,
                          decimals: d.decimals, choices: d.choices || [] };
      }
    }
    return list;
  }

  function isQlume(hello) {
    return hello.descriptor && hello.descriptor.name === "Q-LUME" && (hello.names || []).length === 145;
  }

  function build(hello) {
    const main = $("params");
    main.replaceChildren();
    params = paramsFrom(hello);
    textOnly = hello.textOnly;
    const title = hello.plugin || (hello.descriptor && hello.descriptor.name) || "plug-in";
    $("title").textContent = title + " — qlume play";
    document.title = title + " — qlume play";
    const section = (title, quiet, open) => {
      const s = el("details", { class: "section" + (quiet ? " quiet" : "") });
      if (open) s.open = true;
      s.append(el("summary", { text: title }));
      main.append(s);
      return s;
    };
    if (isQlume(hello)) {
      for (const sec of QLUME_SECTIONS) {
        const s = section(sec.title, sec.quiet, !sec.closed);
        const groups = sec.groups || [[null, sec.from, sec.to]];
        for (const [name, from, to] of groups) {
          if (name) s.append(el("h3", { text: name }));
          const grid = el("div", { class: "grid" });
          for (let i = from; i <= to; i++) grid.append(makeParam(params[i], !!sec.quiet));
          s.append(grid);
        }
      }
    } else {
      const s = section(hello.descriptor ? "Parameters" : "Parameters (from the plug-in's VST 2 names)", false, true);
      const grid = el("div", { class: "grid" });
      for (const p of params) grid.append(makeParam(p, false));
      s.append(grid);
    }
    for (const [i, n, text] of hello.values || []) if (params[i]) params[i].update(n, text);
    setPrograms(hello.programs || [], hello.program);
  }

  function setPrograms(names, current) {
    const select = $("program");
    select.replaceChildren();
    if (!names.length) {
      select.append(el("option", { text: "no programs" }));
      select.disabled = true;
      return;
    }
    names.forEach((n, k) => select.append(el("option", { value: String(k), text: k + ": " + n })));
    select.disabled = false;
    if (current >= 0) select.value = String(current);
  }
  $("program").addEventListener("change", () => send({ t: "program", n: parseInt($("program").value, 10) }));

  function showStatus(s) {
    const pct = (x) => (Math.round(x * 10) / 10).toFixed(1) + " %";
    $("status").textContent = "DSP " + pct(s.dspLoad) + " · plug-in " + pct(s.pluginShare) +
      " · xruns " + s.xruns + " · notes " + s.notes +
      (s.sampleRate ? " · " + s.sampleRate + " Hz, " + s.period + " frames" : "");
    $("status").dataset.xruns = String(s.xruns);
    $("status").dataset.moves = s.movesReceived + "/" + s.movesForwarded;
  }

  // ---- connection -------------------------------------------------------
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
      if (m.type === "hello") {
        build(m);
        document.body.dataset.ready = "1";
      } else if (m.type === "values") {
        for (const [i, n, text] of m.v) if (params[i] && params[i].update) params[i].update(n, text);
      } else if (m.type === "programs") {
        setPrograms(m.names, m.current);
      } else if (m.type === "status") {
        showStatus(m);
      } else if (m.type === "refused") {
        const p = params[m.i];
        say("The plug-in did not accept “" + m.text + "” for " + (p ? p.name : "parameter " + m.i) + ".");
      }
    };
  }

  // ---- state ------------------------------------------------------------
  $("save").href = withToken("/state.fxp");
  $("load").addEventListener("change", async () => {
    const file = $("load").files[0];
    if (!file) return;
    try {
      const response = await fetch(withToken("/state"), { method: "POST", body: await file.arrayBuffer(),
                                                           headers: { "Content-Type": "application/octet-stream" } });
      const text = (await response.text()).trim();
      say(response.ok ? "" : "Load failed: " + text);
      $("connection").textContent = response.ok ? "state loaded from " + file.name : "connected";
    } catch (error) {
      say("Load failed: " + error);
    }
    $("load").value = "";
  });

  // ---- keyboard ---------------------------------------------------------
  const NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"];
  // Key codes by position, so the layout of the computer's keyboard does not matter.
  const CODES = ["KeyA", "KeyW", "KeyS", "KeyE", "KeyD", "KeyF", "KeyT", "KeyG", "KeyY", "KeyH", "KeyU", "KeyJ",
                 "KeyK", "KeyO", "KeyL", "KeyP", "Semicolon"];
  const LETTERS = ["A", "W", "S", "E", "D", "F", "T", "G", "Y", "H", "U", "J", "K", "O", "L", "P", ";"];
  const KEYS = 25;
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
    send({ t: "note", n: note, v: velocity() });
    mark(note);
  }
  function stop(source) {
    if (!sounding.has(source)) return;
    const note = sounding.get(source);
    sounding.delete(source);
    if (![...sounding.values()].includes(note)) send({ t: "off", n: note });
    mark(note);
  }
  // Every note off, also those another page or a MIDI keyboard holds.
  $("panic").addEventListener("click", () => {
    const notes = [...sounding.values()];
    sounding.clear();
    notes.forEach(mark);
    send({ t: "panic" });
  });
  function drawKeyboard() {
    const board = $("keyboard");
    board.replaceChildren();
    keyNodes.length = 0;
    const whites = [];
    for (let k = 0; k < KEYS; k++) if (![1, 3, 6, 8, 10].includes((base + k) % 12)) whites.push(k);
    const width = 100 / whites.length;
    let white = 0;
    for (let k = 0; k < KEYS; k++) {
      const note = base + k;
      const black = [1, 3, 6, 8, 10].includes(note % 12);
      const letter = k < LETTERS.length ? LETTERS[k] : "";
      const label = note % 12 === 0 ? noteName(note) : "";
      const key = el("button", { type: "button", class: "key" + (black ? " black" : " white"),
                                 "aria-label": noteName(note) + (letter ? ", key " + letter : ""),
                                 "aria-pressed": "false", "data-note": String(note) });
      key.textContent = label + (letter ? (label ? " " : "") + letter : "");
      if (black) key.style.left = (white * width - width * 0.3) + "%";
      else white++;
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
    $("octave").textContent = noteName(base) + "–" + noteName(base + KEYS - 1);
  }
  function shiftOctave(d) {
    const next = base + 12 * d;
    if (next < 0 || next + KEYS - 1 > 127) return;
    for (const source of [...sounding.keys()]) stop(source);
    base = next;
    drawKeyboard();
  }
  $("octave-down").addEventListener("click", () => shiftOctave(-1));
  $("octave-up").addEventListener("click", () => shiftOctave(1));
  $("velocity").addEventListener("input", () => { $("velocity-value").textContent = $("velocity").value; });
  const typing = (t) => t && (t.tagName === "INPUT" && t.type !== "range" && t.type !== "checkbox" ||
                              t.tagName === "SELECT" || t.tagName === "TEXTAREA");
  document.addEventListener("keydown", (e) => {
    if (!$("computer-keys").checked || typing(e.target) || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.target && e.target.type === "range" && e.code.startsWith("Arrow")) return;
    if (e.code === "KeyZ") { shiftOctave(-1); e.preventDefault(); return; }
    if (e.code === "KeyX") { shiftOctave(1); e.preventDefault(); return; }
    const k = CODES.indexOf(e.code);
    if (k < 0) return;
    e.preventDefault();
    if (!e.repeat) start("code:" + e.code, base + k);
  });
  document.addEventListener("keyup", (e) => stop("code:" + e.code));
  window.addEventListener("blur", () => { for (const source of [...sounding.keys()]) stop(source); });

  drawKeyboard();
  connect();
})();
