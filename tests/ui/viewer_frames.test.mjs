// What the viewer page holds of a host's frames, in Chromium against the real server:
// pictures of the size their tiles declare, frames of a size the host announced, and a
// bounded number of frames decoding at once, over the server and the direct path.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './support/processes.mjs';
import { launchBrowser } from './support/browser.mjs';
import { ScriptedHost, solidJpeg, greyJpeg } from './support/scripted-host.mjs';
import { until } from './support/wait.mjs';
import { fillAndConnect } from './support/page.mjs';
import { installFakeDirectPath, FAKE_CHANNEL, answerSdp } from './support/fake-webrtc.mjs';
import { installNativeDirectPath, NATIVE_CHANNEL } from './support/fake-native-p2p.mjs';
import { installHostEndStandIn } from './support/host-end-stand-in.mjs';
import { browserPid, treeResidentBytes, watchGrowth } from './support/memory.mjs';

const MiB = 1024 * 1024;
// What the browser may grow by over a session that has painted a frame; a picture of
// 16,000 × 16,000 alone takes 1,000 MiB once decoded.
const GROWTH_LIMIT = 256 * MiB;
const PICTURE_REFUSED = 'The partner sent a picture this viewer cannot show.';
const TOO_FAST = 'The partner sent pictures faster than this viewer can show them.';
const RED = [220, 30, 30];
const small = solidJpeg(64, 64, RED);
let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Binary messages the page's socket received and decodes begun, counted before the page
// sees them; decodes wait for window.__openDecodes() once window.__holdDecodes() ran.
function countFramesAndHoldDecodes() {
  window.__binaryIn = 0;
  window.__decodesBegun = 0;
  let gate = Promise.resolve();
  window.__holdDecodes = () => { gate = new Promise((resolve) => { window.__openDecodes = resolve; }); };
  const held = (decode) => function heldDecode(...args) {
    window.__decodesBegun += 1;
    return gate.then(() => decode.apply(this, args));
  };
  if (typeof ImageDecoder === 'function') ImageDecoder.prototype.decode = held(ImageDecoder.prototype.decode);
  window.createImageBitmap = held(window.createImageBitmap);
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => { if (typeof e.data !== 'string') window.__binaryIn += 1; });
    }
  };
}

// A page in a session with a scripted host announcing 1280 × 720 that has painted one
// frame, over the server or over a direct path bridged to the server: the browser's
// data channel ('direct') or the program's ('program').
async function openSession(road, init) {
  const host = await ScriptedHost.start(server.url);
  const page = await browser.newPage();
  if (init) await page.addInitScript(init);
  const viewerSocketUrl = server.url.replace(/^http/, 'ws') + '/ws/viewer';
  const embed = { server: null, id: host.id, embedded: true, p2p: true };
  if (road !== 'server') await page.addInitScript(installHostEndStandIn);
  if (road === 'direct') {
    await page.addInitScript(installFakeDirectPath, { viewerSocketUrl, answer: { value: { sdp: answerSdp() } }, embed,
      hostEnd: { password: host.password, channel: FAKE_CHANNEL } });
  } else if (road === 'program') {
    await page.addInitScript(installNativeDirectPath, { viewerSocketUrl, embed, channel: NATIVE_CHANNEL,
      hostEnd: { password: host.password } });
  }
  await page.goto(server.url + '/');
  await fillAndConnect(page, host.id, host.password);
  const sid = await host.waitAccepted();
  await page.waitForSelector('#viewer:not(.hidden)');
  host.sendFrame(sid, 1, [{ x: 0, y: 0, w: 64, h: 64, jpeg: small }]);
  await until(() => host.inputs('ack').length === 1, 'the first ack');
  return { host, page, sid };
}

async function closeAll({ host, page }) {
  await page.close();
  await host.stop();
}

function msgText(page) { return page.textContent('#msg'); }

