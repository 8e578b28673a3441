// A W3C WebDriver client over plain fetch, for WebKitWebDriver driving the
// webview demo under a private Xvfb.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { startXvfb } from '../../ui/support/xvfb.mjs';
import { stopChild } from '../../ui/support/processes.mjs';
import { DEADLINE_MS, until } from '../../ui/support/wait.mjs';

// How long a script in the page may run: a command of the program may take its
// own limits end to end (a direct channel: gathering, the partner's answer, the
// channel's opening) on a busy machine. A request waits a deadline longer, so the
// driver can say which script ran out of time.
const SCRIPT_LIMIT_MS = 2 * DEADLINE_MS;
const REQUEST_LIMIT_MS = SCRIPT_LIMIT_MS + DEADLINE_MS;

// The TCP ports a process listens on (IPv4), read from the kernel: its own
// sockets' inodes among its network namespace's table.
export function listeningPorts(pid) {
  const inodes = new Set();
  try {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      try {
        const m = readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
        if (m) inodes.add(m[1]);
      } catch { /* closed meanwhile */ }
    }
    // "sl local_address rem_address st ... inode": 0A is listening.
    return readFileSync(`/proc/${pid}/net/tcp`, 'utf8').split('\n').slice(1)
      .map((line) => line.trim().split(/\s+/))
      .filter((f) => f.length > 9 && f[3] === '0A' && inodes.has(f[9]))
      .map((f) => parseInt(f[1].split(':')[1], 16));
  } catch {
    return [];  // gone
  }
}

// The driver takes the port the system gives it (--port=0) and says nothing of
// it: its address once it listens and answers.
async function waitForDriver(child) {
  const exited = () => {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`WebKitWebDriver exited (${child.exitCode ?? child.signalCode})`);
    }
  };
  const port = await until(() => { exited(); return listeningPorts(child.pid)[0]; }, 'WebKitWebDriver to listen');
  const base = `http://127.0.0.1:${port}`;
  await until(async () => {
    exited();
    try {
      return (await fetch(base + '/status', { signal: AbortSignal.timeout(DEADLINE_MS) })).ok;
    } catch {
      return false;  // not answering yet
    }
  }, 'WebKitWebDriver to answer');
  return base;
}

