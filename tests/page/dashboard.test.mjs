// The dashboard page in headless Chromium against the real agent: a fresh root with dummy-ups
// devices through the agent's own NUT engine, the page opened from the agent's launch link.
// Screenshots of every tab and of the dialogs go to SCREENSHOT_DIR (build artefacts, never
// compared).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, copyFileSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const AGENT = process.env.VORDA_AGENT;
const SOURCE = process.env.VORDA_SOURCE_DIR;
const SHOTS = process.env.SCREENSHOT_DIR;
assert.ok(AGENT && SOURCE && SHOTS, 'VORDA_AGENT, VORDA_SOURCE_DIR and SCREENSHOT_DIR must be set');

const HOSTILE_MODEL = '<img src=x onerror=window.__xss=1>';
const HOSTILE_SUMMARY = '<script>window.__xss=2</script><b>Input</b> & "power" lost';
// Windows facilities this Linux build does not use; the page names the Linux stand-ins.
const WINDOWS_WORDS = ['DPAPI', 'Windows Firewall', 'Automated Windows Shutdown', 'basic Windows battery driver', 'WinUSB'];

const root = mkdtempSync(join(tmpdir(), 'vorda-dash-'));
const state = join(root, 'nut-engine/var/state/ups');
let agent;
let agentExit;
let context;
let page;
let origin;
const requests = [];
let documentHeaders;
const consoleErrors = [];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(250);
  }
}
const trace = () => (existsSync(join(root, 'usb_debug_trace.txt')) ? readFileSync(join(root, 'usb_debug_trace.txt'), 'utf8') : '');
const agentState = () => page.evaluate(() => window.VordaBridge.call('GetDashboardState'));
// Tests start with no dialog open, whatever an earlier one left.
const closeDialogs = () => page.evaluate(() => {
  for (const d of document.querySelectorAll('.dlg.open')) window.VordaPage.closeDialog(d.id);
});
const device = (s, id) => (Array.isArray(s && s.devices) ? s.devices.find((d) => d.id === id) : undefined);

function seedEvents() {
  // One stored trap whose summary and device name carry markup, as a hostile device could send.
  mkdirSync(state, { recursive: true });
  const now = Math.floor(Date.now() / 1000);
  const q = (t) => "'" + t.replaceAll("'", "''") + "'";
  execFileSync('sqlite3', [join(state, 'trap_events.db')], {
    input: `CREATE TABLE IF NOT EXISTS ups_events (id INTEGER PRIMARY KEY AUTOINCREMENT, unix_ts REAL NOT NULL,
      ups_name TEXT, device_uid TEXT, source_ip TEXT, snmp_version TEXT, trap_oid TEXT, event_type TEXT,
      severity TEXT, summary TEXT, details_json TEXT);
      INSERT INTO ups_events (unix_ts, ups_name, device_uid, source_ip, snmp_version, trap_oid, event_type, severity,
        summary, details_json) VALUES (${now - 60}, ${q('<i>ups9</i>')}, 'uid9', '127.0.0.9', 'v2c',
        '1.3.6.1.4.1.318.0.5', 'SNMP_TRAP', 'critical', ${q(HOSTILE_SUMMARY)}, 'null');
      INSERT INTO ups_events (unix_ts, ups_name, device_uid, source_ip, snmp_version, trap_oid, event_type, severity,
        summary, details_json) VALUES
        (${now - 70}, 'ups7', 'uid7', '127.0.0.7', 'v3', '', 'SNMP_TRAP', 'info', 'origin v3', 'null'),
        (${now - 80}, 'ups7', 'uid7', '', 'local_ui', '', 'DEVICE_COMMAND', 'info', 'origin local_ui', 'null'),
        (${now - 90}, 'system', 'gw', '', 'security', '', 'MASTER_COMMANDS_TOGGLED', 'info', 'origin security', 'null'),
        (${now - 100}, 'ups7', 'uid7', '', 'cloud_mqtt', '', 'DEVICE_COMMAND', 'info', 'origin cloud_mqtt', 'null'),
        (${now - 110}, 'ups7', 'uid7', '', '', '', 'ENGINE', 'info', 'origin none', 'null');`,
  });
}

