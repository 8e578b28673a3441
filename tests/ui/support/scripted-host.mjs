// A host written in a few lines of Node: it speaks the host side of "/ws/host" so the
// pages can be tested against the real server before and beside the real host.
import { createHash, randomBytes } from 'node:crypto';
import WebSocket from 'ws';
import jpeg from 'jpeg-js';
import { until, within } from './wait.mjs';

export const TWO_FACTOR_LABEL = 'ostrane-2fa-1';
export const WRONG_PASSWORD_REASON =
  'Wrong password or authentication code. Use an updated Lanternwick viewer if two-factor authentication is enabled.';

export function sha256hex(text) {
  return createHash('sha256').update(text, 'utf8').digest('hex');
}

// A JPEG of one colour; the page decodes it itself.
export function solidJpeg(width, height, [r, g, b], quality = 90) {
  const data = Buffer.alloc(width * height * 4);
  for (let i = 0; i < data.length; i += 4) { data[i] = r; data[i + 1] = g; data[i + 2] = b; data[i + 3] = 255; }
  return jpeg.encode({ data, width, height }, quality).data;
}

// A grey JPEG of any size in about width × height / 32 bytes: one component,
// Huffman tables of one code each, and two bits of zeros per 8 × 8 block.
export function greyJpeg(width, height) {
  const segment = (marker, body) => {
    const head = Buffer.from([0xff, marker, 0, 0]);
    head.writeUInt16BE(body.length + 2, 2);
    return Buffer.concat([head, Buffer.from(body)]);
  };
  const oneCode = (tableClass, symbol) => [tableClass << 4, 1, ...new Array(15).fill(0), symbol];
  const blocks = Math.ceil(width / 8) * Math.ceil(height / 8);
  return Buffer.concat([
    Buffer.from([0xff, 0xd8]),
    segment(0xdb, [0, ...new Array(64).fill(1)]),
    segment(0xc0, [8, height >> 8, height & 255, width >> 8, width & 255, 1, 1, 0x11, 0]),
    segment(0xc4, oneCode(0, 0)),
    segment(0xc4, oneCode(1, 0)),
    segment(0xda, [1, 1, 0, 0, 63, 0]),
    Buffer.alloc(Math.ceil(blocks / 4)),
    Buffer.from([0xff, 0xd9]),
  ]);
}

// BinaryFrame with the sid in front, as a host sends it to the server.
export function hostFrame(sid, seq, fw, fh, tiles, kind = 1) {
  const size = 15 + tiles.reduce((n, t) => n + 12 + t.jpeg.length, 0);
  const buf = Buffer.alloc(size);
  let off = 0;
  buf.writeUInt32LE(sid, off); off += 4;
  buf.writeUInt8(kind, off); off += 1;
  buf.writeUInt32LE(seq, off); off += 4;
  buf.writeUInt16LE(fw, off); off += 2;
  buf.writeUInt16LE(fh, off); off += 2;
  buf.writeUInt16LE(tiles.length, off); off += 2;
  for (const t of tiles) {
    buf.writeUInt16LE(t.x, off); buf.writeUInt16LE(t.y, off + 2);
    buf.writeUInt16LE(t.w, off + 4); buf.writeUInt16LE(t.h, off + 6);
    buf.writeUInt32LE(t.jpeg.length, off + 8);
    t.jpeg.copy(buf, off + 12);
    off += 12 + t.jpeg.length;
  }
  return buf;
}

export class ScriptedHost {
  constructor(options) {
    this.password = options.password ?? 'pass-word';
    this.twoFactorCode = options.twoFactorCode ?? null; // a code in its normal form, or null
    this.name = options.name ?? 'Scripted host';
    this.os = options.os ?? 'linux x86_64';
    this.width = options.width ?? 1280;
    this.height = options.height ?? 720;
    this.answerHostOptions = options.answerHostOptions ?? true;
    this.answerAuth = options.answerAuth ?? true; // false: leave every viewer waiting for admission
    // Milliseconds each viewer message spends on its way before it counts as received, in
    // order: a loaded machine's road, on which a test's marks must not depend.
    this.lateBy = options.lateBy ?? 0;
    this.hostOptions = { blank_screen_on_connect: false, lock_after_disconnect: false };
    this.sessions = new Map();   // sid -> { salt, nonce, state }
    this.received = [];          // { sid, msg } from_viewer messages, in arrival order
    this.auths = [];             // auth messages as the host got them
    this.left = [];              // sids of viewer_left
    this.onInput = null;         // optional hook (sid, msg)
    this.id = null;
  }

  static async start(serverUrl, options = {}) {
    const host = new ScriptedHost(options);
    try {
      await within(host.connect(serverUrl), 'registration of the scripted host');
    } catch (err) {
      await host.stop();
      throw err;
    }
    return host;
  }

