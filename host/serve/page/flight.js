// The page's recorder and, with `serve --timeline`, its player. The
// server does the recording: Start and Stop tell it where in the stream of
// inputs (token changes, pointer actions, failure switches) the recording
// begins and ends, and it stamps each input with the update cycle it came
// before, never the browser's clock. A stopped recording is downloaded as a
// timeline and an actions file that `panelhost replay` plays back.
//
// The player: Play and Pause, a slider over the flight's time (a seek sets
// the flight's tokens at that time; the actions before it are not run) and
// the speed. The server moves the flight on with its update cycles.
//
// What it shows is kept in data attributes for the browser tests:
// #recorder[data-on] whether it records, [data-ready] the number of the
// last finished recording (0: none); #player[data-playing], [data-position]
// (the flight time the tokens show, as the state said it last).
'use strict';

(() => {
  const box = document.getElementById('recorder');
  const start = document.getElementById('record-start');
  const stop = document.getElementById('record-stop');
  const status = document.getElementById('record-status');
  const links = [document.getElementById('record-timeline'), document.getElementById('record-actions')];
  let refusal = null;

  async function post(path, body) {
    try {
      const res = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      const answer = await res.json().catch(() => null);
      if (res.ok) return null;
      return answer && typeof answer.error === 'string' ? answer.error : `refused (HTTP ${res.status})`;
    } catch (e) {
      return `no answer from panelhost (${e})`;
    }
  }

  async function record(on) {
    refusal = await post('api/record', { on });
  }
  start.addEventListener('click', () => record(true));
  stop.addEventListener('click', () => record(false));

  function seconds(cycles, rate) {
    return `${(cycles / rate).toFixed(1)} s`;
  }

  function show(s) {
    const r = s.recording;
    if (!r) return;
    box.dataset.on = String(r.on);
    box.dataset.ready = String(r.ready);
    start.disabled = r.on;
    start.textContent = r.on ? 'Recording' : 'Start recording';
    stop.disabled = !r.on;
    const parts = [];
    if (r.on) parts.push(`recording since cycle ${r.from_cycle} (${seconds(s.cycle - r.from_cycle, s.rate)})`);
    else if (r.ready) parts.push(`recording ${r.ready} ready to download`);
    if (r.stopped) parts.push(`stopped: ${r.stopped}`);
    if (r.file) parts.push(`--record: ${r.file}${r.file_error ? ` (stopped: ${r.file_error})` : ''}`);
    if (refusal) parts.push(refusal);
    status.textContent = parts.join(' · ');
    status.className = refusal || r.stopped || r.file_error ? 'error' : '';
    for (const link of links) {
      link.hidden = !r.ready;
      link.download = link.id === 'record-timeline' ? `session-${r.ready}.csv` : `session-${r.ready}.actions`;
    }
  }

  // ---------------------------------------------------------- the player
  const flight = document.getElementById('flight');
  const player = document.getElementById('player');
  const play = document.getElementById('play');
  const position = document.getElementById('play-position');
  const time = document.getElementById('play-time');
  const speed = document.getElementById('play-speed');
  const playStatus = document.getElementById('play-status');
  let playing = false;
  let playRefusal = null;
  let dragging = false;
  let seekTimer = null;

  async function control(body) {
    playRefusal = await post('api/playback', body);
  }
  play.addEventListener('click', () => control({ playing: !playing }));
  speed.addEventListener('change', () => control({ speed: Number(speed.value) }));
  // While the slider is dragged, a seek at most every 50 ms (the server
  // takes so many a second); its last place when it is let go.
  position.addEventListener('input', () => {
    dragging = true;
    if (seekTimer) return;
    seekTimer = setTimeout(() => {
      seekTimer = null;
      control({ position: Number(position.value) });
    }, 50);
  });
  position.addEventListener('change', () => {
    dragging = false;
    clearTimeout(seekTimer);
    seekTimer = null;
    control({ position: Number(position.value) });
  });

  function showPlayer(p) {
    flight.hidden = !p;
    if (!p) return;
    playing = p.playing;
    player.dataset.playing = String(p.playing);
    player.dataset.position = String(p.position);
    play.textContent = p.playing ? 'Pause' : 'Play';
    play.setAttribute('aria-pressed', String(p.playing));
    position.min = p.start;
    position.max = p.end;
    if (!dragging && document.activeElement !== position) position.value = p.position;
    time.textContent = `${p.position.toFixed(3)} s of ${p.start.toFixed(3)} to ${p.end.toFixed(3)} s`;
    if (document.activeElement !== speed) speed.value = String(p.speed);
    const parts = [];
    if (p.actions) parts.push(`${p.actions_run} of ${p.actions} actions run since the last seek`);
    if (playRefusal) parts.push(playRefusal);
    playStatus.textContent = parts.join(' · ');
    playStatus.className = playRefusal ? 'error' : '';
  }

  window.flight = {
    show(s) {
      show(s);
      showPlayer(s.playback);
    },
  };
})();
