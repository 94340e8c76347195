// What the browser smoke tests share: headless Chromium (Debian's chromium, driven by npm
// playwright-core) in a context that aborts every request to a host other than loopback and
// remembers it, console errors collected, and small waiting helpers.
'use strict';
const path = require('path');
const assert = require('assert');
const { execFileSync } = require('child_process');
const { chromium } = require(require.resolve('playwright-core', { paths: [path.join(process.env.NPM_PREFIX || '', 'node_modules')] }));

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);

async function openBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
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
  return { browser, page, finish };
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

module.exports = { openBrowser, expectText, visible, step, curl };