describe('frames a page will not hold', () => {
  const huge = greyJpeg(16000, 16000);
  // [what, road, frame width and height, its tiles]
  const rows = [
    ['a picture of 16,000 × 16,000 in a tile of 64 × 64', 'server', [1280, 720], [{ x: 0, y: 0, w: 64, h: 64, jpeg: huge }]],
    ['a tile of 16,000 × 16,000 in a frame of 1280 × 720', 'server', [1280, 720], [{ x: 0, y: 0, w: 16000, h: 16000, jpeg: huge }]],
    ['a frame of 16,000 × 16,000 on a page told 1280 × 720', 'server', [16000, 16000], [{ x: 0, y: 0, w: 64, h: 64, jpeg: small }]],
    ['a picture of 16,000 × 16,000 in a tile of 64 × 64 over the direct path', 'direct', [1280, 720], [{ x: 0, y: 0, w: 64, h: 64, jpeg: huge }]],
    ['a frame of 16,000 × 16,000 over the direct path', 'direct', [16000, 16000], [{ x: 0, y: 0, w: 64, h: 64, jpeg: small }]],
    ['a picture of 16,000 × 16,000 in a tile of 64 × 64 over the program\'s channel', 'program', [1280, 720],
      [{ x: 0, y: 0, w: 64, h: 64, jpeg: huge }]],
  ];
  for (const [what, road, [fw, fh], tiles] of rows) {
    it(`ends the session over ${what}, and the browser stays within its bound`, async () => {
      const s = await openSession(road);
      const { host, page, sid } = s;
      const pid = browserPid(browser.profile);
      const growth = watchGrowth(pid, treeResidentBytes(pid));
      try {
        host.sendFrame(sid, 2, tiles, fw, fh);
        // Over the bound is a failure already: the wait ends there rather than after a
        // browser that keeps growing.
        await until(async () => growth.peak() > GROWTH_LIMIT || (await msgText(page)) === PICTURE_REFUSED,
          'the end of the session');
      } finally {
        growth.stop();
      }
      assert.ok(growth.peak() <= GROWTH_LIMIT, `the browser grew by ${(growth.peak() / MiB).toFixed(0)} MiB`);
      await page.waitForSelector('#home:not(.hidden)');
      assert.equal(await msgText(page), PICTURE_REFUSED);
      assert.deepEqual(host.inputs('ack').map((a) => a.seq), [1], 'no refused frame was acknowledged');
      assert.ok((await page.$eval('#screen', (c) => c.width * c.height)) <= 1280 * 720);
      await closeAll(s);
    });
  }
});

describe('frames of a size the host announced', () => {
  it('are painted: by its monitors, a resize, or on admission', async () => {
    const s = await openSession('server');
    const { host, page, sid } = s;
    // [the host's event before the frame, or none; the frame's size]
    const rows = [
      [{ t: 'monitors', active: 1, list: [{ index: 0, name: 'A', width: 1280, height: 720, primary: true },
        { index: 1, name: 'B', width: 1080, height: 1920, primary: false }] }, [1080, 1920]],
      [{ t: 'resize', width: 2560, height: 1440 }, [2560, 1440]],
      [null, [1280, 720]],
      [null, [640, 480]],
    ];
    let seq = 1;
    for (const [event, [fw, fh]] of rows) {
      if (event) host.sendEvent(sid, event);
      host.sendFrame(sid, ++seq, [{ x: 0, y: 0, w: 64, h: 64, jpeg: small }], fw, fh);
      await until(() => host.inputs('ack').length === seq, `the ack of a frame of ${fw} × ${fh}`);
      assert.deepEqual(await page.$eval('#screen', (c) => [c.width, c.height]), [fw, fh]);
    }
    assert.equal(await page.isVisible('#viewer'), true);
    await closeAll(s);
  });
});

