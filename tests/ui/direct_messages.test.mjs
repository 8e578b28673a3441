// Messages of every size over the direct path, run inside a network namespace
// with only loopback up: Chromium on the viewer page with embed settings asking
// for the direct path → the topic-service stand-in → the host's direct path (a
// program of its own, the engine the host runs) → the real server → a scripted
// host. Clipboard texts below, just above and far above one channel message
// cross both ways.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { startServer, lanternwickBinary, stopChild } from './support/processes.mjs';
import { launchBrowser } from './support/browser.mjs';
import { ScriptedHost } from './support/scripted-host.mjs';
import { until, within } from './support/wait.mjs';
import { fillAndConnect } from './support/page.mjs';
import { startTopicService, embedDirectPage } from './support/signalling.mjs';

const inNamespace = process.env.LW_NETNS === '1';
const skip = inNamespace ? false : 'needs a private network namespace (run through tests/ui/in-netns)';

// Loopback ICE candidates for a page that may use the camera and microphone.
const WEBRTC_ARGS = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'];

// The host's direct path for `id`, bridging to the server's viewer endpoint and
// signing a window in with `password` as the host's own end does.
async function startDirectPath(id, serverUrl, signalUrl, password) {
  const bin = process.env.LW_DIRECT_PATH ||
    join(dirname(lanternwickBinary()), 'tests', 'support', 'p2p', 'direct_path_stand_in');
  const viewerAddress = serverUrl.replace(/^http/, 'ws') + '/ws/viewer';
  const env = { ...process.env, OSTRANE_SIGNAL_URL: signalUrl, LANTERNWICK_STUN_URLS: '', LANTERNWICK_ICE_ADDRESSES: '127.0.0.1' };
  const child = spawn(bin, [id, viewerAddress, password], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const stop = () => stopChild(child);
  try {
    await within(new Promise((resolve, reject) => {
      child.stdout.on('data', (d) => { if (String(d).includes('listening')) resolve(); });
      child.once('exit', (code) => reject(new Error(`direct path exited (${code})`)));
      child.once('error', reject);
    }), 'listening line of the direct path');
  } catch (err) {
    await stop();
    throw err;
  }
  return { stop };
}

// A text of `size` bytes that a lost or reordered piece would change (nothing
// in it needs escaping in JSON, so the viewer's message stays within the
// server's 1 MiB).
function textOfSize(size) {
  let text = '';
  for (let i = 0; text.length < size; i += 1) text += `${i}:` + 'x'.repeat(90) + '|';
  return text.slice(0, size);
}

describe('messages over the direct path', { skip }, () => {
  let topics;
  let server;
  let host;
  let direct;
  let browser;

  before(async () => {
    topics = await startTopicService();
    server = await startServer();
    host = await ScriptedHost.start(server.url);
    direct = await startDirectPath(host.id, server.url, topics.url, host.password);
    browser = await launchBrowser({ args: WEBRTC_ARGS });
    await browser.context.grantPermissions(['camera', 'microphone'], { origin: server.url });
  });

  after(async () => {
    await browser?.close();
    await direct?.stop();
    await host?.stop();
    await server?.stop();
    await topics?.stop();
  });

  it('carries clipboard texts of 60 KB, 70 KB and 1 MiB both ways', async () => {
    const page = await browser.newPage();
    await embedDirectPage(page, { id: host.id, serverUrl: server.url, topicsUrl: topics.url });
    await page.goto(server.url + '/');
    await fillAndConnect(page, host.id, host.password);
    const sid = await host.waitAccepted();
    await page.waitForSelector('#viewer:not(.hidden)');
    assert.deepEqual(await page.evaluate(() => window.__sockets.filter((u) => u.includes('/ws/viewer'))), [],
      'the session runs over the data channel');

    for (const size of [60000, 70000, 1048000]) {
      const down = textOfSize(size);
      host.sendEvent(sid, { t: 'clipboard', text: down });
      await until(() => page.evaluate((n) => document.getElementById('clipText').value.length === n, size),
        `the host's clipboard text of ${size} bytes`);
      assert.equal(await page.evaluate(() => document.getElementById('clipText').value), down);

      const up = down.split('').reverse().join('');
      await page.evaluate((text) => { document.getElementById('clipText').value = text; sendClipboard(); }, up);
      const got = await until(() => host.inputs('clipboard').find((m) => m.text.length === size),
        `the viewer's clipboard text of ${size} bytes`);
      assert.equal(got.text, up);
    }
    assert.deepEqual(host.left, [], 'the session is still on');
    await page.close();
  });
});