before(async () => {
  execFileSync(join(SOURCE, 'scripts/engine-farm'), [root]);
  copyFileSync(AGENT, join(root, 'vorda-agent'));
  chmodSync(join(root, 'vorda-agent'), 0o700);
  // A recording stand-in, so nothing here can ever run the real shutdown; the refusing guards
  // stand before the host's firewall tools and pkexec.
  mkdirSync(join(root, 'bin'));
  writeFileSync(join(root, 'bin/shutdown'), `#!/bin/sh\necho "$*" >> '${join(root, 'shutdown_calls.txt')}'\n`);
  chmodSync(join(root, 'bin/shutdown'), 0o700);

  const devs = join(root, 'devs');
  mkdirSync(devs);
  // ups1 is on mains for 40 s, then on battery; its input wanders so the chart has a line.
  writeFileSync(join(devs, 'ups1.seq'),
    'ups.mfr: Test\nups.model: Alpha\nups.serial: SN-1\nbattery.charge: 95\ninput.voltage: 229.8\n' +
    'output.voltage: 230\nups.status: OL\nTIMER 10\ninput.voltage: 230.3\nTIMER 10\ninput.voltage: 229.9\nTIMER 20\n' +
    'ups.status: OB DISCHRG\ninput.voltage: 0\nbattery.charge: 80\nTIMER 3600\n');
  writeFileSync(join(devs, 'ups2.dev'),
    `ups.mfr: Test\nups.model: ${HOSTILE_MODEL}\ndevice.model: ${HOSTILE_MODEL}\nups.serial: SN-2\n` +
    'battery.charge: 70\ninput.voltage: 231\noutput.voltage: 229\nups.status: OL\n');
  const dev = (slot, file) => ({
    ups_name: slot, source: 'SIM-DUMMY', driver: 'dummy-ups', port: join(devs, file),
    options: { desc: 'page ' + slot, verified_online: 'true' },
  });
  mkdirSync(state, { recursive: true });
  writeFileSync(join(state, 'active_devices.json'), JSON.stringify([dev('ups1', 'ups1.seq'), dev('ups2', 'ups2.dev')]));
  writeFileSync(join(root, 'agent_config.json'), JSON.stringify({
    poll_interval_sec: 3, trap_receiver_enabled: false, snmp_auto_lan: false, auto_shutdown_enabled: false,
  }));
  seedEvents();

  const run = join(root, 'run');
  mkdirSync(run, { mode: 0o700 });
  agent = spawn(join(root, 'vorda-agent'), ['--console'], {
    cwd: root,
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: join(root, 'config'), DISPLAY: '', PATH: `${join(root, 'bin')}:${join(SOURCE, 'tests/support/guard-bin')}:/usr/bin:/bin` },
  });
  let stderr = '';
  agent.stderr.on('data', (b) => { stderr += b; });
  agentExit = new Promise((resolve) => agent.once('exit', (code, signal) => resolve({ code, signal })));
  const launchFile = join(run, 'vorda-agent', 'launch-url');
  await until('the launch link', () => existsSync(launchFile) && readFileSync(launchFile, 'utf8').trim(), 30000)
    .catch((e) => { throw new Error(`${e.message}\n${stderr}\n${trace()}`); });
  const url = readFileSync(launchFile, 'utf8').trim();
  origin = new URL(url).origin;

  const profile = join(root, 'profile');
  mkdirSync(profile);
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1360, height: 860 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  context.on('request', (r) => requests.push(r.url()));
  // Reports of the page's own policy, collected before any page script runs.
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  page = context.pages()[0] || await context.newPage();
  page.on('response', (r) => { if (r.url() === origin + '/') documentHeaders = r.headers(); });
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => consoleErrors.push(e.message));
  await page.goto(url);
  await page.waitForURL(origin + '/');
  await page.evaluate(() => window.VordaBridge.ready);
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (agent && agent.exitCode === null && agent.signalCode === null) {
    agent.kill('SIGTERM');
    const done = await Promise.race([agentExit, sleep(30000).then(() => null)]);
    if (!done) agent.kill('SIGKILL');
  }
  if (!process.env.KEEP_ROOT) rmSync(root, { recursive: true, force: true });
});

