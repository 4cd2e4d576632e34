// The page of `panelhost serve`. Everything a module says (names, tooltips,
// faults, the trace) goes into the page as text (textContent), never as
// HTML. The picture is panelhost's own drawing, put into the canvas
// unchanged: a float16 canvas keeps straight-alpha 8-bit pixels exactly
// through putImageData and getImageData, where an 8-bit one would round the
// half-transparent pixels through premultiplied alpha.
//
// What the page has done is kept in data attributes, for whoever watches it
// (the browser tests wait on them): body[data-requested] the last token
// change the server took, body[data-listed] the last one the lists show,
// canvas[data-applied] the last one the picture shows, body[data-polls] the
// state answers read, body[data-rests] and [data-rested] how often and where
// (picture pixels "x,y") the pointer last came to rest, canvas[data-zoom]
// the zoom the picture is shown at; #trace[data-updates] how often the
// trace pane was written, #trace[data-paused] whether it is held.
'use strict';

const picture = document.getElementById('picture');
const tooltip = document.getElementById('tooltip');
let context = null;
let state = null;
let drawnFrame = -1;
let tokensShown = '';
let requested = 0;
let polls = 0;
// Token changes the server refused, by token, with its reason: shown beside
// the token's field and in the status line until the token is set again.
const refused = new Map();

function canvasContext() {
  if (!context) {
    try {
      context = picture.getContext('2d', { colorType: 'float16' });
    } catch (e) {
      context = null;
    }
    if (!context) context = picture.getContext('2d');
  }
  return context;
}

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

async function send(token, value) {
  let why = null;
  try {
    const res = await fetch('api/set', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token, value: String(value) }),
    });
    const answer = await res.json().catch(() => null);
    if (res.ok && answer && answer.request) {
      requested = Math.max(requested, answer.request);
      document.body.dataset.requested = String(requested);
    } else {
      why = answer && typeof answer.error === 'string' ? answer.error : `refused (HTTP ${res.status})`;
    }
  } catch (e) {
    why = `no answer from panelhost (${e})`;
  }
  refused.delete(token);
  if (why !== null) refused.set(token, why);
  showRefusal(token);
  if (state) showStatus(state);
}

// The server's word on a token's last change, beside its field.
function showRefusal(token) {
  const row = document.querySelector(`.control[data-token="${token}"]`);
  if (!row) return;
  const why = refused.get(token) ?? '';
  row.querySelector('.error').textContent = why;
  row.querySelector('.number').setAttribute('aria-invalid', why ? 'true' : 'false');
}

// The decimals a number is written with: 1 for 0.1, 5 for 1e-5, 0 for 100.
function decimalsOf(x) {
  const [mantissa, exponent] = String(x).split('e');
  const dot = mantissa.indexOf('.');
  const decimals = (dot < 0 ? 0 : mantissa.length - dot - 1) - Number(exponent ?? 0);
  return Math.min(Math.max(decimals, 0), 20);
}

// A slider's value as the nearest multiple of the token's step from the
// low end of its range, written with no more decimals than the two have
// (14.8, not 14.799999999999999 or 14.83783783783784).
function onStep(value, low, step) {
  const n = Math.round((Number(value) - low) / step);
  return String(Number((low + n * step).toFixed(Math.max(decimalsOf(step), decimalsOf(low)))));
}