describe('frames beyond the two a page decodes at once', () => {
  it('wait their turn and are painted in order; more than the page keeps waiting end the session', async () => {
    const s = await openSession('server', countFramesAndHoldDecodes);
    const { host, page, sid } = s;
    const { atOnce, waiting } = await page.evaluate(() => ({ atOnce: FRAMES_AT_ONCE, waiting: FRAMES_WAITING_MAX }));
    const sendFrames = async (count, firstSeq) => {
      const before = await page.evaluate(() => ({ binary: window.__binaryIn, begun: window.__decodesBegun }));
      for (let i = 0; i < count; i++) host.sendFrame(sid, firstSeq + i, [{ x: 0, y: 0, w: 64, h: 64, jpeg: small }]);
      await page.waitForFunction((n) => window.__binaryIn >= n, before.binary + count);
      return (await page.evaluate(() => window.__decodesBegun)) - before.begun;
    };

    await page.evaluate(() => window.__holdDecodes());
    const begun = await sendFrames(atOnce + waiting, 2);
    assert.equal(begun, atOnce, 'decodes begun while none could finish');
    assert.equal(await page.isVisible('#viewer'), true);
    await page.evaluate(() => window.__openDecodes());
    await until(() => host.inputs('ack').length === 1 + atOnce + waiting, 'every waiting frame painted');
    assert.deepEqual(host.inputs('ack').map((a) => a.seq), Array.from({ length: 1 + atOnce + waiting }, (_, i) => i + 1));

    await page.evaluate(() => window.__holdDecodes());
    await sendFrames(atOnce + waiting + 1, 2 + atOnce + waiting);
    await page.waitForSelector('#home:not(.hidden)');
    assert.equal(await msgText(page), TOO_FAST);
    await page.evaluate(() => window.__openDecodes());
    await closeAll(s);
  });
});

describe('a picture\'s size', () => {
  it('is read from its header, and bytes that reach no header give none, whatever they are', async () => {
    const page = await browser.newPage();
    await page.goto(server.url + '/');
    const bytes = (buf) => Array.from(buf);
    const picture = solidJpeg(64, 48, RED);
    const grey = greyJpeg(300, 200);
    const sof = grey.indexOf(Buffer.from([0xff, 0xc0]));
    const progressive = Buffer.from(grey);
    progressive[sof + 1] = 0xc2;
    // [what, bytes, the size read]
    const rows = [
      ['a baseline picture', picture, { w: 64, h: 48 }],
      ['a progressive picture', progressive, { w: 300, h: 200 }],
      ['fill bytes before a marker', Buffer.concat([grey.subarray(0, 2), Buffer.from([0xff, 0xff]), grey.subarray(2)]), { w: 300, h: 200 }],
      ['its header cut short', grey.subarray(0, sof + 8), null],
      ['no start of image', grey.subarray(2), null],
      ['a byte between segments', Buffer.concat([grey.subarray(0, sof), Buffer.from([0]), grey.subarray(sof)]), null],
      ['a segment longer than the bytes', Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0xff, 0xf0, 0, 0]), null],
      ['a segment of length 1', Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 1, 0xff, 0xc0]), null],
      ['a scan before any header', Buffer.from([0xff, 0xd8, 0xff, 0xda, 0, 2, 0xff, 0xc0, 0, 11, 8, 0, 1, 0, 1, 1, 1, 0x11, 0]), null],
      ['nothing', Buffer.alloc(0), null],
    ];
    const got = await page.evaluate((cases) => cases.map((b) => jpegSize(new Uint8Array(b))), rows.map(([, b]) => bytes(b)));
    rows.forEach(([what, , size], i) => assert.deepEqual(got[i], size, what));

    // Any bytes after a start of image: a size of two 16-bit sides or none, never a throw.
    const odd = await page.evaluate(() => {
      let seed = 12345;
      const next = () => { seed = (seed * 1103515245 + 12345) >>> 0; return seed >>> 24; };
      const wrong = [];
      for (let n = 0; n < 20000; n++) {
        const b = new Uint8Array(4 + (n % 60));
        b[0] = 0xff;
        b[1] = 0xd8;
        for (let i = 2; i < b.length; i++) b[i] = next() < 96 ? 0xff : next();
        const size = jpegSize(b);
        if (size !== null && !(size.w >= 0 && size.w < 65536 && size.h >= 0 && size.h < 65536)) wrong.push(Array.from(b));
      }
      return wrong;
    });
    assert.deepEqual(odd, []);
    await page.close();
  });
});