// Headless Chromium does not ask for the icon by itself; the page asks the way a desktop browser does.
test('loading the page logs no console error (the icon is served)', async () => {
  const icon = await page.evaluate(async () => {
    const r = await fetch('/favicon.ico');
    return { status: r.status, type: r.headers.get('content-type'), body: await r.text() };
  });
  assert.equal(icon.status, 200);
  assert.equal(icon.type, 'image/svg+xml');
  assert.match(icon.body, /<svg/);
  // A missing icon would have logged "Failed to load resource" for the request above.
  await sleep(500);
  assert.deepEqual(consoleErrors, []);
});

test('the page is served with its policy and its own blocks run under it', async () => {
  assert.ok(documentHeaders, 'the page answer was seen');
  const csp = documentHeaders['content-security-policy'];
  assert.match(csp, /default-src 'none'/);
  assert.match(csp, /script-src 'sha256-[^']+' 'sha256-[^']+'/);
  assert.match(csp, /frame-ancestors 'none'/);
  assert.doesNotMatch(csp, /unsafe/);
  assert.equal(documentHeaders['x-content-type-options'], 'nosniff');
  assert.equal(documentHeaders['referrer-policy'], 'no-referrer');
  // Every block of the page is allowed: the shell is there and nothing was refused.
  assert.equal(await page.evaluate(() => typeof window.VordaPage), 'object');
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  // Script put in with markup would not run even if some code did so.
  const injected = await page.evaluate(async () => {
    const d = document.createElement('div');
    d.innerHTML = '<img src="data:," onerror="window.__injected=1">';
    document.body.append(d);
    await new Promise((r) => setTimeout(r, 300));
    d.remove();
    return { ran: window.__injected === 1, refused: window.__violations.length > 0 };
  });
  assert.deepEqual(injected, { ran: false, refused: true });
  await page.evaluate(() => { window.__violations.length = 0; });
});

test('the header pills follow the agent state', async () => {
  const s = await until('both devices in the state', async () => {
    const st = await agentState();
    return device(st, 'ups1') && device(st, 'ups2') ? st : null;
  }, 90000).catch((e) => { throw new Error(e.message + '\n' + trace()); });
  assert.equal(s.devices.length, 2);
  const shown = await page.evaluate(async () => {
    await window.VordaPage.refresh();
    const s2 = window.VordaPage.state();
    return {
      engineStatus: s2.engine_status,
      cloud: s2.cloud_status,
      engine: document.getElementById('pill-engine-text').textContent,
      cloudPill: document.getElementById('pill-cloud').textContent,
      cloudClass: document.getElementById('pill-cloud').className,
      host: document.getElementById('cloud-host').textContent,
      gateway: s2.gateway_id,
      banner: document.getElementById('shutdown-status').textContent,
      trap: s2.trap_status,
      trapPill: document.getElementById('pill-trap').textContent,
      mib: s2.mib_stats,
      mibSummary: document.getElementById('mib-summary').textContent,
      restoring: s2.is_restoring,
      overlay: window.VordaPage.isOpen('dlg-restore'),
    };
  });
  assert.equal(shown.engine, 'Engine: ' + (shown.engineStatus || 'Ready to scan'));
  assert.equal(shown.cloudPill, shown.cloud || 'Unpaired');
  assert.match(shown.cloudClass, /amber/);
  assert.equal(shown.host, shown.gateway || '--');
  assert.equal(shown.banner, 'Standing by.');
  if (shown.trap) {
    const n = Number(shown.trap.received_count) || 0;
    assert.equal(shown.trapPill, 'Traps: ' + (shown.trap.status_label || 'UDP 162') + (n > 0 ? ' • ' + n : ''));
  }
  if (shown.mib && !(shown.mib.modules > 0)) {
    assert.equal(shown.mibSummary, '0 custom MIB modules loaded — NUT & RFC 1628 standard drivers active.');
  }
  assert.equal(shown.overlay, shown.restoring === true);
  await page.screenshot({ path: join(SHOTS, 'tab-devices.png') });
});

