// The viewer page under load: frames painted per second over 10 s, and the time from a
// mouse press in the page to the paint of the frame the host sent in answer, with the
// stages on the way: the host's trace lines (input received, change seen, capture,
// compare, encode, queued, sent) and the page's own stamps (received, decoded, converted to pixels, paint
// begun, painted), lined up on the wall clock. The last line also gives the time from a
// press to the arrival of its answer in the page, which leaves out the browser's own
// decode and paint.
import jpeg from 'jpeg-js';
import { startServer, startHost } from '../support/processes.mjs';
import { launchBrowser } from '../support/browser.mjs';
import { ScriptedHost } from '../support/scripted-host.mjs';
import { until } from '../support/wait.mjs';
import { fillAndConnect } from '../support/page.mjs';
import { spawn } from 'node:child_process';
import { startXvfb } from '../support/xvfb.mjs';

const WIDTH = 1280;
const HEIGHT = 720;
const FPS_WINDOW_MS = 10000;
const WARM_UP_MS = 1500;
const TICK_MS = 1000 / 30;
const CLICKS = 40;
const IN_FLIGHT = 2; // frames a host keeps unacknowledged, as the real host does
const CYCLE = 30;    // distinct motion frames, sent round and round

// Ramps with a moving white square, like the host's own test pattern.
function patternJpeg(n, tint = 160) {
  const data = Buffer.alloc(WIDTH * HEIGHT * 4);
  const x0 = (8 * n * 4) % 1180;
  for (let y = 0; y < HEIGHT; y++) {
    for (let x = 0; x < WIDTH; x++) {
      const i = (y * WIDTH + x) * 4;
      const inSquare = y >= 300 && y < 400 && x >= x0 && x < x0 + 100;
      data[i] = inSquare ? 255 : Math.floor(255 * x / WIDTH);
      data[i + 1] = inSquare ? 255 : Math.floor(255 * y / HEIGHT);
      data[i + 2] = inSquare ? 255 : tint;
      data[i + 3] = 255;
    }
  }
  return jpeg.encode({ data, width: WIDTH, height: HEIGHT }, 65).data;
}

// Streams motion frames at 30 fps under the host's flow control; a press is answered
// at once with a frame of another tint, whose seq is remembered.
class StreamingHost {
  constructor(host, frames, answers) {
    this.host = host;
    this.frames = frames;
    this.answers = answers;
    this.seq = 0;
    this.acked = 0;
    this.pendingPress = false;
    this.answerSeqs = [];
    host.onInput = (sid, msg) => this.onInput(sid, msg);
  }

  start(sid) {
    this.sid = sid;
    this.timer = setInterval(() => this.sendNext(), TICK_MS);
  }

  inFlight() { return this.seq - this.acked; }

  sendNext() {
    if (this.inFlight() >= IN_FLIGHT) return;
    this.seq += 1;
    let image = this.frames[this.seq % this.frames.length];
    if (this.pendingPress) {
      this.pendingPress = false;
      image = this.answers[this.answerSeqs.length % this.answers.length];
      this.answerSeqs.push(this.seq);
    }
    this.host.sendFrame(this.sid, this.seq, [{ x: 0, y: 0, w: WIDTH, h: HEIGHT, jpeg: image }]);
  }

  onInput(sid, msg) {
    if (msg.t === 'ack') this.acked = Math.max(this.acked, msg.seq);
    if (msg.t === 'mouse_button' && msg.down) {
      this.pendingPress = true;
      this.sendNext();
    }
  }

  stop() { clearInterval(this.timer); }
}

