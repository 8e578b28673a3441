// The viewer page in Chromium against the real server, with a scripted host on "/ws/host".
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './support/processes.mjs';
import { launchBrowser } from './support/browser.mjs';
import { readFileSync } from 'node:fs';
import { ScriptedHost, solidJpeg, sha256hex, WRONG_PASSWORD_REASON } from './support/scripted-host.mjs';
import { until } from './support/wait.mjs';
import { fillAndConnect, canvasPixel, near } from './support/page.mjs';
import { installFakeDirectPath, FAKE_CHANNEL, answerSdp } from './support/fake-webrtc.mjs';
import { installNativeDirectPath, NATIVE_CHANNEL } from './support/fake-native-p2p.mjs';
import { installHostEndStandIn } from './support/host-end-stand-in.mjs';
import { startRecorder } from './support/recorder.mjs';
import jpeg from 'jpeg-js';

const RED = [220, 30, 30];
const BLUE = [30, 60, 220];
const TOAST_BACKGROUND = [0x26, 0x30, 0x3c];
const TILE = { x: 0, y: 0, w: 1280, h: 720 };
// How late the input cases' host gets each message: what a loaded machine does to the road,
// made certain, so no mark of theirs may count on a message being in already.
const LATE = 300;
let server; // the server of the group of cases that runs now
let browser;
let fullRed;
let fullBlue;

before(async () => {
  browser = await launchBrowser();
  fullRed = solidJpeg(1280, 720, RED);
  fullBlue = solidJpeg(1280, 720, BLUE);
});

after(async () => {
  await browser?.close();
});

// Gives the group of cases it is called in a server of its own. Every scripted host is a new
// id and nearly every case a viewer's attempt from 127.0.0.1, and a server takes 20 of each
// from one address a minute: the file as a whole makes more than that, so on one server it
// would pass only on a machine slow enough to spread them over more than a minute. A group
// makes at most half of either.
function serverOfThisGroup() {
  before(async () => { server = await startServer(); });
  after(async () => {
    await server?.stop();
    server = undefined;
  });
}

async function openViewer(init) {
  const page = await browser.newPage();
  if (init) await page.addInitScript(init);
  await page.goto(server.url + '/');
  await page.evaluate(() => localStorage.clear()); // the browser profile is shared by the tests of this file
  return page;
}

function msgText(page) { return page.textContent('#msg'); }

async function waitMsg(page, expected) {
  await page.waitForFunction((text) => document.getElementById('msg').textContent === text, expected);
}

// Until the connect button says `expected`: a server's error is shown before
// its socket closes and the page is back on its connect screen.
async function waitGo(page, expected) {
  await page.waitForFunction((text) => document.getElementById('go').textContent === text, expected);
}

// Until an attempt has ended: in a session, or back on the connect screen with a message.
async function attemptEnded(page) {
  await page.waitForFunction(() => !document.getElementById('viewer').classList.contains('hidden') ||
    (!document.getElementById('go').disabled && document.getElementById('msg').textContent !== ''));
}

// A listener that no page may contact, stopped when the test ends.
async function nobodysServer(t) {
  const recorder = await startRecorder();
  t.after(() => recorder.stop());
  return recorder;
}

function viewerSocketOf(base) { return base.replace(/^http/, 'ws') + '/ws/viewer'; }

// A page in an accepted session that has painted one red frame.
async function openSession(hostOptions = {}, init) {
  const host = await ScriptedHost.start(server.url, hostOptions);
  const page = await openViewer(init);
  await fillAndConnect(page, host.id, host.password);
  const sid = await host.waitAccepted();
  await page.waitForSelector('#viewer:not(.hidden)');
  host.sendFrame(sid, 1, [{ ...TILE, jpeg: fullRed }]);
  await until(() => host.inputs('ack').length === 1, 'the first ack');
  return { host, page, sid };
}

// Where the host's messages stand once all the page has sent so far is in: a refresh sent
// now comes behind all of it on the one socket. A click on a button of the bar sends a
// release as well (the page sends every release in the window), and under load it can
// still be on its way when the click has returned.
async function allIn(page, host) {
  const refreshes = host.inputs('refresh').length;
  await page.evaluate(() => send({ t: 'refresh' }));
  await until(() => host.inputs('refresh').length > refreshes, 'what the page had sent');
  return host.received.length;
}

async function closeAll({ host, page }) {
  await page.close();
  await host.stop();
}

// The plain proof of the host's password for session `sid`.
function plainProof(host, sid) {
  const { salt, nonce } = host.sessions.get(sid);
  return sha256hex(`${sha256hex(`${salt}:${host.password}`)}:${nonce}`);
}

// The types of the texts the page sent over its direct channel.
async function sentOverChannel(page) {
  return page.evaluate(() => window.__fromPage.map((t) => { try { return JSON.parse(t).t; } catch (_) { return '?'; } }));
}