function buildControls(tokens) {
  const box = document.getElementById('controls');
  box.replaceChildren();
  for (const t of tokens) {
    const row = el('div', null, 'control');
    row.dataset.token = t.token;
    // The label names the number field; the slider is labelled by it too,
    // and both are described by the tokens file's description.
    const text = t.name ? `${t.name} (${t.token})` + (t.unit ? ` ${t.unit}` : '') : String(t.token);
    const label = el('label', text);
    label.id = `label-${t.token}`;
    label.htmlFor = `number-${t.token}`;
    row.append(label);
    const hint = t.description ? el('div', t.description, 'hint') : null;
    if (hint) {
      hint.id = `hint-${t.token}`;
      label.title = t.description;
    }
    const describe = (input) => { if (hint) input.setAttribute('aria-describedby', hint.id); };
    if (t.range) {
      const slider = el('input');
      slider.type = 'range';
      slider.min = t.range[0];
      slider.max = t.range[1];
      slider.step = t.step;
      slider.className = 'slider';
      slider.setAttribute('aria-labelledby', label.id);
      describe(slider);
      slider.addEventListener('input', () => send(t.token, onStep(slider.value, t.range[0], t.step)));
      row.append(slider);
    } else {
      row.append(el('span'));
    }
    const number = el('input');
    number.type = 'text';
    number.inputMode = 'decimal';
    number.className = 'number';
    number.id = `number-${t.token}`;
    describe(number);
    number.value = t.value;
    // Enter sends the value even when it is the one shown already.
    number.addEventListener('keydown', (event) => { if (event.key === 'Enter') send(t.token, number.value); });
    number.addEventListener('blur', () => { if (number.value !== number.dataset.shown) send(t.token, number.value); });
    row.append(number);
    const buttons = el('span');
    for (const [text, value] of [['NaN', 'nan'], ['+inf', 'inf'], ['-inf', '-inf'], ['-0', '-0']]) {
      const b = el('button', text);
      b.type = 'button';
      b.dataset.value = value;
      b.setAttribute('aria-label', `${text} for ${t.name ?? t.token}`);
      b.addEventListener('click', () => send(t.token, value));
      buttons.append(b);
    }
    row.append(buttons);
    if (hint) row.append(hint);
    // Pointing at a token's control shows on the picture the elements that
    // show the token (the needles and icons whose source it is).
    row.addEventListener('mouseenter', () => highlight({ token: t.token }));
    row.addEventListener('mouseleave', () => highlight(null));
    const error = el('div', null, 'error');
    error.setAttribute('role', 'alert');
    row.append(error);
    box.append(row);
    showRefusal(t.token);
  }
}

function showTokens(tokens) {
  const key = JSON.stringify(tokens.map((t) => [t.token, t.name, t.unit, t.description, t.range, t.step]));
  if (key !== tokensShown) {
    buildControls(tokens);
    tokensShown = key;
  }
  for (const t of tokens) {
    const row = document.querySelector(`.control[data-token="${t.token}"]`);
    if (!row) continue;
    const number = row.querySelector('.number');
    if (document.activeElement !== number) number.value = t.value;
    number.dataset.shown = t.value;
    const slider = row.querySelector('.slider');
    if (slider && document.activeElement !== slider && Number.isFinite(Number(t.value))) slider.value = t.value;
  }
}

function showElements(gauges) {
  const box = document.getElementById('elements');
  box.replaceChildren();
  for (const g of gauges) {
    const table = el('table');
    table.dataset.gauge = g.label;
    table.append(el('caption', `${g.label}: ${g.module} ${g.gauge}`));
    const head = el('tr');
    for (const h of ['#', 'kind', 'bitmap', 'token', 'result', 'draw flags']) head.append(el('th', h));
    table.append(head);
    for (const e of g.elements) {
      const row = el('tr');
      row.dataset.element = e.index;
      row.append(el('td', e.index), el('td', e.kind), el('td', e.id), el('td', e.token ?? '-'),
                 el('td', e.result ?? '-', 'result'),
                 el('td', `${e.flags} ${e.flag_names.join(' ')}`, 'flags'));
      table.append(row);
    }
    box.append(table);
  }
  showHighlight();
  const faults = document.getElementById('faults');
  faults.replaceChildren();
  for (const g of gauges) if (g.fault) faults.append(el('li', `${g.label} (${g.module}): ${g.fault}`, 'fault'));
}

function showStatus(s) {
  document.getElementById('title').textContent = s.title;
  document.title = `panelhost: ${s.title}`;
  const status = document.getElementById('status');
  const parts = [`${s.width} x ${s.height}`, `${s.rate} Hz`];
  // gdb holds the machine (serve --gdb): the picture stands still until it
  // lets the gauges run again.
  if (s.paused) parts.unshift('paused: gdb holds the gauges');
  if (s.reloads) parts.push(`reloaded ${s.reloads}x`);
  let error = s.error || (s.reload_error ? `reload failed: ${s.reload_error}` : null);
  if (error) parts.push(error);
  // The latest refused change still standing.
  const last = [...refused].pop();
  if (last) {
    parts.push(`token ${last[0]}: ${last[1]}`);
    error = error ?? last[1];
  }
  status.textContent = parts.join(' · ');
  status.className = error ? 'error' : s.paused ? 'paused' : '';
  status.dataset.paused = String(Boolean(s.paused));
  status.dataset.reloads = s.reloads;
  takeTrace(s.trace);
}

