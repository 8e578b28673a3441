// The direct path's signalling for browser tests: the topic-service stand-in
// (the C++ program built beside the binary), the signal payload and topics, and
// a Node implementation of the desktop command p2p_signal against the stand-in.
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { deflateRawSync, inflateRawSync } from 'node:zlib';
import { dirname, join } from 'node:path';
import { lanternwickBinary, stopChild } from './processes.mjs';
import { DEADLINE_MS, within } from './wait.mjs';

export const PARTNER_NOT_FOUND = 'Partner not found. Check the ID, and that Lanternwick is open on the other PC.';
const MAX_INFLATED = 1048576;
// How long p2p_signal waits for the partner's answer, as the desktop does.
export const ANSWER_WAIT_MS = 12000;

export function p2pTopic(id) {
  return 'tqp-' + createHash('sha256').update('gannetry-p2p:' + id).digest('hex').slice(0, 24);
}

export function newReplyTopic() {
  return 'tqr-' + randomBytes(12).toString('hex');
}

// "tq1:" + Base64 of the raw DEFLATE (level 9) of the compact JSON; relay only when set.
export function encodeSignalPayload({ t, reply = '', sdp, relay = '' }) {
  const record = relay ? { t, reply, sdp, relay } : { t, reply, sdp };
  return 'tq1:' + deflateRawSync(Buffer.from(JSON.stringify(record)), { level: 9 }).toString('base64');
}

// The envelope, or null for anything that is not a payload.
export function decodeSignalPayload(text) {
  if (typeof text !== 'string' || !text.startsWith('tq1:')) return null;
  const b64 = text.slice(4);
  if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(b64)) return null;
  try {
    const value = JSON.parse(inflateRawSync(Buffer.from(b64, 'base64'), { maxOutputLength: MAX_INFLATED }).toString());
    if (!value || typeof value !== 'object' || typeof value.t !== 'string' || typeof value.sdp !== 'string') return null;
    return { t: value.t, reply: typeof value.reply === 'string' ? value.reply : '', sdp: value.sdp,
      relay: typeof value.relay === 'string' ? value.relay : '' };
  } catch (_) {
    return null;
  }
}

// The stand-in program; LW_TOPIC_SERVICE may name it, else it is found beside LW_BIN.
export async function startTopicService() {
  const bin = process.env.LW_TOPIC_SERVICE ||
    join(dirname(lanternwickBinary()), 'tests', 'support', 'p2p', 'topic_service_stand_in');
  const child = spawn(bin, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const stop = () => stopChild(child);
  try {
    const listening = new Promise((resolve, reject) => {
      let text = '';
      child.stdout.on('data', (d) => {
        text += d;
        const m = /listening (http:\/\/127\.0\.0\.1:\d+)/.exec(text);
        if (m) resolve(m[1]);
      });
      child.once('exit', (code) => reject(new Error(`topic service exited (${code})`)));
      child.once('error', reject);
    });
    return { url: await within(listening, 'listening line of the topic service'), stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

export async function publish(base, topic, text) {
  const res = await fetch(`${base}/${topic}`, { method: 'POST', body: text, signal: AbortSignal.timeout(DEADLINE_MS) });
  if (res.status >= 400) throw new Error(`signaling failed: HTTP status ${res.status}`);
}

// Streams a topic's "message" texts to onMessage until the returned stop() is called.
export function subscribe(base, topic, onMessage) {
  const controller = new AbortController();
  const opened = (async () => {
    const res = await fetch(`${base}/${topic}/json?since=all`, { signal: controller.signal });
    return res;
  })();
  const done = opened.then(async (res) => {
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buffered = '';
    for (;;) {
      const { value, done: end } = await reader.read();
      if (end) return;
      buffered += decoder.decode(value, { stream: true });
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl).replace(/\r$/, '');
        buffered = buffered.slice(nl + 1);
        try {
          const event = JSON.parse(line);
          if (event && event.event === 'message' && typeof event.message === 'string') onMessage(event.message);
        } catch (_) { /* not a JSON line */ }
      }
    }
  }).catch(() => {});
  return {
    opened: within(opened.then(() => {}), `subscription to ${topic}`),
    stop() { controller.abort(); return done; },
  };
}

// What the desktop command p2p_signal does: subscribe to a fresh reply topic,
// post the offer to the partner's topic, take the first answer within waitMs
// and give back its description alone (never its relay address).
export async function p2pSignal({ base, id, sdp, waitMs = ANSWER_WAIT_MS }) {
  const reply = newReplyTopic();
  let settle;
  const answered = new Promise((resolve) => { settle = resolve; });
  const sub = subscribe(base, reply, (text) => {
    const envelope = decodeSignalPayload(text);
    if (envelope && envelope.t === 'answer') settle(envelope);
  });
  try {
    await sub.opened;
    await publish(base, p2pTopic(id), encodeSignalPayload({ t: 'offer', reply, sdp }));
    let timer;
    const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve(null), waitMs); });
    const answer = await Promise.race([answered, timeout]);
    clearTimeout(timer);
    if (!answer) throw new Error(PARTNER_NOT_FOUND);
    return { sdp: answer.sdp };
  } finally {
    await sub.stop();
  }
}

// Makes `page` the desktop's embedded viewer of host `id` on `serverUrl`: its
// commands (each name passed to `onCall`) answered with no TURN servers and
// p2p_signal through the stand-in at `topicsUrl` (or by `signal`, given the
// offer's {id, sdp}), and every websocket it opens recorded in
// window.__sockets. Call before the page loads.
export async function embedDirectPage(page, { id, serverUrl, topicsUrl, onCall = () => {}, signal = null }) {
  await page.exposeFunction('__lwTestInvoke', async (command, args) => {
    onCall(command);
    if (command === 'get_turn_ice_servers') return [];
    if (command === 'p2p_signal' && signal) return signal(args);
    if (command === 'p2p_signal') return p2pSignal({ base: topicsUrl, id: args.id, sdp: args.sdp });
    throw new Error(`unknown command ${command}`);
  });
  await page.addInitScript(([embedId, server]) => {
    window.__OSTRANE__ = { server, id: embedId, embedded: true, p2p: true };
    window.__LANTERNWICK_IPC__ = {
      invoke: (command, args) => window.__lwTestInvoke(command, args || {}),
      listen: () => () => {},
    };
    window.__sockets = [];
    const Native = window.WebSocket;
    window.WebSocket = function recorded(...a) { window.__sockets.push(String(a[0])); return new Native(...a); };
    window.WebSocket.prototype = Native.prototype;
    Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  }, [id, serverUrl]);
}
