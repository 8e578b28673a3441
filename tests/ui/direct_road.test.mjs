// The direct road, run inside a network namespace with only loopback up:
// Chromium on the viewer page with embed settings asking for the direct path
// and a test bridge for p2p_signal and get_turn_ice_servers → the topic-service
// stand-in → the host's webrtcbin answer → data channel → the host's bridge →
// the real server → the real headless host. With the host's listener off the
// page falls back to the relayed path. A peer that answers the page in the
// host's place and passes the page's sign-in on to the host gets nowhere.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, startHost } from './support/processes.mjs';
import { launchBrowser } from './support/browser.mjs';
import { startXvfb, watchRootInput } from './support/xvfb.mjs';
import { DEADLINE_MS, until } from './support/wait.mjs';
import { fillAndConnect, canvasPixel, near } from './support/page.mjs';
import { startTopicService, embedDirectPage, p2pSignal, ANSWER_WAIT_MS } from './support/signalling.mjs';
import { startPeerBetween } from './support/peer-between.mjs';
import { WRONG_PASSWORD_REASON } from './support/scripted-host.mjs';

const inNamespace = process.env.LW_NETNS === '1';
const skip = inNamespace ? false : 'needs a private network namespace (run through tests/ui/in-netns)';

// Loopback ICE candidates for a page that may use the camera and microphone.
const WEBRTC_ARGS = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'];

function auditEvents(dataDir) {
  try {
    return readFileSync(join(dataDir, 'audit.log'), 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch (_) {
    return [];
  }
}

describe('the direct road', { skip }, () => {
  let topics;
  let server;
  let browser;
  let xvfb;
  let input;
  let host;
  let calls;

  before(async () => {
    topics = await startTopicService();
    server = await startServer();
    browser = await launchBrowser({ args: WEBRTC_ARGS });
    await browser.context.grantPermissions(['camera', 'microphone'], { origin: server.url });
    xvfb = await startXvfb();
    input = watchRootInput(xvfb.display);
    host = await startHost(server.url, { env: { DISPLAY: xvfb.display, OSTRANE_SIGNAL_URL: topics.url } });
  });

  after(async () => {
    await host?.stop();
    input?.stop();
    await xvfb?.stop();
    await browser?.close();
    await server?.stop();
    await topics?.stop();
  });

  // A page embedded as the desktop embeds it, its commands answered by this test
  // (p2p_signal by `signal` when given).
  async function openEmbedded(id, signal = null) {
    calls = [];
    const page = await browser.newPage();
    await embedDirectPage(page, { id, serverUrl: server.url, topicsUrl: topics.url, onCall: (c) => calls.push(c), signal });
    await page.addInitScript(() => {
      // Every text the connect button shows.
      window.__goTexts = [];
      document.addEventListener('DOMContentLoaded', () => {
        const go = document.getElementById('go');
        new MutationObserver(() => window.__goTexts.push(go.textContent))
          .observe(go, { childList: true, characterData: true, subtree: true });
      });
    });
    await page.goto(server.url + '/');
    return page;
  }

  it('paints frames and delivers input over the data channel, as an ordinary session', async () => {
    const page = await openEmbedded(host.id);
    await fillAndConnect(page, host.id, host.password);
    await page.waitForSelector('#viewer:not(.hidden)');
    await page.waitForSelector('#overlay', { state: 'hidden' });
    assert.ok(near(await canvasPixel(page, 0, 0), [0, 0, 160]), 'top-left of the ramps');
    assert.ok(near(await canvasPixel(page, 1279, 719), [254, 254, 160]), 'bottom-right of the ramps');
    assert.deepEqual(calls.slice(0, 2), ['get_turn_ice_servers', 'p2p_signal']);
    const sockets = await page.evaluate(() => window.__sockets);
    assert.ok(!sockets.some((u) => u.includes('/ws/viewer')), `no relayed socket: ${sockets}`);
    assert.ok((await page.evaluate(() => window.__goTexts)).includes('Connecting directly…'));

    await page.click('#bFit');
    const box = await page.$eval('#screen', (c) => { const r = c.getBoundingClientRect(); return { x: r.left, y: r.top }; });
    await page.mouse.click(box.x + 300, box.y + 200);
    await until(() => input.buttons.length > 0, 'the click on the host display');
    assert.deepEqual(input.buttons[0], { x: 300, y: 200, button: 1 });

    // The server saw an ordinary viewer session (through the host's own bridge).
    const events = auditEvents(server.dataDir).map((e) => e.event);
    assert.ok(events.includes('session_start'), `audit: ${events}`);

    await page.click('#bClose');
    await page.waitForSelector('#home:not(.hidden)');
    await page.close();
  });

  for (const [via, road] of [['server', 'the host\'s server'], ['direct', 'a direct channel of its own']]) {
    it(`refuses the sign-in a peer between the page and the host passes on over ${road}`, async () => {
      const between = await startPeerBetween(browser, {
        serverUrl: server.url, via, signalToHost: (sdp) => p2pSignal({ base: topics.url, id: host.id, sdp }),
      });
      const failuresBefore = host.lines.filter((l) => l.includes('sign-in failed')).length;
      try {
        const page = await openEmbedded(host.id, async ({ sdp }) => ({ relay: null, sdp: await between.answer(sdp) }));
        await fillAndConnect(page, host.id, host.password);
        const verdict = await until(async () => (await between.fromHost()).find((m) => m && (m.t === 'accepted' || m.t === 'rejected')),
          'the host\'s verdict on the passed-on sign-in');
        assert.equal(verdict.t, 'rejected');
        assert.equal(verdict.reason, WRONG_PASSWORD_REASON);
        await page.waitForFunction((r) => document.getElementById('msg').textContent === r, WRONG_PASSWORD_REASON);
        await until(() => host.lines.filter((l) => l.includes('sign-in failed')).length > failuresBefore,
          'the failed sign-in counted by the host');
        await page.close();
      } finally {
        await between.close();
      }
    });
  }

  it('falls back to the relayed path when the host does not answer directly', async () => {
    const quiet = await startHost(server.url, { env: { DISPLAY: xvfb.display, OSTRANE_SIGNAL_URL: topics.url },
      config: { direct_path: false } });
    try {
      const page = await openEmbedded(quiet.id);
      await fillAndConnect(page, quiet.id, quiet.password);
      // The relayed path is taken only once the wait for a direct answer is over.
      await page.waitForSelector('#viewer:not(.hidden)', { timeout: ANSWER_WAIT_MS + DEADLINE_MS });
      const sockets = await page.evaluate(() => window.__sockets);
      assert.ok(sockets.some((u) => u.includes('/ws/viewer')), 'the relayed socket was opened');
      const texts = await page.evaluate(() => window.__goTexts);
      assert.ok(texts.includes('Connecting via relay…'), `button texts: ${texts}`);
      assert.ok(!texts.includes('Connecting directly…'), 'no answer came, so no direct attempt');
      await page.close();
    } finally {
      await quiet.stop();
    }
  });
});
