// The Connected Devices tab and the device-command dialogs in headless Chromium against the real
// agent: saved dummy-ups devices on the agent's own upsd, and an RFC 1628 UPS served by a private
// snmpd on a loopback port for the SNMP scan and the refresh. Nothing leaves 127.0.0.0/8.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, mkdirSync, copyFileSync, chmodSync, existsSync, renameSync } from 'node:fs';
import { createSocket } from 'node:dgram';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const AGENT = process.env.VORDA_AGENT;
const SOURCE = process.env.VORDA_SOURCE_DIR;
const ARTEFACTS = process.env.SCREENSHOT_DIR;
assert.ok(AGENT && SOURCE, 'VORDA_AGENT and VORDA_SOURCE_DIR must be set');
const PAGE = join(SOURCE, 'frontend/dist/index.html');

const COMMUNITY = 'Pg-r3ad-c0mm';
const XSS = '<img src=x onerror="window.__xss=1">Evil&Co';
// A short folder: driver sockets live under it and must fit a Unix socket path.
const root = mkdtempSync('/tmp/vpg-');
const state = join(root, 'nut-engine/var/state/ups');
const savedFile = join(state, 'active_devices.json');
let agent;
let snmpd;
let snmpTarget;
let context;
let page;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(what, fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}
const readSaved = () => JSON.parse(readFileSync(savedFile, 'utf8'));
const savedSlots = () => readSaved().map((d) => d.ups_name).sort();
const trace = () => (existsSync(join(root, 'usb_debug_trace.txt')) ? readFileSync(join(root, 'usb_debug_trace.txt'), 'utf8') : '');

// The agent's own upsd as the trace names it last (each engine start picks a new port).
function upsdAddr() {
  const all = [...trace().matchAll(/Started local NUT server upsd on (\S+)/g)];
  return all.length ? all[all.length - 1][1] : '';
}
// What upsd itself lists for a device (empty while its driver is not ready).
function upsdCommands(slot) {
  try {
    return execFileSync('/usr/bin/upscmd', ['-l', `${slot}@${upsdAddr()}`], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch { return ''; }
}

function freeUdpPort() {
  return new Promise((res, rej) => {
    const s = createSocket('udp4');
    s.once('error', rej);
    s.bind(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => res(port)); });
  });
}

// The RFC 1628 objects of one UPS, in the pass helper's "OID TYPE VALUE" lines.
function ups1628(model) {
  const at = (s) => `1.3.6.1.2.1.33.1.${s}`;
  return [
    [at('1.1.0'), 'string', 'Acme Power'], [at('1.2.0'), 'string', model], [at('1.3.0'), 'string', '2.4.1'],
    [at('1.5.0'), 'string', 'rack-a'], [at('2.1.0'), 'integer', 2], [at('2.2.0'), 'integer', 0],
    [at('2.3.0'), 'integer', 45], [at('2.4.0'), 'integer', 100], [at('2.5.0'), 'integer', 545],
    [at('2.6.0'), 'integer', 0], [at('2.7.0'), 'integer', 27], [at('3.2.0'), 'integer', 1],
    [at('3.3.1.2.1'), 'integer', 500], [at('3.3.1.3.1'), 'integer', 230], [at('3.3.1.4.1'), 'integer', 12],
    [at('3.3.1.5.1'), 'integer', 200], [at('4.1.0'), 'integer', 3], [at('4.2.0'), 'integer', 500],
    [at('4.3.0'), 'integer', 1], [at('4.4.1.2.1'), 'integer', 229], [at('4.4.1.3.1'), 'integer', 10],
    [at('4.4.1.4.1'), 'integer', 180], [at('4.4.1.5.1'), 'integer', 23], [at('6.1.0'), 'integer', 0],
  ].map((r) => r.join(' ')).join('\n') + '\n';
}
function serveModel(model) {
  const dir = join(root, 'snmpd');
  writeFileSync(join(dir, 'values.txt.tmp'), ups1628(model));
  renameSync(join(dir, 'values.txt.tmp'), join(dir, 'values.txt'));
}

