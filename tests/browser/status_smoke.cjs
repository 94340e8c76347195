// The dashboard's live status in headless Chromium against the real executable (status_run.sh):
// a live and a dead terminal with their badges, an event in the row and the chart within a
// refresh, the live terminal stopped and restarted, no stacked refreshes, a screenshot.
// Usage: node status_smoke.cjs <gateway url> <devsim> <live terminal port> <screenshot path> <password file>.
'use strict';
const assert = require('assert');
const { spawn } = require('child_process');
const fs = require('fs');
const { openBrowser, expectText, step, curl, signIn } = require('./smoke_lib.cjs');

const [base, devsim, livePort, shot, passwordFile] = process.argv.slice(2);
const password = fs.readFileSync(passwordFile, 'utf8').trim();
const REFRESH_MS = 3000;
// One keep-alive interval (1 s), one probe time-out (1.5 s) and one refresh, with room for a busy machine.
const WITHIN_ONE_INTERVAL = 1000 + 1500 + REFRESH_MS + 4000;

let terminal = null;
function startTerminal() {
  return new Promise((resolve, reject) => {
    const child = spawn(devsim, ['--protocol', 'shenxing', '--port', livePort], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    const onData = (d) => { out += d; if (out.includes('listening on')) resolve(child); };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => reject(new Error(`terminal simulator ended (${code}): ${out}`)));
    terminal = child;
  });
}
function stopTerminal() {
  return new Promise((resolve) => {
    if (!terminal || terminal.exitCode !== null) return resolve();
    terminal.removeAllListeners('exit');
    terminal.on('exit', () => resolve());
    terminal.kill('SIGTERM');
  });
}
process.on('exit', () => { if (terminal && terminal.exitCode === null) terminal.kill('SIGKILL'); });

const badge = (id) => `tr[data-peer-id="${id}"] .reach`;
async function stateIs(page, id, state, timeout) {
  await page.waitForFunction(([sel, s]) => {
    const e = document.querySelector(sel);
    return e && e.dataset.state === s;
  }, [badge(id), state], { timeout });
}

(async () => {
  await startTerminal();
  const { page, finish } = await openBrowser();

  // Every status request is counted, with how many were open at once.
  let open = 0, maxOpen = 0, statusRequests = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/status')) { statusRequests++; open++; maxOpen = Math.max(maxOpen, open); } });
  const done = (r) => { if (r.url().endsWith('/api/status')) open--; };
  page.on('requestfinished', done);
  page.on('requestfailed', done);

  await step('dashboard: live terminal reachable, dead one unreachable, both named', async () => {
    const resp = await page.goto(base + '/config');
    assert.strictEqual(resp.status(), 401);
    await signIn(page, password);
    await stateIs(page, 'terminal-live', 'reachable', 15000);
    await stateIs(page, 'terminal-dead', 'unreachable', 15000);
    await expectText(page, 'tr[data-peer-id="terminal-live"]', 'Main entrance');
    await expectText(page, 'tr[data-peer-id="terminal-dead"] .in-state', 'for ');
    await expectText(page, '#live-mqtt', 'disabled');
  });

  await step('a pushed event shows as the last event and in the chart within one refresh', async () => {
    assert.strictEqual(await page.locator('#live-chart circle.pt-received').count(), 0);
    assert.strictEqual(await page.locator('#live-chart polyline').count(), 3);
    const answer = curl('-H', 'Content-Type: application/json', '--data-binary',
      JSON.stringify({ person_name: 'Ann Lee', person_id: 'person-1', pass_type: 1, timestamp: Date.now() }),
      base + '/third-party/megvii/shenxing/face-recognition/terminal-live');
    assert.ok(answer.includes('Successfully receive face recognition event'), answer);
    await expectText(page, 'tr[data-peer-id="terminal-live"] .event-result', 'success', REFRESH_MS + 3000);
    await expectText(page, 'tr[data-peer-id="terminal-live"] .event-time', '1 in the last hour');
    await page.waitForSelector('#live-chart circle.pt-received', { timeout: REFRESH_MS + 3000 });
    await page.waitForSelector('#live-chart circle.pt-forwarded', { timeout: REFRESH_MS + 3000 });
    const points = (await page.getAttribute('#live-chart polyline.s-received', 'points')).trim().split(/\s+/);
    assert.strictEqual(points.length, 60);
    await expectText(page, '#live-events-hour', '1');
    await expectText(page, 'tr[data-peer-id="terminal-dead"] .peer-event', 'no event yet');
  });

  await step('the dead terminal\'s failed callback registration shows in its row and among the errors', async () => {
    await expectText(page, 'tr[data-peer-id="terminal-dead"] .peer-push', 'failed', 20000);
    await expectText(page, 'tr[data-peer-id="terminal-live"] .peer-push', 'holds', 20000);
    await expectText(page, '#live-errors', 'push registration of device terminal-dead');
  });

  await step('stopping the live terminal turns its badge unreachable within one interval, and back', async () => {
    await stopTerminal();
    await stateIs(page, 'terminal-live', 'unreachable', WITHIN_ONE_INTERVAL);
    await startTerminal();
    await stateIs(page, 'terminal-live', 'reachable', WITHIN_ONE_INTERVAL);
  });

  await step('a slow gateway never gets a second status request while one is open', async () => {
    await page.route('**/api/status', async (route) => {
      await new Promise((r) => setTimeout(r, 4000));
      await route.continue();
    });
    const before = statusRequests;
    await page.waitForTimeout(9000);
    await page.unroute('**/api/status');
    assert.strictEqual(maxOpen, 1);
    // 9 s of 4 s answers each followed by a 3 s pause: at most two requests.
    assert.ok(statusRequests - before <= 2, `${statusRequests - before} requests`);
  });

  await step('screenshot of the dashboard', async () => {
    await expectText(page, '#live-updated', 'Updated', REFRESH_MS + 5000);
    await page.setViewportSize({ width: 1280, height: 1400 });
    await page.screenshot({ path: shot, fullPage: true });
    console.log('screenshot: ' + shot);
  });

  await finish(['status of 401']);  // the page before signing in
  await stopTerminal();
  console.log('dashboard status browser test passed');
})().catch(async (e) => {
  console.error(e);
  await stopTerminal();
  process.exit(1);
});
