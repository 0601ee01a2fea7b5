// Device controls: power and screen, touch pad (buttons and keys), battery,
// ambient light, head orientation, microphone gain, camera preview,
// firmware version and simulator switches, clipping and clear scene.
// Each control calls its control route; the snapshot then shows the result.

import { $, $$, setText, throttle } from './dom.js';
import { get, post } from '../api.js';
import { toast } from './toast.js';

export const TOUCH_BACKWARD = 3;
export const TOUCH_FORWARD = 4;
export const TOUCH_TAP = 5;
export const TOUCH_LONG_TAP = 6;
const DEV_TYPE_TOUCH = 1;
const TOUCH_NAMES = { 3: 'Back', 4: 'Forward', 5: 'Tap', 6: 'Long tap' };

// Ambient slider: a logarithmic scale over 0…10000 lx.
const LUX_MAX = 10000;
export const sliderToLux = (v) => Math.round(Math.pow(LUX_MAX + 1, v / 1000) - 1);
export const luxToSlider = (lux) => Math.round((Math.log(1 + Math.max(0, lux)) / Math.log(LUX_MAX + 1)) * 1000);

const deg = (d) => (d * Math.PI) / 180;

// Head orientation as the sensor's quaternion (x, y, z, w): yaw turns the
// head right, pitch tilts it up, roll tilts it to the right.
export function eulerToQuat(yawDeg, pitchDeg, rollDeg) {
  const mul = (a, b) => [
    a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
    a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
    a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
    a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2],
  ];
  const axis = (x, y, z, a) => [x * Math.sin(a / 2), y * Math.sin(a / 2), z * Math.sin(a / 2), Math.cos(a / 2)];
  const qy = axis(0, 1, 0, deg(-yawDeg));
  const qx = axis(1, 0, 0, deg(pitchDeg));
  const qz = axis(0, 0, 1, deg(-rollDeg));
  return mul(mul(qy, qx), qz).map((v) => Math.round(v * 1e6) / 1e6);
}

// Keeps a control from being overwritten by the snapshot while the user
// works it, and for a short while after.
function userGuard(input, holdMs = 1500) {
  let until = 0;
  const touch = () => (until = performance.now() + holdMs);
  ['pointerdown', 'input', 'keydown', 'focus'].forEach((e) => input.addEventListener(e, touch));
  return () => performance.now() < until || document.activeElement === input && input.type !== 'range' && input.type !== 'checkbox';
}

