// The whole desktop: the real `lanternwick` program under a private Xvfb, driven
// through WebKit's WebDriver, with its embedded server, a stand-in tunnel client
// and the topic-service stand-in. Its main window opens a remote window to its
// own host, accepts the session, and the remote window shows the screen; the
// remote window is refused the main window's commands and events; replies and
// events keep their members' order; with no tray host the main window offers
// the quit prompt, which needs the password.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { connect } from 'node:net';
import { join } from 'node:path';
import { startXvfb } from '../ui/support/xvfb.mjs';
import { startTopicService } from '../ui/support/signalling.mjs';
import { DEADLINE_MS, until } from '../ui/support/wait.mjs';
import { startDriver, decodePng } from '../platform/webview/webdriver.mjs';

// It connects to this PC by its address, which LAN discovery on UDP 21119 answers: the
// program must hold that port alone. Beside the hosts of other tests in the machine's own
// namespace it may not get it, and a silent holder or another host answers in its place.
const inNamespace = process.env.LW_NETNS === '1';
const skip = inNamespace ? false : 'needs a private network namespace (run through tests/ui/in-netns)';

let xvfb, driver, s, topics, home, serverPort;

// A tunnel client stand-in: names its address, records its pid, runs until
// ended; padded to the size below which a stored tunnel client is not trusted.
function tunnelScript(dir) {
  const script = `#!/bin/sh\necho $$ >> '${dir}/tunnel-pids'\n` +
    `echo 'INF |  https://alpha-beta.trycloudflare.com  |' >&2\n` +
    `while true; do sleep 0.05; done\n`;
  return script + '#' + 'x'.repeat(1_000_001 - script.length - 2) + '\n';
}

before(async () => {
  if (!inNamespace) return;
  home = mkdtempSync(join(tmpdir(), 'lw-desktop-'));
  const dirs = { config: join(home, 'config'), data: join(home, 'data'), run: join(home, 'run') };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  chmodSync(dirs.run, 0o700);
  const script = tunnelScript(home);
  mkdirSync(join(dirs.config, 'Lanternwick'));
  writeFileSync(join(dirs.config, 'Lanternwick', 'cloudflared'), script, { mode: 0o755 });

  xvfb = await startXvfb();
  topics = await startTopicService();
  driver = await startDriver(xvfb.display, {
    HOME: home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_RUNTIME_DIR: dirs.run,
    LANTERNWICK_AUTOMATION: '1',
    LANTERNWICK_SERVER_PORT: '0',  // the one the system gives it, read from the main window's state
    LANTERNWICK_STUN_URLS: '',
    OSTRANE_SIGNAL_URL: topics.url,
    LANTERNWICK_TUNNEL_SHA256: createHash('sha256').update(script).digest('hex'),
  });
  s = await driver.session([]);
});

