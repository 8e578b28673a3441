// The desktop's windows on the real webview layer under Xvfb, driven through
// WebKit's WebDriver: the main-window page in WebKit, viewer windows with their
// labels and embed settings, the tray's items and the approval that brings the
// main window back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDemo, decodePng } from '../platform/webview/webdriver.mjs';

let demo, s;

before(async () => {
  demo = await startDemo('lw-desktop');
  s = demo.s;
});

after(async () => {
  await demo?.stop();
});

const inspect = async () => (await s.invoke('test.inspect')).value;
const text = (id) => s.execute('return document.getElementById(arguments[0]).textContent;', id);

async function connect(target) {
  await s.use('main');
  await s.execute(`document.getElementById('partner').value = arguments[0];
    document.getElementById('connectForm').requestSubmit();`, target);
  await s.waitFor(`return document.getElementById('connectBtn').textContent === 'Connect'
    && !document.getElementById('connectBtn').disabled;`, 'the connect button back', 10000);
}

test('the main-window page runs in WebKit and draws this desk', async () => {
  await s.use('main');
  assert.equal(await s.get('/url'), 'lanternwick://app/index.html');
  await s.waitFor(`return document.getElementById('myId').textContent === '123 456 789';`, 'the id');
  assert.equal(await text('statusText'), 'Ready');
  assert.equal(await text('myPw'), 'pw-one');
  const box = await s.execute(`const r = document.getElementById('myId').getBoundingClientRect();
    return [r.left, r.top, r.width, r.height];`);
  const png = decodePng(Buffer.from(await s.get('/screenshot'), 'base64'));
  const at = (x, y) => Array.from(png.pixels.subarray((y * png.width + x) * png.channels, (y * png.width + x) * png.channels + 3));
  assert.ok(at(5, 5).every((v, i) => Math.abs(v - [0x16, 0x1b, 0x22][i]) < 10), `header ${at(5, 5)}`);
  let light = 0;
  for (let y = Math.ceil(box[1]); y < box[1] + box[3]; y++) {
    for (let x = Math.ceil(box[0]); x < box[0] + box[2]; x++) if (at(x, y).every((v) => v > 180)) light++;
  }
  assert.ok(light > 200, `light pixels of the id: ${light}`);
});

test('viewer windows get a new label each, their title and the embed settings before the page runs', async () => {
  await connect('123 456 789');
  let windows = (await inspect()).windows;
  assert.deepEqual(windows.map((w) => w.label), ['main', 'remote-123456789-1']);
  assert.equal(windows[1].title, 'Lanternwick — 123456789');
  assert.equal(windows[1].url, 'lanternwick://app/viewer.html');
  await s.use('remote-123456789-1');
  assert.equal(await s.execute('return JSON.stringify(window.__OSTRANE__);'),
    '{"embedded":true,"id":"123456789","p2p":true,"server":"http://127.0.0.1:9"}');

  await s.use('main');
  assert.ok((await s.invoke('test.close_window', { label: 'remote-123456789-1' })).ok);
  await connect('123456789');
  await connect('555 555');
  windows = (await inspect()).windows;
  assert.deepEqual(windows.map((w) => w.label), ['main', 'remote-123456789-2', 'remote-555555-3'],
    'a closed window\'s label is not used again');
  await s.use('main');
  assert.deepEqual(await s.execute(`return JSON.parse(localStorage.getItem('tq.recent'));`), ['555555', '123456789']);
  for (const label of ['remote-123456789-2', 'remote-555555-3']) assert.ok((await s.invoke('test.close_window', { label })).ok);
});

test('closing the main window hides it; the tray shows it again or asks for the quit password', async () => {
  await s.use('main');
  const main = async () => (await inspect()).windows.find((w) => w.label === 'main');
  assert.ok((await s.invoke('test.close_window', { label: 'main' })).ok);
  assert.equal((await main()).visible, false);
  assert.equal(await text('myPw'), 'pw-one', 'the hidden page keeps running');
  assert.ok((await s.invoke('test.tray_activate', { id: 'show' })).ok);
  assert.equal((await main()).visible, true);
  assert.equal(await s.execute(`return document.getElementById('quitPrompt').open;`), false);

  assert.ok((await s.invoke('test.close_window', { label: 'main' })).ok);
  assert.ok((await s.invoke('test.tray_activate', { id: 'quit' })).ok);
  assert.equal((await main()).visible, true);
  await s.waitFor(`return document.getElementById('quitPrompt').open;`, 'the quit prompt');
  await s.execute(`document.getElementById('cancelQuit').click();`);
  assert.equal(await s.execute(`return document.getElementById('quitPrompt').open;`), false);
});

test('an approval request brings the hidden main window back with its question', async () => {
  await s.use('main');
  assert.ok((await s.invoke('test.close_window', { label: 'main' })).ok);
  assert.ok((await s.invoke('raise_approval')).ok);
  const main = (await inspect()).windows.find((w) => w.label === 'main');
  assert.equal(main.visible, true);
  await s.waitFor(`return document.getElementById('approve').open;`, 'the approval dialog');
  assert.equal(await text('approveText'), 'Someone at 10.0.0.5 wants to connect.');
  await s.execute(`document.getElementById('accept').click();`);
  await s.waitFor(`return !document.getElementById('approve').open;`, 'the dialog closed');
  const answers = await s.invoke('answers');
  assert.deepEqual(answers.value, [{ sid: 5, accept: true }]);
});