// Page-side stamps: when each press happened, when each frame arrived and had all its
// pieces decoded, and when each ack (sent right after a paint) left together with the
// painted colour of the top-left corner. All in performance.now() milliseconds;
// __wallOffset turns them into wall-clock milliseconds.
function instrument() {
  window.__presses = [];
  window.__acks = new Map();
  window.__paints = [];
  window.__received = new Map();
  window.__decoded = new Map();
  // Date.now() counts whole milliseconds: the largest difference seen over a few
  // milliseconds is the offset to within a fraction of one.
  let offset = -Infinity;
  for (const start = performance.now(); performance.now() - start < 4;) offset = Math.max(offset, Date.now() - performance.now());
  window.__wallOffset = offset;
  window.addEventListener('mousedown', (e) => { if (e.target.id === 'screen') window.__presses.push(performance.now()); }, true);
  // The page paints one frame at a time and acks it right after: the first draw (or
  // put) after an ack starts the next frame's paint.
  window.__drawStart = new Map();
  let drawing = null;
  for (const name of ['drawImage', 'putImageData']) {
    const paint = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function stampedPaint(...args) {
      if (drawing === null) drawing = performance.now();
      return paint.apply(this, args);
    };
  }
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function stamped(data) {
    if (typeof data === 'string' && data.startsWith('{"t":"ack"')) {
      const t = performance.now();
      const seq = JSON.parse(data).seq;
      if (drawing !== null) window.__drawStart.set(seq, drawing);
      drawing = null;
      window.__acks.set(seq, t);
      const p = document.getElementById('screen').getContext('2d').getImageData(4, 4, 1, 1).data;
      window.__paints.push({ t, seq, rgb: [p[0], p[1], p[2]] });
    }
    return send.call(this, data);
  };
  // A frame's arrival, heard before the page's own handler, which starts every piece's
  // decode at once: decodes begun meanwhile belong to that frame.
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => {
        if (!(e.data instanceof ArrayBuffer) || e.data.byteLength < 5) return;
        const view = new DataView(e.data);
        if (view.getUint8(0) !== 1) return;
        window.__decoding = view.getUint32(1, true);
        window.__received.set(window.__decoding, performance.now());
      });
    }
  };
  // A decoded picture carries its frame's seq on to its conversion into pixels.
  window.__converted = new Map();
  const stampDecoded = (promise) => {
    const seq = window.__decoding;
    return promise.then((result) => {
      window.__decoded.set(seq, Math.max(window.__decoded.get(seq) || 0, performance.now()));
      if (result && result.image) result.image.__seq = seq;
      return result;
    });
  };
  if (typeof VideoFrame === 'function') {
    const copyTo = VideoFrame.prototype.copyTo;
    VideoFrame.prototype.copyTo = function stampedCopy(...args) {
      const seq = this.__seq;
      return copyTo.apply(this, args).then((layout) => {
        if (seq !== undefined) window.__converted.set(seq, Math.max(window.__converted.get(seq) || 0, performance.now()));
        return layout;
      });
    };
  }
  if (typeof ImageDecoder === 'function') {
    const decode = ImageDecoder.prototype.decode;
    ImageDecoder.prototype.decode = function stampedDecode(...args) { return stampDecoded(decode.apply(this, args)); };
  }
  const bitmap = window.createImageBitmap;
  window.createImageBitmap = (...args) => stampDecoded(bitmap(...args));
}

async function openSession(browser, serverUrl, id, password, onAccepted = async () => {}) {
  const page = await browser.newPage();
  await page.addInitScript(instrument);
  await page.goto(serverUrl + '/');
  await fillAndConnect(page, id, password);
  await page.waitForSelector('#viewer:not(.hidden)', { timeout: 20000 });
  await onAccepted();
  await page.waitForSelector('#overlay', { state: 'hidden', timeout: 20000 });
  return page;
}

async function paintedFps(page) {
  await page.waitForTimeout(WARM_UP_MS);
  const count = () => page.evaluate(() => window.__acks.size);
  const start = await count();
  const began = Date.now();
  await page.waitForTimeout(FPS_WINDOW_MS);
  const painted = (await count()) - start;
  return painted / ((Date.now() - began) / 1000);
}

function percentile(sorted, p) {
  const rank = Math.min(sorted.length - 1, Math.max(0, Math.ceil(p / 100 * sorted.length) - 1));
  return sorted[rank];
}

async function pressLatencies(page, stream) {
  const box = await page.$eval('#screen', (c) => { const r = c.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; });
  const latencies = [];
  for (let i = 0; i < CLICKS; i++) {
    await page.mouse.click(box.x, box.y);
    const seq = await until(() => stream.answerSeqs[i], 'the answer frame', 10000);
    const [press, paint] = await until(() => page.evaluate(([n, s]) => {
      const painted = window.__acks.get(s);
      return painted === undefined ? null : [window.__presses[n], painted];
    }, [i, seq]), 'the answer painted', 10000);
    latencies.push(paint - press);
    await page.waitForTimeout(60 + (i % 5) * 13); // presses land at different points of the frame cycle
  }
  return latencies.sort((a, b) => a - b);
}

// The real host on a private X display, covered by a probe window that repaints itself in
// the other colour at each press it receives; the time runs from the press in the page to
// the paint of the new colour there.
const PROBE_COLOURS = [['#c02020', [192, 32, 32]], ['#2040c0', [32, 64, 192]]];

function startProbe(display) {
  const child = spawn(process.env.LW_PROBE, PROBE_COLOURS.map(([spec]) => spec),
    { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'inherit'] });
  const ready = new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`the probe window exited (${code})`)));
    child.stdout.on('data', (d) => { if (d.toString().includes('ready')) resolve(); });
  });
  return { ready, stop() { child.kill('SIGTERM'); } };
}