// ------------------------------------------------------------ the trace pane
// The tail of the trace, one line an event. Pause holds what it shows (the
// lines, and where it is scrolled to); the categories choose which lines
// it shows, paused or not. It follows new lines only while it is scrolled
// to its end, so a reader who scrolls back is not carried off. Pointing at
// a line that names an element shows that element's gauge on the picture
// and its row in the elements.
const CATEGORIES = ['life', 'system', 'panel', 'watch', 'fault', 'error', 'input'];
const traceBox = document.getElementById('trace');
const pauseButton = document.getElementById('trace-pause');
const shownCategories = new Set(CATEGORIES);
let traceLines = [];
let tracePaused = false;
let traceKey = null;
let traceUpdates = 0;

for (const category of CATEGORIES) {
  const label = el('label');
  const box = el('input');
  box.type = 'checkbox';
  box.checked = true;
  box.value = category;
  box.addEventListener('change', () => {
    if (box.checked) shownCategories.add(category);
    else shownCategories.delete(category);
    showTrace();
  });
  label.append(box, ` ${category}`);
  document.getElementById('trace-filter').append(label);
}

pauseButton.addEventListener('click', () => {
  tracePaused = !tracePaused;
  pauseButton.setAttribute('aria-pressed', String(tracePaused));
  pauseButton.textContent = tracePaused ? 'Resume' : 'Pause';
  traceBox.dataset.paused = String(tracePaused);
  if (!tracePaused && state) takeTrace(state.trace);
});

function takeTrace(lines) {
  if (tracePaused) return;
  traceLines = lines;
  showTrace();
}

// What a line says of itself: its category, and the instance and element
// it names (a line that is no JSON object shows in every filter).
function traceFields(line) {
  try {
    const event = JSON.parse(line);
    if (event && typeof event === 'object') return event;
  } catch (e) {
    // shown as it is
  }
  return {};
}

function showTrace() {
  const key = JSON.stringify([traceLines, [...shownCategories]]);
  if (key === traceKey) return;
  traceKey = key;
  const shown = traceLines.map((line) => ({ line, event: traceFields(line) }))
    .filter(({ event }) => !CATEGORIES.includes(event.category) || shownCategories.has(event.category));
  const atEnd = traceBox.scrollTop + traceBox.clientHeight >= traceBox.scrollHeight - 4;
  traceBox.replaceChildren(...shown.map(({ line, event }) => {
    const row = el('div', line, 'line');
    if (typeof event.category === 'string') row.dataset.category = event.category;
    if (Number.isInteger(event.instance)) row.dataset.instance = event.instance;
    if (Number.isInteger(event.element)) row.dataset.element = event.element;
    return row;
  }));
  if (atEnd) traceBox.scrollTop = traceBox.scrollHeight;
  traceBox.dataset.updates = String(++traceUpdates);
}

traceBox.addEventListener('mouseover', (event) => {
  const line = event.target.closest && event.target.closest('.line');
  if (line && line.dataset.element !== undefined)
    highlight({ gauge: Number(line.dataset.instance ?? 0), element: Number(line.dataset.element) });
  else highlight(null);
});
traceBox.addEventListener('mouseleave', () => highlight(null));

// ------------------------------------------------------------ highlights
// What is pointed at beside the picture ({gauge, element}: an instance, in
// the window's drawing order, and an element of it; {token}: every element
// whose source the token is), outlined on the picture by its gauge's box
// (the state gives no element a box of its own), and its rows lit in the
// elements.
let pointedAt = null;
function highlight(target) {
  pointedAt = target;
  showHighlight();
}