after(async () => {
  await s?.end();
  await driver?.stop();
  // A program that did not end in order may have left its tunnel client running.
  const tunnels = home && existsSync(join(home, 'tunnel-pids')) ? readFileSync(join(home, 'tunnel-pids'), 'utf8') : '';
  for (const pid of tunnels.trim().split(/\s+/).filter(Boolean).map(Number)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* ended */ }
  }
  await topics?.stop();
  await xvfb?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

// Makes the window whose page is `page` the current browsing context.
async function useWindow(page, limitMs = DEADLINE_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    for (const handle of await s.get('/window/handles')) {
      await s.post('/window', { handle });
      if ((await s.get('/url')).startsWith(`lanternwick://app/${page}`)) return handle;
    }
    if (Date.now() > end) throw new Error(`no window on ${page}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const inspect = async () => (await s.invoke('test.inspect')).value;

// Whether the program's embedded server takes connections.
const listening = () => new Promise((resolve) => {
  const socket = connect(serverPort, '127.0.0.1', () => { socket.destroy(); resolve(true); });
  socket.once('error', () => resolve(false));
});

// How many of the pixels in a grid over the screenshot differ from the first one.
function variedPixels(png) {
  const at = (x, y) => png.pixels.readUIntBE((y * png.width + x) * png.channels, 3);
  const first = at(0, 0);
  let varied = 0;
  for (let y = 0; y < png.height; y += 8) for (let x = 0; x < png.width; x += 8) if (at(x, y) !== first) varied++;
  return varied;
}

test('main window, remote window to its own host, approval, frames, refusal and quitting', { skip }, async () => {
  await useWindow('index.html');
  // The page draws this desk once the host has its id from the embedded server.
  const id = await s.waitFor(`const t = document.getElementById('myId').textContent.replace(/\\s/g, '');
    return /^\\d{9}$/.test(t) && t;`, 'the id');
  const password = await s.execute(`return document.getElementById('myPw').textContent;`);
  assert.match(password, /^\w{8}$/);
  const shown = await inspect();
  assert.deepEqual(shown.tray.items, [{ id: 'show', label: 'Open Lanternwick' }, { id: 'quit', label: 'Quit Lanternwick\u2026' }]);
  assert.equal(shown.tray.tooltip, 'Lanternwick \u2014 available for connections');
  assert.equal(shown.windows.find((w) => w.label === 'main').visible, true);

  // What the page receives keeps the order in which the program wrote it.
  const [infoKeys, serverStateKeys] = await s.executeAsync(`window.__LANTERNWICK_IPC__.invoke('get_info')
    .then((i) => arguments[0]([Object.keys(i), Object.keys(i.server_state)]));`);
  assert.deepEqual(infoKeys, ['id', 'password', 'server', 'name', 'permanent', 'ask_to_accept',
    'blank_screen_on_connect', 'screen_blanking_supported', 'auto_lock_supported', 'lock_after_disconnect',
    'two_factor_enabled', 'recovery_codes_remaining', 'start_at_login', 'start_at_login_supported', 'run_server',
    'server_state', 'status', 'discovery_off', 'lan_ip', 'internet', 'internet_state', 'team_code',
    'turn_credentials_url', 'version']);
  assert.deepEqual(serverStateKeys, ['state', 'lan_url']);
  // The port the system gave the embedded server, as its state names it.
  const serverState = (await s.invoke('get_info')).value.server_state;
  assert.equal(serverState.state, 'running', JSON.stringify(serverState));
  serverPort = Number(new URL(serverState.lan_url).port);
  await s.executeAsync(`window.__hostEvents = [];
    window.__LANTERNWICK_IPC__.listen('host-event', (e) => window.__hostEvents.push([e.payload.type, Object.keys(e.payload)]))
      .then(() => arguments[0]());`);

  // Ask before a session starts.
  await s.execute(`const box = document.getElementById('askAccept');
    box.checked = true; box.dispatchEvent(new Event('change'));`);
  await until(async () => (await s.invoke('get_info')).value.ask_to_accept, 'the setting to ask');

  await s.waitFor(`return document.getElementById('statusText').textContent === 'Ready';`, 'Ready');

  // Connect to this PC by its address: LAN discovery answers with its id and server.
  await s.execute(`document.getElementById('partner').value = '127.0.0.1';
    document.getElementById('connectForm').requestSubmit();`);
  await s.waitFor(`return document.getElementById('connectBtn').textContent === 'Connect';`, 'the call to end');
  assert.equal(await s.execute(`return document.getElementById('connErr').textContent;`), '');
  const remote = (await inspect()).windows.find((w) => w.label.startsWith('remote-'));
  assert.equal(remote.label, `remote-${id}-1`);
  assert.equal(remote.title, `Lanternwick \u2014 ${id}`);
  const area = (await inspect()).work_area;
  assert.ok(remote.width <= area.width && remote.height <= area.height, JSON.stringify({ remote, area }));

  // The remote window got the settings before its script ran, and fills in the id.
  await useWindow('viewer.html');
  const embed = await s.execute('return window.__OSTRANE__;');
  assert.equal(embed.embedded, true);
  assert.equal(embed.id, id);
  assert.equal(embed.p2p, false);
  assert.match(embed.server, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.equal(await s.execute(`return document.getElementById('pid').value.replace(/\\s/g, '');`), id);
  // The main window's commands are not for it.
  const refused = await s.invoke('get_info');
  assert.equal(refused.ok, false);
  assert.equal(refused.error, 'Command get_info not allowed by ACL');
  assert.equal((await s.invoke('set_auto_lock', { enabled: true })).error,
    'Security settings are available only in the main window.');
  // Nor the main window's events: it can neither raise its prompts nor overhear them.
  const refusal = (command) => ({ ok: false, error: `Command ${command} not allowed by ACL` });
  assert.deepEqual(await s.invoke('event.emit', { event: 'request-quit', payload: null }), refusal('event.emit'));
  assert.deepEqual(await s.invoke('event.emit_to', { target: 'main', event: 'host-event',
    payload: { type: 'approval_request', sid: 1, ip: 'forged by remote page' } }), refusal('event.emit_to'));
  for (const target of [undefined, 'main']) {
    assert.deepEqual(await s.invoke('event.listen', { event: 'host-event', target }), refusal('event.listen'));
  }
  // What is addressed to its own window it hears (the direct path's events).
  assert.equal(await s.executeAsync(`const ipc = window.__LANTERNWICK_IPC__;
    ipc.listen('p2p-message', () => {}, { target: ipc.label }).then(() => arguments[0]('listening'), arguments[0]);`),
    'listening');

  await s.execute(`document.getElementById('pw').value = arguments[0];
    document.getElementById('form').requestSubmit();`, password);

  // The main window asks, and is accepted from.
  await useWindow('index.html');
  await s.waitFor(`return document.getElementById('approve').open;`, 'the approval dialog');
  assert.equal((await inspect()).windows.find((w) => w.label === 'main').urgent, true);
  assert.equal(await s.execute(`return document.getElementById('approveText').textContent;`),
    'Someone at 127.0.0.1 wants to connect.');
  assert.equal(await s.execute(`return document.getElementById('quitPrompt').open;`), false);
  assert.deepEqual((await s.execute('return window.__hostEvents;')).find(([type]) => type === 'approval_request'),
    ['approval_request', ['type', 'sid', 'ip']]);
  await s.execute(`document.getElementById('accept').click();`);

  // Frames reach the remote window's canvas.
  await useWindow('viewer.html');
  await s.waitFor(`const c = document.getElementById('screen');
    return c.width > 0 && document.getElementById('overlay').classList.contains('hidden');`, 'the first frame');
  const viewerShot = decodePng(Buffer.from(await s.get('/screenshot'), 'base64'));
  assert.ok(variedPixels(viewerShot) > 500, `remote window content: ${variedPixels(viewerShot)}`);

  await useWindow('index.html');
  const mainShot = decodePng(Buffer.from(await s.get('/screenshot'), 'base64'));
  assert.ok(variedPixels(mainShot) > 500, `main window content: ${variedPixels(mainShot)}`);

  // A closed remote window's label is not given again.
  assert.ok((await s.invoke('test.close_window', { label: remote.label })).ok);
  assert.deepEqual(await s.invoke('open_viewer', { id: '127.0.0.1' }), { ok: true, value: null });
  assert.deepEqual((await inspect()).windows.map((w) => w.label), ['main', `remote-${id}-2`]);

  // Internet access: the tunnel client (a stand-in) runs beside the server.
  const internet = await s.invoke('enable_internet', { enable: true });
  assert.match(internet.value, /^[A-Z0-9]{4}-[A-Z0-9]{4}$/, JSON.stringify(internet));
  await until(() => existsSync(join(home, 'tunnel-pids')), 'the tunnel client to run');

  // Closing the main window hides it (its page keeps running); the tray shows it
  // again, and its quit item brings it back to ask for the password; a wrong one
  // keeps the program running.
  const mainVisible = async () => (await inspect()).windows.find((w) => w.label === 'main').visible;
  await s.execute('window.keptAcrossHiding = true;');
  assert.ok((await s.invoke('test.close_window', { label: 'main' })).ok);
  assert.equal(await mainVisible(), false);
  assert.ok((await s.invoke('test.tray_activate', { id: 'show' })).ok);
  assert.equal(await mainVisible(), true);
  assert.equal(await s.execute(`return document.getElementById('quitPrompt').open;`), false);
  assert.equal(await s.execute('return window.keptAcrossHiding;'), true, 'the page was not reloaded');
  assert.ok((await s.invoke('test.close_window', { label: 'main' })).ok);
  assert.equal(await mainVisible(), false);
  assert.ok((await s.invoke('test.tray_activate', { id: 'quit' })).ok);
  await s.waitFor(`return document.getElementById('quitPrompt').open;`, 'the quit prompt');
  const quitWith = (typed) => s.execute(`document.getElementById('quitPassword').value = arguments[0];
    document.getElementById('confirmQuit').click();`, typed);
  await quitWith(password + 'x');
  await s.waitFor(`return document.getElementById('quitError').textContent === 'Incorrect Lanternwick password.';`,
    'the refusal');
  await s.execute(`document.getElementById('cancelQuit').click();`);

  // Xvfb has no tray host: the main window itself offers the quit prompt.
  assert.equal((await inspect()).tray.shown, false);
  assert.equal(await s.execute(`return document.getElementById('quitHint').textContent;`),
    'Close to keep running · start Lanternwick again to reopen · Quit… to quit');
  const quitButton = await s.post('/element', { using: 'css selector', value: '#openQuit' });
  await s.post(`/element/${Object.values(quitButton)[0]}/click`);
  await s.waitFor(`return document.getElementById('quitPrompt').open;`, 'the quit prompt from the main window');
  const pids = readFileSync(join(home, 'tunnel-pids'), 'utf8').trim().split(/\s+/).map(Number);
  assert.equal(await listening(), true);
  await quitWith(password).catch(() => {});  // the program may end before the answer
  const gone = (pid) => { try { process.kill(pid, 0); return false; } catch { return true; } };
  await until(() => pids.every(gone), 'the tunnel client to end with the program');
  // The program itself ended: its embedded server no longer answers.
  await until(async () => !(await listening()), 'the program to end').catch((e) => {
    throw new Error(`${e.message}; the driver's and the program's output:\n${driver.lines.join('')}`);
  });
});
