// Direct looks at the simulators behind the demo, through their own protocols, so the
// browser test checks what reached the hardware rather than what the gateway says.
'use strict';
const crypto = require('crypto');

const sha256 = (s) => crypto.createHash('sha256').update(s).digest('hex');

async function json(resp) {
  const text = await resp.text();
  if (!resp.ok) throw new Error(`${resp.url}: ${resp.status} ${text}`);
  return JSON.parse(text);
}

// Number of persons stored on a ShenXing terminal: challenge login, one list query, logout.
async function shenxingPersonCount(port, user, password) {
  const base = `http://127.0.0.1:${port}`;
  const ch = await json(await fetch(`${base}/api/auth/login/challenge?username=${user}`));
  const login = await json(await fetch(`${base}/api/auth/login?type=web`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ password: sha256(password + ch.salt + ch.challenge), session_id: ch.session_id, username: user }),
  }));
  const cookie = { Cookie: `sessionID=${login.session_id}` };
  const list = await json(await fetch(`${base}/api/persons/query`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...cookie },
    body: JSON.stringify({ limit: 1, offset: 0, sort: 'asc' }),
  }));
  await fetch(`${base}/api/auth/logout`, { headers: cookie });
  return list.paging.total;
}

module.exports = { shenxingPersonCount };
