// Sign-in and first-time setup screen: on success the page that asked for it loads again.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  function showError(text) {
    const e = $('login-error');
    e.textContent = text;
    e.hidden = false;
  }
  async function post(url, body, btn) {
    btn.disabled = true;
    btn.classList.add('busy');
    try {
      const resp = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      let json = null;
      try { json = await resp.json(); } catch (e) { json = null; }
      if (resp.ok) { location.reload(); return; }
      if (resp.status === 429) {
        showError('Too many failed attempts from this computer. Try again in ' + (resp.headers.get('Retry-After') || 'a few') + ' s.');
      } else if (resp.status === 409) {
        location.reload();
      } else {
        showError((json && json.message) || ('HTTP ' + resp.status));
      }
    } catch (e) {
      showError('Network error or server unreachable');
    } finally {
      btn.disabled = false;
      btn.classList.remove('busy');
    }
  }
  const login = $('login-form');
  if (login) {
    $('login-password').focus();
    login.addEventListener('submit', (ev) => {
      ev.preventDefault();
      post('/api/auth/login', { password: $('login-password').value }, $('btn-login'));
    });
  }
  const setup = $('setup-form');
  if (setup) {
    $('setup-code').focus();
    setup.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const pw = $('setup-password').value;
      if (pw.length < 10) { showError('The password needs at least 10 characters.'); return; }
      if (pw !== $('setup-password2').value) { showError('The two passwords differ.'); return; }
      post('/api/auth/setup', { setupCode: $('setup-code').value.trim(), password: pw }, $('btn-setup'));
    });
  }
})();