test('a device whose texts carry markup shows them as text', async () => {
  await closeDialogs();
  const evil = await until('the hostile device online with history', async () => {
    const d = device(await agentState(), 'ups2');
    return d && d.voltage_history && d.voltage_history.has_data ? d : null;
  }, 90000);
  assert.ok(evil.model.includes('<img'), 'the model reached the state unchanged: ' + evil.model);
  const got = await page.evaluate((id) => {
    const d = window.VordaPage.state().devices.find((x) => x.id === id);
    window.VordaPage.chart.drawSmall(d);
    window.VordaPage.chart.openLarge();
    return {
      title: document.getElementById('chart-title').textContent,
      images: document.querySelectorAll('img').length,
      xss: window.__xss,
    };
  }, 'ups2');
  assert.ok(got.title.includes(evil.model), got.title);
  assert.equal(got.images, 0);
  assert.equal(got.xss, undefined);
  await page.screenshot({ path: join(SHOTS, 'dialog-chart-hostile-model.png') });
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.VordaPage.isOpen('dlg-chart')), false);
});

test('the charts draw the points of the voltage history', async () => {
  await closeDialogs();
  const d = await until('two or more points for ups1', async () => {
    const x = device(await agentState(), 'ups1');
    return x && x.voltage_history && Array.isArray(x.voltage_history.points) && x.voltage_history.points.length >= 2 ? x : null;
  }, 90000);
  const drawn = await page.evaluate(async (id) => {
    await window.VordaPage.refresh();
    const host = document.createElement('div');
    host.id = 'test-mini';
    document.getElementById('tab-devices').prepend(host);
    window.VordaPage.chart.mountSmall(host);
    const dev = window.VordaPage.state().devices.find((x) => x.id === id);
    window.VordaPage.chart.drawSmall(dev);
    const paths = [...host.querySelectorAll('path')].map((p) => p.getAttribute('d'));
    const foot = [...host.querySelectorAll('.mini-foot span')].map((s) => s.textContent);
    window.VordaPage.chart.openLarge();
    return {
      history: dev.voltage_history,
      paths,
      foot,
      bigIn: document.querySelector('#big-chart .series-in').getAttribute('d'),
      count: document.getElementById('fig-count').textContent,
      title: document.getElementById('chart-title').textContent,
      message: host.querySelector('.mini-msg').className,
    };
  }, 'ups1');
  const h = drawn.history;
  assert.ok(d.voltage_history.has_data);
  const segments = (p) => (p.match(/[ML]/g) || []).length;
  // The input line of the mini chart and of the large one goes through every usable point.
  const usable = h.points.filter((p) => typeof p.v === 'number').length;
  assert.ok(drawn.paths.some((p) => p && segments(p) >= Math.min(usable, 2)), JSON.stringify(drawn.paths));
  assert.ok(segments(drawn.bigIn) >= Math.min(usable, 2), drawn.bigIn);
  assert.equal(drawn.count, String(h.count ?? h.points.length));
  assert.match(drawn.title, /^24-Hour Voltage & Temperature — ups1 \(/);
  assert.match(drawn.foot[1], /^\d+ pts$/);
  assert.match(drawn.message, /hidden/);
  await page.screenshot({ path: join(SHOTS, 'dialog-chart.png') });
  await page.keyboard.press('Escape');
  await page.screenshot({ path: join(SHOTS, 'mini-chart.png'), clip: await page.locator('#test-mini').boundingBox() });
  await page.evaluate(() => document.getElementById('test-mini').remove());
});

test('the event log lists the stored events as text and follows a status change within one refresh', async () => {
  await closeDialogs();
  await page.click('#pill-trap');
  await page.waitForSelector('#dlg-events.open');
  const rows = await page.evaluate(() => [...document.querySelectorAll('#events-body tr')].map((r) => [...r.cells].map((c) => c.textContent)));
  const trap = rows.find((r) => r[4].includes('window.__xss=2'));
  assert.ok(trap, JSON.stringify(rows));
  assert.equal(trap[0].length, 8);
  assert.equal(trap[1], '<i>ups9</i>');
  assert.equal(trap[2], 'SNMP V2C');
  assert.equal(trap[3], 'Critical');
  assert.equal(trap[4], HOSTILE_SUMMARY + ' (1.3.6.1.4.1.318.0.5)');
  // "SNMP" goes only before an SNMP version; other origins read as words.
  const protocol = (summary) => rows.find((r) => r[4] === summary)[2];
  assert.deepEqual(['origin v3', 'origin local_ui', 'origin security', 'origin cloud_mqtt', 'origin none'].map(protocol),
    ['SNMP V3', 'Local UI', 'Security', 'Cloud MQTT', 'Engine']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#events-body script, #events-body b, #events-body i').length), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await page.screenshot({ path: join(SHOTS, 'dialog-events.png') });

  // ups1 goes on battery: once the agent reports the transition, the open log shows it at the
  // next refresh (every 2.5 s).
  const seen = await until('the on-battery transition in the state', async () => {
    const s = await agentState();
    const ev = (s.recent_events || []).find((e) => e.ups_name === 'ups1' && /Transition/.test(e.summary));
    return ev ? { ev, at: Date.now() } : null;
  }, 150000).catch((e) => { throw new Error(e.message + '\n' + trace()); });
  await page.waitForFunction((summary) => [...document.querySelectorAll('#events-body td')].some((c) => c.textContent === summary),
    seen.ev.summary, { timeout: 4000 });
  const lag = Date.now() - seen.at;
  assert.ok(lag <= 4000, `shown ${lag} ms after the agent had it`);
  const row = await page.evaluate((summary) => {
    const tr = [...document.querySelectorAll('#events-body tr')].find((r) => r.cells[4].textContent === summary);
    return [...tr.cells].map((c) => c.textContent);
  }, seen.ev.summary);
  assert.equal(row[1], 'ups1');
  assert.equal(row[2], 'Poll');

  await page.click('#btn-events-clear');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'SNMP Trap & event history cleared.');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#events-body tr')].map((r) => r.textContent)),
    ['No SNMP Traps or power transitions recorded yet.']);
  const after = await page.evaluate(() => window.VordaBridge.call('GetRecentEvents'));
  assert.ok(Array.isArray(after));
  assert.ok(!after.some((e) => e.summary === HOSTILE_SUMMARY));
  await page.keyboard.press('Escape');
});

