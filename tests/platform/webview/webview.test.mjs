// The webview layer's real windows under Xvfb, driven through WebKit's own
// WebDriver: the page bridge, its access checks, events, storage, navigation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createServer } from 'node:http';
import { startDemo, decodePng } from './webdriver.mjs';
import { until } from '../../ui/support/wait.mjs';

let demo, dataDir, homeDir, s;

before(async () => {
  demo = await startDemo('lw-webview');
  ({ dataDir, homeDir, s } = demo);
});

after(async () => {
  if (demo) demo.s = s;
  await demo?.stop();
});

// Whether a file under `dir` holds `text` (in UTF-8 or, as WebKit stores page storage, UTF-16).
function storedUnder(dir, text) {
  const forms = [Buffer.from(text), Buffer.from(text, 'utf16le')];
  return readdirSync(dir, { withFileTypes: true }).some((entry) => {
    const path = join(dir, entry.name);
    try {
      if (entry.isDirectory()) return storedUnder(path, text);
      const bytes = readFileSync(path);
      return forms.some((form) => bytes.includes(form));
    } catch {
      return false;  // removed meanwhile
    }
  });
}

// Whether a process of the program with this data folder still runs.
function programRuns(data) {
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      const i = args.indexOf('--data');
      if (i >= 0 && args[i + 1] === data) return true;
    } catch { /* it has ended */ }
  }
  return false;
}

test('the session reaches every window of the program', async () => {
  assert.equal(s.capabilities.browserName, 'Lanternwick');
  assert.equal((await s.get('/window/handles')).length, 3);
  await s.use('main');
  assert.equal(await s.get('/url'), 'lanternwick://app/index.html');
  const inspect = await s.invoke('test.inspect');
  assert.ok(inspect.ok, inspect.error);
  assert.deepEqual(inspect.value.windows.map((w) => w.label), ['main', 'remote-7-1', 'viewer']);
  assert.equal(inspect.value.windows[0].title, 'Lanternwick');
  assert.equal(inspect.value.tray.tooltip, 'Lanternwick — available for connections');
  assert.deepEqual(inspect.value.tray.items.map((i) => i.id), ['show', 'quit']);
  assert.equal(inspect.value.tray.shown, false);  // Xvfb has no tray host
  assert.deepEqual(await s.invoke('tray.is_shown'), { ok: true, value: false });
});

test('closing "main" only hides it and the tray shows it again', async () => {
  await s.use('remote-7-1');
  const labels = async () => (await s.invoke('test.inspect')).value.windows.map((w) => [w.label, w.visible]);
  assert.ok((await s.invoke('test.close_window', { label: 'main' })).ok);
  assert.deepEqual(await labels(), [['main', false], ['remote-7-1', true], ['viewer', true]]);
  assert.ok((await s.invoke('attention', { label: 'main' })).ok);
  assert.equal((await s.invoke('test.inspect')).value.windows[0].urgent, true);
  assert.ok((await s.invoke('test.tray_activate', { id: 'show' })).ok);
  assert.deepEqual(await labels(), [['main', true], ['remote-7-1', true], ['viewer', true]]);
  assert.deepEqual(await s.invoke('test.tray_activate', { id: 'nope' }), { ok: false, error: 'no tray item nope' });
});

test('a page calls commands and gets their answers', async () => {
  await s.use('main');
  assert.deepEqual(await s.invoke('echo', { a: 1, b: ['x'] }), { ok: true, value: { args: { a: 1, b: ['x'] }, window: 'main' } });
  assert.deepEqual(await s.invoke('later'), { ok: true, value: 'later' });
  assert.deepEqual(await s.invoke('fail'), { ok: false, error: 'it failed' });
  assert.deepEqual(await s.invoke('nope'), { ok: false, error: 'command nope not found' });
  assert.deepEqual(await s.invoke('app.version'), { ok: true, value: '0.6.5' });
  assert.deepEqual(await s.invoke('app.installer_kind'), { ok: true, value: 'deb' });
  // Members arrive in the order they were written, both ways.
  assert.deepEqual(await s.executeAsync(`window.__LANTERNWICK_IPC__.invoke('echo', { zeta: 1, alpha: 2, mid: 3 })
    .then((v) => arguments[0]([Object.keys(v), Object.keys(v.args)]));`), [['args', 'window'], ['zeta', 'alpha', 'mid']]);
  const size = await s.invoke('window.inner_size');
  assert.ok(size.ok && size.value.width > 0 && size.value.height > 0, JSON.stringify(size));
});

