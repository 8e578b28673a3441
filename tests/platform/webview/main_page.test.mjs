// The built-in main-window page in WebKit on the real webview layer under Xvfb,
// driven through WebKit's WebDriver: it draws this desk, calls its commands
// through the real bridge, keeps running while hidden, and answers the tray's
// quit item and an approval request that arrive as events.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDemo, screenshotShowing } from './webdriver.mjs';

let demo, s;

before(async () => {
  demo = await startDemo('lw-main-page');
  s = demo.s;
  await s.use('main');
});

after(async () => {
  await demo?.stop();
});

const text = (id) => s.execute('return document.getElementById(arguments[0]).textContent;', id);
const isOpen = (id) => s.execute('return document.getElementById(arguments[0]).open;', id);
const main = async () => (await s.invoke('test.inspect')).value.windows.find((w) => w.label === 'main');
const callsOf = async (command) => (await s.invoke('calls')).value.filter((c) => c.command === command).map((c) => c.args);

test('the page draws this desk from get_info', async () => {
  assert.equal(await s.get('/url'), 'lanternwick://app/index.html');
  await s.waitFor(`return document.getElementById('myId').textContent === '123 456 789';`, 'the id');
  assert.equal(await text('statusText'), 'Ready');
  assert.equal(await text('myPw'), 'pw-one');
  const box = await s.execute(`const r = document.getElementById('myId').getBoundingClientRect();
    return [r.left, r.top, r.width, r.height];`);
  // The dark header, and the id in light digits.
  await screenshotShowing(s, (png) => {
    const at = (x, y) => Array.from(png.pixels.subarray((y * png.width + x) * png.channels, (y * png.width + x) * png.channels + 3));
    if (!at(5, 5).every((v, i) => Math.abs(v - [0x16, 0x1b, 0x22][i]) < 10)) return `header ${at(5, 5)}`;
    let light = 0;
    for (let y = Math.ceil(box[1]); y < box[1] + box[3]; y++) {
      for (let x = Math.ceil(box[0]); x < box[0] + box[2]; x++) if (at(x, y).every((v) => v > 180)) light++;
    }
    return light > 200 ? '' : `light pixels of the id: ${light}`;
  }, 'the page drawn with its styles');
});

test('connecting goes through the bridge; the target is remembered, a refusal shown', async () => {
  const connect = async (target) => {
    await s.execute(`document.getElementById('partner').value = arguments[0];
      document.getElementById('connectForm').requestSubmit();`, target);
    await s.waitFor(`return document.getElementById('connectBtn').textContent === 'Connect';`, 'the button back');
  };
  await connect('123 456 789');
  assert.deepEqual(await callsOf('open_viewer'), [{ id: '123 456 789' }]);
  assert.deepEqual(await s.execute(`return JSON.parse(localStorage.getItem('tq.recent'));`), ['123456789']);
  await connect('1.2.3');
  assert.equal(await text('connErr'), "'1.2.3' is not a valid IP address or ID");
  assert.deepEqual(await s.execute(`return JSON.parse(localStorage.getItem('tq.recent'));`), ['123456789']);
});

test('hidden, the page keeps running; the tray\'s quit item brings it back with the password prompt', async () => {
  assert.ok((await s.invoke('test.close_window', { label: 'main' })).ok);
  assert.equal((await main()).visible, false);
  assert.equal(await text('myPw'), 'pw-one');
  assert.ok((await s.invoke('test.tray_activate', { id: 'quit' })).ok);
  assert.equal((await main()).visible, true);
  await s.waitFor(`return document.getElementById('quitPrompt').open;`, 'the quit prompt');
  await s.execute(`document.getElementById('quitPassword').value = 'secret';
    document.getElementById('confirmQuit').click();`);
  await s.waitFor(`return document.getElementById('quitPassword').value === '';`, 'the field emptied');
  assert.deepEqual(await callsOf('quit_app'), [{ password: 'secret' }]);
  await s.execute(`document.getElementById('cancelQuit').click();`);
  assert.equal(await isOpen('quitPrompt'), false);
});

test('an approval request is asked in the page and answered through the bridge', async () => {
  assert.ok((await s.invoke('test.close_window', { label: 'main' })).ok);
  assert.ok((await s.invoke('raise_approval')).ok);
  assert.equal((await main()).visible, true);
  await s.waitFor(`return document.getElementById('approve').open;`, 'the approval dialog');
  assert.equal(await text('approveText'), 'Someone at 10.0.0.5 wants to connect.');
  await s.execute(`document.getElementById('accept').click();`);
  await s.waitFor(`return !document.getElementById('approve').open;`, 'the dialog closed');
  assert.deepEqual(await callsOf('respond'), [{ sid: 4294967295, accept: true }]);
});
