// Starts the real lanternwick binary for a test and cleans up after it.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { DEADLINE_MS } from './wait.mjs';

export function lanternwickBinary() {
  const bin = process.env.LW_BIN;
  if (!bin) throw new Error('LW_BIN must name the built lanternwick binary');
  return bin;
}

export function makeTempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// Collects a child's output lines and resolves the first line a pattern matches.
function watchLines(child) {
  const lines = [];
  const waiters = [];
  const feed = (chunk) => {
    for (const line of chunk.toString().split(/\r?\n/)) {
      if (!line) continue;
      lines.push(line);
      for (const w of [...waiters]) {
        const m = line.match(w.pattern);
        if (m) { waiters.splice(waiters.indexOf(w), 1); w.resolve(m); }
      }
    }
  };
  child.stdout.on('data', feed);
  child.stderr.on('data', feed);
  const waitFor = (pattern, what, limitMs = DEADLINE_MS) => new Promise((resolve, reject) => {
    for (const line of lines) {
      const m = line.match(pattern);
      if (m) { resolve(m); return; }
    }
    const w = { pattern, resolve };
    waiters.push(w);
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${limitMs} ms; output:\n${lines.join('\n')}`)), limitMs);
    const settle = w.resolve;
    w.resolve = (m) => { clearTimeout(timer); settle(m); };
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`process exited (${code}) before ${what}; output:\n${lines.join('\n')}`));
    });
  });
  return { lines, waitFor };
}

// Ends a child: SIGTERM, then SIGKILL if it is still there after a grace period.
export async function stopChild(child, graceMs = 3000) {
  if (child.exitCode !== null || child.signalCode !== null || child.pid === undefined) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await exited;
  clearTimeout(timer);
}

function stopper(child, dirs) {
  return async () => {
    await stopChild(child);
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  };
}

// The rendezvous server on an ephemeral loopback port with a fresh data folder.
export async function startServer({ adminToken = 'test-admin-token-0123456789abcdef' } = {}) {
  const dataDir = makeTempDir('lw-server-');
  const env = { ...process.env, OSTRANE_ADMIN_TOKEN: adminToken };
  const child = spawn(lanternwickBinary(), ['server', '--listen', '127.0.0.1:0', '--data', dataDir], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = watchLines(child);
  const stop = stopper(child, [dataDir]);
  try {
    const m = await out.waitFor(/listening on (http:\/\/127\.0\.0\.1:\d+)/, 'server start line');
    return { url: m[1], adminToken, dataDir, lines: out.lines, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

// What every test host's direct path is pointed at unless a test says otherwise:
// no public topic service (a closed local port), no public STUN, loopback ICE only.
const QUIET_DIRECT_PATH = {
  OSTRANE_SIGNAL_URL: 'http://127.0.0.1:9',
  LANTERNWICK_STUN_URLS: '',
  LANTERNWICK_ICE_ADDRESSES: '127.0.0.1',
};

// The real headless host streaming its test pattern, approval off, registered with the server.
export async function startHost(serverUrl, { env = {}, config = {} } = {}) {
  const configHome = makeTempDir('lw-host-');
  mkdirSync(join(configHome, 'Lanternwick'), { recursive: true });
  const hostConfig = { server: serverUrl, key: randomBytes(32).toString('hex'), name: 'Road test', ask_to_accept: false, ...config };
  writeFileSync(join(configHome, 'Lanternwick', 'host.json'), JSON.stringify(hostConfig, null, 2));
  const childEnv = { ...process.env, XDG_CONFIG_HOME: configHome, OSTRANE_TEST_PATTERN: '1', ...QUIET_DIRECT_PATH, ...env };
  const child = spawn(lanternwickBinary(), ['host', '--server', serverUrl], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = watchLines(child);
  const stop = stopper(child, [configHome]);
  try {
    const id = (await out.waitFor(/\bID:\s*(\d[\d ]*)/, 'host id line'))[1].replace(/ /g, '');
    const password = (await out.waitFor(/\bPassword:\s*(\S+)/, 'host password line'))[1];
    return { id, password, configHome, lines: out.lines, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}
