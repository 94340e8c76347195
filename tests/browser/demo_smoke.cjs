// Smoke test of the management and docs pages in headless Chromium against the demo's real
// components (scripts/demo.sh): the gateway executable, mosquitto, the simulated core, a
// ShenXing and a MinMoe terminal and a B3R face server. What the page reports is checked
// against what reached the simulators. Usage: node demo_smoke.cjs <demo info file>.
'use strict';
const fs = require('fs');
const assert = require('assert');
const {
  openBrowser, expectText, visible, step, curl, tab, reloadingClick, EVIL, confirmClearByTyping, invalidIpIsBlocked,
  debugTabIsSafe, gatewayIdWithWildcardIsRefused, resetClosesOutsideAndResetsOnConfirm, docsShowGroupsAndPayloads,
  curlSession, signIn,
} = require('./smoke_lib.cjs');
const { shenxingPersonCount } = require('./sims.cjs');

const info = Object.fromEntries(fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean)
  .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
const base = info.GATEWAY_URL;
const password = fs.readFileSync(info.ADMIN_PASSWORD_FILE, 'utf8').trim();

const coreData = () => JSON.parse(curl(info.CORE_URL + '/sim/core/data'));
const coreCalls = (path) => JSON.parse(curl(info.CORE_URL + '/sim/core/requests')).filter((r) => r.path === path);
const terminalPersons = () => shenxingPersonCount(info.SHENXING_PORT, info.SIM_USER, info.SIM_PASSWORD);