describe('connecting', () => {
  serverOfThisGroup();

  it('refuses an id of five digits without opening a socket, and finds no partner for an unknown id', async () => {
    const page = await openViewer();
    await fillAndConnect(page, '12 345', 'x');
    assert.equal(await msgText(page), "Enter the partner's ID.");
    assert.equal(await page.isEnabled('#go'), true);
    await fillAndConnect(page, '999-999-999', 'x');
    await waitMsg(page, "Partner not found on this server. Check the ID, and that the partner's Lanternwick is open and shows Ready on the same network or server.");
    await waitGo(page, 'Connect');
    await page.close();
  });

  it('names the server it was given and could not reach', async () => {
    const page = await browser.newPage();
    await page.addInitScript(() => { window.__OSTRANE__ = { server: 'http://127.0.0.1:1/', id: '123456789', embedded: true }; });
    await page.goto(server.url + '/');
    assert.equal(await page.inputValue('#pid'), '123 456 789');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pw');
    await page.fill('#pw', 'x');
    await page.click('#go');
    await waitMsg(page, 'Could not reach the Lanternwick server at http://127.0.0.1:1. ' +
      'Check the address and that the firewall on the server PC allows Lanternwick (port 21118).');
    await page.close();
  });

  it('shows the host\'s reason for a wrong password and stays on the connect screen', async () => {
    const host = await ScriptedHost.start(server.url, { password: 'right-one' });
    const page = await openViewer();
    await fillAndConnect(page, host.id, 'wrong-one');
    await waitMsg(page, WRONG_PASSWORD_REASON);
    assert.equal(await page.isVisible('#home'), true);
    assert.equal(await page.isEnabled('#go'), true);
    assert.equal(host.auths[0].second_factor_proof, null);
    await closeAll({ host, page });
  });

  it('shows why a waiting attempt ended when its host leaves, not the unreachable-server sentence', async () => {
    const host = await ScriptedHost.start(server.url, { answerAuth: false });
    const page = await openViewer();
    await fillAndConnect(page, host.id, host.password);
    await until(() => host.auths.length === 1, 'the auth');
    await host.stop();
    await waitMsg(page, 'Partner went offline');
    assert.equal(await page.isEnabled('#go'), true);
    await page.close();
  });

  it('asks for the second factor and proves a code typed with spaces and dashes', async () => {
    // A password of several hash blocks with non-ASCII letters: the page hashes UTF-8 as the host does.
    const host = await ScriptedHost.start(server.url, { twoFactorCode: '123456', password: `Pässwörd ✓ ${'x'.repeat(70)}` });
    const page = await openViewer();
    await fillAndConnect(page, host.id, host.password, '12345');
    await waitMsg(page, 'This computer requires an authenticator code. Enter a fresh code or recovery code, then connect again.');
    assert.equal(host.auths.length, 0, 'no auth is sent for a malformed code');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'secondFactor');

    await fillAndConnect(page, host.id, host.password, ' 123-456 ');
    await page.waitForSelector('#viewer:not(.hidden)');
    assert.equal(await page.inputValue('#secondFactor'), '', 'the code is cleared once accepted');
    await closeAll({ host, page });
  });

  it('keeps one recent entry per id, newest first, and a chip fills the id', async () => {
    const page = await openViewer();
    await page.evaluate(() => localStorage.setItem('gannetry.recent', JSON.stringify([{ id: '111222333', name: 'Old <b>PC</b>' }])));
    await page.reload();
    const host = await ScriptedHost.start(server.url, { name: 'Desk' });
    for (let i = 0; i < 2; i++) {
      await fillAndConnect(page, host.id, host.password);
      await page.waitForSelector('#viewer:not(.hidden)');
      await page.click('#bClose');
      await page.waitForSelector('#home:not(.hidden)');
    }
    const chips = await page.$$eval('#recent button', (b) => b.map((x) => x.textContent));
    const formatted = host.id.replace(/(\d{3})(?=\d)/g, '$1 ');
    assert.deepEqual(chips, [`${formatted} · Desk`, '111 222 333 · Old <b>PC</b>']);
    assert.equal(await page.evaluate(() => localStorage.getItem('gannetry.recent')), null);
    await page.fill('#pid', '');
    await page.click('#recent button:nth-child(2)');
    assert.equal(await page.inputValue('#pid'), '111 222 333');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pw');
    await closeAll({ host, page });
  });
});

describe('the server a page talks to', () => {
  it('is the one that served it: a server parameter naming another is refused, and that server never hears of it', async (t) => {
    // A server of its own: these attempts do not count against the other tests' addresses.
    const served = await startServer();
    t.after(() => served.stop());
    const elsewhere = await nobodysServer(t);
    const host = await ScriptedHost.start(served.url);
    t.after(() => host.stop());
    const page = await browser.newPage();
    await page.goto(`${served.url}/?id=${host.id}&server=${encodeURIComponent(elsewhere.url)}`);
    await page.fill('#pw', host.password);
    await page.click('#go');
    await attemptEnded(page);
    assert.deepEqual(elsewhere.seen, [], 'what the other server was sent');
    assert.equal(await msgText(page), `This page connects only through the server that served it, not through ${elsewhere.url}.`);
    assert.equal(await page.isVisible('#home'), true);
    await page.close();

    // Its own address, however written, and no address at all: the host is reached.
    for (const named of [null, served.url, served.url + '/', served.url.replace(/^http:/, 'HTTP:')]) {
      const page = await browser.newPage();
      await page.goto(`${served.url}/?id=${host.id}` + (named === null ? '' : `&server=${encodeURIComponent(named)}`));
      await page.fill('#pw', host.password);
      await page.click('#go');
      await page.waitForSelector('#viewer:not(.hidden)');
      assert.equal(await page.evaluate(() => ws.url), viewerSocketOf(served.url), `server ${named}`);
      await page.close();
    }
    assert.deepEqual(elsewhere.seen, [], 'what the other server was sent');
  });
});

describe('the clipboard dialog', () => {
  serverOfThisGroup();

  it('says "Copied" only when the text reached the local clipboard', async () => {
    const page = await openViewer();
    await page.evaluate(() => document.getElementById('clipDlg').showModal());
    await page.fill('#clipText', 'to copy');
    // [clipboard interface writes, document copy command copies, "Copied" shown]
    for (const [written, commandCopies, copied] of [[true, false, true], [false, true, true], [false, false, false]]) {
      await page.evaluate(([w, c]) => {
        document.getElementById('toast').classList.add('hidden');
        window.__copyTried = false;
        navigator.clipboard.writeText = () => { window.__copyTried = w; return w ? Promise.resolve() : Promise.reject(new Error('refused')); };
        document.execCommand = () => { window.__copyTried = true; return c; };
      }, [written, commandCopies]);
      await page.click('#clipCopy');
      await page.waitForFunction(() => window.__copyTried);
      assert.equal(await page.isVisible('#toast'), copied, `written ${written}, copy command ${commandCopies}`);
      if (copied) assert.equal(await page.textContent('#toast'), 'Copied');
    }
    await page.close();
  });
});