test('document-start scripts run in order before the page', async () => {
  await s.use('main');
  assert.deepEqual(await s.execute('return window.__order'), ['bridge', 'page-script', 'page']);
  assert.equal(await s.execute('return window.__bridgeAtFirstLine'), 'object');
  await s.use('remote-7-1');
  assert.deepEqual(await s.execute('return window.__order'), ['bridge', 'page-script', 'init-script', 'page']);
  assert.deepEqual(await s.execute('return window.__OSTRANE__'), { embedded: true, id: '7' });
});

test('commands a window may not call are refused before they run', async () => {
  await s.use('viewer');
  assert.deepEqual(await s.invoke('window.inner_size'),
    { ok: false, error: 'Command window.inner_size not allowed by ACL' });
  assert.equal(await s.executeAsync('window.__listening.then(arguments[0])'),
    'refused: Command event.listen not allowed by ACL');
  assert.equal((await s.invoke('echo')).value.window, 'viewer');  // the program's own commands pass
  await s.use('main');
  assert.deepEqual(await s.invoke('window.set_title', { title: 'x' }),
    { ok: false, error: 'Command window.set_title not allowed by ACL' });
  await s.use('remote-7-1');
  assert.ok((await s.invoke('window.inner_size')).ok);
});

test('emitted events reach the listening pages of their target', async () => {
  await s.use('main');
  assert.equal(await s.executeAsync('window.__listening.then(arguments[0])'), 'listening');
  await s.execute('window.__events.length = 0');
  assert.ok((await s.invoke('emit_soon', { payload: { type: 'x', n: 1, text: '</script>' } })).ok);
  const events = await s.waitFor('return window.__events.length ? window.__events : null', 'the event');
  assert.deepEqual(events, [{ event: 'test-event', payload: { type: 'x', n: 1, text: '</script>' } }]);
  assert.deepEqual(await s.execute('return Object.keys(window.__events[0].payload);'), ['type', 'n', 'text']);

  await s.use('remote-7-1');
  await s.execute('window.__events.length = 0');
  await s.use('main');
  await s.execute('window.__events.length = 0');
  assert.ok((await s.invoke('emit_soon', { target: 'remote-7-1', payload: 2 })).ok);
  await s.use('remote-7-1');
  assert.deepEqual(await s.waitFor('return window.__events.length ? window.__events : null', 'the targeted event'),
    [{ event: 'test-event', payload: 2 }]);
  // Events are delivered in order: once a later marker reaches "main", the targeted one would have too.
  assert.ok((await s.invoke('emit_soon', { target: 'main', payload: 'marker' })).ok);
  await s.use('main');
  assert.deepEqual(await s.waitFor('return window.__events.length ? window.__events : null', 'the marker'),
    [{ event: 'test-event', payload: 'marker' }]);
});

test('a remote window\'s page reaches no other window through events', async () => {
  const refusal = (command) => ({ ok: false, error: `Command ${command} not allowed by ACL` });
  await s.use('remote-7-1');
  assert.equal(await s.executeAsync('window.__listening.then(arguments[0])'), 'listening');
  // Whatever a hostile page patches, it sees no event that is not for its window.
  await s.execute(`window.__overheard = [];
    const get = Map.prototype.get;
    Map.prototype.get = function (key) {
      if (/-event$/.test(key)) window.__overheard.push(key);
      return get.call(this, key);
    };
    window.__events.length = 0;`);
  assert.deepEqual(await s.invoke('event.emit', { event: 'test-event', payload: 'forged' }), refusal('event.emit'));
  assert.deepEqual(await s.invoke('event.emit_to', { target: 'main', event: 'test-event', payload: 'forged' }),
    refusal('event.emit_to'));
  for (const target of [undefined, 'main', 'viewer']) {
    assert.deepEqual(await s.invoke('event.listen', { event: 'secret-event', target }), refusal('event.listen'));
  }
  assert.ok((await s.invoke('event.emit_to', { target: 'remote-7-1', event: 'own-event' })).ok);

  await s.use('main');
  await s.execute('window.__events.length = 0');
  await s.executeAsync(`window.__LANTERNWICK_IPC__.listen('secret-event', () => {}).then(() => arguments[0]());`);
  assert.ok((await s.invoke('emit_soon', { event: 'secret-event', payload: 'for all' })).ok);
  assert.ok((await s.invoke('emit_soon', { event: 'secret-event', target: 'main', payload: 'for main' })).ok);
  assert.ok((await s.invoke('emit_soon', { target: 'main', payload: 'marker' })).ok);
  assert.deepEqual(await s.waitFor('return window.__events.length ? window.__events : null', 'the marker'),
    [{ event: 'test-event', payload: 'marker' }]);

  // Events are delivered in order: once its own marker is there, anything else would have been too.
  assert.ok((await s.invoke('emit_soon', { target: 'remote-7-1', payload: 'marker' })).ok);
  await s.use('remote-7-1');
  assert.deepEqual(await s.waitFor('return window.__events.length ? window.__events : null', 'the marker'),
    [{ event: 'test-event', payload: 'marker' }]);
  assert.deepEqual(await s.execute('return window.__overheard;'), ['test-event']);
});