function showHighlight() {
  const marks = new Map();   // gauge index -> its element indexes
  if (pointedAt && state) {
    state.gauges.forEach((g, index) => {
      for (const e of g.elements) {
        const hit = pointedAt.token !== undefined ? e.token === pointedAt.token
                                                  : index === pointedAt.gauge && e.index === pointedAt.element;
        if (!hit) continue;
        if (!marks.has(index)) marks.set(index, []);
        marks.get(index).push(e.index);
      }
    });
  }
  for (const row of document.querySelectorAll('#elements tr.lit')) row.classList.remove('lit');
  const layer = document.getElementById('highlights');
  const scale = picture.width ? picture.getBoundingClientRect().width / picture.width : 1;
  const boxes = [];
  for (const [index, elements] of marks) {
    const g = state.gauges[index];
    const [x, y, w, h] = g.box;
    const box = el('div', null, 'highlight');
    box.dataset.gauge = g.label;
    box.dataset.elements = elements.join(' ');
    box.style.left = `${x * scale}px`;
    box.style.top = `${y * scale}px`;
    box.style.width = `${w * scale}px`;
    box.style.height = `${h * scale}px`;
    boxes.push(box);
    const table = document.querySelector(`#elements table[data-gauge="${CSS.escape(g.label)}"]`);
    for (const e of elements) table?.querySelector(`tr[data-element="${e}"]`)?.classList.add('lit');
  }
  layer.replaceChildren(...boxes);
}

async function drawFrame() {
  const res = await fetch('api/frame');
  if (!res.ok) return;
  const width = Number(res.headers.get('X-Width'));
  const height = Number(res.headers.get('X-Height'));
  const bytes = new Uint8ClampedArray(await res.arrayBuffer());
  if (bytes.length !== width * height * 4) return;
  if (picture.width !== width || picture.height !== height) {
    picture.width = width;
    picture.height = height;
    showZoom();
  }
  canvasContext().putImageData(new ImageData(bytes, width, height), 0, 0);
  drawnFrame = Number(res.headers.get('X-Frame'));
  picture.dataset.frame = String(drawnFrame);
  picture.dataset.applied = res.headers.get('X-Applied');
}

async function poll() {
  try {
    const res = await fetch('api/state');
    if (res.ok) {
      state = await res.json();
      showStatus(state);
      showTokens(state.tokens);
      showElements(state.gauges);
      window.hands.show(state);
      window.flight.show(state);
      document.body.dataset.listed = String(state.applied);
      document.body.dataset.polls = String(++polls);
      if (state.frame !== drawnFrame) await drawFrame();
      // The picture did not change since it was drawn: it shows every
      // token change this state has applied.
      else picture.dataset.applied = String(state.applied);
    }
  } catch (e) {
    document.getElementById('status').textContent = `no answer from panelhost (${e})`;
  }
  setTimeout(poll, state ? Math.max(20, 1000 / state.rate) : 500);
}

// The zoom: each pixel of the picture shown as 1, 2 or 4 pixels of the
// screen each way (device pixels: the CSS size is divided by the device's
// pixel ratio), drawn as squares (image-rendering: pixelated), never blurred.
const zoom = document.getElementById('zoom');
function showZoom() {
  const z = Number(zoom.value);
  const ratio = window.devicePixelRatio || 1;
  picture.style.width = `${picture.width * z / ratio}px`;
  picture.style.height = `${picture.height * z / ratio}px`;
  picture.dataset.zoom = String(z);
  showHighlight();
}
zoom.addEventListener('change', showZoom);
// The browser's own zoom changes the pixel ratio (and fires resize).
window.addEventListener('resize', showZoom);
showZoom();

// The tooltip: once the pointer has rested 500 ms over a mouse area with a
// tooltip (hands.js), its text appears beside the pointer. The topmost
// gauge under the pointer decides; a gauge without a tooltip shows nothing.
// Any movement hides it, and so does leaving the picture. Clicks, drags
// and the wheel go to the gauge (hands.js).
let restTimer = null;
let rests = 0;
function hideTooltip() {
  tooltip.hidden = true;
  tooltip.textContent = '';
}
picture.addEventListener('mousemove', (event) => {
  hideTooltip();
  clearTimeout(restTimer);
  const rect = picture.getBoundingClientRect();
  const x = Math.floor((event.clientX - rect.left) * picture.width / rect.width);
  const y = Math.floor((event.clientY - rect.top) * picture.height / rect.height);
  const px = event.clientX - rect.left, py = event.clientY - rect.top;
  restTimer = setTimeout(() => {
    const text = window.hands.tooltipAt(state, x, y);
    if (text !== null) {
      tooltip.textContent = text;
      tooltip.style.left = `${px + 12}px`;
      tooltip.style.top = `${py + 16}px`;
      tooltip.hidden = false;
    }
    document.body.dataset.rested = `${x},${y}`;
    document.body.dataset.rests = String(++rests);
  }, 500);
});
picture.addEventListener('mouseleave', () => {
  clearTimeout(restTimer);
  hideTooltip();
});

poll();
