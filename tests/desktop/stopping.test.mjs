// The windowed desktop's page commands and its stop, with the real `lanternwick`
// under a private Xvfb driven through WebKit's WebDriver, in a network
// namespace of its own. Commands that wait run on a bounded pool: a page that
// floods p2p_send and p2p_signal keeps the program's thread count bounded and
// is refused beyond a limit. SIGINT, SIGTERM and SIGHUP (its terminal closed)
// end the program in order with exit code 0, also while open_viewer,
// p2p_signal and p2p_open wait; a sanitizer build reports nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createSocket } from 'node:dgram';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startXvfb } from '../ui/support/xvfb.mjs';
import { stopChild } from '../ui/support/processes.mjs';
import { until, within } from '../ui/support/wait.mjs';
import { startDriver } from '../platform/webview/webdriver.mjs';

const inNamespace = process.env.LW_NETNS === '1';
const skip = inNamespace ? false : 'needs a private network namespace (run through tests/ui/in-netns)';

const TOO_MANY = 'Too many commands are waiting in this window; try again when some have finished.';
const SANITIZER_REPORT = /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:/;

let topics;
const xservers = [];
const homes = [];

// The topic-service stand-in; `posted(topic)` resolves once something was published there.
async function startTopics() {
  const child = spawn(process.env.LW_TOPIC_SERVICE, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const stop = () => stopChild(child);
  const seen = new Set();
  const waiting = [];
  const listening = new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`topic service exited (${code})`)));
    let text = '';
    child.stdout.on('data', (d) => {
      text += d.toString();
      const lines = text.split('\n');
      text = lines.pop();
      for (const line of lines) {
        const address = line.match(/^listening (\S+)/);
        if (address) resolve(address[1]);
        const post = line.match(/^post (\S+)/);
        if (post) {
          seen.add(post[1]);
          for (const w of waiting.filter((w) => w.topic === post[1])) w.r();
        }
      }
    });
  });
  try {
    return {
      url: await within(listening, 'listening line of the topic service'),
      posted: (topic) => (seen.has(topic) ? Promise.resolve() : new Promise((r) => waiting.push({ topic, r }))),
      stop,
    };
  } catch (err) {
    await stop();
    throw err;
  }
}

const hostTopic = (id) => 'tqp-' + createHash('sha256').update('gannetry-p2p:' + id).digest('hex').slice(0, 24);

// Whether the process has ended: gone, or no more than its unreaped zombie left.
// Its files (its sockets too) close with its last thread, not with its first.
function ended(pid) {
  const state = (stat) => stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
  try {
    return readdirSync(`/proc/${pid}/task`).every((tid) => {
      try {
        return state(readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8')) === 'Z';
      } catch {
        return true;  // that thread has gone
      }
    });
  } catch {
    return true;
  }
}

function threadsOf(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^Threads:\s+(\d+)/m)[1]);
  } catch {
    return 0;  // it has ended
  }
}