(async () => {
  const { page, finish } = await openBrowser();

  await step('sign in with the installer password', async () => {
    const resp = await page.goto(info.PAGE_URL);
    assert.strictEqual(resp.status(), 401);
    await signIn(page, password);
  });

  await step('config page: policy, badges, counts, no secrets', async () => {
    const resp = await page.goto(info.PAGE_URL);
    assert.strictEqual(resp.status(), 200);
    assert.strictEqual(resp.headers()['content-security-policy'], "default-src 'self'; frame-ancestors 'none'");
    await expectText(page, '#pairing-badge', 'paired');
    await expectText(page, '#mode-badge', 'MQTT');
    await expectText(page, '#dash-devices', '2');
    await expectText(page, '#dash-servers', '1');
    await expectText(page, '#dash-name', 'Demo Gateway');
    assert.ok(!(await page.content()).includes(info.SIM_PASSWORD));
  });

  await step('every tab opens', async () => {
    for (const name of ['devices', 'servers', 'identity', 'network', 'debug', 'danger', 'dashboard']) {
      await tab(page, name);
      await visible(page, `#tab-${name}`);
    }
  });

  await step('devices: the pulled terminals, set callback toast', async () => {
    await tab(page, 'devices');
    assert.strictEqual(await page.locator('#device-table tbody tr').count(), 2);
    await expectText(page, 'tr[data-device-id="terminal-1"]', 'SHENXING');
    await expectText(page, 'tr[data-device-id="terminal-2"]', 'MINMOE');
    await page.click('#btn-set-callback');
    await expectText(page, '#toast', 'Device & Server callback commands enqueued successfully', 10000);
  });

  await step('Sync Devices reloads with the core\'s new row, its text as text', async () => {
    // The core gains a third terminal whose user name is markup.
    const data = coreData();
    const extra = { ...data.devices.find((d) => d.id === 'terminal-2'), id: 'terminal-3', username: EVIL };
    curl('-X', 'POST', '--data-binary', JSON.stringify({ devices: [...data.devices, extra] }), info.CORE_URL + '/sim/core/data');
    await reloadingClick(page, '#btn-sync-devices');
    await tab(page, 'devices');
    assert.strictEqual(await page.locator('#device-table tbody tr').count(), 3);
    await expectText(page, '#device-count', '3');
    await expectText(page, 'tr[data-device-id="terminal-3"]', EVIL);
    assert.strictEqual(await page.locator('#device-table img').count(), 0);
    assert.strictEqual(await page.evaluate(() => window.x), undefined);
  });

  await step('NTP dialog pre-filled, summary of every device', async () => {
    await page.click('#btn-sync-all-ntp');
    assert.strictEqual(await page.inputValue('#ntp-server'), '10.10.10.2');
    await page.click('#btn-confirm-ntp');
    await expectText(page, '#ntp-result', 'Total 3', 15000);
    await expectText(page, '#ntp-result', 'Server 10.10.10.2');
    assert.strictEqual(await page.locator('#ntp-result li').count(), 3);
    await page.click('#dlg-ntp [data-close]');
  });

  await step('test suite of the ShenXing terminal PASSED with its lines', async () => {
    await page.selectOption('tr[data-device-id="terminal-1"] select', 'suite');
    await expectText(page, '#suite-banner', 'PASSED', 15000);
    assert.ok((await page.locator('#suite-steps li').count()) >= 5);
    await expectText(page, '#suite-steps', 'Login / Connect');
    await expectText(page, '#suite-steps', 'Fetched 3 persons');
    await page.click('#dlg-suite [data-close]');
  });

  await step('clear all persons: enabled only after typing "clear", then the terminal is empty', async () => {
    assert.strictEqual(await terminalPersons(), 3);
    await confirmClearByTyping(page, 'terminal-1');
    await expectText(page, '#toast', 'All persons on device terminal-1 have been cleared successfully', 10000);
    assert.strictEqual(await terminalPersons(), 0);
  });

  await step('servers: the face server; function tester GetPersonList SUCCESS with its count', async () => {
    await tab(page, 'servers');
    await expectText(page, 'tr[data-server-id="face-server-1"]', 'B3R');
    await page.selectOption('tr[data-server-id="face-server-1"] select', 'func');
    await page.selectOption('#func-select', 'GetPersonList');
    assert.strictEqual(await page.inputValue('#param-limit'), '10');
    await page.click('#btn-func-send');
    await expectText(page, '#func-status', 'SUCCESS', 10000);
    await expectText(page, '#func-count', `${info.SERVER_FACES} items`);
    await expectText(page, '#func-raw', 'Enrolled person 1');
    await page.click('#dlg-func [data-close]');
  });

  await step('rename through the identity form, markup shown as text', async () => {
    await tab(page, 'identity');
    await page.fill('#gateway-name', 'North <b>gate</b>');
    await reloadingClick(page, '#btn-save-name');
    await expectText(page, '#dash-name', 'North <b>gate</b>');
  });

  await step('invalid IP blocked in the page', () => invalidIpIsBlocked(page));

  await step('debug tab: captured markup stays text, polling stops, clear empties', () => debugTabIsSafe(page, base));

  await step('Unpair through the dialog, then pairing through the core with its code', async () => {
    await tab(page, 'danger');
    await page.click('#btn-danger-unpair');
    await visible(page, '#dlg-unpair');
    await reloadingClick(page, '#btn-confirm-unpair');
    await expectText(page, '#pairing-badge', 'not pairing');
    assert.strictEqual(coreCalls('/api/public/integration-gateways/unpair').length, 1);
    // A code the core does not know is refused by the core and shown.
    await tab(page, 'identity');
    await page.fill('#pairing-code', '000000');
    await page.click('#btn-pair');
    await expectText(page, '#toast', 'invalid pairing code', 10000);
    await expectText(page, '#pairing-badge', 'not pairing');
    await page.fill('#pairing-code', ` ${info.PAIRING_CODE} `);
    await reloadingClick(page, '#btn-pair');
    await expectText(page, '#pairing-badge', 'paired');
    const codes = coreCalls('/api/public/integration-gateways/activate').map((r) => [JSON.parse(r.body).code, r.status]);
    assert.deepStrictEqual(codes.slice(-2), [['000000', 400], [info.PAIRING_CODE, 200]]);
    await tab(page, 'identity');
    await visible(page, '#btn-open-unpair');
  });

  await step('a gateway id that would break the subscription is refused', async () => gatewayIdWithWildcardIsRefused(base, curlSession(base, password)));

  await step('reset closes on an outside click and resets on Confirm', () => resetClosesOutsideAndResetsOnConfirm(page));

  await step('docs page: groups and payloads', () => docsShowGroupsAndPayloads(page, base));

  // The refused pairing code and the sign-in screen are the failed loads the page shows.
  await finish(['status of 400', 'status of 401']);
  console.log('demo browser smoke test passed');
})().catch((e) => { console.error(e); process.exit(1); });
