// kaven-view's page: asks the server for previews as the options change, shows them in a
// grid of four or a before/after split, and saves the full-size outputs.
//
// Every panel shows the same place of the picture: one centre and one zoom for all, in
// the pixels of the (final) preview. At 100 % one preview pixel is one device pixel, so
// that what is seen is the preview's own samples.
"use strict";

(() => {
  const token = document.querySelector('meta[name="kaven-token"]').content;
  const METHODS = ["kaven", "ace", "rsr"];
  const LABELS = { original: "Original", kaven: "KAVEN", ace: "ACE", rsr: "RSR" };
  const ZOOMS = [0.125, 0.25, 0.5, 1, 2, 4, 8, 16];
  const $ = (id) => document.getElementById(id);

  const state = {
    info: null,
    picture: null,
    broken: new Map(), // picture -> the reason it cannot be shown
    shown: null, // the preview drawn, as the server described it
    images: {}, // original, kaven, ace, rsr -> { canvas, data, histogram }
    width: 0, // the final preview's size: the coordinates of zoom and pan
    height: 0,
    view: "grid",
    method: "kaven",
    split: 0.5,
    zoom: null, // null: fit the panel; otherwise device pixels per preview pixel
    centre: { x: 0, y: 0 },
    saving: null,
    automatic: true, // the picture shown was opened by the page, not chosen
  };

  // ---- talking to the server ----

  async function api(path, { data, signal } = {}) {
    const init = { headers: { "X-Kaven-Token": token }, signal, cache: "no-store" };
    if (data !== undefined) {
      init.method = "POST";
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(data);
    }
    const response = await fetch(path, init);
    let json;
    try {
      json = await response.json();
    } catch (error) {
      json = { error: `${response.status} ${response.statusText}` };
    }
    return { status: response.status, json };
  }

  const busyReasons = new Map();
  function busy(what, text) {
    if (text) busyReasons.set(what, text);
    else busyReasons.delete(what);
    const texts = [...busyReasons.values()];
    document.body.dataset.busy = texts.length ? "true" : "false";
    $("status-text").textContent = texts.length ? texts.join(" · ") : "Ready";
  }

  function showError(text) {
    $("error").hidden = !text;
    $("error").textContent = text || "";
  }

  // ---- the options ----

  function whole(id, label, low, high) {
    const text = $(id).value.trim();
    const value = Number(text);
    if (!/^\d+$/.test(text) || value < low || value > high) {
      throw new RangeError(`${label} must be a whole number from ${low} to ${high}`);
    }
    return value;
  }

  function options() {
    const generated = $("sprays-generated").checked;
    const chosen = {
      spp: whole("spp", "Sprays per pixel", 1, 2147483647),
      pps: whole("pps", "Points per spray", 1, 2147483647),
      slope: whole("slope", "The slope", 1, 128),
      regulator: $("regulator").checked,
      linearize: $("linearize").checked,
      extend: $("extend").checked,
      seed: whole("seed", "The seed", 0, 2147483647),
      sprays: { given: !generated },
    };
    if (generated) {
      const radius = Number($("gen-radius").value);
      if (!(radius > 0 && Number.isFinite(radius))) {
        throw new RangeError("The radius must be a positive number");
      }
      Object.assign(chosen.sprays, {
        n: whole("gen-n", "The number of sprays", 1, 400000),
        pps: whole("gen-pps", "The points per generated spray", 1, 400000),
        radius,
        seed: whole("gen-seed", "The sprays' seed", 0, Number.MAX_SAFE_INTEGER),
        uniform: $("gen-uniform").checked,
      });
    }
    return chosen;
  }

  function sameOptions(a, b) {
    return JSON.stringify(a) === JSON.stringify(b);
  }

  // ---- previews ----

  let previewTimer = 0;
  let previewController = null;
  let previewNumber = 0;

  function schedulePreview(delay) {
    clearTimeout(previewTimer);
    previewTimer = setTimeout(preview, delay);
  }

  async function preview() {
    if (!state.picture) return;
    let chosen;
    try {
      chosen = options();
    } catch (error) {
      showError(error.message);
      return;
    }
    showError("");
    if (previewController) previewController.abort();
    const controller = new AbortController();
    previewController = controller;
    const number = ++previewNumber;
    const picture = state.picture;
    try {
      for (const stage of ["coarse", "fine"]) {
        busy("preview", stage === "coarse" ? "Computing a quick preview…" : "Refining the preview…");
        const { status, json } = await api("/api/preview", {
          data: { picture, stage, options: chosen },
          signal: controller.signal,
        });
        if (number !== previewNumber) return; // a newer preview owns the page
        if (status === 409) break; // stopped on the server by a newer call
        if (status === 422 && state.automatic) {
          // The picture opened at start cannot be read: say so, and open the next one.
          unreadable(picture, json.error);
          const next = state.info.pictures.find((name) => !state.broken.has(name));
          if (next) {
            busy("preview", null);
            choose(next, true);
            return;
          }
        }
        if (status !== 200) {
          showError(json.error);
          break;
        }
        await show(json);
        if (number !== previewNumber) return;
        if (json.final) break;
      }
    } catch (error) {
      if (error.name === "AbortError") return;
      if (number === previewNumber) showError(`The preview failed: ${error.message}`);
    }
    if (number === previewNumber) busy("preview", null);
  }

  async function decode(url) {
    const image = new Image();
    image.src = url;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    context.drawImage(image, 0, 0);
    const data = context.getImageData(0, 0, canvas.width, canvas.height);
    return { canvas, data, histogram: histogramOf(data) };
  }

  async function show(answer) {
    const names = ["original", ...METHODS];
    const decoded = await Promise.all(names.map((name) => decode(answer.images[name])));
    const newPicture = !state.shown || state.shown.picture !== answer.picture;
    names.forEach((name, i) => {
      state.images[name] = decoded[i];
    });
    state.shown = answer;
    if (newPicture || state.width !== answer.fine.width || state.height !== answer.fine.height) {
      state.width = answer.fine.width;
      state.height = answer.fine.height;
      state.zoom = null;
      state.centre = { x: state.width / 2, y: state.height / 2 };
    }
    document.body.dataset.preview = answer.final ? "final" : "coarse";
    describe(answer);
    render();
  }

  function describe(answer) {
    const size = `${answer.width} × ${answer.height}`;
    const full = `${answer.full.width} × ${answer.full.height}`;
    const counts = `spp ${answer.spp}, pps ${answer.pps}`;
    let text;
    if (!answer.final) {
      text = `Quick preview of a ${size} copy; refining…`;
    } else if (answer.exact) {
      text = `The full-size result: the picture is ${full}, no larger than the preview (${counts}).`;
    } else {
      text = `Preview: kaven's exact result for a ${size} copy of the ${full} picture ` +
        `(an area average; ${counts}). It is not a crop of the full-size result, which Save writes.`;
    }
    if (answer.depth === 16) text += " 16-bit samples are shown rounded to 8 bits.";
    $("preview-note").textContent = text;
  }

  // ---- drawing ----

  function histogramOf(data) {
    const counts = [new Uint32Array(256), new Uint32Array(256), new Uint32Array(256)];
    const pixels = data.data;
    for (let i = 0; i < pixels.length; i += 4) {
      counts[0][pixels[i]] += 1;
      counts[1][pixels[i + 1]] += 1;
      counts[2][pixels[i + 2]] += 1;
    }
    return counts;
  }

  function fitCanvas(canvas) {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
  }

  function scaleFor(canvas) {
    if (state.zoom) return state.zoom;
    return Math.min(canvas.width / state.width, canvas.height / state.height);
  }

  // Where the preview's top left corner falls on the canvas, on a whole device pixel so
  // that at 100 % every preview pixel lands on one canvas pixel.
  function originFor(canvas, scale) {
    return {
      x: Math.round(canvas.width / 2 - state.centre.x * scale),
      y: Math.round(canvas.height / 2 - state.centre.y * scale),
    };
  }

  function paint(context, image, scale, origin) {
    context.imageSmoothingEnabled = image.canvas.width !== state.width || scale < 1;
    context.drawImage(image.canvas, origin.x, origin.y, state.width * scale, state.height * scale);
  }

  function drawViewport(canvas, draw) {
    fitCanvas(canvas);
    const context = canvas.getContext("2d", { willReadFrequently: true });
    context.clearRect(0, 0, canvas.width, canvas.height);
    if (!state.images.original) return;
    const scale = scaleFor(canvas);
    draw(context, scale, originFor(canvas, scale));
  }

  function drawHistogram(canvas, image) {
    fitCanvas(canvas);
    const context = canvas.getContext("2d");
    context.clearRect(0, 0, canvas.width, canvas.height);
    if (!image) return;
    const counts = image.histogram;
    // Scaled to the tallest bin inside the range: clipped shadows and highlights pile
    // up at 0 and 255 and would flatten the rest.
    let top = 1;
    for (const channel of counts) {
      for (let v = 1; v < 255; v += 1) top = Math.max(top, channel[v]);
    }
    const colours = ["rgba(220,40,40,0.45)", "rgba(30,160,60,0.45)", "rgba(40,80,230,0.45)"];
    const w = canvas.width;
    const h = canvas.height;
    counts.forEach((channel, c) => {
      context.fillStyle = colours[c];
      context.beginPath();
      context.moveTo(0, h);
      for (let v = 0; v < 256; v += 1) {
        const x = (v / 255) * w;
        context.lineTo(x, h - Math.min(1, channel[v] / top) * h);
      }
      context.lineTo(w, h);
      context.closePath();
      context.fill();
    });
  }

  function render() {
    if (state.view === "grid") {
      for (const panel of document.querySelectorAll("#grid .panel")) {
        const image = state.images[panel.dataset.image];
        drawViewport(panel.querySelector(".viewport"), (context, scale, origin) => {
          paint(context, image, scale, origin);
        });
        drawHistogram(panel.querySelector(".histogram"), image);
      }
    } else {
      const canvas = document.querySelector("#split .viewport");
      drawViewport(canvas, (context, scale, origin) => {
        paint(context, state.images.original, scale, origin);
        const at = splitPixel(canvas);
        context.save();
        context.beginPath();
        context.rect(at, 0, canvas.width - at, canvas.height);
        context.clip();
        paint(context, state.images[state.method], scale, origin);
        context.restore();
      });
      $("handle").style.left = `${state.split * 100}%`;
      $("handle").setAttribute("aria-valuenow", String(Math.round(state.split * 100)));
      drawHistogram(document.querySelector('#split .histogram[data-of="original"]'),
        state.images.original);
      drawHistogram(document.querySelector('#split .histogram[data-of="method"]'),
        state.images[state.method]);
    }
    const sample = document.querySelector(state.view === "grid" ? "#grid .viewport" : "#split .viewport");
    if (state.width) {
      const percent = Math.round(scaleFor(sample) * 100);
      $("zoom-level").textContent = state.zoom ? `${percent} %` : `Fit (${percent} %)`;
    }
  }

  // The first canvas column that shows the result rather than the original.
  function splitPixel(canvas) {
    return Math.round(canvas.width * state.split);
  }

  // ---- zoom, pan and the split handle ----

  function clampCentre() {
    state.centre.x = Math.min(Math.max(state.centre.x, 0), state.width);
    state.centre.y = Math.min(Math.max(state.centre.y, 0), state.height);
  }

  function currentScale() {
    const sample = document.querySelector(state.view === "grid" ? "#grid .viewport" : "#split .viewport");
    return scaleFor(sample);
  }

  function zoomTo(scale) {
    state.zoom = scale;
    if (scale === null) state.centre = { x: state.width / 2, y: state.height / 2 };
    render();
  }

  function zoomStep(direction) {
    if (!state.width) return;
    const now = currentScale();
    const next = direction > 0 ? ZOOMS.find((z) => z > now * 1.001) : [...ZOOMS].reverse().find((z) => z < now / 1.001);
    if (next) zoomTo(next);
  }

  function panBy(dx, dy) {
    const scale = currentScale();
    state.centre.x -= dx / scale;
    state.centre.y -= dy / scale;
    clampCentre();
    render();
  }

  function wirePanning(canvas) {
    let last = null;
    canvas.addEventListener("pointerdown", (event) => {
      last = { x: event.clientX, y: event.clientY };
      canvas.setPointerCapture(event.pointerId);
      canvas.style.cursor = "grabbing";
    });
    canvas.addEventListener("pointermove", (event) => {
      if (!last) return;
      const ratio = window.devicePixelRatio || 1;
      panBy((event.clientX - last.x) * ratio, (event.clientY - last.y) * ratio);
      last = { x: event.clientX, y: event.clientY };
    });
    const end = () => {
      last = null;
      canvas.style.cursor = "";
    };
    canvas.addEventListener("pointerup", end);
    canvas.addEventListener("pointercancel", end);
    canvas.addEventListener("keydown", (event) => {
      const step = 40 * (window.devicePixelRatio || 1);
      const moves = { ArrowLeft: [step, 0], ArrowRight: [-step, 0], ArrowUp: [0, step], ArrowDown: [0, -step] };
      if (moves[event.key]) {
        panBy(...moves[event.key]);
      } else if (event.key === "+" || event.key === "=") {
        zoomStep(1);
      } else if (event.key === "-") {
        zoomStep(-1);
      } else if (event.key === "0") {
        zoomTo(null);
      } else if (event.key === "1") {
        zoomTo(1);
      } else {
        return;
      }
      event.preventDefault();
    });
  }

  function wireHandle() {
    const handle = $("handle");
    const box = handle.parentElement;
    let dragging = false;
    const follow = (event) => {
      const rect = box.getBoundingClientRect();
      state.split = Math.min(Math.max((event.clientX - rect.left) / rect.width, 0), 1);
      render();
    };
    handle.addEventListener("pointerdown", (event) => {
      dragging = true;
      handle.setPointerCapture(event.pointerId);
      event.stopPropagation();
    });
    handle.addEventListener("pointermove", (event) => {
      if (dragging) follow(event);
    });
    handle.addEventListener("pointerup", () => {
      dragging = false;
    });
    handle.addEventListener("keydown", (event) => {
      const moves = { ArrowLeft: -0.02, ArrowRight: 0.02, PageDown: -0.1, PageUp: 0.1 };
      if (event.key in moves) state.split = Math.min(Math.max(state.split + moves[event.key], 0), 1);
      else if (event.key === "Home") state.split = 0;
      else if (event.key === "End") state.split = 1;
      else return;
      event.preventDefault();
      render();
    });
  }

  function showView(view) {
    state.view = view;
    $("grid").hidden = view !== "grid";
    $("split").hidden = view !== "split";
    $("show-grid").setAttribute("aria-pressed", String(view === "grid"));
    $("show-split").setAttribute("aria-pressed", String(view === "split"));
    render();
  }

  // ---- the folder's strip ----

  // automatic: chosen by the page rather than by the user.
  function choose(name, automatic = false) {
    if (state.broken.has(name)) {
      showError(state.broken.get(name));
      return;
    }
    state.automatic = automatic;
    state.picture = name;
    $("picture-name").textContent = name;
    for (const button of document.querySelectorAll("#thumbnails button")) {
      button.setAttribute("aria-current", String(button.dataset.picture === name));
    }
    schedulePreview(0);
  }

  function markBroken(button, name, reason) {
    state.broken.set(name, reason);
    button.classList.add("broken");
    button.setAttribute("aria-disabled", "true");
    button.title = reason;
    const text = document.createElement("span");
    text.className = "reason";
    text.textContent = reason;
    button.append(text);
  }

  function unreadable(name, reason) {
    if (state.broken.has(name)) return;
    const button = document.querySelector(`#thumbnails button[data-picture="${CSS.escape(name)}"]`);
    if (button) markBroken(button, name, reason);
    else state.broken.set(name, reason);
  }

  async function thumbnail(button, name) {
    const response = await fetch(`/api/thumbnail?picture=${encodeURIComponent(name)}`, {
      headers: { "X-Kaven-Token": token },
    });
    if (response.ok) {
      const image = document.createElement("img");
      image.alt = "";
      image.src = URL.createObjectURL(await response.blob());
      button.prepend(image);
      return;
    }
    let reason = `${response.status} ${response.statusText}`;
    try {
      reason = (await response.json()).error;
    } catch (error) {
      // the status says it
    }
    if (state.broken.has(name)) return;
    markBroken(button, name, reason);
    if (state.picture === name && !state.automatic) showError(reason);
  }

  function buildStrip(info) {
    const list = $("thumbnails");
    const entries = [...info.pictures.map((name) => [name, null]),
      ...info.outside.map((name) => [name, `${name}: leads outside the folder`])];
    entries.sort((a, b) => (a[0] < b[0] ? -1 : 1));
    const queue = [];
    for (const [name, reason] of entries) {
      const item = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.dataset.picture = name;
      const label = document.createElement("span");
      label.textContent = name;
      button.append(label);
      button.addEventListener("click", () => choose(name));
      item.append(button);
      list.append(item);
      if (reason) markBroken(button, name, reason);
      else queue.push([button, name]);
    }
    // A few at a time: each is a whole picture read on the server.
    const next = async () => {
      while (queue.length) {
        const [button, name] = queue.shift();
        try {
          await thumbnail(button, name);
        } catch (error) {
          markBroken(button, name, error.message);
        }
      }
    };
    for (let i = 0; i < 3; i += 1) next();
    if (info.ignored) {
      $("strip-note").textContent = `${info.ignored} other file${info.ignored === 1 ? "" : "s"} of the folder ${info.ignored === 1 ? "is" : "are"} not a picture kaven reads.`;
    }
    $("strip").hidden = false;
  }

  // ---- saving ----

  function saveDone(report) {
    $("cancel-save").disabled = true;
    $("save").disabled = false;
    busy("save", null);
    if (report.state === "done") {
      $("save-status").textContent = "Saved.";
      const files = $("save-files");
      files.replaceChildren(...report.files.map((file) => {
        const item = document.createElement("li");
        item.textContent = file;
        return item;
      }));
      const commands = $("save-commands");
      commands.replaceChildren();
      const order = [["kaven-sprays", "The spray file, made by kaven-sprays:"],
        ["kaven", "kaven:"], ["kaven-batch", "kaven-batch:"]];
      for (const [name, title] of order) {
        if (!report.commands[name]) continue;
        const heading = document.createElement("p");
        heading.textContent = title;
        const text = document.createElement("pre");
        text.dataset.command = name;
        text.tabIndex = 0;
        text.textContent = report.commands[name];
        commands.append(heading, text);
      }
      $("save-result").hidden = false;
    } else if (report.state === "cancelled") {
      $("save-status").textContent = "Cancelled: nothing was written.";
    } else {
      $("save-status").textContent = `Save failed: ${report.error}`;
    }
    document.body.dataset.save = report.state;
  }

  async function save() {
    let chosen;
    let quality;
    try {
      chosen = options();
      quality = whole("quality", "The quality", 1, 100);
    } catch (error) {
      $("save-status").textContent = error.message;
      return;
    }
    if (!state.picture || state.broken.has(state.picture)) return;
    $("save-result").hidden = true;
    const { status, json } = await api("/api/save", {
      data: { picture: state.picture, options: chosen, format: $("format").value || null, quality },
    });
    if (status !== 202) {
      $("save-status").textContent = json.error;
      return;
    }
    state.saving = json.job;
    document.body.dataset.save = "running";
    $("save").disabled = true;
    $("cancel-save").disabled = false;
    $("save-progress").hidden = false;
    $("save-progress").value = 0;
    $("save-status").textContent = "Saving the full-size outputs…";
    busy("save", `Saving ${state.picture}…`);
    for (;;) {
      await new Promise((resolve) => { setTimeout(resolve, 200); });
      const answer = await api(`/api/save?job=${encodeURIComponent(json.job)}`);
      const report = answer.json;
      if (answer.status !== 200) {
        saveDone({ state: "failed", error: report.error });
        return;
      }
      if (report.rows) $("save-progress").value = report.rows_done / report.rows;
      if (report.state !== "running") {
        if (report.state === "done") $("save-progress").value = 1;
        saveDone(report);
        return;
      }
    }
  }

  async function cancelSave() {
    if (!state.saving) return;
    $("save-status").textContent = "Cancelling…";
    await api("/api/save/cancel", { data: { job: state.saving } });
  }

  // ---- what the browser tests read ----

  function base64Of(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  window.kavenView = {
    shown: () => state.shown && {
      picture: state.shown.picture,
      final: state.shown.final,
      options: state.shown.options,
      width: state.shown.width,
      height: state.shown.height,
    },
    // The RGBA samples of one of the images drawn, as the page decoded them.
    pixels(name) {
      const { data } = state.images[name];
      return { width: data.width, height: data.height, rgba: base64Of(data.data) };
    },
    // Where the preview lies on one viewport, and what the viewport shows in the
    // rectangle [x, x + width) x [y, y + height) of its canvas pixels, when asked.
    viewport(selector, rectangle) {
      const canvas = document.querySelector(selector);
      const scale = scaleFor(canvas);
      const answer = {
        canvas: { width: canvas.width, height: canvas.height },
        scale,
        origin: originFor(canvas, scale),
        split: splitPixel(canvas),
      };
      if (rectangle) {
        const { x, y, width, height } = rectangle;
        const data = canvas.getContext("2d").getImageData(x, y, width, height);
        Object.assign(answer, { width, height, rgba: base64Of(data.data) });
      }
      return answer;
    },
  };

  // ---- start ----

  function wire() {
    const form = $("controls");
    form.addEventListener("submit", (event) => event.preventDefault());
    form.addEventListener("input", (event) => {
      if (event.target.closest("#sprays, fieldset:first-of-type")) schedulePreview(300);
    });
    form.addEventListener("change", (event) => {
      if (event.target.name === "sprays") {
        $("generator").setAttribute("aria-disabled", String(!$("sprays-generated").checked));
      }
      if (event.target.closest("#sprays, fieldset:first-of-type")) schedulePreview(0);
    });
    $("save").addEventListener("click", save);
    $("cancel-save").addEventListener("click", cancelSave);
    $("show-grid").addEventListener("click", () => showView("grid"));
    $("show-split").addEventListener("click", () => showView("split"));
    $("split-method").addEventListener("change", (event) => {
      state.method = event.target.value;
      $("split-label").textContent = LABELS[state.method];
      render();
    });
    $("zoom-fit").addEventListener("click", () => zoomTo(null));
    $("zoom-100").addEventListener("click", () => zoomTo(1));
    $("zoom-in").addEventListener("click", () => zoomStep(1));
    $("zoom-out").addEventListener("click", () => zoomStep(-1));
    for (const canvas of document.querySelectorAll("canvas.viewport")) wirePanning(canvas);
    wireHandle();
    window.addEventListener("resize", render);
  }

  async function start() {
    wire();
    busy("start", "Loading…");
    const { status, json: info } = await api("/api/info");
    busy("start", null);
    if (status !== 200) {
      showError(info.error);
      return;
    }
    state.info = info;
    $("output-folder").textContent = info.output;
    if (info.sprays) {
      $("sprays-file-name").textContent = `${info.sprays.name} (${info.sprays.count} × ${info.sprays.pps}, -sf)`;
      $("sprays-given").checked = true;
    } else {
      $("sprays-file-choice").hidden = true;
      $("sprays-generated").checked = true;
    }
    $("generator").setAttribute("aria-disabled", String(!$("sprays-generated").checked));
    if (info.source.kind === "folder") buildStrip(info);
    if (info.pictures.length) choose(info.pictures[0], true);
    else showError("No picture kaven reads is in the folder.");
  }

  start();
})();
