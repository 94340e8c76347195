// Management page behaviour. Everything from devices, servers and captured requests is
// inserted as text (textContent), never as markup; identifiers come from data- attributes.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const NET_ERROR = 'Network error or server unreachable';

  // --- session ---------------------------------------------------------------------
  // State-changing calls carry the session's CSRF token. When the session has ended (idle
  // time-out, restart, logout elsewhere) the call waits for a sign-in in a dialog over the
  // page, so nothing typed is lost, and is then made again.
  let csrfToken = '';
  async function loadSession() {
    try {
      const r = await fetch('/api/auth/session', { cache: 'no-store' });
      const j = await r.json();
      csrfToken = j.csrfToken || '';
      return j.authenticated === true;
    } catch (e) { return false; }
  }
  let sessionReady = loadSession();
  let relogin = null;
  function signInAgain() {
    if (relogin) return relogin;
    relogin = new Promise((resolve) => {
      const d = $('dlg-relogin'), form = $('relogin-form'), err = $('relogin-error');
      $('relogin-password').value = '';
      err.hidden = true;
      const onSubmit = async (ev) => {
        ev.preventDefault();
        const btn = $('btn-relogin');
        btn.disabled = true;
        try {
          const resp = await fetch('/api/auth/login', {
            method: 'POST', headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ password: $('relogin-password').value }),
          });
          let j = null;
          try { j = await resp.json(); } catch (e) { j = null; }
          if (resp.ok && j) {
            csrfToken = j.csrfToken || '';
            form.removeEventListener('submit', onSubmit);
            relogin = null;
            d.close();
            resolve();
            return;
          }
          err.textContent = resp.status === 429
            ? 'Too many failed attempts. Try again in ' + (resp.headers.get('Retry-After') || 'a few') + ' s.'
            : ((j && j.message) || ('HTTP ' + resp.status));
          err.hidden = false;
        } catch (e) {
          err.textContent = NET_ERROR;
          err.hidden = false;
        } finally { btn.disabled = false; }
      };
      form.addEventListener('submit', onSubmit);
      d.showModal();
      $('relogin-password').focus();
    });
    return relogin;
  }

  // --- calls and feedback ----------------------------------------------------------
  async function call(method, url, body, again) {
    await sessionReady;
    const opts = { method, headers: {} };
    if (method !== 'GET') opts.headers['X-CSRF-Token'] = csrfToken;
    if (body !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
    const started = performance.now();
    const resp = await fetch(url, opts);
    let json = null;
    try { json = await resp.json(); } catch (e) { json = null; }
    if (!again && resp.status === 401) {
      await signInAgain();
      return call(method, url, body, true);
    }
    if (!again && resp.status === 403 && json && /CSRF/.test(json.message || '')) {
      sessionReady = loadSession();
      return call(method, url, body, true);
    }
    return { ok: resp.ok, status: resp.status, json, ms: Math.round(performance.now() - started) };
  }
  const succeeded = (r) => r.ok && r.json && r.json.error !== true;
  const messageOf = (r) => (r.json && r.json.message) || ('HTTP ' + r.status);

  let toastTimer = null;
  function toast(text, good) {
    const t = $('toast');
    t.textContent = text;
    t.classList.toggle('bad', !good);
    t.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { t.hidden = true; }, 4000);
  }
  // Disables the button with a spinner while `work` runs (and `hold` ms more).
  async function busy(btn, work, hold) {
    btn.disabled = true;
    btn.classList.add('busy');
    try { return await work(); } finally {
      setTimeout(() => { btn.disabled = false; btn.classList.remove('busy'); }, hold || 0);
    }
  }
  const reloadAfter = (ms) => setTimeout(() => location.reload(), ms);
  function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); }
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function pretty(text) {
    if (typeof text !== 'string') return JSON.stringify(text, null, 2);
    try { return JSON.stringify(JSON.parse(text), null, 2); } catch (e) { return text; }
  }
  // A simple action button: POST, toast, optional reload.
  function simple(btnId, url, body, okReload, onOk) {
    const btn = $(btnId);
    if (!btn) return;
    btn.addEventListener('click', () => busy(btn, async () => {
      try {
        const r = await call('POST', url, body);
        toast(messageOf(r), succeeded(r));
        if (succeeded(r)) { if (onOk) onOk(r); if (okReload) reloadAfter(okReload); }
      } catch (e) { toast(NET_ERROR, false); }
    }, Number(btn.dataset.hold || 0)));
  }

  // --- tabs ------------------------------------------------------------------------
  let debugTimer = null;
  function showTab(name) {
    document.querySelectorAll('.tab').forEach((p) => { p.hidden = p.dataset.panel !== name; });
    document.querySelectorAll('.nav-item').forEach((b) => b.classList.toggle('active', b.dataset.tab === name));
    clearInterval(debugTimer);
    debugTimer = null;
    if (name === 'debug') {
      loadDebug();
      debugTimer = setInterval(loadDebug, 3000);
    }
  }
  document.querySelectorAll('[data-tab]').forEach((b) => b.addEventListener('click', () => showTab(b.dataset.tab)));
  document.querySelectorAll('[data-goto]').forEach((b) => b.addEventListener('click', () => showTab(b.dataset.goto)));

  // --- dialogs ---------------------------------------------------------------------
  let reloadOnClose = false;
  document.querySelectorAll('dialog').forEach((d) => {
    if (d.id === 'dlg-relogin') {
      d.addEventListener('cancel', (ev) => ev.preventDefault());  // only a sign-in closes it
      return;
    }
    d.querySelectorAll('[data-close]').forEach((b) => b.addEventListener('click', () => d.close()));
    d.addEventListener('close', () => { if (reloadOnClose) { reloadOnClose = false; location.reload(); } });
  });
  // A click on the backdrop of the reset dialog closes it.
  $('dlg-reset').addEventListener('click', (ev) => {
    const box = ev.currentTarget.getBoundingClientRect();
    const inside = ev.clientX >= box.left && ev.clientX <= box.right && ev.clientY >= box.top && ev.clientY <= box.bottom;
    if (!inside) ev.currentTarget.close();
  });

  // --- devices and servers ---------------------------------------------------------
  simple('btn-set-callback', '/api/device/set-callback', {});
  simple('btn-sync-devices', '/api/sync/devices', {}, 1200);
  simple('btn-sync-people', '/api/sync/people', {});
  simple('btn-sync-servers', '/api/sync/servers', {}, 1200);
  $('btn-sync-all-ntp').addEventListener('click', () => openNtp(null));

  document.querySelectorAll('.row-action').forEach((sel) => sel.addEventListener('change', () => {
    const id = sel.dataset.targetId, kind = sel.dataset.kind, what = sel.value;
    sel.value = '';
    if (what === 'func') openFunc(kind, id);
    else if (what === 'suite') runSuite(kind, id);
    else if (what === 'ntp') openNtp(id);
    else if (what === 'clear') openClear(id);
  }));

  // Test suite.
  async function runSuite(kind, id) {
    const d = $('dlg-suite');
    $('suite-target').textContent = id;
    clear($('suite-steps'));
    const banner = $('suite-banner');
    banner.hidden = true;
    $('suite-progress').hidden = false;
    d.showModal();
    const url = kind === 'server' ? '/api/server/test' : '/api/device/test';
    const body = kind === 'server' ? { serverId: id } : { deviceId: id };
    let verdict = 'ERROR';
    let steps = [];
    try {
      const r = await call('POST', url, body);
      const report = r.json && r.json.data;
      verdict = succeeded(r) && report && report.success === true ? 'PASSED' : 'FAILED';
      steps = (report && report.steps) || [];
      if (!succeeded(r)) steps = steps.length ? steps : [{ step: 'Request', status: 'FAILED', message: messageOf(r), latencyMs: 0 }];
    } catch (e) {
      steps = [{ step: 'Request', status: 'FAILED', message: NET_ERROR, latencyMs: 0 }];
    }
    $('suite-progress').hidden = true;
    banner.textContent = verdict;
    banner.className = 'banner ' + (verdict === 'PASSED' ? 'banner-ok' : 'banner-bad');
    banner.hidden = false;
    const list = $('suite-steps');
    steps.forEach((s) => {
      const li = el('li');
      const badge = s.status === 'FAILED' ? ['FAIL', 'badge-bad'] : s.status === 'WARNING' ? ['WARN', 'badge-warn'] : ['OK', 'badge-ok'];
      li.append(el('span', 'badge ' + badge[1], badge[0]), el('span', 'step-name', s.step), el('span', 'step-msg', s.message),
                el('span', 'muted', (s.latencyMs || 0) + ' ms'));
      list.append(li);
      if (kind === 'server' && s.step === 'GetDevices' && s.status === 'SUCCESS') reloadOnClose = true;
    });
  }

  // Clear all persons.
  let clearTarget = null;
  function openClear(id) {
    clearTarget = id;
    $('clear-target').textContent = id;
    $('clear-confirm-text').value = '';
    $('btn-confirm-clear').disabled = true;
    $('dlg-clear').showModal();
  }
  $('clear-confirm-text').addEventListener('input', (ev) => {
    $('btn-confirm-clear').disabled = ev.target.value.trim().toUpperCase() !== 'CLEAR';
  });
  $('btn-confirm-clear').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
    try {
      const r = await call('POST', '/api/device/clear-persons', { deviceId: clearTarget });
      toast(messageOf(r), succeeded(r));
      if (succeeded(r)) $('dlg-clear').close();
    } catch (e) { toast(NET_ERROR, false); }
  }));

  // NTP (one device, or all with null).
  let ntpTarget = null;
  function openNtp(id) {
    ntpTarget = id;
    $('ntp-target').textContent = id || 'all devices';
    $('ntp-server').value = '10.10.10.2';
    $('ntp-result').hidden = true;
    $('dlg-ntp').showModal();
  }
  $('btn-confirm-ntp').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
    const ntpServer = $('ntp-server').value.trim() || '10.10.10.2';
    const out = $('ntp-result');
    clear(out);
    out.hidden = false;
    try {
      const r = ntpTarget
        ? await call('POST', '/api/device/sync-ntp', { deviceId: ntpTarget, ntpServer })
        : await call('POST', '/api/device/sync-all-ntp', { ntpServer });
      if (succeeded(r)) {
        out.append(el('div', 'banner banner-ok', r.json.message));
        const data = r.json.data;
        if (!ntpTarget && data) {
          const summary = el('p', 'ntp-summary');
          summary.textContent = 'Total ' + data.totalDevices + ' · Success ' + data.successCount + ' · Failed ' +
            data.failedCount + ' · Server ' + data.ntpServer;
          out.append(summary);
          const ul = el('ul', 'steps');
          (data.details || []).forEach((d) => {
            const li = el('li');
            li.append(el('span', 'badge ' + (d.success ? 'badge-ok' : 'badge-bad'), d.success ? 'OK' : 'FAIL'),
                      el('span', 'step-name', d.deviceId), el('span', 'step-msg', d.message || d.error || ''));
            ul.append(li);
          });
          out.append(ul);
        } else {
          out.append(el('pre', 'raw', pretty(data === undefined ? '' : data)));
        }
      } else {
        out.append(el('div', 'banner banner-bad', 'HTTP ' + r.status + ': ' + messageOf(r)));
      }
    } catch (e) { out.append(el('div', 'banner banner-bad', NET_ERROR)); }
  }));

  // Function tester.
  const FUNCS = {
    device: [['GetDeviceInfo'], ['Login'], ['GetPersonList', { limit: 10, offset: 0 }], ['GetPersonByID', { personId: '' }],
             ['HealthCheck'], ['SyncNTP', { ntpServer: '10.10.10.2' }], ['Logout']],
    server: [['GetDevices'], ['SetCallback'], ['Login'], ['GetServerInfo'], ['GetPersonList', { limit: 10, offset: 0 }],
             ['GetPersonByID', { personId: '' }], ['HealthCheck'], ['Logout']],
  };
  let funcKind = 'device', funcTarget = null, lastRaw = '';
  function renderParams() {
    const box = $('func-params');
    clear(box);
    const entry = FUNCS[funcKind].find((f) => f[0] === $('func-select').value);
    Object.entries((entry && entry[1]) || {}).forEach(([k, v]) => {
      const label = el('label', null, k);
      const input = el('input');
      input.dataset.param = k;
      input.value = v;
      if (typeof v === 'number') { input.type = 'number'; if (k === 'limit') { input.min = 1; input.max = 100; } }
      label.htmlFor = input.id = 'param-' + k;
      box.append(label, input);
    });
  }
  function openFunc(kind, id) {
    funcKind = kind;
    funcTarget = id;
    $('func-target').textContent = id;
    const sel = $('func-select');
    clear(sel);
    FUNCS[kind].forEach(([name]) => sel.append(new Option(name, name)));
    sel.selectedIndex = 0;
    renderParams();
    $('func-response').hidden = true;
    $('dlg-func').showModal();
  }
  $('func-select').addEventListener('change', renderParams);
  $('btn-func-send').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
    const params = {};
    document.querySelectorAll('#func-params input').forEach((i) => {
      let v = i.value.trim();
      if (i.type === 'number') {
        v = Number(v);
        if (i.dataset.param === 'limit') v = Math.min(100, Math.max(1, v || 10));
      }
      params[i.dataset.param] = v;
    });
    const fn = $('func-select').value;
    const url = funcKind === 'server' ? '/api/server/execute-function' : '/api/device/execute-function';
    const status = $('func-status'), err = $('func-error');
    $('func-response').hidden = false;
    try {
      const r = await call('POST', url, { targetId: funcTarget, function: fn, params });
      const data = (r.json && r.json.data) || {};
      const good = succeeded(r) && data.success === true;
      status.textContent = good ? 'SUCCESS' : 'FAILED';
      status.className = 'badge ' + (good ? 'badge-ok' : 'badge-bad');
      $('func-latency').textContent = (data.latencyMs !== undefined ? data.latencyMs : r.ms) + ' ms';
      $('func-count').textContent = data.itemCount > 0 ? data.itemCount + ' items' : '';
      const errText = data.errorMessage || (good ? '' : messageOf(r));
      err.textContent = errText;
      err.hidden = !errText;
      lastRaw = data.rawResponse !== undefined ? String(data.rawResponse) : '';
      $('func-raw').textContent = pretty(lastRaw);
      $('func-size').textContent = '(' + new TextEncoder().encode(lastRaw).length + ' bytes)';
      if (good && fn === 'GetDevices' && data.itemCount > 0) reloadOnClose = true;
    } catch (e) {
      status.textContent = 'FAILED';
      status.className = 'badge badge-bad';
      err.textContent = NET_ERROR;
      err.hidden = false;
    }
  }));
  $('btn-func-copy').addEventListener('click', async () => {
    try { await navigator.clipboard.writeText(lastRaw); toast('Copied', true); } catch (e) { toast('Copy failed', false); }
  });

  // --- identity and network --------------------------------------------------------
  const pairForm = $('pair-form');
  if (pairForm) pairForm.addEventListener('submit', (ev) => {
    ev.preventDefault();
    busy($('btn-pair'), async () => {
      try {
        const r = await call('POST', '/api/gateway/activate',
          { pairingCode: $('pairing-code').value.trim(), gatewayName: $('gateway-name').value });
        toast(messageOf(r), succeeded(r));
        if (succeeded(r)) reloadAfter(1500);
      } catch (e) { toast('Network error or Core server unreachable', false); }
    });
  });
  $('name-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    busy($('btn-save-name'), async () => {
      try {
        const r = await call('POST', '/api/config', { action: 'name', deviceName: $('gateway-name').value });
        toast(messageOf(r), succeeded(r));
        if (succeeded(r)) reloadAfter(1200);
      } catch (e) { toast(NET_ERROR, false); }
    });
  });
  const IP = /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/;
  $('ip-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const ip = $('ip-address').value.trim();
    if (!IP.test(ip)) { $('ip-error').hidden = false; return; }
    $('ip-error').hidden = true;
    busy($('btn-save-ip'), async () => {
      try {
        const r = await call('POST', '/api/config', { action: 'ip', ipAddress: ip });
        toast(messageOf(r), succeeded(r));
        if (succeeded(r)) reloadAfter(1200);
      } catch (e) { toast(NET_ERROR, false); }
    });
  });

  // --- danger zone -----------------------------------------------------------------
  const openUnpair = () => $('dlg-unpair').showModal();
  if ($('btn-open-unpair')) $('btn-open-unpair').addEventListener('click', openUnpair);
  $('btn-danger-unpair').addEventListener('click', openUnpair);
  $('btn-open-reset').addEventListener('click', () => $('dlg-reset').showModal());
  simple('btn-confirm-unpair', '/api/config', { action: 'unpair' }, 1200);
  simple('btn-confirm-reset', '/api/config', { action: 'reset' }, 1500);
  $('btn-update').addEventListener('click', (ev) => {
    const btn = ev.currentTarget;
    busy(btn, async () => {
      try {
        const r = await call('POST', '/api/system/update', {});
        if (r.ok && r.json && r.json.status !== 'Error' && r.json.error !== true) {
          toast('Update initiated! Gateway will restart in ~5 seconds...', true);
          let left = 8;
          btn.textContent = 'Restarting in ' + left + 's';
          const timer = setInterval(() => {
            left -= 1;
            btn.textContent = 'Restarting in ' + left + 's';
            if (left <= 0) { clearInterval(timer); location.reload(); }
          }, 1000);
        } else {
          toast('Update failed: ' + messageOf(r), false);
        }
      } catch (e) { toast(NET_ERROR, false); }
    });
  });

  // --- sign-out and refused pushes --------------------------------------------------
  $('btn-logout').addEventListener('click', (ev) => busy(ev.currentTarget, async () => {
    try { await call('POST', '/api/auth/logout', {}, true); } catch (e) { /* the page goes to sign-in anyway */ }
    location.href = '/config';
  }));
  (async () => {
    try {
      const r = await call('GET', '/api/event-sources');
      const d = r.json && r.json.data;
      if (!d) return;
      $('dash-refused').textContent = String(d.refusedCount);
      $('dash-refused-last').textContent = d.check === 'off' ? 'source check off'
        : d.lastRefusedAddress ? 'last from ' + d.lastRefusedAddress : 'none refused';
      $('dash-refused').closest('.card').classList.toggle('card-warn', d.refusedCount > 0);
    } catch (e) { /* the card keeps its dash */ }
  })();

  // --- captured requests -----------------------------------------------------------
  async function loadDebug() {
    let items;
    try {
      const r = await call('GET', '/api/debug/logs');
      items = (r.json && (Array.isArray(r.json) ? r.json : r.json.data)) || [];
    } catch (e) { return; }
    const list = $('debug-list');
    clear(list);
    $('debug-empty').hidden = items.length > 0;
    items.forEach((it) => {
      const li = el('li', 'debug-item');
      li.dataset.logId = it.id;
      const head = el('div', 'debug-head');
      head.append(el('span', 'badge badge-mode', it.method), el('span', 'debug-path', it.path),
                  el('span', 'muted', it.clientIp), el('span', 'muted', it.timestamp));
      li.append(head);
      const headers = it.headers || {};
      const hd = el('details');
      hd.append(el('summary', null, 'Headers (' + Object.keys(headers).length + ')'));
      hd.append(el('pre', 'raw', Object.entries(headers).map(([k, v]) => k + ': ' + v).join('\n')));
      li.append(hd);
      li.append(el('pre', 'raw debug-body', it.body ? pretty(it.body) : 'Empty Body'));
      list.append(li);
    });
  }
  // --- push registration checks (last check and outcome per device) ---------------
  async function loadPushChecks() {
    const cells = document.querySelectorAll('[data-push-check]');
    if (!cells.length) return;
    let r;
    try { r = await call('GET', '/api/device/push-checks'); } catch (e) { return; }
    const checks = (r.json && r.json.data) || {};
    cells.forEach((cell) => {
      const c = checks[cell.dataset.pushCheck];
      clear(cell);
      if (!c) { cell.textContent = '–'; cell.title = 'not checked yet'; return; }
      const good = c.outcome === 'ok' || c.outcome === 'restored' || c.outcome === 'rewritten';
      const badge = el('span', 'badge ' + (good ? 'badge-ok' : 'badge-bad'), c.outcome);
      if (c.detail) badge.title = c.detail;
      cell.append(badge, ' ', el('small', null, new Date(c.at).toLocaleString()));
    });
  }
  loadPushChecks();
  setInterval(loadPushChecks, 60000);

  $('btn-debug-refresh').addEventListener('click', loadDebug);
  $('btn-debug-clear').addEventListener('click', async () => {
    if (!window.confirm('Clear all captured requests?')) return;
    try { await call('DELETE', '/api/debug/logs'); } catch (e) { toast(NET_ERROR, false); }
    loadDebug();
  });
})();
