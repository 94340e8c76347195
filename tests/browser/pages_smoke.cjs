// Smoke test of the management and docs pages in headless Chromium over page_host's canned services.
// Every request to a host other than loopback is aborted, and the test fails if one was tried.
'use strict';
const assert = require('assert');
const fs = require('fs');
const {
  openBrowser, expectText, visible, step, curl, confirmClearByTyping, invalidIpIsBlocked, debugTabIsSafe,
  gatewayIdWithWildcardIsRefused, resetClosesOutsideAndResetsOnConfirm, docsShowGroupsAndPayloads,
  curlSession, signIn, surfaceIsClosed, expiryKeepsTypedInput, logOutAndBackIn, reloadingClick,
} = require('./smoke_lib.cjs');

const base = process.argv[2];
const hostLog = process.argv[3];
const PASSWORD = 'smoke-test-installer-pw';

(async () => {
  const { context, page, finish } = await openBrowser();

  await step('first start: setup with the printed code', async () => {
    const code = /One-time setup code: (\S+)/.exec(fs.readFileSync(hostLog, 'utf8'))[1];
    const resp = await page.goto(base + '/config');
    assert.strictEqual(resp.status(), 401);
    await visible(page, '#setup-form');
    await page.fill('#setup-code', code.toLowerCase());
    await page.fill('#setup-password', PASSWORD);
    await page.fill('#setup-password2', PASSWORD);
    await reloadingClick(page, '#btn-setup');
    await visible(page, '#tab-dashboard');
  });

  await step('closed surface: no CSRF-less POST, no foreign reads, no framing, no rebinding', () =>
    surfaceIsClosed(context, page, base));

  await step('log out, a wrong password, log in', () => logOutAndBackIn(page, PASSWORD));

  await step('a push from an address that is no configured device is refused and shown', async () => {
    const out = curl('-w', ' %{http_code}', '-X', 'POST', '--data-binary', '{}',
                     base + '/third-party/megvii/shenxing/face-recognition/dev-1');
    assert.ok(out.endsWith(' 403'), out);
    await page.goto(base + '/config');
    await expectText(page, '#dash-refused', '1');
    await expectText(page, '#dash-refused-last', 'last from 127.0.0.1');
  });

  await step('config page: policy, badges, counts', async () => {
    const resp = await page.goto(base + '/config');
    assert.strictEqual(resp.status(), 200);
    assert.strictEqual(resp.headers()['content-security-policy'], "default-src 'self'; frame-ancestors 'none'");
    await expectText(page, '#pairing-badge', 'paired');
    await expectText(page, '#mode-badge', 'MQTT');
    await expectText(page, '#dash-devices', '2');
    await expectText(page, '#dash-servers', '1');
    await expectText(page, '#dash-name', 'Lobby <b>gateway</b>');
    assert.strictEqual(await page.evaluate(() => window.x), undefined);
    assert.ok(!(await page.content()).includes('server-token-never-shown'));
  });

  await step('every tab opens', async () => {
    for (const tab of ['devices', 'servers', 'identity', 'network', 'debug', 'danger', 'dashboard']) {
      await page.click(`.nav-item[data-tab="${tab}"]`);
      await visible(page, `#tab-${tab}`);
    }
  });

  await step('devices: rows, untrusted model as text, set callback toast', async () => {
    await page.click('.nav-item[data-tab="devices"]');
    assert.strictEqual(await page.locator('#device-table tbody tr').count(), 2);
    await expectText(page, 'tr[data-device-id="dev-2"]', '<img src=x onerror=window.x=1>');
    await page.click('#btn-set-callback');
    await expectText(page, '#toast', 'Device & Server callback commands enqueued successfully');
  });

  await step('servers: token shown as "Token"', async () => {
    await page.click('.nav-item[data-tab="servers"]');
    await expectText(page, 'tr[data-server-id="srv-1"]', 'Token');
  });

  await step('Sync Devices reloads with the new row', async () => {
    await page.click('.nav-item[data-tab="devices"]');
    await Promise.all([page.waitForNavigation({ timeout: 10000 }), page.click('#btn-sync-devices')]);
    await page.click('.nav-item[data-tab="devices"]');
    assert.strictEqual(await page.locator('#device-table tbody tr').count(), 3);
    await expectText(page, '#device-count', '3');
  });

  await step('rename through the identity form', async () => {
    await page.click('.nav-item[data-tab="identity"]');
    await page.fill('#gateway-name', 'North gate');
    await Promise.all([page.waitForNavigation({ timeout: 10000 }), page.click('#btn-save-name')]);
    await expectText(page, '#dash-name', 'North gate');
    await page.click('.nav-item[data-tab="devices"]');
  });

  await step('NTP dialog pre-filled, summary shown', async () => {
    await page.click('.nav-item[data-tab="devices"]');
    await page.click('#btn-sync-all-ntp');
    assert.strictEqual(await page.inputValue('#ntp-server'), '10.10.10.2');
    await page.click('#btn-confirm-ntp');
    await expectText(page, '#ntp-result', 'Total 2');
    await page.click('#dlg-ntp [data-close]');
  });

  await step('function tester: GetPersonList SUCCESS with count, raw as text', async () => {
    await page.selectOption('tr[data-device-id="dev-1"] select', 'func');
    await page.selectOption('#func-select', 'GetPersonList');
    assert.strictEqual(await page.inputValue('#param-limit'), '10');
    await page.click('#btn-func-send');
    await expectText(page, '#func-status', 'SUCCESS');
    await expectText(page, '#func-count', '3 items');
    await expectText(page, '#func-raw', '<b>A</b>');
    await page.click('#dlg-func [data-close]');
  });

  await step('test suite PASSED with its lines; server FAILED', async () => {
    await page.selectOption('tr[data-device-id="dev-1"] select', 'suite');
    await expectText(page, '#suite-banner', 'PASSED');
    assert.strictEqual(await page.locator('#suite-steps li').count(), 2);
    await expectText(page, '#suite-steps', 'WARN');
    await page.click('#dlg-suite [data-close]');
    await page.click('.nav-item[data-tab="servers"]');
    await page.selectOption('tr[data-server-id="srv-1"] select', 'suite');
    await expectText(page, '#suite-banner', 'FAILED');
    await page.click('#dlg-suite [data-close]');
  });

  await step('clear all persons enabled only after typing "clear"', async () => {
    await page.click('.nav-item[data-tab="devices"]');
    await confirmClearByTyping(page, 'dev-1');
    await expectText(page, '#toast', 'All persons on device dev-1 have been cleared successfully');
  });

  await step('invalid IP blocked in the page', () => invalidIpIsBlocked(page));

  await step('debug tab: captured markup stays text, polling stops, clear empties', () => debugTabIsSafe(page, base));

  await step('Unpair dialog, then pairing by code through the identity tab', async () => {
    await page.click('.nav-item[data-tab="danger"]');
    await page.click('#btn-danger-unpair');
    await visible(page, '#dlg-unpair');
    await Promise.all([page.waitForNavigation({ timeout: 10000 }), page.click('#btn-confirm-unpair')]);
    await expectText(page, '#pairing-badge', 'not pairing');
    await page.click('.nav-item[data-tab="identity"]');
    await page.fill('#pairing-code', ' 123456 ');
    await Promise.all([page.waitForNavigation({ timeout: 10000 }), page.click('#btn-pair')]);
    await expectText(page, '#pairing-badge', 'paired');
    await page.click('.nav-item[data-tab="identity"]');
    await visible(page, '#btn-open-unpair');
  });

  await step('a gateway id that would break the subscription is refused', async () =>
    gatewayIdWithWildcardIsRefused(base, curlSession(base, PASSWORD)));

  await step('an ended session asks for the password and keeps what was typed', () =>
    expiryKeepsTypedInput(context, page, base, PASSWORD));

  await step('reset closes on an outside click and resets on Confirm', () => resetClosesOutsideAndResetsOnConfirm(page));

  await step('docs page: groups and payloads', () => docsShowGroupsAndPayloads(page, base));

  // The sign-in screens, the refused requests and the ended session are logged by the browser.
  await finish(['status of 401', 'status of 403', 'status of 421']);
  console.log('browser smoke test passed');
})().catch((e) => { console.error(e); process.exit(1); });
