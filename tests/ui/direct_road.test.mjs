// The direct road, run inside a network namespace with only loopback up:
// Chromium on the viewer page with embed settings asking for the direct path
// and a test bridge for p2p_signal and get_turn_ice_servers → the topic-service
// stand-in → the host's webrtcbin answer → data channel → the host's bridge →
// the real server → the real headless host. With the host's listener off the
// page falls back to the relayed path. A stranger in a Chromium of its own who
// answers the page in the host's place, or passes the page's sign-in on to the
// host, or asks the host's end for another host, gets nowhere.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createECDH, createHash, randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { startServer, startHost } from './support/processes.mjs';
import { launchBrowser } from './support/browser.mjs';
import { startXvfb, watchRootInput } from './support/xvfb.mjs';
import { DEADLINE_MS, until } from './support/wait.mjs';
import { fillAndConnect, canvasPixel, near } from './support/page.mjs';
import { startTopicService, embedDirectPage, p2pSignal, ANSWER_WAIT_MS } from './support/signalling.mjs';
import { startPeerBetween } from './support/peer-between.mjs';
import { startPoser, openOwnChannel } from './support/stranger.mjs';
import { connectViewer } from './support/scripted-host.mjs';

const UNVERIFIED = 'The direct connection could not be verified. Connect again.';
const ONLY_THIS_HOST = 'This direct connection leads only to the host that answered it.';
const sha256hex = (text) => createHash('sha256').update(text, 'utf8').digest('hex');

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

  it('signs in with a second factor over the data channel', async () => {
    const recovery = randomBytes(16).toString('hex');
    const guarded = await startHost(server.url, { env: { DISPLAY: xvfb.display, OSTRANE_SIGNAL_URL: topics.url },
      config: { two_factor: { secret: 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP', last_used_step: null, recovery_hashes: [sha256hex(recovery)] } } });
    try {
      const page = await openEmbedded(guarded.id);
      await fillAndConnect(page, guarded.id, guarded.password, recovery);
      await page.waitForSelector('#viewer:not(.hidden)');
      const sockets = await page.evaluate(() => window.__sockets);
      assert.ok(!sockets.some((u) => u.includes('/ws/viewer')), `no relayed socket: ${sockets}`);
      await page.close();
    } finally {
      await guarded.stop();
    }
  });

  it('shows a stranger who answers in the host\'s place no session, nothing typed and nothing to test passwords against', async () => {
    const strangers = await launchBrowser({ args: WEBRTC_ARGS });
    try {
      const poser = await startPoser(strangers, { serverUrl: server.url });
      const page = await openEmbedded(host.id, async ({ sdp }) => ({ sdp: await poser.answer(sdp) }));
      await fillAndConnect(page, host.id, host.password, '123456');
      await page.waitForFunction((m) => document.getElementById('msg').textContent === m, UNVERIFIED);
      assert.equal(await page.isVisible('#viewer'), false);
      assert.equal(await page.title(), 'Lanternwick');
      await page.keyboard.type('hunter2');
      await page.mouse.click(300, 200);
      assert.deepEqual((await poser.received()).map((m) => m.t), ['connect', 'pake'], 'the window sent its share and no more');
      assert.equal(await page.inputValue('#clipText'), '', 'nothing of the stranger reached the clipboard');

      // Nothing it got is any of the sign-in's hashes of the real password, for its own
      // challenge and the channel's certificates either way round.
      const { salt, nonce } = await poser.challenge();
      const secret = sha256hex(`${salt}:${host.password}`);
      const plain = sha256hex(`${secret}:${nonce}`);
      const fps = await poser.fingerprints();
      const forbidden = [host.password, secret, plain, sha256hex(`${plain}:${fps.viewer}:${fps.host}`),
        sha256hex(`${plain}:${fps.host}:${fps.viewer}`),
        sha256hex(`${secret}:${nonce}:ostrane-2fa-1:${sha256hex('123456')}`)];
      const raw = (await poser.raw()).join('\n');
      for (const value of forbidden) assert.ok(!raw.includes(value), `the stranger got ${value}`);
      await page.close();
    } finally {
      await strangers.close();
    }
  });

  for (const [via, road] of [['server', 'the host\'s server'], ['direct', 'a direct channel of its own']]) {
    it(`refuses on both sides a sign-in a stranger passes on between the page and the host over ${road}`, async () => {
      const strangers = await launchBrowser({ args: WEBRTC_ARGS });
      const failuresBefore = host.lines.filter((l) => l.includes('sign-in failed')).length;
      try {
        const between = await startPeerBetween(strangers, {
          serverUrl: server.url, via, signalToHost: (sdp) => p2pSignal({ base: topics.url, id: host.id, sdp }),
        });
        const page = await openEmbedded(host.id, async ({ sdp }) => ({ relay: null, sdp: await between.answer(sdp) }));
        await fillAndConnect(page, host.id, host.password);
        await page.waitForFunction((m) => document.getElementById('msg').textContent === m, UNVERIFIED);
        assert.equal(await page.isVisible('#viewer'), false);
        const fromHost = (await between.fromHost()).map((m) => m && m.t);
        assert.ok(!fromHost.includes('accepted'), `what the host's side sent: ${fromHost}`);
        if (via === 'direct') {
          // The host's end answered an exchange bound to the stranger's own channel;
          // once that channel goes unconfirmed, the host counts a wrong password.
          assert.ok(fromHost.includes('pake_reply'), `what the host's side sent: ${fromHost}`);
          await between.close();
          await until(() => host.lines.filter((l) => l.includes('sign-in failed')).length > failuresBefore,
            'the failed sign-in counted by the host');
        }
        await page.close();
      } finally {
        await strangers.close();
      }
    });
  }

  it('refuses a stranger\'s channel that asks the host\'s end for another host', async () => {
    const other = await startHost(server.url, { env: { DISPLAY: xvfb.display }, config: { direct_path: false } });
    const strangers = await launchBrowser({ args: WEBRTC_ARGS });
    try {
      const own = await openOwnChannel(strangers, {
        serverUrl: server.url, signalToHost: (sdp) => p2pSignal({ base: topics.url, id: host.id, sdp }),
      });
      await own.send(JSON.stringify({ t: 'connect', id: other.id }));
      await until(async () => await own.closed(), 'the channel closed by the host\'s end');
      assert.deepEqual(await own.texts(), [{ t: 'error', message: ONLY_THIS_HOST }]);
      await own.close();
    } finally {
      await strangers.close();
      await other.stop();
    }
  });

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

// A stranger with channels of its own to a host's end, each case with a server
// and a host of its own (the host's wrong passwords and the server's limits per
// minute are the case's alone). Over a direct channel only the exchange signs
// in; each exchange is counted before it is answered, none is answered while
// the count stands at the limit, and every counted one is in the audit once.
describe('a stranger\'s own channels to the host\'s end', { skip }, () => {
  const UPDATE_TO_CONNECT = 'This window must be updated to connect directly. Update Lanternwick and connect again.';
  const TOO_MANY = 'Too many wrong passwords. Try again in a few minutes.';
  const counted = (host) => host.lines.filter((l) => l.includes('sign-in failed')).length;
  const wrongPasswordEntries = (server) =>
    auditEvents(server.dataDir).filter((e) => e.event === 'auth_failed' && e.detail.startsWith('Wrong password'));
  // A share the host's end answers: any point of the curve but the password's mask.
  const someShare = () => createECDH('prime256v1').generateKeys('hex', 'uncompressed');

  let topics;
  let strangers;
  let server;
  let host;

  before(async () => {
    topics = await startTopicService();
    strangers = await launchBrowser({ args: WEBRTC_ARGS });
  });
  beforeEach(async () => {
    server = await startServer();
    host = await startHost(server.url, { env: { OSTRANE_SIGNAL_URL: topics.url } });
  });
  afterEach(async () => {
    await host?.stop();
    await server?.stop();
  });
  after(async () => {
    await strangers?.close();
    await topics?.stop();
  });

  const openChannel = () => openOwnChannel(strangers, {
    serverUrl: server.url, signalToHost: (sdp) => p2pSignal({ base: topics.url, id: host.id, sdp }),
  });
  const textOf = (own, t) => until(async () => (await own.texts()).find((m) => m.t === t), `a ${t} over the channel`);
  // A channel past its connect, with the host's challenge.
  async function challenged() {
    const own = await openChannel();
    await own.send(JSON.stringify({ t: 'connect', id: host.id }));
    return { own, challenge: await textOf(own, 'challenge') };
  }
  // One exchange of a share made without the password, answered, then the channel closed at once.
  async function failOnce() {
    const { own } = await challenged();
    await own.send(JSON.stringify({ t: 'pake', share: someShare() }));
    await textOf(own, 'pake_reply');
    await own.hangUp();
  }

  it('refuses a plain proof of the real password, checks nothing, counts nothing and closes', async () => {
    const { own, challenge } = await challenged();
    const secret = sha256hex(`${challenge.salt}:${host.password}`);
    await own.send(JSON.stringify({ t: 'auth', proof: sha256hex(`${secret}:${challenge.nonce}`), second_factor_proof: null }));
    await until(async () => await own.closed(), 'the channel closed by the host\'s end');
    assert.deepEqual((await own.texts()).slice(1), [{ t: 'error', message: UPDATE_TO_CONNECT }]);
    await own.close();
    // Once the server has seen the viewer go: no session, and no wrong password.
    await until(() => auditEvents(server.dataDir).some((e) => e.event === 'session_end'), 'the session\'s end in the audit');
    const events = auditEvents(server.dataDir).map((e) => e.event);
    assert.ok(!events.includes('session_start') && !events.includes('auth_failed'), `audit: ${events}`);
    assert.equal(counted(host), 0);
  });

  it('puts every failed sign-in in the audit once, also when the stranger closes at once', async () => {
    const N = 6;
    for (let i = 0; i < N; i += 1) await failOnce();
    await until(() => counted(host) === N, `${N} wrong passwords counted by the host`);
    // The audit is written behind the messages: wait for it, then count.
    await until(() => wrongPasswordEntries(server).length >= N, `${N} auth_failed entries`).catch(() => {});
    const entries = wrongPasswordEntries(server);
    assert.equal(entries.length, N);
    assert.equal(new Set(entries.map((e) => e.sid)).size, N, 'one entry per sign-in');
    assert.ok(entries.every((e) => e.ip === '127.0.0.1'), 'the viewer\'s address as the server saw it');
  });

  // One far end opens ten channels a minute, of which four may stand at once
  // unproven: the seven failures come over the server, as a stranger's
  // relayed guesses would, and count at the same host.
  it('answers at most one of four exchanges at once after seven failures, and none after', async () => {
    for (let i = 0; i < 7; i += 1) {
      const { ws, messages } = await connectViewer(server.url, host.id, 'a wrong guess');
      assert.equal(messages.find((m) => m.t === 'rejected')?.reason.startsWith('Wrong password'), true);
      ws.terminate();
    }
    await until(() => counted(host) === 7, 'seven wrong passwords counted by the host');
    const channels = [];
    for (let i = 0; i < 4; i += 1) channels.push((await challenged()).own);
    await Promise.all(channels.map((own) => own.send(JSON.stringify({ t: 'pake', share: someShare() }))));
    const outcomes = await Promise.all(channels.map(async (own) => {
      try {
        return await until(async () => {
          const texts = await own.texts();
          const answer = texts.find((m) => m.t === 'pake_reply' || m.t === 'error');
          return answer ? (answer.t === 'error' ? answer.message : answer.t) : null;
        }, 'the host\'s end\'s answer or refusal');
      } catch (e) {
        throw new Error(`${e.message}; the channel had ${JSON.stringify(await own.texts())}, closed: ${await own.closed()}`);
      }
    }));
    assert.ok(outcomes.filter((o) => o === 'pake_reply').length <= 1, `outcomes: ${outcomes}`);
    assert.ok(outcomes.every((o) => o === 'pake_reply' || o === TOO_MANY), `outcomes: ${outcomes}`);
    for (const own of channels) await own.hangUp();
    await until(() => counted(host) === 8, 'eight wrong passwords counted by the host');

    // The host takes no ninth guess, and the audit has each counted one once.
    const ninth = await openChannel();
    await ninth.send(JSON.stringify({ t: 'connect', id: host.id }));
    assert.deepEqual(await textOf(ninth, 'rejected'), { t: 'rejected', reason: TOO_MANY });
    await ninth.close();
    await until(() => wrongPasswordEntries(server).length >= 8, 'eight auth_failed entries').catch(() => {});
    assert.equal(wrongPasswordEntries(server).length, 8);
    assert.equal(counted(host), 8);
  });
});

// What the window takes from a far end over a direct channel before that end has
// proved the password: a stranger in a Chromium of its own answers the window's
// offer and shapes its side of the sign-in. No host takes part.
describe('the window\'s side of the direct sign-in', { skip }, () => {
  const RIGHT = 'the-right-password';
  const ID = '123456789';
  let server;
  let browser;
  let strangers;

  before(async () => {
    server = await startServer();
    browser = await launchBrowser({ args: WEBRTC_ARGS });
    await browser.context.grantPermissions(['camera', 'microphone'], { origin: server.url });
    strangers = await launchBrowser({ args: WEBRTC_ARGS });
    await strangers.context.grantPermissions(['camera', 'microphone'], { origin: server.url });
  });

  after(async () => {
    await strangers?.close();
    await browser?.close();
    await server?.stop();
  });

  it('admits only a far end whose one of two answers checks out against the certificate it presented', async () => {
    const guesses = Array.from({ length: 8 }, (_, i) => (i === 5 ? RIGHT : `guess-${i}`));
    const otherCertificate = 'sha-256 ' + Array(32).fill('C7').join(':');
    // [what, the stranger's side (startPoser), the answer the window confirms, or null when it refuses]
    const rows = [
      ['two answers, the right one first', { answers: [RIGHT, 'guess-1'] }, 0],
      ['two answers, the right one second', { answers: ['guess-0', RIGHT] }, 1],
      ['one answer', { answers: [RIGHT] }, null],
      ['three answers', { answers: ['guess-0', 'guess-1', RIGHT] }, null],
      ['eight answers, each from another guess', { answers: guesses }, null],
      ['an answer that is text', { answers: [RIGHT, { raw: 'an answer' }] }, null],
      ['an answer that is null', { answers: [{ raw: null }, RIGHT] }, null],
      ['an answer that is a list', { answers: [RIGHT, { raw: [] }] }, null],
      ['answers that are no list', { instead: { t: 'pake_reply', answers: { 0: 'x', 1: 'y' } } }, null],
      // Its own words before it proved anything: the window says its own sentence.
      ['an error of its own', { instead: { t: 'error', message: 'Your PC is locked. Call 0800 555 0100 to unlock it.' } }, null],
      // Its answer names another certificate first, in a line the browser does not
      // check the channel against, and its exchange is bound to that one.
      ['an exchange bound to a certificate it did not present', { answers: [RIGHT, RIGHT], claim: otherCertificate }, null],
    ];
    // One window, connecting again for each row, as a person would.
    let poser = null;
    const page = await browser.newPage();
    await embedDirectPage(page, { id: ID, serverUrl: server.url, signal: async ({ sdp }) => ({ sdp: await poser.answer(sdp) }) });
    await page.goto(server.url + '/');
    for (const [what, shape, confirmed] of rows) {
      poser = await startPoser(strangers, { serverUrl: server.url, ...shape });
      try {
        await fillAndConnect(page, ID, RIGHT, '123456');
        await page.waitForFunction(() => !document.getElementById('viewer').classList.contains('hidden') ||
          document.getElementById('msg').textContent !== '');
        const sent = await poser.received();
        if (confirmed === null) {
          assert.equal(await page.textContent('#msg'), UNVERIFIED, what);
          assert.equal(await page.isVisible('#viewer'), false, what);
          assert.deepEqual(sent.map((m) => m.t), ['connect', 'pake'], `${what}: the window sent its share and no more`);
        } else {
          assert.equal(await page.textContent('#vtitle'), 'Posing PC · 123 456 789', what);
          // The window shows the session once its confirmation is sent; the far
          // end has it when the channel delivers it.
          const withConfirm = await until(async () => {
            const all = await poser.received();
            return all.length > 2 ? all : null;
          }, `${what}: the window's confirmation at the far end`);
          assert.deepEqual([withConfirm[2].t, withConfirm[2].index], ['pake_confirm', confirmed], what);
          await page.click('#bClose');
          await page.waitForSelector('#home:not(.hidden)');
        }
      } finally {
        await poser.close();
      }
    }
    await page.close();
  });

  it('refuses every share that is no point of the group or cancels the password\'s mask', async () => {
    // The rows of the host's own table (tests/protocol/spake2_test.cpp), for the window's side.
    const v = JSON.parse(readFileSync(new URL('../protocol/spake2_rfc9382.json', import.meta.url), 'utf8')).vectors[0];
    const valid = v.pB;
    const flipLast = (hex) => hex.slice(0, -2) + (parseInt(hex.slice(-2), 16) ^ 1).toString(16).padStart(2, '0');
    const rows = [
      ['the mask alone (w·N)', 'w·N'],
      ['empty', ''],
      ['the identity\'s one byte', '00'],
      ['without its prefix', valid.slice(2)],
      ['a byte too many', valid + '00'],
      ['compressed', ((parseInt(valid.slice(-2), 16) & 1) ? '03' : '02') + valid.slice(2, 66)],
      ['hybrid 0x06', '06' + valid.slice(2)],
      ['hybrid 0x07', '07' + valid.slice(2)],
      ['off the curve', flipLast(valid)],
      ['x beyond the field', '04ffffffff00000001000000000000000000000000ffffffffffffffffffffffff' + valid.slice(66)],
      ['valid', valid],
    ];
    const page = await browser.newPage();
    await page.goto(server.url + '/');
    const got = await page.evaluate(async ([vector, table]) => {
      const s = await loadSignIn();
      const { p256 } = await import('./vendor/noble-curves/nist.js');
      const w = BigInt('0x' + vector.w);
      const N = '03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49';
      const bytes = (hex) => Uint8Array.from(hex.match(/../g) || [], (b) => parseInt(b, 16));
      return table.map(([what, hex]) => {
        const share = hex === 'w·N' ? p256.Point.fromHex(N).multiply(w).toBytes(false) : bytes(hex);
        try {
          s.spake2('A', w, BigInt('0x' + vector.x)).finish(share, { idA: 'server', idB: 'client', aad: '' });
          return [what, 'taken'];
        } catch (err) {
          return [what, err.message];
        }
      });
    }, [v, rows]);
    assert.deepEqual(got, rows.map(([what]) => [what, what === 'valid' ? 'taken' : 'the other share is not a point']));
    await page.close();
  });
});