test('the settings forms save and read back', async () => {
  await closeDialogs();
  await page.click('#nav [data-tab=settings]');
  // Discovery: the poll interval is held to at least 3 s, blanks around communities go.
  await page.fill('#set-poll', '1');
  await page.fill('#set-communities', ' alpha , beta ');
  await page.fill('#set-targets', '127.0.0.1:1161');
  await page.uncheck('#set-autolan');
  await page.click('#btn-discovery-save');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Discovery & SNMP Trap Receiver settings saved.');
  assert.equal(await page.inputValue('#set-poll'), '3');
  const d = (await agentState()).discovery_cfg;
  assert.equal(d.poll_interval_sec, 3);
  assert.equal(d.snmp_communities, 'alpha, beta');
  assert.equal(d.snmp_targets, '127.0.0.1:1161');
  assert.equal(d.snmp_auto_lan, false);
  await page.screenshot({ path: join(SHOTS, 'tab-settings.png'), fullPage: true });

  // SNMPv3: the pass phrases go to the agent once and come back only as the mask.
  await page.click('#sec-v3 summary');
  await page.check('#v3-enabled');
  await page.selectOption('#v3-level', 'authPriv');
  await page.fill('#v3-user', ' opsuser ');
  await page.fill('#v3-auth-pass', 'Auth-Secret-1234');
  await page.fill('#v3-priv-pass', 'Priv-Secret-5678');
  await page.click('#btn-v3-save');
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('SNMPv3 USM credentials encrypted'));
  // The form reloads from the agent after the toast.
  await page.waitForFunction(() => document.getElementById('v3-auth-pass').value === '********');
  assert.equal(await page.inputValue('#v3-priv-pass'), '********');
  assert.equal(await page.inputValue('#v3-user'), 'opsuser');

  // Auto-shutdown (left disabled: no target is chosen).
  await page.click('#nav [data-tab=shutdown]');
  await page.fill('#shutdown-pct', '33');
  await page.fill('#shutdown-delay', '45');
  await page.click('#btn-shutdown-save');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Auto-Shutdown rules saved.');
  const sc = (await agentState()).shutdown_cfg;
  assert.equal(sc.shutdown_battery_pct, 33);
  assert.equal(sc.shutdown_delay_sec, 45);
  assert.equal(sc.auto_shutdown_enabled, false);
  await page.check('#shutdown-enabled');
  await page.click('#btn-shutdown-save');
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Select the specific UPS'));
  assert.equal((await agentState()).shutdown_cfg.auto_shutdown_enabled, false);
  await page.uncheck('#shutdown-enabled');
  await page.screenshot({ path: join(SHOTS, 'tab-shutdown.png'), fullPage: true });

  // E-mail: the delay is held within 0 to 3600, the password comes back as the mask.
  await page.click('#nav [data-tab=smtp]');
  await page.fill('#smtp-host', 'mail.example.test');
  // A known port follows the security choice, another one stays.
  await page.selectOption('#smtp-security', 'none');
  assert.equal(await page.inputValue('#smtp-port'), '25');
  await page.fill('#smtp-port', '2525');
  await page.selectOption('#smtp-security', 'starttls');
  assert.equal(await page.inputValue('#smtp-port'), '2525');
  await page.fill('#smtp-port', '587');
  await page.selectOption('#smtp-security', 'tls');
  assert.equal(await page.inputValue('#smtp-port'), '465');
  await page.fill('#smtp-user', 'alerts');
  await page.fill('#smtp-pass', 'Smtp-Secret-9999');
  await page.fill('#smtp-from', 'ups@example.test');
  await page.fill('#smtp-to', 'ops@example.test');
  await page.fill('#smtp-delay', '5000');
  await page.click('#btn-smtp-save');
  await page.waitForFunction(() => !document.getElementById('smtp-banner').classList.contains('hidden') &&
    document.getElementById('toast').textContent !== '');
  assert.equal(await page.inputValue('#smtp-delay'), '3600');
  const banner = await page.textContent('#smtp-banner');
  assert.equal(banner, 'SMTP server & alert preferences encrypted with AES-256-GCM (smtp_auth.dat).');
  assert.equal(await page.inputValue('#smtp-pass'), '********');
  await page.screenshot({ path: join(SHOTS, 'tab-smtp.png'), fullPage: true });

  // A fresh page fills every form from the agent; no secret is anywhere in it.
  await page.reload();
  await page.evaluate(() => window.VordaBridge.ready);
  await page.waitForFunction(() => document.getElementById('set-poll').value === '3' &&
    document.getElementById('smtp-host').value === 'mail.example.test' &&
    document.getElementById('v3-user').value === 'opsuser', null, { timeout: 10000 });
  const form = await page.evaluate(() => ({
    communities: document.getElementById('set-communities').value,
    delay: document.getElementById('smtp-delay').value,
    smtpPass: document.getElementById('smtp-pass').value,
    authPass: document.getElementById('v3-auth-pass').value,
    privPass: document.getElementById('v3-priv-pass').value,
    pct: document.getElementById('shutdown-pct').value,
    values: [...document.querySelectorAll('input, textarea')].map((i) => i.value).join('\n') + document.documentElement.outerHTML,
  }));
  assert.equal(form.communities, 'alpha, beta');
  assert.equal(form.delay, '3600');
  assert.equal(form.pct, '33');
  assert.deepEqual([form.smtpPass, form.authPass, form.privPass], ['********', '********', '********']);
  for (const secret of ['Auth-Secret-1234', 'Priv-Secret-5678', 'Smtp-Secret-9999']) {
    assert.ok(!form.values.includes(secret), secret);
    assert.ok(!JSON.stringify(await agentState()).includes(secret), secret);
  }
});

