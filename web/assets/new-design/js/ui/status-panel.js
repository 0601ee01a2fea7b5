// Status panel: the server's /status document and this page's own figures.

import { $, el, setText, fmtAge } from './dom.js';
import { get } from '../api.js';

function renderKv(dl, pairs) {
  const sig = pairs.map((p) => p.join('=')).join('\n');
  if (dl.dataset.sig === sig) return;
  dl.dataset.sig = sig;
  dl.replaceChildren(...pairs.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: String(v), title: String(v) })]));
}

const yes = (v) => (v ? 'yes' : 'no');
const n = (v) => (v === null || v === undefined ? '–' : String(v));

export function statusPairs(s) {
  const pd = s.parser_dbg || {};
  const vd = s.view_diag || {};
  return [
    ['Phone connected', yes(s.connected)],
    ['Phones / viewers', `${n(s.clientCount)} / ${n(s.viewClientCount)}`],
    ['Ticks sent', n(s.ticks_sent)],
    ['Last tick', fmtAge(s.seconds_since_last_tick_sent)],
    ['Bytes from phone', n(s.rx_bytes)],
    ['Last phone data', fmtAge(s.seconds_since_last_rx)],
    ['Last command', fmtAge(s.scene_last_cmd_age_s)],
    ['Scene objects / order', `${n(s.scene_objects)} / ${n(s.scene_draw_order)}`],
    ['Commands processed', n(pd.ops_processed)],
    ['Last opcode', Number.isInteger(pd.last_op) && pd.last_op >= 0 ? `0x${pd.last_op.toString(16).padStart(2, '0')} (${fmtAge(pd.last_op_age_s)})` : '–'],
    ['Undecoded bytes', n(pd.pending_buf_len)],
    ['Brightness / display', `${n(s.brightness)} / ${s.displayOn === false ? 'off' : 'on'}`],
    ['Snapshot lock misses', n(vd.snapshot_lock_misses)],
    ['Renderer', n(vd.renderer)],
    ['Replay position', `${n(s.playbackIndex)}${s.playbackPaused === false ? ' (playing)' : ''}`],
    ['Session log', n(s.activeLog)],
  ];
}

export function setupStatusPanel(app) {
  const card = $('#card-status');
  let busy = false;
  let lastAt = 0;

  async function poll() {
    if (busy) return;
    busy = true;
    const r = await get('/status', { card, quiet: true });
    busy = false;
    if (!r.ok || !r.data || typeof r.data !== 'object') {
      if (!r.unavailable) setText($('#status-age'), r.error ? 'server unreachable' : '');
      return;
    }
    lastAt = performance.now();
    app.status = r.data;
    app.onStatus?.(r.data);
    renderKv($('#status-kv'), statusPairs(r.data));
    const json = $('#status-json');
    if (json.closest('details').open) setText(json, JSON.stringify(r.data, null, 2));
  }

  setInterval(() => {
    if (app.panelVisible('status')) poll();
    if (lastAt) setText($('#status-age'), `updated ${fmtAge((performance.now() - lastAt) / 1000)}`);
  }, 1000);
  poll();

  return function update() {
    if (!app.panelVisible('status')) return;
    const ch = app.channel;
    const st = ch ? ch.stats : {};
    renderKv($('#viewer-kv'), [
      ['Scene feed', ch ? { live: 'WebSocket /view', polling: 'polling /api/scene_snapshot', offline: 'server unreachable', connecting: 'connecting' }[ch.state] : '–'],
      ['Snapshots received', `${n(st.received)} (${n(st.viaWs)} live, ${n(st.viaPoll)} polled)`],
      ['Snapshots skipped', `${n(st.malformed)}${st.lastError ? ` · last: ${st.lastError}` : ''}`],
      ['Draw time avg / max', `${app.drawAvg.toFixed(2)} / ${app.drawMax.toFixed(2)} ms`],
      ['Images loaded / failed', `${app.assets.stats.loaded} / ${app.assets.stats.failed} (${app.assets.pending()} pending)`],
      ['Release mode', yes(app.release)],
    ]);
  };
}