// What the host says about one change, from its trace lines (wall-clock milliseconds).
const INPUT_LINE = /input sid=\d+ mouse_button received=([\d.]+) injected=([\d.]+)/;
const FRAME_LINE = /frame sid=\d+ seq=(\d+) pieces=(\d+) bytes=(\d+) change=([\d.]+) capture=([\d.]+) captured=([\d.]+) compared=([\d.]+) encoded=([\d.]+) queued=([\d.]+) fresh=(\d)/;
const SENT_LINE = /frame sid=\d+ seq=(\d+) sent=([\d.]+)/;

function hostTrace(lines) {
  const inputs = [];
  const frames = new Map();
  const sent = new Map();
  for (const line of lines) {
    let m = line.match(INPUT_LINE);
    if (m) { inputs.push({ received: Number(m[1]), injected: Number(m[2]) }); continue; }
    m = line.match(FRAME_LINE);
    if (m) {
      const [pieces, bytes, change, capture, captured, compared, encoded, queued, fresh] = m.slice(2).map(Number);
      frames.set(Number(m[1]), { pieces, bytes, change: change || null, capture, captured, compared, encoded, queued, heldBack: fresh === 0 });
      continue;
    }
    m = line.match(SENT_LINE);
    if (m) sent.set(Number(m[1]), Number(m[2]));
  }
  return { inputs, frames, sent };
}

// The stages between a press and the paint of its answer, in order: each one's name and
// the mark that ends it.
const STAGES = [
  ['press→input received', 'input'],
  ['injected', 'injected'],
  ['→change seen', 'change'],
  ['→capture start', 'capture'],
  ['capture', 'captured'],
  ['compare', 'compared'],
  ['encode', 'encoded'],
  ['queue', 'queued'],
  ['→sent', 'sent'],
  ['→received', 'received'],
  ['decode', 'decoded'],
  ['convert to pixels', 'converted'],
  ['→paint start', 'drawStart'],
  ['paint', 'painted'],
];

// Each press's marks on the wall clock: the page's own and the host's trace of the frame
// that carried the answer.
function stageMarks(pageMarks, trace) {
  const used = new Set();
  return pageMarks.map((p) => {
    const marks = { press: p.press, received: p.received, decoded: p.decoded, converted: p.converted, drawStart: p.drawStart, painted: p.painted };
    // The press's own button-down: the first one the host received after it (the page's
    // and the host's clocks agree to a fraction of a millisecond).
    const k = trace.inputs.findIndex((x, n) => !used.has(n) && x.received >= p.press - 1);
    if (k >= 0) {
      used.add(k);
      marks.input = trace.inputs[k].received;
      marks.injected = trace.inputs[k].injected;
    }
    const frame = trace.frames.get(p.seq);
    if (frame) Object.assign(marks, frame);
    marks.sent = trace.sent.get(p.seq);
    return marks;
  });
}

function stageSummary(allMarks) {
  const rows = [];
  let from = 'press';
  for (const [name, to] of STAGES) {
    const spans = allMarks
      .filter((m) => typeof m[from] === 'number' && typeof m[to] === 'number')
      .map((m) => m[to] - m[from])
      .sort((a, b) => a - b);
    if (spans.length > 0) {
      rows.push(`  ${name.padEnd(22)} p50 ${percentile(spans, 50).toFixed(1).padStart(6)} ms  p95 ${percentile(spans, 95).toFixed(1).padStart(6)} ms  (${spans.length} presses)`);
    } else {
      rows.push(`  ${name.padEnd(22)} (not seen)`);
    }
    // A missing mark (no change seen before the capture) leaves the next span to the one before.
    if (allMarks.some((m) => typeof m[to] === 'number')) from = to;
  }
  const sized = allMarks.filter((m) => typeof m.pieces === 'number');
  if (sized.length > 0) {
    const pieces = sized.map((m) => m.pieces).sort((a, b) => a - b);
    const bytes = sized.map((m) => m.bytes).sort((a, b) => a - b);
    rows.push(`  (an answer frame: p50 ${percentile(pieces, 50)} pieces, ${(percentile(bytes, 50) / 1000).toFixed(1)} kB)`);
  }
  const heldBack = allMarks.filter((m) => m.heldBack).length;
  if (heldBack > 0) {
    rows.push(`  (${heldBack} answers were held back after their capture until a frame in flight was acknowledged; that wait counts in "encode")`);
  }
  return rows.join('\n');
}

