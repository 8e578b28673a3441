// The whole road: Chromium on the viewer page, the real server and the real headless host
// streaming its test pattern, with its input landing on a private X display.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { startServer, startHost } from './support/processes.mjs';
import { launchBrowser } from './support/browser.mjs';
import { startXvfb, watchRootInput } from './support/xvfb.mjs';
import { sha256hex, WRONG_PASSWORD_REASON } from './support/scripted-host.mjs';
import { until } from './support/wait.mjs';
import { fillAndConnect, canvasPixel, near } from './support/page.mjs';

// Records every message the page sends, to check the acks' order.
function recordSends() {
  window.__sent = [];
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function recorded(data) {
    if (typeof data === 'string') window.__sent.push(JSON.parse(data));
    return send.call(this, data);
  };
}

// Left edge of the test pattern's white square on row 350, or -1.
function squareX(page) {
  return page.evaluate(() => {
    const row = document.getElementById('screen').getContext('2d').getImageData(0, 350, 1280, 1).data;
    for (let x = 0; x < 1280; x++) if (row[x * 4] > 235 && row[x * 4 + 1] > 235 && row[x * 4 + 2] > 235) return x;
    return -1;
  });
}

describe('the whole road', () => {
  let server;
  let browser;
  let xvfb;
  let input;
  let host;

  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    xvfb = await startXvfb();
    input = watchRootInput(xvfb.display);
    host = await startHost(server.url, { env: { DISPLAY: xvfb.display } });
  });

  after(async () => {
    await host?.stop();
    input?.stop();
    await xvfb?.stop();
    await browser?.close();
    await server?.stop();
  });

  async function openViewer(init) {
    const page = await browser.newPage();
    await page.addInitScript(recordSends);
    if (init) await page.addInitScript(init);
    await page.goto(server.url + '/');
    return page;
  }

  it('shows the moving test pattern, acks in order, and carries a click and keys to the host', async () => {
    const page = await openViewer();
    await fillAndConnect(page, host.id.replace(/(\d{3})(?=\d)/g, '$1 '), host.password);
    await page.waitForSelector('#viewer:not(.hidden)');
    await page.waitForSelector('#overlay', { state: 'hidden' });
    assert.ok(near(await canvasPixel(page, 0, 0), [0, 0, 160]), 'top-left of the ramps');
    assert.ok(near(await canvasPixel(page, 1279, 719), [254, 254, 160]), 'bottom-right of the ramps');
    const first = await squareX(page);
    const later = await until(async () => { const x = await squareX(page); return x !== first ? x : null; }, 'a moved square');
    assert.notEqual(later, first);

    const acks = await page.evaluate(() => window.__sent.filter((m) => m.t === 'ack').map((m) => m.seq));
    assert.ok(acks.length >= 2);
    acks.forEach((seq, i) => assert.equal(seq, i + 1, 'acks go out once per frame, in order'));

    const options = await page.$$eval('#bMon option', (o) => o.map((x) => x.textContent));
    assert.deepEqual(options, ['★ Test pattern (1280×720)']);
    assert.equal(await page.isVisible('#bMon'), false, 'one monitor: no list');

    await page.click('#bFit');
    const box = await page.$eval('#screen', (c) => { const r = c.getBoundingClientRect(); return { x: r.left, y: r.top }; });
    await page.mouse.click(box.x + 200, box.y + 100);
    await until(() => input.buttons.length > 0, 'the click on the host display');
    assert.deepEqual(input.buttons[0], { x: 200, y: 100, button: 1 });
    await page.keyboard.type('ab');
    await until(() => input.keys.includes('b'), 'the typed keys on the host display');
    assert.deepEqual(input.keys.filter((k) => k === 'a' || k === 'b'), ['a', 'b']);

    await page.click('#bClose');
    await page.waitForSelector('#home:not(.hidden)');
    assert.equal(await page.textContent('#recent button'), `${host.id.replace(/(\d{3})(?=\d)/g, '$1 ')} · Road test`);
    await page.close();
  });

  it('shows the host\'s reason for a wrong password', async () => {
    const page = await openViewer();
    await fillAndConnect(page, host.id, host.password + 'x');
    await page.waitForFunction((t) => document.getElementById('msg').textContent === t, WRONG_PASSWORD_REASON);
    assert.equal(await page.isVisible('#home'), true);
    await page.close();
  });

  it('reads and saves the host security options', async () => {
    const page = await openViewer(() => { window.__OSTRANE__ = { androidClient: true }; });
    await fillAndConnect(page, host.id, host.password);
    await page.waitForSelector('#bHostOptions:not(.hidden)');
    await page.click('#bHostOptions');
    await page.waitForFunction(() => document.getElementById('hostPrivacyMsg').textContent.startsWith('Screen blanking is'));
    await page.check('#hostLockAfter');
    await page.click('#hostPrivacySave');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Host security settings saved');
    const saved = JSON.parse(readFileSync(join(host.configHome, 'Lanternwick', 'host.json'), 'utf8'));
    assert.equal(saved.lock_after_disconnect, true);
    await page.close();
  });

  it('asks for the second factor and accepts a recovery code written in capitals with dashes', async () => {
    const code = randomBytes(16).toString('hex');
    const guarded = await startHost(server.url, { config: { two_factor: {
      secret: 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP', last_used_step: 0, recovery_hashes: [sha256hex(code)] } } });
    try {
      const page = await openViewer();
      await fillAndConnect(page, guarded.id, guarded.password);
      await page.waitForFunction(() => document.getElementById('msg').textContent.startsWith('This computer requires an authenticator code.'));
      const typed = code.toUpperCase().replace(/(.{8})(?=.)/g, '$1-');
      await fillAndConnect(page, guarded.id, guarded.password, typed);
      await page.waitForSelector('#viewer:not(.hidden)');
      await page.close();
    } finally {
      await guarded.stop();
    }
  });
});