// One run of the desktop, launched by WebKitWebDriver through a small script
// that records its pid, its standard error and its exit code.
async function startDesktop() {
  const home = mkdtempSync(join(tmpdir(), 'lw-stopping-'));
  homes.push(home);
  const dirs = { config: join(home, 'config'), data: join(home, 'data'), run: join(home, 'run') };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  chmodSync(dirs.run, 0o700);
  const launcher = join(home, 'launch');
  writeFileSync(launcher, `#!/bin/sh
sh -c 'echo $$ > "$0/pid"; exec "$0/../lanternwick-under-test" "$@" 2>>"$0/stderr"' '${home}/out' "$@"
echo $? > '${home}/out/exit'
`, { mode: 0o755 });
  mkdirSync(join(home, 'out'));
  symlinkSync(process.env.LW_WEBVIEW_DEMO, join(home, 'lanternwick-under-test'));

  // An X server of its own: a new desktop's connection to one an earlier run
  // used was sometimes never answered, and the session never opened.
  const xvfb = await startXvfb();
  xservers.push(xvfb);
  const driver = await startDriver(xvfb.display, {
    HOME: home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_RUNTIME_DIR: dirs.run,
    LANTERNWICK_AUTOMATION: '1',
    LANTERNWICK_SERVER_PORT: '0',  // the one the system gives it
    LANTERNWICK_STUN_URLS: '',
    LANTERNWICK_ICE_ADDRESSES: '127.0.0.1',
    OSTRANE_TEST_PATTERN: '1',
    OSTRANE_SIGNAL_URL: topics.url,
  });
  const saved = process.env.LW_WEBVIEW_DEMO;
  process.env.LW_WEBVIEW_DEMO = launcher;
  const out = (name) => join(home, 'out', name);
  const pidOf = () => existsSync(out('pid')) && readFileSync(out('pid'), 'utf8').trim();
  // What the driver did not end: the program, then the X server. The program may
  // outlive the driver's end of its session, and the next test takes the LAN
  // discovery port: the program must be gone, not just signalled.
  const release = async () => {
    const pid = Number(pidOf());
    if (pid && !existsSync(out('exit'))) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      await until(() => ended(pid), 'the program to end');
    }
    await xvfb.stop();
  };
  let s;
  try {
    s = await driver.session([]);
  } catch (e) {
    await driver.stop();
    await release();
    const stderr = existsSync(out('stderr')) ? readFileSync(out('stderr'), 'utf8') : '(none)';
    throw new Error(`${e.message}\nthe program's standard error:\n${stderr}\nthe driver's:\n${driver.lines.join('')}`);
  } finally {
    process.env.LW_WEBVIEW_DEMO = saved;
  }
  const d = {
    s,
    stderr: () => (existsSync(out('stderr')) ? readFileSync(out('stderr'), 'utf8') : ''),
    // The exit code once it has ended.
    exitCode: () => until(() => existsSync(out('exit')) && readFileSync(out('exit'), 'utf8').trim(), 'the exit').then(Number),
    async end() {
      await s.end();
      await driver.stop();
      await release();
    },
  };
  try {
    d.pid = Number(await until(pidOf, 'the pid'));
  } catch (err) {
    await d.end();
    throw err;
  }
  return d;
}

// The main window's page, once the host has its id from the embedded server.
async function mainPageReady(s) {
  for (const handle of await s.get('/window/handles')) {
    await s.post('/window', { handle });
    if ((await s.get('/url')).startsWith('lanternwick://app/index.html')) break;
  }
  return s.waitFor(`const t = document.getElementById('myId').textContent.replace(/\\s/g, '');
    return /^\\d{9}$/.test(t) && t;`, 'the id');
}

// Calls started from the page without waiting for them; their outcomes gather in window.__calls.
const fire = (s, calls) => s.execute(`window.__calls = window.__calls || [];
  for (const [command, args] of arguments[0]) {
    const outcome = { command };
    window.__calls.push(outcome);
    window.__LANTERNWICK_IPC__.invoke(command, args)
      .then(() => { outcome.ok = true; }, (e) => { outcome.error = String(e); });
  }
  return window.__calls.length;`, calls);
const outcomes = (s) => s.execute('return window.__calls;');

before(async () => {
  if (!inNamespace) return;
  topics = await startTopics();
});

after(async () => {
  await topics?.stop();
  for (const x of xservers) await x.stop();
  for (const home of homes) rmSync(home, { recursive: true, force: true });
});