async function startSnmpd() {
  const dir = join(root, 'snmpd');
  mkdirSync(join(dir, 'persist'), { recursive: true });
  serveModel('Rack 1500');
  const port = await freeUdpPort();
  snmpTarget = `127.0.0.1:${port}`;
  writeFileSync(join(dir, 'snmpd.conf'), `agentaddress udp:${snmpTarget}\nrocommunity ${COMMUNITY} 127.0.0.0/8\n`
    + `sysObjectID .1.3.6.1.4.1.99999.7\n`
    + `pass_persist .1.3.6.1.2.1.33 /usr/bin/python3 ${join(SOURCE, 'tests/fixtures/snmp/rfc1628_pass.py')} ${join(dir, 'values.txt')}\n`);
  const env = { ...process.env, SNMP_PERSISTENT_DIR: join(dir, 'persist'), SNMPCONFPATH: dir, MIBS: '', MIBDIRS: '/nonexistent' };
  snmpd = spawn('/usr/sbin/snmpd', ['-f', '-C', '-c', join(dir, 'snmpd.conf'), '-Lf', join(dir, 'snmpd.log')],
    { env, stdio: 'ignore' });
  await waitFor('snmpd', () => {
    try {
      execFileSync('/usr/bin/snmpget', ['-v2c', '-c', COMMUNITY, '-On', '-t', '0.3', '-r', '0', snmpTarget, '1.3.6.1.2.1.33.1.1.2.0'],
        { env, stdio: 'ignore' });
      return true;
    } catch { return false; }
  }, 15000);
}

function dummyDevice(slot, file, lines) {
  writeFileSync(join(root, 'devs', file), lines.join('\n') + '\n');
  return { ups_name: slot, source: `COM (${file})`, driver: 'dummy-ups', port: join(root, 'devs', file), options: { desc: `unit ${slot}` } };
}