test('a failed diagnostics upload shows its reason in the banner of the button pressed and starts no cooldown', async () => {
  await closeDialogs();
  await page.click('#nav [data-tab=settings]');
  const button = page.locator('#diag-settings button').first();
  await button.click();
  await page.waitForFunction(() => document.querySelector('#diag-settings .banner').className === 'banner err');
  const shown = await page.evaluate(() => ({
    banner: document.querySelector('#diag-settings .banner').textContent,
    other: document.querySelector('#diag-trace .banner').className,
    toast: document.getElementById('toast').textContent,
    label: document.querySelector('#diag-settings button').textContent,
    disabled: document.querySelector('#diag-trace button').disabled,
  }));
  assert.ok(shown.banner.length > 0);
  assert.equal(shown.toast, shown.banner);
  assert.match(shown.other, /hidden/);
  assert.equal(shown.label, 'Send Diagnostics to Support');
  assert.equal(shown.disabled, false);
});

test('the other tabs and dialogs render', async () => {
  await closeDialogs();
  await page.click('#nav [data-tab=cloud]');
  assert.equal(await page.textContent('#cloud-node'), 'Not paired');
  await page.screenshot({ path: join(SHOTS, 'tab-cloud.png'), fullPage: true });
  await page.click('#nav-debug');
  await page.waitForSelector('#dlg-debug.open');
  await page.waitForFunction(() => document.getElementById('trace-text').value.includes('initialized at'));
  await page.screenshot({ path: join(SHOTS, 'dialog-debug.png') });
  await page.keyboard.press('Escape');
  await page.click('#nav [data-tab=settings]');
  await page.click('#btn-open-licence');
  await page.waitForSelector('#dlg-licence.open');
  // No licence text is installed in this root: the dialog says so instead of loading for ever.
  await page.waitForFunction(() => document.getElementById('licence-text').value !== 'Loading license agreement...');
  assert.equal(await page.inputValue('#licence-text'), 'No license agreement text is installed with this copy of VordaAgent.');
  await page.screenshot({ path: join(SHOTS, 'dialog-licence.png') });
  await page.keyboard.press('Escape');
  await page.click('#nav [data-tab=devices]');
});