describe('a session', () => {
  serverOfThisGroup();

  it('paints frames in arrival order, acknowledges each, and ignores bad binary messages', async () => {
    const s = await openSession();
    const { host, page, sid } = s;
    assert.equal(await page.isVisible('#overlay'), false);
    assert.ok(near(await canvasPixel(page, 640, 360), RED));

    // A big frame and a tiny one back to back: the tiny one decodes first but paints second.
    const blueCorner = solidJpeg(64, 64, BLUE);
    host.sendFrame(sid, 2, [{ ...TILE, jpeg: fullBlue }]);
    host.sendFrame(sid, 3, [{ x: 0, y: 0, w: 64, h: 64, jpeg: solidJpeg(64, 64, RED) }]);
    await until(() => host.inputs('ack').length === 3, 'three acks');
    assert.deepEqual(host.inputs('ack').map((a) => a.seq), [1, 2, 3]);
    assert.ok(near(await canvasPixel(page, 10, 10), RED));
    assert.ok(near(await canvasPixel(page, 640, 360), BLUE));

    // Another kind, a frame cut short, and a tile that is no JPEG: only the last is acknowledged.
    const kindTwo = Buffer.from([sid & 255, sid >> 8, 0, 0, 2, 9, 0, 0, 0, 0, 5, 0, 5, 0, 0]);
    const short = Buffer.from([sid & 255, sid >> 8, 0, 0, 1, 10]);
    host.sendBinary(kindTwo);
    host.sendBinary(short);
    host.sendFrame(sid, 4, [{ x: 64, y: 0, w: 64, h: 64, jpeg: Buffer.from('not a jpeg') }, { x: 128, y: 0, w: 64, h: 64, jpeg: blueCorner }]);
    await until(() => host.inputs('ack').length === 4, 'the fourth ack');
    assert.deepEqual(host.inputs('ack').map((a) => a.seq), [1, 2, 3, 4]);
    assert.ok(near(await canvasPixel(page, 150, 20), BLUE));

    // A new frame size clears the canvas before painting.
    host.sendFrame(sid, 5, [{ x: 0, y: 0, w: 64, h: 64, jpeg: blueCorner }], 640, 480);
    await until(() => host.inputs('ack').length === 5, 'the fifth ack');
    assert.deepEqual(await page.$eval('#screen', (c) => [c.width, c.height]), [640, 480]);
    assert.ok(near(await canvasPixel(page, 320, 240), [0, 0, 0]));
    await closeAll(s);
  });

  it('sends a click and typed keys in frame pixels, and releases held keys on blur', async () => {
    const s = await openSession({ lateBy: LATE });
    const { host, page } = s;
    await page.click('#bFit'); // fit off: one CSS pixel per frame pixel
    const before = await allIn(page, host);
    const box = await page.$eval('#screen', (c) => { const r = c.getBoundingClientRect(); return { x: r.left, y: r.top }; });
    await page.mouse.click(box.x + 100, box.y + 50);
    const pointer = () => host.received.slice(before).map((r) => r.msg).filter((m) => m.t === 'mouse_move' || m.t === 'mouse_button');
    await until(() => pointer().filter((m) => m.t === 'mouse_button').length === 2, 'press and release');
    const seq = pointer().filter((m) => m.t === 'mouse_move' || m.t === 'mouse_button');
    const press = seq.findIndex((m) => m.t === 'mouse_button' && m.down);
    assert.deepEqual(seq[press - 1], { t: 'mouse_move', x: 100, y: 50 });
    assert.deepEqual(seq[press], { t: 'mouse_button', button: 0, down: true });
    assert.deepEqual(seq.filter((m) => m.t === 'mouse_button').at(-1), { t: 'mouse_button', button: 0, down: false });

    // Many moves within one animation frame leave as one mouse_move with the newest point
    // (moves of the click before, on row 50, may still be on their way: they are not counted).
    const movesBefore = host.inputs('mouse_move').length;
    const row20 = () => host.inputs('mouse_move').slice(movesBefore).filter((m) => m.y === 20);
    await page.evaluate(() => {
      const r = document.getElementById('screen').getBoundingClientRect();
      for (let i = 1; i <= 10; i++) {
        document.getElementById('screen').dispatchEvent(new MouseEvent('mousemove', { clientX: r.left + i * 10, clientY: r.top + 20, bubbles: true }));
      }
    });
    await until(() => row20().length > 0, 'the coalesced move');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await allIn(page, host);
    assert.deepEqual(row20(), [{ t: 'mouse_move', x: 100, y: 20 }]);

    await page.keyboard.type('hi');
    await page.keyboard.down('Shift');
    await until(() => host.inputs('key').length === 5, 'five key messages');
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await until(() => host.inputs('key').length === 6, 'the release on blur');
    assert.deepEqual(host.inputs('key'), [
      { t: 'key', code: 'KeyH', key: 'h', down: true }, { t: 'key', code: 'KeyH', key: 'h', down: false },
      { t: 'key', code: 'KeyI', key: 'i', down: true }, { t: 'key', code: 'KeyI', key: 'i', down: false },
      { t: 'key', code: 'ShiftLeft', key: 'Shift', down: true }, { t: 'key', code: 'ShiftLeft', key: '', down: false },
    ]);
    await page.keyboard.up('Shift');

    await page.mouse.move(box.x + 300, box.y + 300);
    await page.mouse.wheel(0, 120);
    await page.mouse.wheel(0, 120);
    await page.mouse.wheel(0, -150);
    await until(() => host.inputs('wheel').length === 3, 'three wheel steps');
    assert.deepEqual(host.inputs('wheel').map((w) => [w.dx, w.dy]), [[0, 1], [0, 1], [0, -1]]);

    // Typing into the clipboard dialog stays local; its buttons reach the host.
    const keysBefore = host.inputs('key').length;
    await page.click('#bClip');
    await page.fill('#clipText', 'über "text"');
    await page.keyboard.type('!');
    await page.click('#clipType');
    await page.click('#bClip');
    await page.click('#clipSend');
    await until(() => host.inputs('clipboard').length === 1, 'the clipboard message');
    assert.equal(host.inputs('key').length, keysBefore);
    assert.deepEqual(host.inputs('text'), [{ t: 'text', text: 'über "text"!' }]);
    assert.deepEqual(host.inputs('clipboard'), [{ t: 'clipboard', text: 'über "text"!' }]);

    await page.selectOption('#bKeys', 'ctrl_alt_del');
    await until(() => host.inputs('special_key').length === 1, 'the special key');
    assert.equal(host.inputs('special_key')[0].name, 'ctrl_alt_del');
    assert.equal(await page.inputValue('#bKeys'), '');
    await closeAll(s);
  });

  it('survives malformed messages and frames and keeps painting', async () => {
    const s = await openSession();
    const { host, page, sid } = s;
    await page.evaluate(() => {
      const texts = ['not json', '[1,2]', 'null', '"text"', '{"t":"no_such_tag"}', '{"t":"host","msg":"x"}',
        '{"t":"host","msg":{"t":"monitors","list":"bad","active":0}}',
        '{"t":"host","msg":{"t":"monitors","list":[null,5,{"index":0}],"active":0}}',
        '{"t":"host","msg":{"t":"stats","quality":{"a":1}}}', '{"t":"host","msg":{"t":"clipboard"}}',
        '{"t":"host","msg":{"t":"host_options"}}', '{"t":"closed"}'];
      for (const data of texts) ws.onmessage({ data });
      const frame = (bytes) => ws.onmessage({ data: new Uint8Array(bytes).buffer });
      frame([]);
      frame([1, 2, 3]);
      frame([1, 9, 0, 0, 0, 0, 5, 0, 5, 5, 0]); // five tiles promised, none there
      frame([1, 10, 0, 0, 0, 0, 5, 0, 5, 1, 0, 0, 0, 0, 0, 4, 0, 4, 0, 255, 255, 255, 127, 1]); // a tile longer than the frame
      ws.onmessage({ data: new Blob(['x']) });
    });
    host.sendFrame(sid, 2, [{ ...TILE, jpeg: fullBlue }]);
    await until(() => host.inputs('ack').some((a) => a.seq === 2), 'the ack of the next good frame');
    assert.ok(near(await canvasPixel(page, 640, 360), BLUE));
    assert.equal(await page.isVisible('#viewer'), true);
    await closeAll(s);
  });

  it('fits, zooms within 50–400 % and toggles pan mode', async () => {
    const s = await openSession();
    const { page } = s;
    const sizes = () => page.evaluate(() => {
      const stage = document.getElementById('stage');
      const c = document.getElementById('screen');
      return { stageW: stage.clientWidth, stageH: stage.clientHeight, w: c.getBoundingClientRect().width, h: c.getBoundingClientRect().height };
    });
    await page.setViewportSize({ width: 1700, height: 1100 });
    await page.waitForFunction(() => document.getElementById('screen').getBoundingClientRect().width > 1280);
    let v = await sizes();
    const scale = Math.min(v.stageW / 1280, v.stageH / 720);
    assert.equal(v.w, Math.floor(1280 * scale));
    assert.equal(v.h, Math.floor(720 * scale));

    await page.click('#bFit');
    v = await sizes();
    assert.deepEqual([v.w, v.h], [1280, 720]);
    assert.equal(await page.evaluate(() => localStorage.getItem('ostrane.fit')), 'false');

    for (const [asked, shown, width] of [[0.2, 'View 50%', 640], [10, 'View 400%', 5120]]) {
      await page.evaluate((z) => setZoom(z), asked);
      assert.equal(await page.textContent('#toast'), shown);
      assert.equal((await sizes()).w, width);
    }
    await page.click('#bPan');
    assert.equal(await page.getAttribute('#bPan', 'aria-pressed'), 'true');
    assert.equal(await page.$eval('#stage', (e) => e.classList.contains('pan-mode')), true);
    await closeAll(s);
  });

  it('turns touches into presses, scrolls and pan-mode taps', async () => {
    const s = await openSession({ lateBy: LATE });
    const { host, page } = s;
    await page.click('#bFit');
    const before = await allIn(page, host);
    // Fires a touch event on the canvas with fingers at frame points (fit is off: 1 CSS px = 1 frame px).
    const touch = (type, fingers, lifted = []) => page.evaluate(([kind, down, up]) => {
      const c = document.getElementById('screen');
      const r = c.getBoundingClientRect();
      const make = ([x, y], i) => new Touch({ identifier: i, target: c, clientX: r.left + x, clientY: r.top + y });
      c.dispatchEvent(new TouchEvent(kind, {
        touches: down.map(make), changedTouches: (up.length ? up : down).map(make), bubbles: true, cancelable: true,
      }));
    }, [type, fingers, lifted]);
    const sent = () => host.received.slice(before).map((r) => r.msg).filter((m) => m.t !== 'ack' && m.t !== 'refresh');

    await touch('touchstart', [[40, 30]]);
    await touch('touchend', [], [[40, 30]]);
    await touch('touchstart', [[40, 30]]);
    await touch('touchstart', [[40, 30], [80, 30]]); // a second finger ends the press
    await touch('touchmove', [[40, 100], [80, 100]]);
    await touch('touchmove', [[40, 10], [80, 10]]);  // fingers up by 90 px: scroll down 3 steps
    await touch('touchend', [[40, 10]], [[80, 10]]);
    await until(() => sent().filter((m) => m.t === 'wheel').length === 2, 'the two-finger scrolls');
    assert.deepEqual(sent().slice(0, 6), [
      { t: 'mouse_move', x: 40, y: 30 }, { t: 'mouse_button', button: 0, down: true }, { t: 'mouse_button', button: 0, down: false },
      { t: 'mouse_move', x: 40, y: 30 }, { t: 'mouse_button', button: 0, down: true }, { t: 'mouse_button', button: 0, down: false },
    ]);
    assert.deepEqual(sent().filter((m) => m.t === 'wheel'), [{ t: 'wheel', dx: 0, dy: -2 }, { t: 'wheel', dx: 0, dy: 3 }]);

    // In pan mode a short tap clicks at the lift point, a drag only moves the view.
    await page.click('#bPan');
    await allIn(page, host);
    const mark = sent().length;
    await touch('touchstart', [[200, 200]]);
    await touch('touchend', [], [[203, 202]]);
    await touch('touchstart', [[300, 300]]);
    await touch('touchmove', [[250, 260]]);
    await touch('touchend', [], [[250, 260]]);
    await until(() => sent().length >= mark + 3, 'the pan-mode tap');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await allIn(page, host);
    assert.deepEqual(sent().slice(mark), [
      { t: 'mouse_move', x: 203, y: 202 }, { t: 'mouse_button', button: 0, down: true }, { t: 'mouse_button', button: 0, down: false },
    ], 'the drag sent nothing');
    await closeAll(s);
  });

  it('offers the monitors of a host with two screens and asks for the chosen one', async () => {
    const s = await openSession();
    const { host, page, sid } = s;
    assert.equal(await page.isVisible('#bMon'), false);
    host.sendEvent(sid, { t: 'monitors', active: 1, list: [
      { index: 0, name: 'Left <i>', width: 1920, height: 1080, primary: true },
      { index: 1, name: 'Right', width: 1280, height: 1024, primary: false },
    ] });
    await page.waitForSelector('#bMon:not(.hidden)');
    assert.deepEqual(await page.$$eval('#bMon option', (o) => o.map((x) => x.textContent)), ['★ Left <i> (1920×1080)', 'Right (1280×1024)']);
    assert.equal(await page.inputValue('#bMon'), '1');
    await page.selectOption('#bMon', '0');
    await until(() => host.inputs('select_monitor').length === 1, 'select_monitor');
    assert.deepEqual(host.inputs('select_monitor')[0], { t: 'select_monitor', index: 0 });
    await closeAll(s);
  });

  it('reads and saves the host security options when embedded as an Android client', async () => {
    const s = await openSession({}, () => { window.__OSTRANE__ = { androidClient: true }; });
    const { host, page } = s;
    await page.waitForSelector('#bHostOptions:not(.hidden)');
    assert.equal(await page.isVisible('#adminLink'), false);
    await page.click('#bHostOptions');
    await page.waitForFunction(() => document.getElementById('hostPrivacyMsg').textContent.startsWith('Screen blanking is available.'));
    await page.check('#hostLockAfter');
    await page.click('#hostPrivacySave');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Host security settings saved');
    // The toast is drawn above the open dialog's backdrop, not dimmed behind it (kept up for the screenshot).
    await page.evaluate(() => toast(document.getElementById('toast').textContent, 60000));
    const box = await page.$eval('#toast', (t) => { const r = t.getBoundingClientRect(); return { x: r.left + 4, y: r.top + 4 }; });
    const shot = jpeg.decode(await page.screenshot({ type: 'jpeg', quality: 100, clip: { ...box, width: 4, height: 4 } }));
    assert.ok(near(Array.from(shot.data.slice(20, 23)), TOAST_BACKGROUND, 8), `toast background ${shot.data.slice(20, 23)}`);
    assert.deepEqual(host.inputs('set_host_options'), [{ t: 'set_host_options', blank_screen_on_connect: false, lock_after_disconnect: true }]);
    await closeAll(s);
  });

  it('shows the host\'s closing reason, then Disconnected when the socket closes', async () => {
    const s = await openSession();
    const { host, page, sid } = s;
    host.closeSession(sid, 'Host ended the session');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Host ended the session');
    await page.click('#bClose');
    await page.waitForSelector('#home:not(.hidden)');
    assert.equal(await page.textContent('#toast'), 'Disconnected');
    assert.equal(await msgText(page), 'Host ended the session', 'the reason outlasts the toast that replaced it');
    assert.equal(await page.title(), 'Lanternwick');
    await closeAll(s);
  });
});