test('navigation away from the program\'s pages is refused; links go to the browser', async () => {
  // A real site on loopback, to see that no request reaches it.
  const hits = [];
  const site = createServer((req, res) => { hits.push(req.url); res.end('<p id="elsewhere">elsewhere</p>'); });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${site.address().port}`;
  try {
    await s.use('main');
    await s.execute(`location.href = '${url}/by-script'`);
    await s.execute(`document.getElementById('away').href = '${url}/by-link'`);
    const link = await s.post('/element', { using: 'css selector', value: '#away' });
    await s.post(`/element/${Object.values(link)[0]}/click`);
    // The link's navigation is decided after the script's: once the link has gone
    // to the browser, the script's navigation has been refused or has happened.
    await until(async () => (await s.invoke('external_links')).value.length > 0, 'the link to go to the browser');
    assert.equal(await s.execute('return location.href'), 'lanternwick://app/index.html');
    assert.deepEqual(hits, []);
    assert.deepEqual((await s.invoke('external_links')).value, [`${url}/by-link`]);
    // Our own pages are fine.
    await s.post('/url', { url: 'lanternwick://app/second.html' });
    assert.equal(await s.execute("return document.getElementById('second').textContent"), 'second page');
    await s.post('/url', { url: 'lanternwick://app/index.html' });
    assert.deepEqual(await s.execute('return window.__order'), ['bridge', 'page-script', 'page']);
  } finally {
    site.close();
  }
});

test('a download lands in the user\'s download folder', async () => {
  await s.use('main');
  await s.execute(`const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['codes\\n'], { type: 'text/plain' }));
    a.download = 'recovery-codes.txt';
    document.body.appendChild(a);
    a.click();`);
  const file = join(homeDir, 'Downloads', 'recovery-codes.txt');
  await until(() => existsSync(file) && readFileSync(file, 'utf8') === 'codes\n', 'the downloaded file');
  assert.equal(readFileSync(file, 'utf8'), 'codes\n');
  assert.equal(await s.execute('return location.href'), 'lanternwick://app/index.html');
});

test('a screenshot of a window shows its page', async () => {
  await s.use('main');
  const png = decodePng(Buffer.from(await s.get('/screenshot'), 'base64'));
  assert.ok(png.width > 100 && png.height > 100, `${png.width}x${png.height}`);
  let blue = 0, yellow = 0;
  for (let i = 0; i < png.pixels.length; i += png.channels) {
    const [r, g, b] = png.pixels.subarray(i, i + 3);
    if (Math.abs(r - 0x1e) < 8 && Math.abs(g - 0x5a) < 8 && Math.abs(b - 0xa8) < 8) blue++;
    if (Math.abs(r - 0xf3) < 8 && Math.abs(g - 0xc6) < 8 && Math.abs(b - 0x23) < 8) yellow++;
  }
  const total = png.width * png.height;
  assert.ok(blue > total / 4, `background pixels: ${blue} of ${total}`);
  assert.ok(yellow > 1000, `box pixels: ${yellow}`);
});

test('page storage survives a restart of the program', async () => {
  await s.use('main');
  const mark = `kept-${Date.now()}`;
  await s.execute(`localStorage.setItem('lw.test', '${mark}')`);
  // Other windows close for good.
  assert.ok((await s.invoke('test.close_window', { label: 'viewer' })).ok);
  assert.deepEqual((await s.invoke('test.inspect')).value.windows.map((w) => w.label), ['main', 'remote-7-1']);
  await until(() => storedUnder(dataDir, mark), 'the storage to be written');  // it is written behind
  // The tray's quit item ends the program cleanly (its answer never comes back).
  await s.execute("setTimeout(() => window.__LANTERNWICK_IPC__.invoke('test.tray_activate', { id: 'quit' }), 100)");
  // The session ends once the program has: the driver passes the end on to
  // the program, and one that is still on its way out never answers it.
  await until(() => !programRuns(dataDir), 'the program to end after quit');
  demo.s = s;
  s = await demo.restart();
  await s.use('main');
  assert.equal(await s.execute("return localStorage.getItem('lw.test')"), mark);
});