// Starts WebKitWebDriver on `display`; session(args) launches the demo with args.
export async function startDriver(display, extraEnv = {}) {
  const env = { ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1', ...extraEnv };
  delete env.DBUS_SESSION_BUS_ADDRESS;  // no session bus: the tray says so and goes on
  const lines = [];
  const child = spawn(process.env.LW_WEBKIT_WEBDRIVER || 'WebKitWebDriver', ['--port=0'],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => lines.push(d.toString()));
  child.stderr.on('data', (d) => lines.push(d.toString()));
  const stop = () => stopChild(child);
  let base;
  try {
    base = await waitForDriver(child);
  } catch (err) {
    await stop();
    throw err;
  }

  // Every request has an end: a driver whose browser went away may never answer.
  async function request(method, path, body, limitMs = REQUEST_LIMIT_MS) {
    let r, json;
    try {
      r = await fetch(base + path, {
        method,
        headers: { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(limitMs),
      });
      json = await r.json();
    } catch (e) {
      // Which request went unanswered, and what it asked.
      throw new Error(`${method} ${path} ${body === undefined ? '' : JSON.stringify(body).slice(0, 300)}: ${e.message}`);
    }
    if (!r.ok) {
      const e = new Error(`${method} ${path}: ${json.value?.error}: ${json.value?.message}`);
      e.webdriver = json.value;
      throw e;
    }
    return json.value;
  }

  async function session(args) {
    const created = await request('POST', '/session', {
      capabilities: { alwaysMatch: {
        'webkitgtk:browserOptions': { binary: process.env.LW_WEBVIEW_DEMO, args },
        timeouts: { script: SCRIPT_LIMIT_MS },
      } },
    });
    const id = created.sessionId;
    const at = (path) => `/session/${id}${path}`;
    const s = {
      capabilities: created.capabilities,
      get: (path) => request('GET', at(path)),
      post: (path, body = {}) => request('POST', at(path), body),
      execute: (script, ...args) => request('POST', at('/execute/sync'), { script, args }),
      // Runs `script` with `done` as its last argument and returns what it passes to done.
      executeAsync: (script, ...args) => request('POST', at('/execute/async'), { script, args }),
      // A call through the page bridge: {ok, value} or {ok: false, error}.
      invoke: (command, args = {}) => request('POST', at('/execute/async'), {
        script: `const done = arguments[2];
          window.__LANTERNWICK_IPC__.invoke(arguments[0], arguments[1])
            .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
        args: [command, args],
      }),
      // Makes the window with this label the current browsing context.
      async use(label) {
        for (const handle of await s.get('/window/handles')) {
          await s.post('/window', { handle });
          const r = await s.invoke('echo');
          if (r.ok && r.value.window === label) return handle;
        }
        throw new Error(`no window ${label}`);
      },
      waitFor: (script, what, limitMs) => until(() => s.execute(script), what, limitMs),
      // After the program ended the driver may not answer; stop() ends it anyway.
      end: () => request('DELETE', `/session/${id}`, undefined, 5000).catch(() => {}),
    };
    return s;
  }

  return { session, lines, stop };
}

// A private Xvfb, WebKitWebDriver on it with its own home folder, and a first
// session of the demo program with its own data folder. `restart` starts a new
// session on a new X server and driver once the program has ended (the folders
// stay); `stop` ends the latest session (the test may start another in `demo.s`)
// and removes it all.
export async function startDemo(prefix) {
  const homeDir = mkdtempSync(join(tmpdir(), `${prefix}-home-`));
  const dataDir = mkdtempSync(join(tmpdir(), `${prefix}-`));
  const demo = { homeDir, dataDir };
  const open = async () => {
    demo.xvfb = await startXvfb();
    try {
      demo.driver = await startDriver(demo.xvfb.display, { HOME: homeDir });
      demo.s = await demo.driver.session(['--automation', '--data', dataDir]);
    } catch (e) {
      await demo.driver?.stop();
      await demo.xvfb.stop();
      throw e;
    }
    return demo.s;
  };
  const close = async () => {
    await demo.s?.end();
    await demo.driver?.stop();
    await demo.xvfb?.stop();
    demo.s = demo.driver = demo.xvfb = undefined;
  };
  await open();
  // A program started on the X server of one that has just ended may wait
  // forever for its connection to be answered: each run gets a server of its own.
  demo.restart = async () => {
    await close();
    return open();
  };
  demo.stop = async () => {
    await close();
    for (const dir of [dataDir, homeDir]) rmSync(dir, { recursive: true, force: true });
  };
  return demo;
}

// Takes screenshots of session `s`'s window until one shows what a check reads, and returns
// it decoded. A change to the page reaches the window's pixels some time after the page's
// document, the first paint later still on a busy machine. `lacking(png)` says what the
// screenshot does not show yet ('' once it shows all); the last such word ends the wait
// after `limitMs`.
export async function screenshotShowing(s, lacking, what, limitMs = DEADLINE_MS) {
  let lack = '';
  try {
    return await until(async () => {
      const png = decodePng(Buffer.from(await s.get('/screenshot'), 'base64'));
      lack = lacking(png);
      return lack ? null : png;
    }, what, limitMs);
  } catch (err) {
    throw new Error(`${err.message}; the last screenshot: ${lack}`);
  }
}

// Decodes an 8-bit RGB or RGBA PNG (what WebDriver screenshots are) into pixels.
export function decodePng(buffer) {
  let pos = 8;
  let width = 0, height = 0, channels = 0;
  const idat = [];
  while (pos < buffer.length) {
    const length = buffer.readUInt32BE(pos);
    const type = buffer.toString('latin1', pos + 4, pos + 8);
    const data = buffer.subarray(pos + 8, pos + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[12] !== 0) throw new Error('unsupported PNG');
      channels = { 2: 3, 6: 4 }[data[9]];
      if (!channels) throw new Error('unsupported PNG colour type');
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    pos += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + x] = v & 0xff;
    }
  }
  return { width, height, channels, pixels: out };
}
