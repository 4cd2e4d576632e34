// The pilot's hands on the page of `panelhost serve`: pointer events on the
// canvas go to the server in picture pixels (through the zoom), which hands
// each to the gauge under it; the cursor and the tooltip follow the mouse
// area under the pointer; a checkbox switches each failure key the gauges
// name. A rejected action (refused by the server, or failed in the gauge)
// shows its error under the picture.
//
// For whoever watches the page (the browser tests): body[data-pointer-sent]
// the last pointer action the server took, body[data-pointer-done] the last
// one the runner has done, canvas[data-cursor] the area's cursor by name,
// .failure[data-on] whether the server has the key on.
'use strict';

window.hands = (() => {
  const picture = document.getElementById('picture');
  const line = document.getElementById('pointer-status');
  let state = null;
  let sent = 0;
  let failuresShown = '';
  let refusal = null;   // the server's refusal of the latest action, until the next one is taken
  let lastMove = 0;
  let pendingMove = null;

  // The page's cursor for each cursor the host knows.
  const cursors = {
    arrow: 'default', hand: 'pointer', up_arrow: 'n-resize', down_arrow: 's-resize',
    left_arrow: 'w-resize', right_arrow: 'e-resize', grab: 'grab', crosshair: 'crosshair',
  };
  const buttons = ['left', 'middle', 'right'];

  function pictureXY(event) {
    const rect = picture.getBoundingClientRect();
    return [Math.floor((event.clientX - rect.left) * picture.width / rect.width),
            Math.floor((event.clientY - rect.top) * picture.height / rect.height)];
  }
  const inside = (b, x, y) => x >= b[0] && y >= b[1] && x < b[0] + b[2] && y < b[1] + b[3];

  // The areas of the topmost gauge at a point that hold it, in list order.
  function areasAt(s, x, y) {
    if (!s) return null;
    const gauge = [...s.gauges].reverse().find((g) => inside(g.box, x, y));
    if (!gauge) return null;
    return { gauge, areas: (gauge.areas || []).filter((a) => inside(a.box, x, y)) };
  }

  // The cursor over a point: the last-listed area that holds it and names
  // one; the arrow over none.
  function cursorAt(x, y) {
    const at = areasAt(state, x, y);
    const area = at && [...at.areas].reverse().find((a) => a.cursor !== -1);
    return area ? area.cursor_name : 'arrow';
  }

  // The tooltip over a point: that of the last-listed area holding it that
  // has one; a gauge without areas keeps its tooltip area.
  function tooltipAt(s, x, y) {
    const at = areasAt(s, x, y);
    if (!at) return null;
    if (at.gauge.areas && at.gauge.areas.length) {
      const area = [...at.areas].reverse().find((a) => a.tooltip !== null);
      return area ? area.tooltip : null;
    }
    return at.gauge.tooltip !== null && inside(at.gauge.tooltip_area, x, y) ? at.gauge.tooltip : null;
  }

  function showLine(text, error) {
    line.textContent = text;
    line.className = error ? 'error' : '';
  }

  async function post(path, body) {
    let why = null;
    try {
      const res = await fetch(path, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      const answer = await res.json().catch(() => null);
      if (res.ok && answer && answer.request) return answer.request;
      why = answer && typeof answer.error === 'string' ? answer.error : `refused (HTTP ${res.status})`;
    } catch (e) {
      why = `no answer from panelhost (${e})`;
    }
    refusal = why;
    showLine(why, true);
    return null;
  }

  // A gesture (a press and its release, a notch, a double click) begins
  // with its first action: a failure of any action since is shown.
  let gesture = Infinity;
  // Pointer actions go one after another: sent side by side, a release
  // could reach the server before its press.
  let queue = Promise.resolve();
  function act(action, x, y, begins = false) {
    const done = queue.then(() => send(action, x, y, begins));
    queue = done.catch(() => {});
    return done;
  }
  async function send(action, x, y, begins) {
    const request = await post('api/pointer', x === undefined ? { action } : { action, x, y });
    if (request) {
      refusal = null;
      if (begins) gesture = request;
      sent = Math.max(sent, request);
      document.body.dataset.pointerSent = String(sent);
    }
  }

  // Moves are many: one every 50 ms at most (the last one kept), and only
  // when an area wants them (moves, drags or leaves).
  function wantsMoves(dragging) {
    const wanted = dragging ? ['drag'] : ['move', 'leave'];
    return !!state && state.gauges.some((g) => (g.areas || []).some((a) => a.actions.some((n) => wanted.includes(n))));
  }
  function moveTo(action, x, y) {
    const now = performance.now();
    if (now - lastMove >= 50) {
      lastMove = now;
      act(action, x, y);
      return;
    }
    if (!pendingMove) setTimeout(() => { const m = pendingMove; pendingMove = null; lastMove = performance.now(); act(...m); }, 50);
    pendingMove = [action, x, y];
  }

  picture.addEventListener('pointerdown', (event) => {
    const name = buttons[event.button];
    if (!name) return;
    picture.setPointerCapture(event.pointerId);
    act(`${name}_press`, ...pictureXY(event), true);
  });
  picture.addEventListener('pointerup', (event) => {
    const name = buttons[event.button];
    if (!name) return;
    act(`${name}_release`, ...pictureXY(event));
  });
  picture.addEventListener('dblclick', (event) => act('double_click', ...pictureXY(event), true));
  picture.addEventListener('pointermove', (event) => {
    const [x, y] = pictureXY(event);
    picture.style.cursor = cursors[cursorAt(x, y)] || 'default';
    picture.dataset.cursor = cursorAt(x, y);
    const dragging = (event.buttons & 1) !== 0;
    if (wantsMoves(dragging)) moveTo(dragging ? 'drag' : 'move', x, y);
  });
  picture.addEventListener('pointerleave', (event) => {
    if (picture.hasPointerCapture(event.pointerId)) return;
    picture.dataset.cursor = 'arrow';
    if (wantsMoves(false)) act('gone');
  });
  picture.addEventListener('wheel', (event) => {
    if (event.deltaY === 0) return;
    event.preventDefault();
    act(event.deltaY < 0 ? 'wheel_up' : 'wheel_down', ...pictureXY(event), true);
  }, { passive: false });
  picture.addEventListener('contextmenu', (event) => event.preventDefault());

  function showFailures(failures) {
    const box = document.getElementById('failures');
    const key = JSON.stringify(failures.map((f) => [f.key, f.named_by]));
    if (key !== failuresShown) {
      failuresShown = key;
      box.replaceChildren();
      if (!failures.length) box.textContent = 'The gauges name no failure keys.';
      for (const f of failures) {
        const label = document.createElement('label');
        label.className = 'failure';
        label.dataset.key = f.key;
        const check = document.createElement('input');
        check.type = 'checkbox';
        check.addEventListener('change', async () => {
          check.dataset.pending = '1';
          if (await post('api/fail', { key: f.key, on: check.checked }) === null) check.checked = !check.checked;
          delete check.dataset.pending;
        });
        const what = f.named_by.length ? f.named_by.join(', ') : 'no element names it';
        label.append(check, document.createTextNode(` key ${f.key}: ${what}`));
        box.append(label);
      }
    }
    for (const f of failures) {
      const label = box.querySelector(`.failure[data-key="${f.key}"]`);
      if (!label) continue;
      label.dataset.on = String(f.on);
      const check = label.querySelector('input');
      if (!check.dataset.pending) check.checked = f.on;
    }
  }

  // Each state the page reads: the failure keys, and what came of the
  // latest pointer action once the runner has done it.
  function show(s) {
    state = s;
    showFailures(s.failures || []);
    const p = s.pointer;
    if (!p || !p.request) return;
    document.body.dataset.pointerDone = String(p.request);
    if (refusal !== null) return;
    if (p.failed >= gesture) showLine(p.error, true);
    else showLine(p.outcome, false);
  }

  return { show, tooltipAt };
})();