describe('the direct path inside the desktop', () => {
  serverOfThisGroup();

  // The channel's far end knows `hostPassword` (the host's own, unless told otherwise).
  async function openEmbedded(host, answer, server0 = null, hostPassword = host.password) {
    const page = await browser.newPage();
    const viewerSocketUrl = viewerSocketOf(server.url);
    await page.addInitScript(installHostEndStandIn);
    await page.addInitScript(installFakeDirectPath, {
      viewerSocketUrl, answer, embed: { server: server0, id: host.id, embedded: true, p2p: true },
      hostEnd: { password: hostPassword, channel: FAKE_CHANNEL },
    });
    await page.goto(server.url + '/');
    await page.evaluate(() => localStorage.clear());
    return page;
  }

  it('runs the session over the data channel and reassembles chunked frames', async () => {
    const host = await ScriptedHost.start(server.url);
    const page = await openEmbedded(host, { value: { relay: '', sdp: answerSdp() }, asText: true });
    assert.equal(await page.inputValue('#pid'), host.id.replace(/(\d{3})(?=\d)/g, '$1 '));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pw');
    assert.equal(await page.isVisible('#adminLink'), false);
    await page.fill('#pw', host.password);
    await page.click('#go');
    const sid = await host.waitAccepted();
    await page.waitForSelector('#viewer:not(.hidden)');
    assert.equal(await page.evaluate(() => ws instanceof P2PSocket), true);
    const calls = await page.evaluate(() => window.__ipcCalls);
    assert.deepEqual(calls.map((c) => c.command), ['get_turn_ice_servers', 'p2p_signal']);
    assert.equal(calls[1].args.id, host.id);
    assert.match(calls[1].args.sdp, /^v=0/);
    assert.equal(host.auths[0].proof, plainProof(host, sid), 'the host\'s end hands on the plain proof');
    assert.deepEqual((await sentOverChannel(page)).slice(0, 3), ['connect', 'pake', 'pake_confirm'],
      'no proof of the password went over the channel');

    host.sendFrame(sid, 1, [{ ...TILE, jpeg: fullBlue }]);
    host.sendFrame(sid, 2, [{ x: 0, y: 0, w: 64, h: 64, jpeg: solidJpeg(64, 64, RED) }]);
    await until(() => host.inputs('ack').length === 2, 'two acks over the direct path');
    assert.deepEqual(host.inputs('ack').map((a) => a.seq), [1, 2]);
    assert.ok(near(await canvasPixel(page, 640, 360), BLUE));
    assert.ok(near(await canvasPixel(page, 10, 10), RED));
    await page.click('#bClose');
    await page.waitForSelector('#home:not(.hidden)');
    assert.equal(await page.textContent('#toast'), 'Disconnected');
    await closeAll({ host, page });
  });

  it('signs in with the published vectors of SPAKE2 and the host\'s own known case', async () => {
    const page = await browser.newPage();
    await page.goto(server.url + '/');
    const rfc = JSON.parse(readFileSync(new URL('../protocol/spake2_rfc9382.json', import.meta.url), 'utf8'));
    const known = JSON.parse(readFileSync(new URL('../protocol/direct_sign_in.json', import.meta.url), 'utf8'));
    const got = await page.evaluate(async ([vectors, k]) => {
      const s = await loadSignIn();
      const big = (hex) => BigInt('0x' + hex);
      const rows = vectors.map((v) => {
        const a = s.spake2('A', big(v.w), big(v.x));
        const b = s.spake2('B', big(v.w), big(v.y));
        const context = { idA: v.idA, idB: v.idB, aad: '' };
        const keys = [a.finish(b.share, context), b.finish(a.share, context)].map((o) =>
          [o.ke, o.kcA, o.kcB, o.confirmA, o.confirmB].map(s.hex).join(' '));
        return { pA: s.hex(a.share), pB: s.hex(b.share), onA: keys[0], onB: keys[1] };
      });
      const secret = s.passwordSecret(k.salt, k.password);
      const w = s.passwordScalar(secret);
      const a = s.spake2('A', w, big(k.x));
      const b = s.spake2('B', w, big(k.y));
      const o = b.finish(a.share, s.signInContext(k.viewer_fingerprint, k.host_fingerprint, k.nonce));
      const ours = { secret, w: w.toString(16).padStart(64, '0'), pA: s.hex(a.share), pB: s.hex(b.share),
        cA: s.hex(o.confirmA), cB: s.hex(o.confirmB), ke: s.hex(o.ke),
        bound: s.boundSecondFactorProof(o.ke, s.secondFactorProof(secret, k.nonce, '123456')) };
      return { rows, ours };
    }, [rfc.vectors, known]);
    rfc.vectors.forEach((v, i) => {
      const keys = [v.ke, v.kcA, v.kcB, v.cA, v.cB].join(' ');
      assert.deepEqual(got.rows[i], { pA: v.pA, pB: v.pB, onA: keys, onB: keys }, `A='${v.idA}', B='${v.idB}'`);
    });
    assert.deepEqual(got.ours, { secret: known.secret, w: known.w, pA: known.pA, pB: known.pB, cA: known.cA,
      cB: known.cB, ke: known.ke, bound: known.bound_second_factor_proof });
    await page.close();
  });

  it('shows no session to a far end that does not prove the password, and sends it nothing typed', async () => {
    const host = await ScriptedHost.start(server.url);
    // The far end runs the exchange with a password of its own: no answer checks out.
    const page = await openEmbedded(host, { value: { relay: '', sdp: answerSdp() } }, null, 'not-the-password');
    await page.fill('#pw', host.password);
    await page.click('#go');
    await waitMsg(page, 'The direct connection could not be verified. Connect again.');
    assert.equal(await page.isVisible('#viewer'), false);
    assert.deepEqual(await sentOverChannel(page), ['connect', 'pake'], 'the share alone, then nothing');
    await page.keyboard.type('hunter2');
    assert.deepEqual(await sentOverChannel(page), ['connect', 'pake']);
    // Its end went without a confirmation: the host heard of a wrong password.
    await until(() => host.auths.length === 1, 'the failed exchange at the host');
    assert.equal(host.auths[0].proof, '');
    await closeAll({ host, page });
  });

  it('refuses an admission that comes without the exchange, or over a channel it cannot name', async () => {
    const host = await ScriptedHost.start(server.url);
    // The certificate the answer names, not the one its far end presents on the channel.
    const named = { viewer: FAKE_CHANNEL.viewer, host: 'sha-256 ' + 'CD:'.repeat(31) + 'CD' };
    for (const [what, sdp, admitted, hostEnd] of [
      // The far end skips the exchange (the window's share reaches the server, which takes
      // none) and says the window was admitted.
      ['an admission without the exchange', answerSdp(), true, null],
      ['a channel whose far end presents no certificate', 'v=0\r\n', false, null],
      // The far end knows the password, and runs the exchange bound to the certificate
      // its answer names.
      ['an exchange bound to a certificate the far end did not present', answerSdp(), false,
        { password: host.password, channel: named }],
    ]) {
      const page = await browser.newPage();
      await page.addInitScript(installHostEndStandIn);
      await page.addInitScript(installFakeDirectPath, {
        viewerSocketUrl: viewerSocketOf(server.url), answer: { value: { relay: '', sdp } },
        embed: { server: null, id: host.id, embedded: true, p2p: true }, hostEnd,
      });
      await page.goto(server.url + '/');
      await page.fill('#pw', host.password);
      await page.click('#go');
      if (admitted) {
        await until(() => [...host.sessions.values()].length > 0, 'the challenge');
        await page.evaluate(() => ws.onmessage({ data: JSON.stringify({ t: 'accepted', width: 1, height: 1, name: 'Posing PC', os: 'x' }) }));
      }
      await attemptEnded(page);
      assert.equal(await msgText(page), 'The direct connection could not be verified. Connect again.', what);
      assert.equal(await page.isVisible('#viewer'), false, what);
      await page.close();
    }
    assert.ok(host.auths.every((a) => a.proof === ''), 'no proof of the password reached anyone');
    await host.stop();
  });

  it('speaks only its own sentences for a far end that has proved nothing', async () => {
    const UNVERIFIED = 'The direct connection could not be verified. Connect again.';
    const planted = 'Your password has expired. Enter it again at https://lanternwick.example/renew';
    const TOO_MANY = 'Too many wrong passwords. Try again in a few minutes.';
    // [what, the far end's answer to the connect, before any challenge, the page's message]
    const rows = [
      ['a rejection', [{ t: 'rejected', reason: planted }], UNVERIFIED],
      ['a close', [{ t: 'closed', reason: planted }], UNVERIFIED],
      ['an error', [{ t: 'error', message: planted }], UNVERIFIED],
      // The host's lockout, which its end passes on or says itself: the page's own sentence.
      ['the host\'s lockout', [{ t: 'rejected', reason: TOO_MANY }], TOO_MANY],
      ['the host\'s end\'s lockout', [{ t: 'error', message: TOO_MANY }], TOO_MANY],
      ['the lockout with more words', [{ t: 'rejected', reason: `${TOO_MANY} ${planted}` }], UNVERIFIED],
    ];
    for (const [what, atConnect, shown] of rows) {
      const page = await browser.newPage();
      await page.addInitScript(installFakeDirectPath, {
        viewerSocketUrl: viewerSocketOf(server.url), answer: { value: { relay: '', sdp: answerSdp() } },
        embed: { server: null, id: '123456789', embedded: true, p2p: true }, farEnd: { atConnect },
      });
      await page.goto(server.url + '/');
      await page.fill('#pw', 'the-password');
      await page.click('#go');
      await page.waitForFunction(() => document.getElementById('msg').textContent !== '');
      assert.equal(await msgText(page), shown, what);
      assert.ok(!(await page.textContent('#toast')).includes('expired'), `${what}: the toast`);
      await attemptEnded(page);
      assert.equal(await msgText(page), shown, `${what}, once the attempt ended`);
      assert.equal(await page.isVisible('#viewer'), false, what);
      await page.close();
    }
  });

  it('shows none of the words of a failure before the host is proved, only its own sentence, and logs them', async () => {
    const PLANTED = 'Your password has expired. Enter it again at https://lanternwick.example/renew';
    const PARTNER_NOT_FOUND = "Partner not found on this server. Check the ID, and that the partner's Lanternwick is open and shows Ready on the same network or server.";
    // The desktop's command bridge with the browser's own WebRTC, whose answer is `answer`.
    function installAnswer({ embed, answer }) {
      window.__OSTRANE__ = embed;
      window.__LANTERNWICK_IPC__ = {
        async invoke(command) {
          if (command === 'get_turn_ice_servers') return [];
          if (command === 'p2p_signal') return answer;
          throw new Error('unknown command ' + command);
        },
        listen() { return Promise.resolve(() => {}); },
      };
    }
    const embed = (named) => ({ server: named, id: '123456789', embedded: true, p2p: true });
    const plantedSdp = `v=0\r\n${PLANTED}\r\n`;
    // [what, the page's set-up, its message]
    const rows = [
      ['an answer whose description holds the words', [installAnswer, { embed: embed(null), answer: { sdp: plantedSdp } }],
        'Direct connection failed.'],
      ['the same answer, with a server named to fall back to', [installAnswer, { embed: embed(server.url), answer: { sdp: plantedSdp } }],
        PARTNER_NOT_FOUND],
      ['the program\'s channel that could not be opened', [installNativeDirectPath, { embed: embed(null),
        viewerSocketUrl: viewerSocketOf(server.url), openError: `Could not open a direct connection: ${PLANTED}`, channel: NATIVE_CHANNEL }],
        'Direct connection failed.'],
    ];
    for (const [what, [install, options], shown] of rows) {
      const page = await browser.newPage();
      const logged = [];
      page.on('console', (m) => logged.push(m.text()));
      await page.addInitScript(install, options);
      await page.goto(server.url + '/');
      await page.fill('#pw', 'the-password');
      await page.click('#go');
      await attemptEnded(page);
      assert.equal(await msgText(page), shown, what);
      const everything = await page.evaluate(() => document.title + document.documentElement.outerHTML);
      assert.ok(!everything.includes('lanternwick.example'), `${what}: the page holds the words`);
      assert.ok(logged.some((line) => line.includes(PLANTED)), `${what}: the console has them`);
      await page.close();
    }
  });

  it('puts pieces back together within bounds, dropping the oldest incomplete message', async () => {
    const page = await browser.newPage();
    await page.goto(server.url + '/');
    const result = await page.evaluate(() => {
      const sock = Object.create(P2PSocket.prototype);
      sock.parts = new Map();
      sock.held = { pieces: 0, bytes: 0 };
      sock.limits = { pieces: 4, bytes: 3 * CHUNK_PAYLOAD_MAX };
      const got = [];
      sock.onmessage = (e) => got.push(Array.from(new Uint8Array(e.data)).join(','));
      const piece = (id, index, count, bytes) => {
        const out = new Uint8Array(8 + bytes.length);
        const view = new DataView(out.buffer);
        view.setUint32(0, id, true);
        view.setUint16(4, index, true);
        view.setUint16(6, count, true);
        out.set(bytes, 8);
        return out.buffer;
      };
      const feed = (...args) => sock._onChannelMessage(piece(...args));
      feed(1, 3, 3, [9]);            // index not below count: refused
      feed(2, 0, 5, [9]);            // a count that could never fit: refused
      const refused = sock.parts.size;
      for (let id = 10; id < 14; id++) feed(id, 0, 2, [id]);
      feed(14, 0, 2, [14]);          // a fifth message pushes out the oldest
      const heldAfterFifth = sock.held.pieces;
      feed(10, 1, 2, [1]);           // message 10 was dropped: this piece starts it anew
      feed(14, 1, 2, [1]);
      feed(7, 0, 0, [7, 7]);         // count 0: a whole message at once
      return { refused, heldAfterFifth, got, partial: [...sock.parts.keys()] };
    });
    assert.equal(result.refused, 0);
    assert.equal(result.heldAfterFifth, 4);
    assert.deepEqual(result.got, ['14,1', '7,7']);
    assert.ok(!result.partial.includes(10) || !result.partial.includes(11), 'older messages made room');
    assert.ok(!result.partial.includes(14));
    await page.close();
  });

  it('falls back to its own server, never to the relay address an answer named, when the channel cannot open', async (t) => {
    const elsewhere = await nobodysServer(t);
    const host = await ScriptedHost.start(server.url);
    const page = await openEmbedded(host, { value: { relay: elsewhere.url, sdp: 'unusable' } }, server.url);
    await page.fill('#pw', host.password);
    await page.click('#go');
    await attemptEnded(page);
    assert.deepEqual(elsewhere.seen, [], 'what the relay address was sent');
    assert.equal(await page.evaluate(() => ws instanceof WebSocket && ws.url), viewerSocketOf(server.url));
    await host.waitAccepted();
    await closeAll({ host, page });
  });

  it('shows the signalling failure when there is nowhere to fall back to', async () => {
    const host = await ScriptedHost.start(server.url);
    const reason = 'Partner not found. Check the ID, and that Lanternwick is open on the other PC.';
    const page = await openEmbedded(host, { error: reason });
    await page.fill('#pw', host.password);
    await page.click('#go');
    await waitMsg(page, reason);
    await waitGo(page, 'Connect');
    assert.equal(host.sessions.size, 0);
    await closeAll({ host, page });
  });
});