test('a page flooding p2p_send and p2p_signal is refused beyond a limit, with the threads bounded; SIGINT ends it', { skip }, async (t) => {
  const d = await startDesktop();
  try {
    const id = await mainPageReady(d.s);
    await d.s.waitFor(`return document.getElementById('statusText').textContent === 'Ready';`, 'Ready');
    // A direct channel to this PC's own host, through its own listener, to
    // its server, which ignores what is not an answer to its challenge.
    const opened = await d.s.invoke('p2p_open', { id });
    assert.equal(opened.ok, true, JSON.stringify(opened));
    const handle = opened.value.handle;
    assert.equal((await d.s.invoke('p2p_send', { handle, text: JSON.stringify({ t: 'connect', id }) })).ok, true);
    const idle = threadsOf(d.pid);

    const text = JSON.stringify({ t: 'x', pad: 'x'.repeat(60_000) });
    const calls = [];
    for (let i = 0; i < 300; i++) {
      calls.push(['p2p_send', { handle, text }]);
      calls.push(['p2p_signal', { id: '123123123', sdp: 'v=0\r\nm=application 9 x\r\n' }]);
    }
    const bound = idle + 24;
    await fire(d.s, calls);
    let most = idle;
    await until(async () => {
      most = Math.max(most, threadsOf(d.pid));
      if (most > bound) return true;
      // All answered but those the pool took, which may still wait.
      const all = await outcomes(d.s);
      return all.filter((o) => o.ok || o.error).length >= all.length - 16;
    }, 'the flood to be answered', 60000);
    most = Math.max(most, threadsOf(d.pid));
    t.diagnostic(`threads: ${idle} idle, ${most} at most during the flood`);
    assert.ok(most <= bound, `threads: ${idle} idle, ${most} at most`);
    const refused = (await outcomes(d.s)).filter((o) => o.error === TOO_MANY);
    assert.ok(refused.some((o) => o.command === 'p2p_signal'), 'p2p_signal refused beyond the limit');

    const outcome = {};
    for (const o of await outcomes(d.s)) {
      const key = `${o.command}: ${o.ok ? 'ok' : o.error ?? 'waiting'}`;
      outcome[key] = (outcome[key] ?? 0) + 1;
    }
    t.diagnostic(JSON.stringify(outcome));
    const signalled = Date.now();
    process.kill(d.pid, 'SIGINT');
    const code = await d.exitCode();
    assert.equal(code, 0, `exit code ${code}; standard error:\n${d.stderr()}`);
    t.diagnostic(`ended ${Date.now() - signalled} ms after SIGINT`);
    assert.doesNotMatch(d.stderr(), SANITIZER_REPORT);
  } finally {
    await d.end();
  }
});

// Other ids each time: the topic stand-in remembers what was posted.
for (const [sig, signalId, openId] of [['SIGTERM', '555666777', '555666778'], ['SIGHUP', '555666787', '555666788']]) {
  test(`${sig} while open_viewer, p2p_signal and p2p_open wait ends the program in order`, { skip }, async (t) => {
    // LAN discovery answers nobody: this socket takes the port before the
    // program's responder can, and never answers.
    const lan = createSocket('udp4');
    t.after(() => lan.close());
    let queried = false;
    lan.on('message', () => { queried = true; });
    await new Promise((resolve, reject) => { lan.once('error', reject); lan.bind(21119, '0.0.0.0', resolve); });
    const d = await startDesktop();
    try {
      await mainPageReady(d.s);
      await fire(d.s, [['open_viewer', { id: '127.0.0.1' }], ['p2p_signal', { id: signalId, sdp: 'v=0\r\nm=application 9 x\r\n' }],
        ['p2p_open', { id: openId }]]);
      await until(() => queried, 'the LAN query');
      // Each offer is posted, or the call ended first and says why.
      for (const [command, id] of [['p2p_signal', signalId], ['p2p_open', openId]]) {
        let posted = false;
        topics.posted(hostTopic(id)).then(() => { posted = true; });
        await until(async () => {
          if (posted) return true;
          const ended = (await outcomes(d.s)).find((o) => o.command === command && (o.ok || o.error));
          if (ended) throw new Error(`${command} ended before its offer was posted: ${ended.error ?? 'ok'}`);
          return false;
        }, `the offer of ${command}`, 60000);
      }

      const signalled = Date.now();
      process.kill(d.pid, sig);
      const code = await d.exitCode();
      assert.equal(code, 0, `exit code ${code}; standard error:\n${d.stderr()}`);
      t.diagnostic(`ended ${Date.now() - signalled} ms after ${sig}`);
      assert.doesNotMatch(d.stderr(), SANITIZER_REPORT);
    } finally {
      await d.end();
    }
  });
}
