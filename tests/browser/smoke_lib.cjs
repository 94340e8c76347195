// What the browser smoke tests share: headless Chromium (Debian's chromium, driven by npm
// playwright-core) in a context that aborts every request to a host other than loopback and
// remembers it, console errors collected, and small waiting helpers.
'use strict';
const path = require('path');
const assert = require('assert');
const { execFileSync } = require('child_process');
const { chromium } = require(require.resolve('playwright-core', { paths: [path.join(process.env.NPM_PREFIX || '', 'node_modules')] }));

// rebind.test resolves to 127.0.0.1 inside the browser only: a DNS-rebinding name.
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]', 'rebind.test']);

async function openBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--host-resolver-rules=MAP rebind.test 127.0.0.1'],
  });
  const outside = [];
  const context = await browser.newContext();
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (LOOPBACK.has(new URL(url).hostname)) return route.continue();
    outside.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('dialog', (d) => d.accept());
  // No request left loopback, and the page logged no error but the ones the caller expects.
  async function finish(expectedErrors = []) {
    assert.deepStrictEqual(outside, [], 'requests to outside hosts: ' + outside.join(', '));
    const unexpected = consoleErrors.filter((e) => !e.includes('favicon') && !expectedErrors.some((x) => e.includes(x)));
    assert.deepStrictEqual(unexpected, []);
    await browser.close();
  }
  return { browser, context, page, finish };
}

async function expectText(page, selector, text, timeout = 5000) {
  await page.waitForFunction(([s, t]) => {
    const e = document.querySelector(s);
    return e && e.textContent.includes(t);
  }, [selector, text], { timeout });
}
async function visible(page, selector) {
  await page.waitForSelector(selector, { state: 'visible', timeout: 5000 });
}
async function step(name, fn) {
  process.stdout.write(name + ' ... ');
  const started = Date.now();
  await fn();
  process.stdout.write(`ok (${Date.now() - started} ms)\n`);
}
// curl ARGS...: the output, for requests made from outside the browser (as a device would).
function curl(...args) {
  return execFileSync('curl', ['-sS', '--max-time', '30', ...args]).toString();
}

const tab = (page, name) => page.click(`.nav-item[data-tab="${name}"]`);
async function reloadingClick(page, selector) {
  await Promise.all([page.waitForNavigation({ timeout: 10000 }), page.click(selector)]);
}

// Steps both smoke tests take the same way, whatever serves the page.
const EVIL = '<img src=x onerror=window.x=1>';

// Confirm of "Clear all persons" opens only once "clear" is typed; then it is clicked.
async function confirmClearByTyping(page, deviceId) {
  await page.selectOption(`tr[data-device-id="${deviceId}"] select`, 'clear');
  assert.ok(await page.isDisabled('#btn-confirm-clear'));
  await page.fill('#clear-confirm-text', 'clea');
  assert.ok(await page.isDisabled('#btn-confirm-clear'));
  await page.fill('#clear-confirm-text', ' clear ');
  assert.ok(await page.isEnabled('#btn-confirm-clear'));
  await page.click('#btn-confirm-clear');
}

async function invalidIpIsBlocked(page) {
  await tab(page, 'network');
  let posted = false;
  const watch = (r) => { if (r.url().includes('/api/config')) posted = true; };
  page.on('request', watch);
  await page.fill('#ip-address', '10.0.0');
  await page.click('#btn-save-ip');
  await visible(page, '#ip-error');
  await page.waitForTimeout(300);
  page.off('request', watch);
  assert.ok(!posted);
}

// Markup posted by a device shows as text (body and header), polling stops on a tab switch,
// Clear Logs empties the list.
async function debugTabIsSafe(page, base) {
  curl('-o', '/dev/null', '-X', 'POST', '-H', 'X-Evil: ' + EVIL, '--data-binary', EVIL, base + '/api/debug/inspect/probe');
  await tab(page, 'debug');
  await page.waitForFunction((e) => document.querySelector('#debug-list').textContent.split(e).length >= 3, EVIL,
                             { timeout: 5000 });
  await page.click('#debug-list summary');
  assert.strictEqual(await page.evaluate(() => window.x), undefined);
  assert.strictEqual(await page.locator('#debug-list img').count(), 0);
  await tab(page, 'dashboard');
  let polls = 0;
  const count = (r) => { if (r.url().endsWith('/api/debug/logs')) polls++; };
  page.on('request', count);
  await page.waitForTimeout(3500);
  page.off('request', count);
  assert.strictEqual(polls, 0);
  await tab(page, 'debug');
  await page.click('#btn-debug-clear');
  await page.waitForFunction(() => document.querySelectorAll('#debug-list li').length === 0, null, { timeout: 5000 });
  await visible(page, '#debug-empty');
}

function gatewayIdWithWildcardIsRefused(base, session) {
  const out = curl('-w', ' %{http_code}', '-X', 'POST', '--data-binary', '{"action":"gatewayId","gatewayId":"a/#"}',
                   ...session, base + '/api/config/');
  assert.ok(out.endsWith(' 400'), out);
}