async function latenciesWithRealHost(browser, server) {
  const xvfb = await startXvfb();
  const probe = startProbe(xvfb.display);
  await probe.ready;
  const host = await startHost(server.url, {
    env: {
      DISPLAY: xvfb.display,
      OSTRANE_TEST_PATTERN: '0',
      // The host's stage trace, and nothing else below warnings.
      SPDLOG_LEVEL: 'warn,ostrane_host=trace,ostrane_host::video=trace,ostrane_host::input=trace',
    },
  });
  try {
    const page = await openSession(browser, server.url, host.id, host.password);
    await page.click('#bFit');
    const box = await page.$eval('#screen', (c) => { const r = c.getBoundingClientRect(); return { x: r.left + 200, y: r.top + 200 }; });
    const latencies = [];
    const pageMarks = [];
    for (let i = 0; i < CLICKS; i++) {
      await page.mouse.click(box.x, box.y);
      const expected = PROBE_COLOURS[(i + 1) % 2][1];
      const marks = await until(() => page.evaluate(([n, rgb]) => {
        const press = window.__presses[n];
        if (press === undefined) return null;
        const paint = window.__paints.find((p) => p.t > press && p.rgb.every((v, k) => Math.abs(v - rgb[k]) < 24));
        if (!paint) return null;
        const wall = (t) => (t === undefined ? undefined : t + window.__wallOffset);
        return {
          latency: paint.t - press,
          seq: paint.seq,
          press: wall(press),
          received: wall(window.__received.get(paint.seq)),
          decoded: wall(window.__decoded.get(paint.seq)),
          converted: wall(window.__converted.get(paint.seq)),
          drawStart: wall(window.__drawStart.get(paint.seq)),
          painted: wall(paint.t),
        };
      }, [i, expected]), 'the repainted screen', 10000);
      latencies.push(marks.latency);
      pageMarks.push(marks);
      await page.waitForTimeout(60 + (i % 5) * 13);
    }
    await page.close();
    const stages = stageSummary(stageMarks(pageMarks, hostTrace(host.lines)));
    // The host's share and the road's, apart from the page's own decode and paint: from
    // the press to the arrival of the frame that answers it (both on the page's clock).
    const arrivals = pageMarks.filter((m) => typeof m.received === 'number').map((m) => m.received - m.press);
    return { latencies: latencies.sort((a, b) => a - b), arrivals: arrivals.sort((a, b) => a - b), stages };
  } finally {
    await host.stop();
    probe.stop();
    await xvfb.stop();
  }
}

function summary(sorted) {
  const ms = (v) => `${v.toFixed(1)} ms`;
  return `${sorted.length} presses, min ${ms(sorted[0])}, p50 ${ms(percentile(sorted, 50))}, ` +
    `p95 ${ms(percentile(sorted, 95))}, max ${ms(sorted.at(-1))}`;
}

async function fpsWithRealHost(browser, server) {
  const host = await startHost(server.url);
  try {
    const page = await openSession(browser, server.url, host.id, host.password);
    const fps = await paintedFps(page);
    await page.close();
    return fps;
  } finally {
    await host.stop();
  }
}

export async function run() {
  const frames = Array.from({ length: CYCLE }, (_, n) => patternJpeg(n));
  const answers = [patternJpeg(0, 40), patternJpeg(0, 250)];
  const server = await startServer();
  const browser = await launchBrowser({ viewport: { width: 1400, height: 860 } });
  try {
    // Page and relay alone: a scripted host answers each press with a new frame at once.
    const host = await ScriptedHost.start(server.url, { name: 'Bench host' });
    const stream = new StreamingHost(host, frames, answers);
    const page = await openSession(browser, server.url, host.id, host.password,
      async () => stream.start(await host.waitAccepted()));
    const pageLatencies = await pressLatencies(page, stream);
    stream.stop();
    await page.close();
    await host.stop();
    console.log(`input→paint, page and relay alone (scripted host answering each press): ${summary(pageLatencies)}`);

    const fps = await fpsWithRealHost(browser, server);
    const source = 'real headless host, test pattern';
    const { latencies, arrivals, stages } = await latenciesWithRealHost(browser, server);
    console.log(`input→paint end to end (real host on Xvfb; a probe window repaints itself at each press): ${summary(latencies)}`);
    console.log(`input→answer frame received in the page: ${summary(arrivals)}`);
    console.log(`stages from press to paint (each from the end of the one before):\n${stages}`);
    const p50 = percentile(latencies, 50);
    const p95 = percentile(latencies, 95);
    console.log(`painted frames per second over ${FPS_WINDOW_MS / 1000} s (${source}): ${fps.toFixed(1)}`);
    console.log(`viewer_fps=${fps.toFixed(1)} input_paint_p50_ms=${p50.toFixed(1)} input_paint_p95_ms=${p95.toFixed(1)} ` +
      `input_received_p50_ms=${percentile(arrivals, 50).toFixed(1)} input_received_p95_ms=${percentile(arrivals, 95).toFixed(1)}`);
  } finally {
    await browser.close();
    await server.stop();
  }
}
