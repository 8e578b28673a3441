// Someone between a window and the host it asked for: a page of its own that
// answers the window's offer with a peer connection of its own, and passes what
// the window sends on to the host, over the host's server (via 'server') or over
// a direct channel of its own to the host (via 'direct'), and what comes back to
// the window. Nothing leaves loopback.
import { within } from './wait.mjs';

export async function startPeerBetween(browser, { serverUrl, via, signalToHost }) {
  const page = await browser.newPage();
  await page.exposeFunction('__lwSignalHost', (sdp) => signalToHost(sdp));
  // A page of the server's origin, which may use loopback candidates; its own script stays idle.
  await page.goto(serverUrl + '/');
  await page.evaluate(installBetween, { via, viewerSocketUrl: serverUrl.replace(/^http/, 'ws') + '/ws/viewer' });
  return {
    // The answer to the window's offer, from this page's own peer connection.
    answer: (sdp) => within(page.evaluate((offer) => window.__between.answer(offer), sdp), 'the answer between'),
    // The texts the host's side sent back, parsed.
    fromHost: () => page.evaluate(() => window.__between.fromHost.map((t) => { try { return JSON.parse(t); } catch (_) { return null; } })),
    close: () => page.close(),
  };
}

function installBetween({ via, viewerSocketUrl }) {
  const state = { fromHost: [], up: null, queued: [], toWindow: null, peers: [], pieces: 0 };
  const gathered = (pc) => new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') { resolve(); return; }
    pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
  });
  const up = (data) => { if (state.up) state.up(data); else state.queued.push(data); };
  const upstreamOpen = (send) => {
    state.up = send;
    for (const data of state.queued.splice(0)) send(data);
  };
  const down = (data) => {
    if (typeof data === 'string') state.fromHost.push(data);
    if (state.toWindow && state.toWindow.readyState === 'open') state.toWindow.send(data);
  };
  // A frame from the server goes to the window as one whole piece, as the host's end sends it.
  const onePiece = (buffer) => {
    const out = new Uint8Array(8 + buffer.byteLength);
    const view = new DataView(out.buffer);
    view.setUint32(0, ++state.pieces, true);
    view.setUint16(4, 0, true);
    view.setUint16(6, 1, true);
    out.set(new Uint8Array(buffer), 8);
    return out.buffer;
  };

  async function connectUpstream() {
    if (via === 'server') {
      const ws = new WebSocket(viewerSocketUrl);
      ws.binaryType = 'arraybuffer';
      ws.onopen = () => upstreamOpen((data) => ws.send(data));
      ws.onmessage = (e) => down(typeof e.data === 'string' ? e.data : onePiece(e.data));
      return;
    }
    const pc = new RTCPeerConnection({ iceServers: [] });
    state.peers.push(pc);
    const dc = pc.createDataChannel('tq', { ordered: true });
    dc.binaryType = 'arraybuffer';
    dc.onopen = () => upstreamOpen((data) => dc.send(data));
    dc.onmessage = (e) => down(e.data);
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(pc);
    const answer = await window.__lwSignalHost(pc.localDescription.sdp);
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
  }

  window.__between = {
    fromHost: state.fromHost,
    async answer(offer) {
      const pc = new RTCPeerConnection({ iceServers: [] });
      state.peers.push(pc);
      pc.ondatachannel = (e) => {
        state.toWindow = e.channel;
        e.channel.binaryType = 'arraybuffer';
        e.channel.onmessage = (m) => up(m.data);
      };
      await pc.setRemoteDescription({ type: 'offer', sdp: offer });
      await pc.setLocalDescription(await pc.createAnswer());
      await gathered(pc);
      await connectUpstream();
      return pc.localDescription.sdp;
    },
  };
}