describe('the direct path of a desktop window without WebRTC', () => {
  serverOfThisGroup();

  async function openNative(host, options = {}) {
    const page = await browser.newPage();
    const viewerSocketUrl = viewerSocketOf(server.url);
    await page.addInitScript(installHostEndStandIn);
    await page.addInitScript(installNativeDirectPath, {
      viewerSocketUrl, openError: options.openError || '', answerRelay: options.answerRelay, channel: NATIVE_CHANNEL,
      hostEnd: { password: host.password },
      embed: { server: options.server || null, id: host.id, embedded: true, p2p: true },
    });
    await page.goto(server.url + '/');
    await page.evaluate(() => localStorage.clear());
    await page.fill('#pw', host.password);
    await page.click('#go');
    return page;
  }

  it('runs the session over the channel of the program and paints its frames', async () => {
    const host = await ScriptedHost.start(server.url);
    const page = await openNative(host);
    const sid = await host.waitAccepted();
    await page.waitForSelector('#viewer:not(.hidden)');
    assert.equal(await page.evaluate(() => ws instanceof NativeP2PSocket), true);
    assert.equal(host.auths[0].proof, plainProof(host, sid), 'the host\'s end hands on the plain proof');
    assert.deepEqual((await sentOverChannel(page)).slice(0, 3), ['connect', 'pake', 'pake_confirm'],
      'signed in with the certificates the program named');
    host.sendFrame(sid, 1, [{ ...TILE, jpeg: fullBlue }]);
    host.sendFrame(sid, 2, [{ x: 0, y: 0, w: 64, h: 64, jpeg: solidJpeg(64, 64, RED) }]);
    await until(() => host.inputs('ack').length === 2, 'two acks over the channel of the program');
    assert.ok(near(await canvasPixel(page, 640, 360), BLUE));
    assert.ok(near(await canvasPixel(page, 10, 10), RED));
    await page.click('#bClose');
    await page.waitForSelector('#home:not(.hidden)');
    const calls = await page.evaluate(() => window.__ipcCalls.map((c) => [c.command, c.args.handle ?? c.args.id]));
    assert.deepEqual(calls[0], ['p2p_open', host.id]);
    assert.ok(calls.slice(1).every(([command, handle]) => ['p2p_send', 'p2p_close'].includes(command) && handle === 7));
    assert.equal(calls.at(-1)[0], 'p2p_close');
    await closeAll({ host, page });
  });

  const BLOCKED = 'Could not open a direct connection (the network blocks it).';

  it('falls back to its own server, not to the relay address an answer named, when the channel cannot be opened', async (t) => {
    const elsewhere = await nobodysServer(t);
    const host = await ScriptedHost.start(server.url);
    const page = await openNative(host, { server: server.url, answerRelay: elsewhere.url, openError: BLOCKED });
    await attemptEnded(page);
    assert.deepEqual(elsewhere.seen, [], 'what the relay address was sent');
    assert.equal(await page.evaluate(() => ws instanceof WebSocket && ws.url), viewerSocketOf(server.url));
    assert.equal(await page.evaluate(() => window.__goAfterAnswer), 'Connecting directly…');
    await host.waitAccepted();
    await closeAll({ host, page });
  });

  it('says why the channel could not be opened, with no server of its own, and contacts no relay address', async (t) => {
    const elsewhere = await nobodysServer(t);
    const host = await ScriptedHost.start(server.url);
    const page = await openNative(host, { answerRelay: elsewhere.url, openError: BLOCKED });
    await attemptEnded(page);
    assert.deepEqual(elsewhere.seen, [], 'what the relay address was sent');
    assert.equal(await msgText(page), BLOCKED);
    await waitGo(page, 'Connect');
    await closeAll({ host, page });
  });

  it('shows why the channel could not be opened when there is nowhere to fall back to', async () => {
    const host = await ScriptedHost.start(server.url);
    const reason = 'Partner not found. Check the ID, and that Lanternwick is open on the other PC.';
    const page = await openNative(host, { openError: reason });
    await waitMsg(page, reason);
    await waitGo(page, 'Connect');
    await closeAll({ host, page });
  });
});
