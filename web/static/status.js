// Live status on the dashboard: GET /api/status every few seconds while the dashboard is
// shown, one request at a time (the next is planned only when the last has ended, and a
// slow one is abandoned), drawn with the page's own code: rows, badges, an SVG chart.
// Everything from the gateway is inserted as text, never as markup.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const REFRESH_MS = 3000;
  const REQUEST_TIMEOUT_MS = 10000;
  const SVG = 'http://www.w3.org/2000/svg';
  if (!$('live')) return;

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function svg(tag, attrs) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
    return e;
  }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  // Durations from the gateway's own clock (generatedAt), so a skewed browser clock does not matter.
  function span(ms) {
    let s = Math.max(0, Math.round(ms / 1000));
    if (s < 60) return s + ' s';
    const m = Math.floor(s / 60); s %= 60;
    if (m < 60) return m + ' min ' + s + ' s';
    const h = Math.floor(m / 60);
    if (h < 48) return h + ' h ' + (m % 60) + ' min';
    return Math.floor(h / 24) + ' d';
  }
  const ago = (now, t) => (t ? span(now - Date.parse(t)) + ' ago' : 'never');
  const clock = (t) => new Date(Date.parse(t)).toLocaleTimeString();

  function badge(state) {
    const cls = state === 'reachable' ? 'badge badge-ok' : state === 'unreachable' ? 'badge badge-bad' : 'badge';
    const b = el('span', cls + ' reach', state === 'unknown' ? 'not probed yet' : state);
    b.dataset.state = state;
    return b;
  }

  function peerRow(p, kind, now) {
    const tr = el('tr');
    tr.dataset.peerId = p.id;
    tr.dataset.kind = kind;
    const name = el('td');
    name.append(el('strong', null, p.name || p.id), el('span', 'peer-sub', p.id + (p.ipAddress ? ' · ' + p.ipAddress : '')));
    const reach = el('td', 'peer-reach');
    reach.append(badge(p.state));
    if (p.since) reach.append(el('span', 'peer-sub in-state', 'for ' + span(now - Date.parse(p.since))));
    const last = el('td', 'peer-event');
    if (p.lastEvent) {
      last.append(el('span', 'event-result', p.lastEvent.result || '(no result)'),
        el('span', 'peer-sub event-time', ago(now, p.lastEvent.time) + ' · ' + p.eventsLastHour + ' in the last hour'));
    } else {
      last.append(el('span', 'muted', kind === 'server' ? '–' : 'no event yet'));
    }
    const push = el('td', 'peer-push');
    if (p.pushCheck) {
      push.append(el('span', p.pushCheck.ok ? 'badge badge-ok' : 'badge badge-bad', p.pushCheck.ok ? 'holds' : 'failed'),
        el('span', 'peer-sub', (p.pushCheck.text || '') + ' · ' + ago(now, p.pushCheck.time)));
    } else {
      push.append(el('span', 'muted', 'not checked'));
    }
    const sync = el('td', 'peer-sync');
    const s = p.personSync || {};
    if (s.lastTime) {
      sync.append(el('span', s.failure ? 'badge badge-warn' : 'badge badge-ok', s.success + ' ok · ' + s.failure + ' failed'),
        el('span', 'peer-sub', ago(now, s.lastTime)));
    } else {
      sync.append(el('span', 'muted', '–'));
    }
    tr.append(name, el('td', null, kind === 'server' ? 'server' : (p.model || 'device')), reach, last, push, sync);
    return tr;
  }

  // Events per minute: one polyline per series over the 60 minutes, a dot where a minute has events.
  function drawChart(events) {
    const box = $('live-chart');
    const W = 600, H = 180, L = 34, R = 8, T = 10, B = 22;
    const series = ['received', 'forwarded', 'refused'];
    const n = (events.received || []).length;
    let max = 1;
    for (const s of series) for (const v of events[s] || []) max = Math.max(max, v);
    const x = (i) => L + (n > 1 ? (i * (W - L - R)) / (n - 1) : 0);
    const y = (v) => T + (H - T - B) * (1 - v / max);
    const root = svg('svg', { viewBox: `0 0 ${W} ${H}` });
    root.append(svg('line', { class: 'axis', x1: L, y1: y(0), x2: W - R, y2: y(0) }),
      svg('line', { class: 'axis', x1: L, y1: T, x2: L, y2: y(0) }));
    const label = (tx, ty, text, anchor) => {
      const t = svg('text', { class: 'grid-label', x: tx, y: ty, 'text-anchor': anchor || 'start' });
      t.textContent = text;
      root.append(t);
    };
    label(L - 4, y(max) + 4, String(max), 'end');
    label(L - 4, y(0) + 4, '0', 'end');
    label(L, H - 6, '60 min ago');
    label(W - R, H - 6, 'now', 'end');
    // Forwarded is drawn wide and pale beneath received, which it usually equals.
    for (const s of ['forwarded', 'received', 'refused']) {
      const values = events[s] || [];
      root.append(svg('polyline', { class: 's-' + s, points: values.map((v, i) => `${x(i).toFixed(1)},${y(v).toFixed(1)}`).join(' ') }));
      values.forEach((v, i) => {
        if (v > 0) {
          const c = svg('circle', { class: 's-' + s + ' pt-' + s, cx: x(i).toFixed(1), cy: y(v).toFixed(1), r: 3 });
          const tip = svg('title');
          tip.textContent = `${v} ${s}`;
          c.append(tip);
          root.append(c);
        }
      });
    }
    clear(box);
    box.append(root);
  }

  function render(st) {
    const now = Date.parse(st.generatedAt);
    const mqtt = st.gateway.mqtt;
    $('live-mqtt').textContent = mqtt.state;
    $('live-mqtt-since').textContent = mqtt.since ? 'for ' + span(now - Date.parse(mqtt.since)) : '';
    const ob = st.outbox;
    $('live-outbox-depth').textContent = String(ob.depth);
    $('live-outbox-age').textContent = ob.depth > 0 ? 'oldest waiting ' + span(ob.oldestAgeSeconds * 1000) : 'nothing waiting' +
      (ob.lastDelivery ? ' · last delivery ' + ago(now, ob.lastDelivery) : '');
    const sum = (a) => (a || []).reduce((x, v) => x + v, 0);
    const ev = st.events;
    $('live-events-hour').textContent = String(sum(ev.received));
    $('live-events-detail').textContent = `${sum(ev.forwarded)} forwarded · ${sum(ev.refused)} refused · ${sum(ev.failed)} failed`;
    drawChart(ev);

    const tbody = $('live-peers').querySelector('tbody');
    clear(tbody);
    for (const p of st.devices) tbody.append(peerRow(p, 'device', now));
    for (const p of st.servers) tbody.append(peerRow(p, 'server', now));
    $('live-peers-empty').hidden = st.devices.length + st.servers.length > 0;

    const list = $('live-errors');
    clear(list);
    for (const e of st.errors) {
      const li = el('li');
      li.append(el('span', 'err-time', clock(e.time)), el('span', 'badge', e.area),
        el('span', 'err-text', e.repeats > 1 ? `${e.text} (${e.repeats} times in a row)` : e.text));
      list.append(li);
    }
    $('live-errors-empty').hidden = st.errors.length > 0;
    const updated = $('live-updated');
    updated.classList.remove('stale');
    updated.textContent = 'Updated ' + new Date().toLocaleTimeString();
  }

  let timer = null;
  let inFlight = false;
  const dashboardShown = () => !$('tab-dashboard').hidden && document.visibilityState !== 'hidden';

  async function refresh() {
    timer = null;
    if (inFlight) return;
    if (!dashboardShown()) { plan(); return; }
    inFlight = true;
    const abort = new AbortController();
    const limit = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
    try {
      const resp = await fetch('/api/status', { signal: abort.signal, cache: 'no-store' });
      if (!resp.ok) throw new Error('HTTP ' + resp.status);
      render(await resp.json());
    } catch (e) {
      const updated = $('live-updated');
      updated.classList.add('stale');
      updated.textContent = 'Could not refresh (' + (e.name === 'AbortError' ? 'no answer' : e.message) + '); retrying';
    } finally {
      clearTimeout(limit);
      inFlight = false;
      plan();
    }
  }
  function plan() { if (!timer) timer = setTimeout(refresh, REFRESH_MS); }
  // Back on the dashboard, or the window shown again: refresh at once.
  function soon() {
    if (inFlight || !dashboardShown()) return;
    clearTimeout(timer);
    timer = null;
    refresh();
  }
  document.addEventListener('visibilitychange', soon);
  document.querySelectorAll('[data-tab="dashboard"]').forEach((b) => b.addEventListener('click', () => setTimeout(soon, 0)));
  refresh();
})();