  connect(serverUrl) {
    return new Promise((resolve, reject) => {
      this.ws = new WebSocket(serverUrl.replace(/^http/, 'ws') + '/ws/host');
      this.ws.on('error', reject);
      this.ws.on('open', () => this.sendJson({
        t: 'register', id: null, key: randomBytes(32).toString('hex'), name: this.name, os: this.os, version: '0.1.0',
      }));
      this.ws.on('message', (data, isBinary) => {
        if (isBinary) return;
        const m = JSON.parse(data.toString());
        if (m.t === 'registered') { this.id = m.id; resolve(); return; }
        if (m.t === 'error') { reject(new Error(m.message)); return; }
        this.onServerMessage(m);
      });
    });
  }

  sendJson(message) { this.ws.send(JSON.stringify(message)); }

  onServerMessage(m) {
    switch (m.t) {
      case 'incoming': {
        const session = { salt: randomBytes(12).toString('hex'), nonce: randomBytes(16).toString('hex'), state: 'challenged', ip: m.ip };
        this.sessions.set(m.sid, session);
        this.sendJson({ t: 'challenge', sid: m.sid, salt: session.salt, nonce: session.nonce, two_factor: this.twoFactorCode !== null });
        break;
      }
      case 'auth': this.onAuth(m); break;
      case 'from_viewer':
        // Timers of one length fire in the order they were set, so the order holds.
        if (this.lateBy > 0) setTimeout(() => this.onFromViewer(m), this.lateBy);
        else this.onFromViewer(m);
        break;
      case 'viewer_left': this.left.push(m.sid); break;
      default: break;
    }
  }

  onFromViewer(m) {
    this.received.push({ sid: m.sid, msg: m.msg });
    this.onViewerInput(m.sid, m.msg);
    if (this.onInput) this.onInput(m.sid, m.msg);
  }

  onAuth(m) {
    this.auths.push(m);
    const session = this.sessions.get(m.sid);
    if (!session || !this.answerAuth) return;
    const secret = sha256hex(`${session.salt}:${this.password}`);
    let ok = m.proof === sha256hex(`${secret}:${session.nonce}`);
    if (this.twoFactorCode !== null) {
      const expected = sha256hex(`${secret}:${session.nonce}:${TWO_FACTOR_LABEL}:${sha256hex(this.twoFactorCode)}`);
      ok = ok && m.second_factor_proof === expected;
    }
    if (!ok) {
      session.state = 'rejected';
      this.sendJson({ t: 'reject', sid: m.sid, reason: WRONG_PASSWORD_REASON });
      return;
    }
    session.state = 'accepted';
    this.sendJson({ t: 'accept', sid: m.sid, width: this.width, height: this.height, name: this.name, os: this.os });
  }

  onViewerInput(sid, msg) {
    if (!this.answerHostOptions) return;
    if (msg.t === 'set_host_options') {
      this.hostOptions = { blank_screen_on_connect: msg.blank_screen_on_connect, lock_after_disconnect: msg.lock_after_disconnect };
    }
    if (msg.t === 'get_host_options' || msg.t === 'set_host_options') {
      this.sendEvent(sid, { t: 'host_options', ...this.hostOptions, screen_blanking_supported: true, auto_lock_supported: true, error: null });
    }
  }

  acceptedSid() {
    for (const [sid, s] of this.sessions) if (s.state === 'accepted') return sid;
    return null;
  }

  waitAccepted(limitMs) {
    return until(() => this.acceptedSid(), 'an accepted viewer', limitMs);
  }

  inputs(type) {
    return this.received.filter((r) => !type || r.msg.t === type).map((r) => r.msg);
  }

  sendEvent(sid, msg) { this.sendJson({ t: 'to_viewer', sid, msg }); }

  sendFrame(sid, seq, tiles, fw = this.width, fh = this.height) {
    this.ws.send(hostFrame(sid, seq, fw, fh, tiles));
  }

  sendBinary(buf) { this.ws.send(buf); }

  closeSession(sid, reason) { this.sendJson({ t: 'close', sid, reason }); }

  // Closes the socket, and drops it if the close is not answered in time.
  async stop() {
    if (!this.ws || this.ws.readyState === WebSocket.CLOSED) return;
    const closed = new Promise((resolve) => this.ws.once('close', resolve));
    this.ws.close();
    await within(closed, 'answer to the close', 5000).catch(() => this.ws.terminate());
  }
}

// A viewer in Node: connects to a host through the server and authenticates.
export async function connectViewer(serverUrl, id, password) {
  const ws = new WebSocket(serverUrl.replace(/^http/, 'ws') + '/ws/viewer');
  const messages = [];
  ws.on('message', (data, isBinary) => { if (!isBinary) messages.push(JSON.parse(data.toString())); });
  const closed = new Promise((resolve) => ws.once('close', resolve));
  try {
    await within(new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); }), 'viewer socket');
    ws.send(JSON.stringify({ t: 'connect', id }));
    const challenge = await until(() => messages.find((m) => m.t === 'challenge'), 'a challenge');
    const secret = sha256hex(`${challenge.salt}:${password}`);
    ws.send(JSON.stringify({ t: 'auth', proof: sha256hex(`${secret}:${challenge.nonce}`), second_factor_proof: null }));
    await until(() => messages.find((m) => m.t === 'accepted' || m.t === 'rejected'), 'the host\'s answer');
  } catch (err) {
    ws.terminate();
    throw err;
  }
  return { ws, messages, closed };
}