// --- the installer's login -------------------------------------------------------------
// curl arguments carrying a fresh session of the installer (cookie and CSRF token), as a
// script would log in.
function curlSession(base, password) {
  const jar = path.join(require('os').tmpdir(), `norvane-smoke-${process.pid}-${Date.now()}.jar`);
  const answer = JSON.parse(curl('-c', jar, '-H', 'Content-Type: application/json', '-X', 'POST',
                                 '--data-binary', JSON.stringify({ password }), base + '/api/auth/login'));
  process.on('exit', () => { try { require('fs').unlinkSync(jar); } catch (e) { /* gone */ } });
  return ['-b', jar, '-H', 'X-CSRF-Token: ' + answer.csrfToken];
}

async function signIn(page, password) {
  await visible(page, '#login-form');
  await page.fill('#login-password', password);
  await reloadingClick(page, '#btn-login');
  await visible(page, '#tab-dashboard');
}

// Another origin can neither read the API nor frame the page; a CSRF-less POST from the
// page's own origin is refused; a rebinding host name is refused.
async function surfaceIsClosed(context, page, base) {
  const status = await page.evaluate(() => fetch('/api/sync/people', { method: 'POST', body: '{}' }).then((r) => r.status));
  assert.strictEqual(status, 403);

  const evil = await context.newPage();
  await evil.route('http://localhost:9/evil.html', (route) => route.fulfill({
    contentType: 'text/html',
    body: `<html><body><iframe id="f" src="${base}/config"></iframe></body></html>`,
  }));
  await evil.goto('http://localhost:9/evil.html');
  const read = await evil.evaluate((b) => fetch(b + '/api/health', { credentials: 'include' })
    .then((r) => r.text()).then(() => 'read', () => 'blocked'), base);
  assert.strictEqual(read, 'blocked');
  await evil.waitForTimeout(500);
  for (const f of evil.frames()) {
    if (f === evil.mainFrame()) continue;
    const shown = await f.evaluate(() => !!document.querySelector('#pairing-badge')).catch(() => false);
    assert.ok(!shown, 'the page was framed');
  }
  await evil.close();

  const port = new URL(base).port;
  const resp = await page.goto(`http://rebind.test:${port}/config`);
  assert.strictEqual(resp.status(), 421);
  await page.goto(base + '/config');
}

// The session ends behind the page's back: the next call asks for the password in a dialog,
// then goes through with what was typed.
async function expiryKeepsTypedInput(context, page, base, password) {
  await tab(page, 'network');
  await page.fill('#ip-address', '10.20.30.40');
  const cookie = (await context.cookies(base)).find((c) => c.name === 'norvane_session');
  const state = JSON.parse(curl('-H', `Cookie: norvane_session=${cookie.value}`, base + '/api/auth/session'));
  curl('-o', '/dev/null', '-X', 'POST', '-H', `Cookie: norvane_session=${cookie.value}`, '-H', 'X-CSRF-Token: ' + state.csrfToken,
       base + '/api/auth/logout');
  await page.click('#btn-save-ip');
  await visible(page, '#dlg-relogin');
  assert.strictEqual(await page.inputValue('#ip-address'), '10.20.30.40');
  await page.fill('#relogin-password', password);
  await Promise.all([page.waitForNavigation({ timeout: 10000 }), page.click('#btn-relogin')]);
  await tab(page, 'network');
  assert.strictEqual(await page.inputValue('#ip-address'), '10.20.30.40');
}

async function logOutAndBackIn(page, password) {
  await reloadingClick(page, '#btn-logout');
  await visible(page, '#login-form');
  await page.fill('#login-password', 'not the password');
  await page.click('#btn-login');
  await expectText(page, '#login-error', 'wrong password');
  // A failed attempt holds this address back for a second.
  await page.waitForTimeout(1100);
  await signIn(page, password);
}

async function resetClosesOutsideAndResetsOnConfirm(page) {
  await tab(page, 'danger');
  await page.click('#btn-open-reset');
  await visible(page, '#dlg-reset');
  await page.mouse.click(5, 5);
  await page.waitForSelector('#dlg-reset', { state: 'hidden', timeout: 5000 });
  await page.click('#btn-open-reset');
  await reloadingClick(page, '#btn-confirm-reset');
  await expectText(page, '#pairing-badge', 'not pairing');
  await expectText(page, '#dash-devices', '0');
  await tab(page, 'devices');
  await visible(page, '#devices-empty');
}

async function docsShowGroupsAndPayloads(page, base) {
  await page.goto(base + '/docs');
  await page.waitForSelector('details[data-group-id="api"]');
  await page.waitForSelector('details[data-group-id="mqtt"]');
  await page.click('button[data-item-id="api-post-config"]');
  await expectText(page, '#doc-request', '"action": "name"');
  await expectText(page, '#doc-path', '/api/config');
  await page.click('button[data-item-id="mqtt-sub-people-update"]');
  await expectText(page, '#doc-path', '/people/update');
}

module.exports = {
  openBrowser, expectText, visible, step, curl, tab, reloadingClick, EVIL, confirmClearByTyping, invalidIpIsBlocked,
  debugTabIsSafe, gatewayIdWithWildcardIsRefused, resetClosesOutsideAndResetsOnConfirm, docsShowGroupsAndPayloads,
  curlSession, signIn, surfaceIsClosed, expiryKeepsTypedInput, logOutAndBackIn,
};