export function setupControls(app) {
  const stats = () => (app.snap && app.snap.stats) || {};

  // Power and screen
  const btnPower = $('#btn-power');
  const btnScreen = $('#btn-screen');
  const cardPower = $('#card-power');
  btnPower.addEventListener('click', async () => {
    const on = stats().poweredOn !== false;
    const r = await post(on ? '/power_off' : '/power_on', undefined, { card: cardPower });
    if (r.ok) toast(on ? 'Powered off: the phone was disconnected' : 'Powered on', 'ok');
  });
  btnScreen.addEventListener('click', async () => {
    const r = await post('/screen_toggle', undefined, { card: cardPower });
    if (r.ok && r.data && typeof r.data.display_on === 'boolean') app.setDisplayOn(r.data.display_on);
  });

  // Touch pad
  const cardTouch = $('#card-touch');
  const sendTouch = async (event) => {
    const btn = $(`[data-touch="${event}"]`);
    if (btn) {
      btn.classList.add('flash');
      setTimeout(() => btn.classList.remove('flash'), 160);
    }
    const r = await post(`/input?dev=${DEV_TYPE_TOUCH}&event=${event}`, undefined, { card: cardTouch });
    if (r.ok && r.data && r.data.delivered_to === 0) {
      toast(`${TOUCH_NAMES[event]} reached no phone: none is connected`, 'warn');
    }
  };
  $$('[data-touch]').forEach((b) => b.addEventListener('click', () => sendTouch(Number(b.dataset.touch))));

  // Battery
  const cardBattery = $('#card-battery');
  const batLevel = $('#battery-level');
  const batValue = $('#battery-value');
  const batCharging = $('#battery-charging');
  const batBusy = userGuard(batLevel);
  const chgBusy = userGuard(batCharging);
  batLevel.addEventListener('input', () => setText(batValue, `${batLevel.value}%`));
  batLevel.addEventListener('change', () => post('/battery', { level: Number(batLevel.value) }, { card: cardBattery }));
  batCharging.addEventListener('change', () => post('/battery', { charging: batCharging.checked }, { card: cardBattery }));

  // Ambient light and brightness
  const cardAmbient = $('#card-ambient');
  const ambSlider = $('#ambient-slider');
  const ambValue = $('#ambient-value');
  const ambBusy = userGuard(ambSlider);
  ambSlider.addEventListener('input', () => setText(ambValue, String(sliderToLux(Number(ambSlider.value)))));
  ambSlider.addEventListener('change', async () => {
    const r = await post('/ambient', { ambientLux: sliderToLux(Number(ambSlider.value)) }, { card: cardAmbient });
    if (r.ok && r.data && Number.isFinite(r.data.brightness)) showBrightness(r.data.brightness);
  });
  const showBrightness = (b) => {
    setText($('#brightness-value'), String(b));
    $('#brightness-bar').style.width = `${(Math.max(0, Math.min(255, b)) / 255) * 100}%`;
    setText($('#m-brightness'), String(b));
  };

  // Head orientation
  const cardHead = $('#card-head');
  const head = { yaw: $('#head-yaw'), pitch: $('#head-pitch'), roll: $('#head-roll') };
  const headNote = $('#head-note');
  let headSent = '';
  const sendHead = throttle(async () => {
    const [x, y, z, w] = eulerToQuat(Number(head.yaw.value), Number(head.pitch.value), Number(head.roll.value));
    const r = await post('/sensors', { x, y, z, w }, { card: cardHead });
    if (r.ignored) {
      headSent = 'Not sent: the phone has not enabled the orientation sensor.';
    } else if (r.ok) {
      headSent = `Sent x ${x.toFixed(3)} y ${y.toFixed(3)} z ${z.toFixed(3)} w ${w.toFixed(3)} to ${r.data.delivered_to ?? 0} phone(s).`;
    }
    setText(headNote, headSent);
    headNote.classList.toggle('warn-text', !!r.ignored);
  }, 60);
  const headOut = () => {
    for (const k of Object.keys(head)) setText($(`#head-${k}-v`), `${head[k].value}°`);
  };
  Object.values(head).forEach((s) => s.addEventListener('input', () => {
    headOut();
    sendHead();
  }));
  const nudgeHead = (k, d) => {
    const s = head[k];
    s.value = String(Math.max(Number(s.min), Math.min(Number(s.max), Number(s.value) + d)));
    headOut();
    sendHead();
  };
  const levelHead = () => {
    Object.values(head).forEach((s) => (s.value = '0'));
    headOut();
    sendHead();
  };
  $('#head-reset').addEventListener('click', levelHead);

  // Microphone
  const cardMic = $('#card-mic');
  const micGain = $('#mic-gain');
  const micBusy = userGuard(micGain);
  const meter = $('#mic-meter');
  for (let i = 0; i < 20; i++) meter.append(document.createElement('i'));
  const bars = Array.from(meter.children);
  micGain.addEventListener('input', () => setText($('#mic-gain-v'), `${Number(micGain.value).toFixed(1)}×`));
  micGain.addEventListener('change', () => post('/mic_gain', { micGain: Number(micGain.value) }, { card: cardMic }));

  // Camera preview
  const camImg = $('#cam-img');
  const camEmpty = $('#cam-empty');
  let camTs = 0;
  camImg.addEventListener('load', () => {
    camImg.hidden = false;
    camEmpty.hidden = true;
  });
  camImg.addEventListener('error', () => {
    camImg.hidden = true;
    camEmpty.hidden = false;
  });

  // Firmware version and simulator switches
  const cardSettings = $('#card-settings');
  const fwInput = $('#fw-version');
  const failOta = $('#fail-ota');
  const bgVideo = $('#bg-video-enabled');
  const applySettings = (s) => {
    if (!s || typeof s !== 'object') return;
    if (typeof s.fwVersion === 'string' && document.activeElement !== fwInput) fwInput.value = s.fwVersion;
    if (typeof s.failOta === 'boolean') failOta.checked = s.failOta;
    if (typeof s.bgVideoEnabled === 'boolean') {
      bgVideo.checked = s.bgVideoEnabled;
      app.setBackgroundVideo(s.bgVideoEnabled, s.bgVideoUrl || '/asset/bg_video');
    }
  };
  $('#fw-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const text = fwInput.value.trim();
    if (!text) {
      toast('Enter a firmware major version, for example 35', 'warn');
      return;
    }
    const r = await post('/sim_settings', { fwVersion: text }, { card: cardSettings });
    if (r.ok) {
      applySettings(r.data);
      toast(`Firmware version ${r.data.fwVersion ?? text} is now reported to the phone`, 'ok');
    }
  });
  failOta.addEventListener('change', async () => {
    const r = await post('/sim_settings', { failOta: failOta.checked }, { card: cardSettings });
    if (r.ok) applySettings(r.data);
    else failOta.checked = !failOta.checked;
  });
  bgVideo.addEventListener('change', async () => {
    const r = await post('/sim_settings', { bgVideoEnabled: bgVideo.checked }, { card: cardSettings });
    if (r.ok) applySettings(r.data);
    else bgVideo.checked = !bgVideo.checked;
  });
  get('/sim_settings', { card: cardSettings, quiet: true }).then((r) => r.ok && applySettings(r.data));

  // Display options
  const cardClip = $('#card-clipping');
  const clipBox = $('#opt-clipping');
  const clipBusy = userGuard(clipBox);
  clipBox.addEventListener('change', async () => {
    const r = await post('/clipping', { enabled: clipBox.checked }, { card: cardClip });
    if (!r.ok) clipBox.checked = !clipBox.checked;
  });
  $('#opt-show-blacks').addEventListener('change', (e) => {
    app.showBlacks = e.target.checked;
    app.dirty = true;
  });
  $('#btn-clear-scene').addEventListener('click', async () => {
    const r = await post('/clear', undefined, { card: cardClip });
    if (r.ok) {
      app.clearFocus(false);
      toast('Scene cleared (the asset cache stays)', 'ok');
    }
  });

  // Keyboard: touch pad and head orientation.
  document.addEventListener('keydown', (ev) => {
    if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
    if (ev.repeat && !/^[wasdqe]$/i.test(ev.key)) return;
    const t = ev.target;
    if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
    // A focused button keeps Space and Enter for itself.
    if (t && t.tagName === 'BUTTON' && (ev.key === ' ' || ev.key === 'Enter')) return;
    const k = ev.key.length === 1 ? ev.key.toLowerCase() : ev.key;
    const actions = {
      ' ': () => sendTouch(TOUCH_TAP),
      l: () => sendTouch(TOUCH_LONG_TAP),
      ArrowLeft: () => sendTouch(TOUCH_BACKWARD),
      ArrowRight: () => sendTouch(TOUCH_FORWARD),
      a: () => nudgeHead('yaw', -5),
      d: () => nudgeHead('yaw', 5),
      w: () => nudgeHead('pitch', 5),
      s: () => nudgeHead('pitch', -5),
      q: () => nudgeHead('roll', -5),
      e: () => nudgeHead('roll', 5),
      r: () => levelHead(),
    };
    const fn = actions[k];
    if (!fn) return;
    ev.preventDefault();
    fn();
  });

  // Snapshot → controls
  let lastFw = '';
  return function update(snap) {
    const s = (snap && snap.stats) || {};
    const powered = s.poweredOn !== false;
    btnPower.textContent = powered ? 'Power off' : 'Power on';
    btnPower.classList.toggle('btn-danger', powered);
    btnScreen.textContent = s.displayOn === false ? 'Screen on' : 'Screen off';
    btnScreen.disabled = !powered || cardPower.classList.contains('unavailable');
    app.setDisplayOn(s.displayOn !== false, powered);

    const phone = !!s.connected;
    setText($('#touch-note'), phone ? '' : 'no phone connected');

    if (Number.isFinite(s.battery)) {
      if (!batBusy()) batLevel.value = String(s.battery);
      if (!batBusy()) setText(batValue, `${s.battery}%${s.batteryCharging ? ' · charging' : ''}`);
    }
    if (typeof s.batteryCharging === 'boolean' && !chgBusy()) batCharging.checked = s.batteryCharging;

    if (Number.isFinite(s.ambientLux) && !ambBusy()) {
      ambSlider.value = String(luxToSlider(s.ambientLux));
      setText(ambValue, String(Math.round(s.ambientLux)));
    }
    if (Number.isFinite(s.brightness)) showBrightness(s.brightness);
    setText($('#auto-brightness'), s.autoBrightnessEnabled
      ? `Automatic brightness: on (gain ${s.autoBrightnessGain ?? '–'})`
      : 'Automatic brightness: off (the phone switches it on)');

    if (!headSent) {
      setText(headNote, s.quatEnabled
        ? 'The phone reads the orientation sensor: move the sliders or use the keys.'
        : 'The phone has not enabled the orientation sensor yet.');
    }

    const lvl = Math.max(0, Math.min(1, Number(s.micLevel) || 0));
    bars.forEach((b, i) => {
      const h = Math.max(4, Math.min(36, lvl * 36 * (0.4 + (0.6 * (i + 1)) / 20)));
      b.style.height = `${h}px`;
      b.classList.toggle('lit', lvl > 0.02);
    });
    if (Number.isFinite(s.micGain) && !micBusy()) {
      micGain.value = String(s.micGain);
      setText($('#mic-gain-v'), `${Number(s.micGain).toFixed(1)}×`);
    }
    badge($('#mic-badge'), s.micEnabled, 'streaming', 'off');
    badge($('#cam-badge'), s.cameraEnabled, 'streaming', 'off');
    if (Number.isFinite(s.cameraPreviewTs) && s.cameraPreviewTs > 0 && s.cameraPreviewTs !== camTs) {
      camTs = s.cameraPreviewTs;
      camImg.src = `/camera_preview?ts=${encodeURIComponent(camTs)}`;
    }

    if (typeof s.clippingEnabled === 'boolean' && !clipBusy()) clipBox.checked = s.clippingEnabled;
    if (snap && typeof snap.fwVersion === 'string' && snap.fwVersion !== lastFw) {
      lastFw = snap.fwVersion;
      if (document.activeElement !== fwInput) fwInput.value = snap.fwVersion;
    }
  };
}

function badge(node, on, onText, offText) {
  setText(node, on ? onText : offText);
  node.classList.toggle('badge-on', !!on);
}