test('no tab or dialog names a Windows facility', async () => {
  await closeDialogs();
  const seen = [];
  const visible = () => page.evaluate(() => document.body.innerText);
  for (const tab of ['devices', 'cloud', 'shutdown', 'smtp', 'settings']) {
    await page.click(`#nav [data-tab=${tab}]`);
    await page.evaluate(() => { for (const d of document.querySelectorAll('details')) d.open = true; });
    seen.push([`tab ${tab}`, await visible()]);
  }
  // Every dialog, opened one at a time over the Settings tab.
  const dialogs = await page.evaluate(() => [...document.querySelectorAll('.dlg')].map((d) => d.id));
  assert.ok(dialogs.length >= 10, dialogs.join(' '));
  for (const id of dialogs) {
    await page.evaluate((d) => {
      const dlg = document.getElementById(d);
      for (const n of dlg.querySelectorAll('[hidden]')) n.hidden = false;
      window.VordaPage.openDialog(d);
    }, id);
    seen.push([`dialog ${id}`, await page.evaluate((d) => document.getElementById(d).innerText, id)]);
    await page.evaluate((d) => window.VordaPage.closeDialog(d), id);
  }
  // The texts the page's script puts in (toasts, badges, banners) are in its source.
  const source = readFileSync(join(SOURCE, 'frontend/dist/index.html'), 'utf8').replaceAll("'UpgradeWinUSB'", '');
  seen.push(['page source', source]);
  for (const [where, txt] of seen) {
    for (const w of WINDOWS_WORDS) assert.ok(!txt.includes(w), `${where} names "${w}"`);
  }
  // Allowed only because nothing filters: the badge says so.
  const fw = await page.evaluate(() => ({ ts: window.VordaPage.state().trap_status, badge: document.getElementById('firewall-badge').textContent }));
  if (fw.ts && fw.ts.firewall_allowed === true && fw.ts.host_firewall_active === false) {
    assert.match(fw.badge, /no host firewall active/);
  }
  await page.evaluate(() => { for (const d of document.querySelectorAll('details')) d.open = false; });
  await page.click('#nav [data-tab=devices]');
});