before(async () => {
  execFileSync(join(SOURCE, 'scripts/engine-farm'), [root], { stdio: 'ignore' });
  copyFileSync(AGENT, join(root, 'vorda-agent'));
  chmodSync(join(root, 'vorda-agent'), 0o700);
  mkdirSync(join(root, 'frontend/dist'), { recursive: true });
  copyFileSync(PAGE, join(root, 'frontend/dist/index.html'));
  // A recording stand-in, so nothing here can ever run the real shutdown; the refusing guards
  // stand before the host's firewall tools and pkexec.
  mkdirSync(join(root, 'bin'));
  writeFileSync(join(root, 'bin/shutdown'), `#!/bin/sh\necho "$*" >> '${join(root, 'shutdown_calls.txt')}'\n`);
  chmodSync(join(root, 'bin/shutdown'), 0o700);
  mkdirSync(join(root, 'devs'));
  mkdirSync(join(root, 'run'), { mode: 0o700 });
  mkdirSync(state, { recursive: true, mode: 0o700 });
  await startSnmpd();

  const devices = [
    dummyDevice('ups1', 'one.dev', ['ups.mfr: Maker', 'ups.model: Dev One', 'ups.serial: DV1', 'ups.status: OL',
      'battery.charge: 87', 'battery.voltage: 27.3', 'battery.runtime: 90', 'input.voltage: 231.4', 'input.frequency: 50',
      'output.voltage: 230.1', 'ups.load: 37', 'ups.realpower: 412']),
    dummyDevice('ups2', 'two.dev', ['ups.mfr: Maker', `ups.model: ${XSS}`, 'ups.serial: DV2', 'ups.status: OB DISCHRG',
      'battery.charge: 40', 'input.voltage: 0', 'output.voltage: 229', 'ups.load: 12', `device.description: ${XSS}`]),
  ];
  writeFileSync(savedFile, JSON.stringify(devices, null, 2), { mode: 0o600 });
  writeFileSync(join(root, 'agent_config.json'), JSON.stringify({
    gateway_id: 'gw-page', poll_interval_sec: 3, snmp_auto_lan: false, trap_receiver_enabled: false,
    snmp_communities: [COMMUNITY], snmp_targets: [snmpTarget],
  }));

  agent = spawn(join(root, 'vorda-agent'), [], {
    cwd: root,
    env: { ...process.env, XDG_RUNTIME_DIR: join(root, 'run'), XDG_CONFIG_HOME: join(root, 'config'), DISPLAY: '',
      PATH: `${join(root, 'bin')}:${join(SOURCE, 'tests/support/guard-bin')}:/usr/bin:/bin` },
    stdio: 'ignore',
  });
  const launchFile = join(root, 'run/vorda-agent/launch-url');
  await waitFor('the launch link', () => existsSync(launchFile) && readFileSync(launchFile, 'utf8').trim());
  // The saved devices are restored and answer before the page looks at them.
  await waitFor('the restore', () => trace().includes('Restored 2 previously active UPS device(s)'), 90000);

  mkdirSync(join(root, 'profile'));
  context = await chromium.launchPersistentContext(join(root, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // Every toast and engine text the page shows, however briefly.
  await context.addInitScript(() => {
    window.__seen = { toast: [], engine: [] };
    document.addEventListener('DOMContentLoaded', () => {
      const watch = (id, list) => {
        const n = document.getElementById(id);
        if (n) new MutationObserver(() => list.push(n.textContent)).observe(n, { childList: true, characterData: true, subtree: true });
      };
      watch('toast', window.__seen.toast);
      watch('pill-engine-text', window.__seen.engine);
    });
  });
  page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(readFileSync(launchFile, 'utf8').trim());
  await page.waitForURL(/\/$/);
  if (ARTEFACTS) mkdirSync(ARTEFACTS, { recursive: true });
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (agent && agent.exitCode === null) {
    agent.kill('SIGTERM');
    await Promise.race([new Promise((r) => agent.once('exit', r)), sleep(30000)]);
    if (agent.exitCode === null && agent.signalCode === null) agent.kill('SIGKILL');
  }
  if (snmpd && snmpd.exitCode === null) snmpd.kill('SIGTERM');
  if (process.env.KEEP_PAGE_ROOT) console.error('root kept at', root);
  else rmSync(root, { recursive: true, force: true });
});

const rowSlots = () => page.$$eval('#dv-rows tr[data-slot]', (rows) => rows.map((r) => r.dataset.slot));
const row = (slot) => page.locator(`#dv-rows tr[data-slot="${slot}"]`);
async function toastSays(text) {
  await page.waitForFunction((t) => window.__seen.toast.some((x) => x.includes(t)), text, { timeout: 60000 });
}
const shot = async (name, locator) => {
  if (!ARTEFACTS) return;
  await (locator || page).screenshot({ path: join(ARTEFACTS, name) });
};

test('the table shows the saved devices, device text only as text', async () => {
  await page.waitForFunction(() => document.querySelectorAll('#dv-rows tr[data-slot]').length === 2, null, { timeout: 30000 });
  assert.deepEqual(await rowSlots(), ['ups1', 'ups2']);
  await page.waitForFunction(() => document.getElementById('dv-batt-pct').textContent === '87%', null, { timeout: 30000 });
  // The first device is selected and drawn into the cards.
  assert.equal(await page.textContent('#dv-runtime'), '2');
  assert.equal(await page.textContent('#dv-in-pill'), 'LINE');
  assert.equal(await page.textContent('#dv-load-watt'), '412 W');

  // Markup in a device's model is shown literally, in the table and in the delete prompt.
  const model = await row('ups2').locator('td').nth(3).textContent();
  assert.ok(model.includes('<img src') && model.includes('onerror'), model);
  assert.equal(await page.locator('#dv-rows img, #tab-devices img').count(), 0);
  // ... and in the Auto-Shutdown target list.
  const targets = await page.$$eval('#shutdown-target option', (os) => os.map((o) => o.textContent));
  assert.equal(targets[0], '-- Select specific UPS powering this PC --');
  assert.ok(targets.some((t) => t.startsWith('ups2 — Maker <img src') && t.endsWith('[COM (two.dev)]')), targets.join('|'));
  await row('ups2').click();
  await page.waitForFunction(() => document.getElementById('dv-in-pill').textContent === 'LOSS');
  await page.click('#dv-drawer-toggle');
  await page.waitForFunction(() => document.getElementById('dv-params').textContent.includes('device.description'));
  assert.ok((await page.textContent('#dv-params')).includes('<img'));
  await page.click('#dv-drawer-toggle');
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  await row('ups1').click();
  await shot('devices-tab.png');
});

test('a scan from the page shows its progress and its result', async () => {
  await page.click('#dv-scan-snmp');
  // While it runs its button is highlighted and no scan can be started again.
  await page.waitForFunction(() => {
    const b = document.getElementById('dv-scan-snmp');
    return b.classList.contains('active') && b.disabled && document.getElementById('dv-scan-usb').disabled;
  });
  await toastSays('Scanning SNMP hardware bus (please wait)...');
  await toastSays('SNMP hardware scan finished.');
  assert.ok(await page.evaluate(() => window.__seen.engine.includes('Engine: Scanning SNMP...')));
  await page.waitForFunction(() => !document.getElementById('dv-scan-snmp').disabled);
  // The SNMP UPS joined the table and the saved list; the dummy devices stayed.
  await page.waitForFunction(() => [...document.querySelectorAll('#dv-rows tr[data-slot]')]
    .some((r) => r.textContent.includes('Rack 1500')), null, { timeout: 30000 });
  const saved = readSaved();
  assert.ok(saved.some((d) => d.port === snmpTarget), JSON.stringify(saved));
  // The dummy devices stay (saved again once they answer after the engine restart).
  await waitFor('the dummy devices saved', () => savedSlots().includes('ups1') && savedSlots().includes('ups2'));
  assert.deepEqual((await rowSlots()).filter((s) => s === 'ups1' || s === 'ups2'), ['ups1', 'ups2']);
  // The read community is no business of the page.
  assert.ok(!(await page.content()).includes(COMMUNITY));
});

test('refresh, delete and clear list change the table and the saved list', async () => {
  const snmpSlot = readSaved().find((d) => d.port === snmpTarget).ups_name;
  // Another unit answers at the same address: a refresh finds it and puts it in the slot.
  serveModel('Rack 3000');
  await row(snmpSlot).click();
  await page.click('#dv-refresh');
  await toastSays(`Refreshing hardware identity and driver for ${snmpSlot}`);
  await page.waitForFunction((s) => {
    const r = document.querySelector(`#dv-rows tr[data-slot="${s}"]`);
    return r && r.textContent.includes('Rack 3000');
  }, snmpSlot, { timeout: 60000 });
  await waitFor('the refreshed model saved', () => readFileSync(savedFile, 'utf8').includes('Rack 3000'));

  // Delete names the device (its markup as text) and removes only it.
  await row('ups2').click();
  await page.click('#dv-delete');
  await page.waitForSelector('#dlg-delete.open');
  const question = await page.textContent('#del-question');
  assert.ok(question.startsWith('Remove ups2 — ') && question.includes('<img src'), question);
  await page.click('#del-go');
  await toastSays('Removed ups2 from monitoring.');
  await page.waitForFunction(() => !document.querySelector('#dv-rows tr[data-slot="ups2"]'));
  assert.deepEqual(savedSlots(), ['ups1', snmpSlot].sort());
  // The selection moved to the first remaining device.
  assert.equal(await page.getAttribute('#dv-rows tr.selected', 'data-slot'), 'ups1');

  // Clear list asks first; Cancel keeps everything.
  await page.click('#dv-clear');
  await page.waitForSelector('#dlg-clear.open');
  await page.click('#clr-cancel');
  assert.equal((await rowSlots()).length, 2);
  // The list is cleared at the end of the command tests (they need ups1).
});

test('at 1024 px with the drawer open the table scrolls sideways and no ID wraps under its dot', async () => {
  await page.setViewportSize({ width: 1024, height: 800 });
  await page.click('#dv-drawer-toggle');
  await page.waitForSelector('#dv-drawer', { state: 'visible' });
  const cells = await page.$$eval('#dv-rows tr[data-slot] td:first-child', (tds) => tds.map((td) => {
    const dot = td.querySelector('.dv-dot').getBoundingClientRect();
    const id = td.querySelector('strong');
    const box = id.getBoundingClientRect();
    return { slot: td.parentElement.dataset.slot, dotMid: dot.top + dot.height / 2, top: box.top, bottom: box.bottom,
      dotRight: dot.right, left: box.left, lines: id.getClientRects().length };
  }));
  assert.ok(cells.length >= 2, JSON.stringify(cells));
  for (const c of cells) {
    // The ID sits beside its dot on one line.
    assert.ok(c.dotMid >= c.top && c.dotMid <= c.bottom && c.left >= c.dotRight && c.lines === 1, JSON.stringify(c));
  }
  const wrap = await page.$eval('.dv-table-wrap', (w) => ({ overflow: getComputedStyle(w).overflowX, scroll: w.scrollWidth, client: w.clientWidth }));
  assert.equal(wrap.overflow, 'auto');
  await shot('devices-1024-drawer.png');
  await page.click('#dv-drawer-toggle');
  await page.setViewportSize({ width: 1400, height: 900 });
});

test('cancelling the MIB file picker lets the device dialog reload', async () => {
  const snmpSlot = readSaved().find((d) => d.port === snmpTarget).ups_name;
  await row(snmpSlot).click();
  await page.click('#dv-control');
  await page.waitForSelector('#dlg-device-control.open');
  await page.waitForSelector('#dc-import', { state: 'visible' });
  let loads = 0;
  const count = (r) => { if (r.url().endsWith('/api/call/GetDeviceControlState')) loads += 1; };
  page.on('request', count);
  await page.click('#dc-import');
  // No one picks a file: the picker is cancelled (headless Chromium has none to show, and an
  // operator would press Cancel), and the dialog reloads its state.
  await page.$eval('#mib-file', (i) => i.dispatchEvent(new Event('cancel')));
  await waitFor('the dialog reloading', () => loads > 0, 10000);
  page.off('request', count);
  assert.equal(await page.isVisible('#dlg-device-control'), true);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#dlg-device-control:not(.open)', { state: 'attached' });
});

test('commands: locked by the master switch, load.off through upsd after consent and confirmation', async () => {
  // The delete restarted the engine: wait until upsd offers the driver's commands again.
  await waitFor('upsd listing load.off for ups1', () => upsdCommands('ups1').includes('load.off'));
  await waitFor('ups1 read again', () => page.evaluate(async () => (await window.VordaBridge.call('GetDashboardState'))
    .devices.some((d) => d.id === 'ups1' && d.online === true)));
  await row('ups1').click();
  await page.click('#dv-control');
  await page.waitForSelector('#dlg-device-control.open');
  await page.waitForFunction(() => document.getElementById('dc-title').textContent === 'Device Control — Maker Dev One');
  assert.equal(await page.textContent('#dc-sub'), 'ups1 [COM (one.dev)] • Driver: dummy-ups • Online');
  const standby = page.locator('#dc-grid-power button[data-command="ups.standby.enable"]');
  await standby.waitFor();
  // Master switch off: every command control is locked.
  assert.equal(await page.isChecked('#dc-master'), false);
  assert.equal(await page.locator('#dc-grids button:not([disabled])').count(), 0);

  // Ticking the master switch asks for consent; "Keep Read-Only Mode" sends nothing.
  await page.click('#dc-master');
  await page.waitForSelector('#dlg-consent.open');
  assert.equal(await page.isChecked('#dc-master'), false);
  assert.equal(await page.isDisabled('#cs-go'), true);
  await page.click('#cs-keep');
  await sleep(300);
  assert.equal(JSON.parse(readFileSync(join(root, 'agent_config.json'), 'utf8')).commands_master_enabled, false);

  // With consent the master switch and then the device switch go on.
  await page.click('#dc-master');
  await page.check('#cs-accept');
  await page.click('#cs-go');
  await page.waitForFunction(() => document.getElementById('dc-master').checked);
  await page.waitForFunction(() => document.getElementById('dc-master-state').textContent === 'Enabled');
  await page.click('#dc-device');
  await page.waitForSelector('#dlg-consent.open');
  await page.check('#cs-accept');
  await page.click('#cs-go');
  await page.waitForFunction(() => document.getElementById('dc-device').checked);
  await page.waitForFunction(() => !document.querySelector('#dc-grid-power button[data-command="ups.standby.enable"]').disabled);
  await waitFor('the saved permission', () => readSaved().find((d) => d.ups_name === 'ups1').options.allow_commands === 'true');
  await page.waitForFunction(() => document.getElementById('dv-control').textContent === 'Device Control (Enabled)');

  // A power command is confirmed first, naming the device, in the danger colours.
  await page.click('#dc-grid-power button[data-command="ups.standby.enable"]');
  await page.waitForSelector('#dlg-confirm.open');
  assert.equal(await page.textContent('#cf-title'), 'Confirm: Enable UPS Standby (Turn Output Off)');
  assert.ok((await page.textContent('#cf-device')).includes('ups1 — Maker Dev One'));
  assert.ok((await page.textContent('#cf-banner')).startsWith('Warning: Enabling UPS Standby will turn off output power'));
  assert.equal(await page.getAttribute('#cf-go', 'class'), 'danger');
  await shot('devices-command-dialog.png');
  // Escape forgets it: nothing was sent.
  await page.keyboard.press('Escape');
  await page.waitForSelector('#dlg-confirm:not(.open)', { state: 'attached' });
  assert.ok(!trace().includes('ups.standby.enable on ups1'));

  await page.click('#dc-grid-power button[data-command="ups.standby.enable"]');
  await page.waitForSelector('#dlg-confirm.open');
  await page.click('#cf-go');
  const accepted = 'Enable UPS Standby (Turn Output Off) (load.off) accepted by Maker Dev One';
  await toastSays(accepted);
  assert.equal(await page.textContent('#dc-result'), accepted);
  assert.match(await page.getAttribute('#dc-result', 'class'), /\bok\b/);
  // upsd handed it to the driver, and the agent recorded it as executed.
  await waitFor('the driver seeing load.off', () => readFileSync(join(root, 'nut-engine/var/log/driver_ups1.log'), 'utf8').includes('load.off'), 10000);
  assert.ok(trace().includes('[Command:local_ui] ups.standby.enable on ups1'), trace());
  assert.ok(trace().includes('-> EXECUTED: ' + accepted));
});

test('a wrong parameter shows the agent\'s error text', async () => {
  // The page sends an empty parameter; a tampered one must come back as the agent's refusal.
  await page.route('**/api/call/ExecuteDeviceCommand', (route) => {
    const args = JSON.parse(route.request().postData());
    args[2] = '1\n2';
    route.continue({ postData: JSON.stringify(args) });
  });
  await page.click('#dc-grid-power button[data-command="ups.standby.enable"]');
  await page.waitForSelector('#dlg-confirm.open');
  await page.click('#cf-go');
  await toastSays('invalid characters in command request');
  assert.equal(await page.textContent('#dc-result'), 'invalid characters in command request');
  assert.match(await page.getAttribute('#dc-result', 'class'), /\bbad\b/);
  await page.unroute('**/api/call/ExecuteDeviceCommand');

  // The master switch off locks every command again, without asking.
  await page.click('#dc-master');
  await page.waitForFunction(() => document.getElementById('dc-master-state').textContent === 'Disabled');
  await page.waitForFunction(() => document.querySelectorAll('#dc-grids button:not([disabled])').length === 0);
  assert.equal(await page.isVisible('#dlg-consent'), false);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#dlg-device-control:not(.open)', { state: 'attached' });
});

test('the Settings master switch goes on only after consent and off at once', async () => {
  const master = () => JSON.parse(readFileSync(join(root, 'agent_config.json'), 'utf8')).commands_master_enabled;
  await page.click('#nav [data-tab="settings"]');
  await page.evaluate(() => { const d = document.getElementById('settings-master-switch').closest('details'); if (d) d.open = true; });
  await page.click('#settings-master-switch');
  await page.waitForSelector('#dlg-consent.open');
  assert.equal(await page.isChecked('#settings-master-switch'), false);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#dlg-consent:not(.open)', { state: 'attached' });
  assert.equal(master(), false);

  await page.click('#settings-master-switch');
  await page.check('#cs-accept');
  await page.click('#cs-go');
  await toastSays('Device Commands Master Switch ENABLED. Remember to disable when finished testing if not needed.');
  await page.waitForFunction(() => document.getElementById('settings-master-label').textContent === 'Master Lock: Enabled');
  assert.equal(master(), true);
  await page.click('#settings-master-switch');
  await toastSays('Device Commands Master Switch DISABLED (all commands locked).');
  assert.equal(await page.isVisible('#dlg-consent'), false);
  assert.equal(master(), false);
  await page.click('#nav [data-tab="devices"]');
});

test('every device action is reachable with the keyboard, and Escape closes dialogs', async () => {
  await page.focus('#dv-scan-usb');
  // Tab walks the toolbar in order.
  const order = [];
  for (let i = 0; i < 9; i++) {
    order.push(await page.evaluate(() => document.activeElement.id));
    await page.keyboard.press('Tab');
  }
  for (const id of ['dv-scan-usb', 'dv-scan-com', 'dv-scan-snmp', 'dv-refresh', 'dv-control', 'dv-import', 'dv-delete', 'dv-clear']) {
    assert.ok(order.includes(id), `${id} not reached: ${order}`);
  }
  // A row is selected with Enter.
  const last = (await rowSlots()).at(-1);
  await row(last).focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction((s) => document.querySelector('#dv-rows tr.selected')?.dataset.slot === s, last);
  // Device control opens with Enter and closes with Escape; so does the delete dialog.
  await page.focus('#dv-control');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#dlg-device-control.open');
  // The dialog takes the focus, and gives it back when Escape closes it.
  assert.ok(await page.evaluate(() => document.getElementById('dlg-device-control').contains(document.activeElement)));
  await page.keyboard.press('Escape');
  await page.waitForSelector('#dlg-device-control:not(.open)', { state: 'attached' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'dv-control');
  await page.focus('#dv-delete');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#dlg-delete.open');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#dlg-delete:not(.open)', { state: 'attached' });
  assert.equal((await rowSlots()).length, 2);

  // Clear list through the keyboard empties the table and the saved list.
  await page.focus('#dv-clear');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#dlg-clear.open');
  await page.focus('#clr-go');
  await page.keyboard.press('Enter');
  await toastSays('Device list cleared.');
  await page.waitForFunction(() => document.getElementById('dv-rows').textContent
    .includes('No active UPS devices in list. Click Scan for USB, RS-232 COM, or SNMP above to discover hardware.'));
  assert.deepEqual(readSaved(), []);
  assert.equal(await page.isDisabled('#dv-control'), true);
  assert.equal(await page.textContent('#dv-batt-pct'), '--');
});
