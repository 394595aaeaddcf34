// The page in headless Chromium against the real shell: open the launch link, call a bound
// method through the bridge, receive a page event; and the doors stay shut without the cookie.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const HOST = process.env.PAGE_HOST;
const PAGE = process.env.PAGE_FILE;
assert.ok(HOST && PAGE, 'PAGE_HOST and PAGE_FILE must be set');

const work = mkdtempSync(join(tmpdir(), 'vorda-page-'));
let host;
let hostExit;
let port;
let launchFile;
let openerFile;
let context;

before(async () => {
  const runtime = join(work, 'run');
  host = spawn(HOST, [PAGE, runtime, '--show'], { stdio: ['ignore', 'pipe', 'inherit'] });
  hostExit = new Promise((resolve) => host.once('exit', (code, signal) => resolve({ code, signal })));
  const lines = createInterface({ input: host.stdout });
  const [ready, open] = await new Promise((resolve, reject) => {
    let r;
    lines.on('line', (l) => {
      if (l.startsWith('READY ')) r = l;
      if (l.startsWith('OPEN ') && r) resolve([r, l]);
    });
    host.once('exit', () => reject(new Error('page_host ended before it was ready')));
  });
  [, port, launchFile] = ready.split(' ');
  openerFile = open.slice('OPEN '.length);

  const profile = join(work, 'profile');
  mkdirSync(profile);
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (host && host.exitCode === null && host.signalCode === null) host.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
});

const origin = () => `http://127.0.0.1:${port}`;
const launchUrl = () => readFileSync(launchFile, 'utf8').trim();

test('the page opens from the launch link, calls a method and receives an event', async () => {
  const page = await context.newPage();
  const url = launchUrl();
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/launch\/[0-9a-f]{64}$/);
  await page.goto(url);
  await page.waitForURL(origin() + '/');
  await page.evaluate(() => window.VordaBridge.ready);
  assert.equal(await page.title(), 'VordaAgent v1.0 (Powered by NUT Driver)');
  // The session cookie is out of the page script's reach.
  assert.equal(await page.evaluate(() => document.cookie), '');

  const got = await page.evaluate(async () => {
    const event = new Promise((resolve) => {
      const off = window.VordaBridge.on('dashboard-fast-refresh', (payload) => { off(); resolve(payload); });
    });
    const result = await window.VordaBridge.call('Echo', 'hello', 42);
    return { result, event: await event };
  });
  assert.deepEqual(got.result, { echo: ['hello', 42] });
  assert.deepEqual(got.event, ['hello', 42]);

  const refusals = await page.evaluate(async () => {
    const out = {};
    try { await window.VordaBridge.call('NoSuchMethod'); } catch (e) { out.unknown = e.message; }
    try { await window.VordaBridge.openLink('http://example.com/'); } catch (e) { out.plainHttp = e.message; }
    return out;
  });
  assert.equal(refusals.unknown, 'unknown method');
  assert.match(refusals.plainHttp, /https/);

  // The used link does not open a second session.
  const again = await context.newPage();
  const res = await again.goto(url);
  assert.equal(res.status(), 403);
  await again.close();
  await page.close();
});

test('showing the window opens the page through the private opener file', async () => {
  // What xdg-open gets is a file, not the link (command lines are readable by other users).
  assert.ok(!openerFile.includes('/launch/'));
  const page = await context.newPage();
  await page.goto('file://' + openerFile);
  await page.waitForURL(origin() + '/');
  await page.evaluate(() => window.VordaBridge.ready);
  const result = await page.evaluate(() => window.VordaBridge.call('Echo', 'from the opener'));
  assert.deepEqual(result, { echo: ['from the opener'] });
  await page.close();
});

test('the chart scales and paths', async () => {
  const page = await context.newPage();
  // The context holds the session from the tests above.
  await page.goto(origin() + '/');
  const got = await page.evaluate(() => {
    const m = window.VordaPage._chartMath;
    const round = (s) => ({ lo: Math.round(s.lo * 100) / 100, hi: Math.round(s.hi * 100) / 100 });
    const box = { x0: 0, x1: 100, y0: 0, y1: 50 };
    const flat = { lo: 0, hi: 100 };
    return {
      ripple: round(m.voltScale(229.8, 230.3)),
      wide: round(m.voltScale(180, 250)),
      blackout: round(m.voltScale(0, 20)),
      same: round(m.voltScale(-5, -5)),
      temp: round(m.tempScale(24, 25)),
      tempWide: round(m.tempScale(10, 60)),
      // under 60 s apart: spread by index, skipped points keeping their place
      even: m.seriesPath([{ t: 0, v: 0 }, { t: 1, v: 'x' }, { t: 2, v: 100 }], (p) => p.v, 0, 2, box, flat, false).line,
      timed: m.seriesPath([{ t: 0, v: 50 }, { t: 90, v: 50 }, { t: 120, v: 50 }], (p) => p.v, 0, 120, box, flat, false).line,
      single: m.seriesPath([{ t: 5, v: 50 }], (p) => p.v, 5, 5, box, flat, true),
      none: m.seriesPath([{ t: 5 }], (p) => p.v, 5, 5, box, flat, true),
      clamped: m.seriesPath([{ t: 0, v: -20 }, { t: 1, v: 500 }], (p) => p.v, 0, 1, box, flat, true).area,
    };
  });
  assert.deepEqual(got.ripple, { lo: 223.05, hi: 237.05 });
  assert.deepEqual(got.wide, { lo: 173, hi: 257 });
  assert.deepEqual(got.blackout, { lo: 0, hi: 22 });
  assert.deepEqual(got.same, { lo: -12, hi: 2 });
  assert.deepEqual(got.temp, { lo: 21.5, hi: 27.5 });
  assert.deepEqual(got.tempWide, { lo: 6, hi: 64 });
  assert.equal(got.even, 'M0.0 50.0 L100.0 0.0');
  assert.equal(got.timed, 'M0.0 25.0 L75.0 25.0 L100.0 25.0');
  assert.equal(got.single.line, 'M0.0 25.0 L100.0 25.0');
  assert.equal(got.single.area, 'M0.0 25.0 L100.0 25.0 L100.0 50.0 L0.0 50.0 Z');
  assert.deepEqual([got.none.line, got.none.area, got.none.end], ['', '', [100, 25]]);
  assert.equal(got.clamped, 'M0.0 50.0 L100.0 0.0 L100.0 50.0 L0.0 50.0 Z');
  await page.close();
});

test('without the cookie no method answers', async () => {
  const run = promisify(execFile);
  for (const path of ['/api/call/Echo', '/api/call/NoSuchMethod']) {
    const { stdout } = await run('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code}', '-X', 'POST',
      '-H', `Origin: ${origin()}`, '-H', 'Content-Type: application/json', '--data', '["x"]', origin() + path]);
    assert.equal(stdout, '401', path);
  }
  const { stdout: body } = await run('curl', ['-sS', '-X', 'POST', '-H', `Origin: ${origin()}`,
    '--data', '["x"]', origin() + '/api/call/Echo']);
  assert.ok(!body.includes('echo'));
});

test('SIGTERM ends the shell with exit code 0', async () => {
  host.kill('SIGTERM');
  assert.deepEqual(await hostExit, { code: 0, signal: null });
});
