// Sessions panel: the recorder, the session log files, and replay.

import { $, el, setText, fmtTime } from './dom.js';
import { get, post } from '../api.js';
import { toast } from './toast.js';
import { fmtBytes } from '../names.js';

const ROW_H = 22;

export function setupSessions(app) {
  const cardRecord = $('#card-record');
  const cardFiles = $('#card-logfiles');
  const cardReplay = $('#card-replay');
  const fileList = $('#file-list');
  const cmdList = $('#cmd-list');
  let files = [];
  let commands = [];
  let loadedName = '';
  let lastIndex = null;
  let userScrollAt = 0;

  // Recorder
  $('#rec-start').addEventListener('click', async () => {
    const r = await post('/api/record/start', undefined, { card: cardRecord });
    if (r.ok) {
      toast(`Recording to ${r.data.filename || 'a new session log'}`, 'ok');
      refreshFiles();
    }
  });
  $('#rec-stop').addEventListener('click', async () => {
    const r = await post('/api/record/stop', undefined, { card: cardRecord });
    if (r.ok) toast('Recording stopped', 'ok');
  });

  // Session log files
  async function refreshFiles() {
    const r = await get('/api/command_logs', { card: cardFiles, quiet: true });
    if (!r.ok) {
      if (!r.unavailable) fileList.replaceChildren(el('div', { class: 'list-empty', text: r.error || 'Could not list the session logs' }));
      return;
    }
    files = Array.isArray(r.data) ? r.data.filter((f) => f && typeof f.name === 'string') : [];
    renderFiles();
  }
  $('#logs-refresh').addEventListener('click', refreshFiles);

  function renderFiles() {
    const active = app.snap && app.snap.activeLog;
    if (!files.length) {
      fileList.replaceChildren(el('div', { class: 'list-empty', text: 'No session logs yet' }));
      return;
    }
    fileList.replaceChildren(...files.map((f) => fileRow(f, f.name === active)));
  }

  function fileRow(f, isActive) {
    const name = el('div', { class: 'fname', text: f.name, title: f.path || f.name });
    const meta = el('div', { class: 'fmeta', text: `${fmtTime(f.modified)} · ${f.commands ?? '?'} cmds · ${fmtBytes(f.size)}${f.protected ? ' · protected' : ''}${isActive ? ' · recording' : ''}` });
    const info = el('div', { class: 'ellipsis' }, name, meta);
    const btn = (text, title, fn) => el('button', { class: 'btn btn-small btn-ghost', type: 'button', title, text, onclick: fn });
    const del = btn('Delete', f.protected ? 'Unprotect it first' : 'Delete this log', async () => {
      if (del.dataset.armed !== '1') {
        del.dataset.armed = '1';
        del.textContent = 'Sure?';
        setTimeout(() => {
          del.dataset.armed = '';
          del.textContent = 'Delete';
        }, 3000);
        return;
      }
      const r = await post('/api/logs/delete', { name: f.name }, { card: cardFiles });
      if (r.ok) refreshFiles();
    });
    del.disabled = !!f.protected;
    const actions = el('div', { class: 'actions' },
      btn('Load', 'Load into the replay engine', () => loadReplay(f)),
      btn('Rename', 'Rename this log', () => startRename(row, f)),
      btn(f.protected ? 'Unprotect' : 'Protect', f.protected ? 'Allow deleting it again' : 'Keep it from clean-up and deletion', async () => {
        const r = await post('/api/logs/protect', { name: f.name, protect: !f.protected }, { card: cardFiles });
        if (r.ok) refreshFiles();
      }),
      del,
      btn('Reveal', 'Show the file in the file browser', () => post('/api/logs/reveal', { name: f.name }, { card: cardFiles })),
    );
    const row = el('div', { class: `list-row file-row${isActive ? ' active' : ''}` }, info, actions);
    return row;
  }

  function startRename(row, f) {
    const input = el('input', { class: 'input input-small', value: f.name.replace(/\.txt$/, ''), 'aria-label': 'New name' });
    const info = row.firstElementChild;
    info.replaceChildren(input);
    input.focus();
    input.select();
    const finish = async (commit) => {
      input.onblur = null;
      const newName = input.value.trim();
      if (commit && newName && newName !== f.name) {
        const r = await post('/api/logs/rename', { old_name: f.name, new_name: newName }, { card: cardFiles });
        if (r.ok) toast(`Renamed to ${newName.endsWith('.txt') ? newName : `${newName}.txt`}`, 'ok');
      }
      refreshFiles();
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') finish(true);
      if (e.key === 'Escape') finish(false);
    });
    input.onblur = () => finish(false);
  }

  // Replay
  async function loadReplay(f) {
    setText($('#replay-name'), `loading ${f.name}…`);
    const r = await post('/api/replay/load', { path: f.path || `logs/${f.name}` }, { card: cardReplay });
    if (!r.ok) {
      setText($('#replay-name'), loadedName || 'nothing loaded');
      return;
    }
    commands = Array.isArray(r.data.commands) ? r.data.commands : [];
    loadedName = f.name;
    lastIndex = null;
    setText($('#replay-name'), `${f.name} · ${r.data.count ?? commands.length} commands`);
    cmdList.scrollTop = 0;
    renderCommands(true);
    toast(`Loaded ${f.name}: press Play`, 'ok');
  }
  const replay = (path, body) => post(path, body, { card: cardReplay });
  $('#rp-play-all').addEventListener('click', () => replay('/api/replay/play_all'));
  $('#rp-play').addEventListener('click', () => replay('/api/replay/play'));
  $('#rp-pause').addEventListener('click', () => replay('/api/replay/pause'));
  $('#rp-back').addEventListener('click', () => replay('/api/replay/step?direction=-1', { direction: -1 }));
  $('#rp-fwd').addEventListener('click', () => replay('/api/replay/step?direction=1', { direction: 1 }));
  $('#rp-speed').addEventListener('change', (e) => replay('/api/replay/speed', { speed: Number(e.target.value) }));
  $('#rp-close').addEventListener('click', async () => {
    const r = await replay('/api/replay/close');
    if (r.ok) {
      commands = [];
      loadedName = '';
      setText($('#replay-name'), 'nothing loaded');
      renderCommands(true);
    }
  });
  cmdList.addEventListener('click', (ev) => {
    const row = ev.target.closest('.cmd-row');
    if (row) replay(`/api/replay/seek?index=${Number(row.dataset.index)}`);
  });
  cmdList.addEventListener('scroll', () => {
    userScrollAt = performance.now();
    renderCommands(true);
  });
  cmdList.addEventListener('wheel', () => (userScrollAt = performance.now()), { passive: true });

  const spacer = el('div', { style: 'position:relative' });
  function renderCommands(force = false) {
    if (!commands.length) {
      cmdList.replaceChildren(el('div', { class: 'list-empty', text: 'Load a session log to step through its commands' }));
      return;
    }
    const pos = app.snap && Number.isInteger(app.snap.playbackIndex) ? app.snap.playbackIndex : -1;
    const currentRow = commands.findIndex((c) => !c.is_virtual && c.idx === pos);
    if (currentRow >= 0 && pos !== lastIndex && performance.now() - userScrollAt > 3000) {
      const top = currentRow * ROW_H;
      if (top < cmdList.scrollTop || top > cmdList.scrollTop + cmdList.clientHeight - ROW_H) {
        cmdList.scrollTop = Math.max(0, top - cmdList.clientHeight / 2);
      }
    }
    if (!force && pos === lastIndex) return;
    lastIndex = pos;
    if (spacer.parentNode !== cmdList) cmdList.replaceChildren(spacer);
    spacer.style.height = `${commands.length * ROW_H}px`;
    const first = Math.max(0, Math.floor(cmdList.scrollTop / ROW_H) - 10);
    const last = Math.min(commands.length, first + Math.ceil((cmdList.clientHeight || 400) / ROW_H) + 20);
    const rows = [];
    for (let i = first; i < last; i++) {
      const c = commands[i] || {};
      const row = el('div', {
        class: `list-row cmd-row${c.is_virtual ? ' virtual' : ''}${i === currentRow ? ' current' : ''}`,
        dataset: { index: String(i) },
        title: `${c.op_name ?? ''}: ${c.explanation ?? c.desc ?? ''}`,
      }, el('span', { text: `#${c.idx ?? i}` }), el('span', { class: 'op', text: c.op_name ?? '?' }), el('span', { class: 'd', text: c.explanation ?? c.desc ?? '' }));
      row.style.position = 'absolute';
      row.style.top = `${i * ROW_H}px`;
      row.style.left = '0';
      row.style.right = '0';
      rows.push(row);
    }
    spacer.replaceChildren(...rows);
  }

  let filesAt = -Infinity;
  return function update(snap) {
    if (!snap || app.release) return;
    const s = snap.stats || {};
    const rec = $('#rec-badge');
    setText(rec, s.isRecording ? 'recording' : 'stopped');
    rec.classList.toggle('badge-rec', !!s.isRecording);
    setText($('#rec-file'), snap.activeLog ? snap.activeLog : 'no session log yet');
    $('#rec-start').disabled = cardRecord.classList.contains('unavailable');
    $('#rec-stop').disabled = !s.isRecording || cardRecord.classList.contains('unavailable');
    const total = Number.isFinite(snap.totalCommands) ? snap.totalCommands : commands.length;
    const pos = Number.isInteger(snap.playbackIndex) ? snap.playbackIndex : -1;
    setText($('#replay-pos'), loadedName || total
      ? `Step ${pos + 1} of ${total} · ${snap.playbackPaused === false ? 'playing' : 'paused'}`
      : '–');
    if (!app.panelVisible('sessions')) return;
    if (performance.now() - filesAt > 10000) {
      filesAt = performance.now();
      refreshFiles();
    }
    renderCommands(false);
  };
}