test('the MIB-profile mode bar shows only for an SNMP device with a profile', async () => {
  const s = await agentState();
  const base = s.devices.find((d) => d.id === 'ups1');
  const usb = { ...base, id: 'usb1', device_uid: 'uid-usb1', bus: 'USB (0764:0501)', driver: 'usbhid-ups', has_mib_profile: false };
  const snmp = { ...base, id: 'snmp1', device_uid: 'uid-snmp1', bus: '127.0.0.5', driver: 'snmp-ups', has_mib_profile: true,
    mib_profile_mode: 'auto', mib_module_name: 'ACME-UPS-MIB', mib_profile_source: 'local_file' };
  const other = await context.newPage();
  await other.route(origin + '/api/call/GetDashboardState', (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify({ ...s, devices: [usb, snmp] }),
  }));
  await other.goto(origin + '/');
  await other.evaluate(() => window.VordaBridge.ready);
  await other.waitForSelector('#dv-rows tr[data-slot="usb1"]');
  await other.click('#dv-rows tr[data-slot="usb1"]');
  await other.click('#dv-drawer-toggle');
  await other.waitForFunction(() => document.getElementById('dv-drawer-device').textContent.includes('usb1'));
  assert.equal(await other.isVisible('#dv-mib-bar'), false);
  assert.equal(await other.isVisible('#dv-mib-bar-btn'), false);
  assert.equal(await other.locator('#dv-mib-bar').boundingBox(), null);
  await other.click('#dv-rows tr[data-slot="snmp1"]');
  await other.waitForSelector('#dv-mib-bar', { state: 'visible' });
  assert.equal(await other.textContent('#dv-mib-bar-btn'), 'Revert to Base Driver');
  await other.close();
});

test('Minimize to Tray says the agent keeps running and the tab may be closed', async () => {
  await closeDialogs();
  await page.click('#btn-minimize');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'VordaAgent keeps running in the tray. You can close this tab.');
  assert.equal(agent.exitCode, null);
});

test('one refresh with 100 devices (script time, reported)', async () => {
  const s = await agentState();
  const template = s.devices.find((d) => d.id === 'ups1');
  const many = { ...s, devices: Array.from({ length: 100 }, (_, i) => ({ ...template, id: 'ups' + (i + 1), device_uid: 'uid-' + i })) };
  const other = await context.newPage();
  await other.route(origin + '/api/call/GetDashboardState', (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify(many),
  }));
  const url = origin + '/';
  await other.goto(url);
  await other.evaluate(() => window.VordaBridge.ready);
  const ms = await other.evaluate(async () => {
    const times = [];
    for (let i = 0; i < 10; i++) {
      const t0 = performance.now();
      await window.VordaPage.refresh();
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return { median: times[5], worst: times[9], devices: window.VordaPage.state().devices.length };
  });
  assert.equal(ms.devices, 100);
  console.log(`# one refresh with 100 devices: median ${ms.median.toFixed(1)} ms, worst ${ms.worst.toFixed(1)} ms (fetch included)`);
  await other.close();
});

test('no request of the page left its origin', () => {
  const foreign = requests.filter((u) => !u.startsWith(origin + '/'));
  assert.deepEqual(foreign, []);
  assert.ok(requests.some((u) => u.startsWith(origin + '/api/call/GetDashboardState')));
});

test('Stop & Exit shows its progress and the agent ends with 0', async () => {
  await closeDialogs();
  assert.equal(await page.evaluate(() => window.__violations.length), 0);
  await page.click('#btn-exit');
  await page.waitForSelector('#dlg-exit.open');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.VordaPage.isOpen('dlg-exit')), false);
  await page.click('#btn-exit');
  await page.click('#btn-exit-confirm');
  assert.equal(await page.evaluate(() => window.VordaPage.exitInProgress()), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.VordaPage.isOpen('dlg-exit')), true);
  await page.screenshot({ path: join(SHOTS, 'dialog-exit.png') });
  const done = await Promise.race([agentExit, sleep(60000).then(() => null)]);
  assert.deepEqual(done, { code: 0, signal: null });
  assert.ok(!existsSync(join(root, 'shutdown_calls.txt')), 'nothing ran shutdown');
  // With the agent gone the page says so, and the header no longer claims it is monitoring.
  await page.waitForSelector('#exit-stopped', { state: 'visible', timeout: 15000 });
  assert.equal(await page.textContent('#exit-stopped h2'), 'VordaAgent has stopped. You can close this tab.');
  assert.equal(await page.isVisible('#exit-progress'), false);
  assert.equal(await page.textContent('#pill-engine-text'), 'Engine: Stopped');
  await sleep(3000);
  assert.equal(await page.textContent('#pill-engine-text'), 'Engine: Stopped');
  await page.screenshot({ path: join(SHOTS, 'dialog-exit-stopped.png') });
});
