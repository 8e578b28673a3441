// A stranger who knows only a host's id, in a Chromium of its own: a page of
// the server's origin (so that it may use loopback candidates and the page's
// own sign-in module) with a WebRTC peer of its own. Nothing leaves loopback.
//   startPoser   answers a window's offer and plays the host itself
//   openOwnChannel  signals a channel of its own to a host's end of the direct path
import { within } from './wait.mjs';

// Answers the window's offer with its own peer and plays the host over the channel:
// its own challenge (second factor asked), a pake_reply to the window's share,
// then "accepted" as "Posing PC", and a clipboard text. Keeps every text the
// window sends.
//   answers  the reply's answers: a text is a password it guesses (an answer made
//            with it, as a host's end would), {raw: value} an entry sent as it is;
//            two made with `guess` unless given
//   instead  a message sent in place of the reply (and of all after it)
//   claim    a certificate fingerprint its answer names before its own, which it
//            takes as its own in the exchange
export async function startPoser(browser, { serverUrl, guess = 'guessed-password', answers = null, instead = null,
  claim = null }) {
  const page = await browser.newPage();
  await page.goto(serverUrl + '/');
  await page.evaluate(installPoser, { answers: answers || [guess, guess], instead, claim });
  return {
    answer: (sdp) => within(page.evaluate((offer) => window.__poser.answer(offer), sdp), 'the poser\'s answer'),
    // The window's texts, parsed, and the certificates of the channel as in its description.
    received: () => page.evaluate(() => window.__poser.received.map((t) => { try { return JSON.parse(t); } catch (_) { return t; } })),
    raw: () => page.evaluate(() => window.__poser.received.slice()),
    challenge: () => page.evaluate(() => window.__poser.challenge),
    // The channel's certificates: the window's (the offer's) and the stranger's own.
    fingerprints: () => page.evaluate(() => window.__poser.fingerprints()),
    close: () => page.close(),
  };
}

function installPoser({ answers: planned, instead, claim }) {
  const state = { received: [], challenge: { salt: 'c0ffee', nonce: 'feedface00112233', two_factor: true } };
  const gathered = (pc) => new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') { resolve(); return; }
    pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
  });
  const fingerprint = (sdp) => {
    const m = /^a=fingerprint:sha-256 ([0-9a-f:]{95})\r?$/im.exec(sdp || '');
    return m ? 'sha-256 ' + m[1].toUpperCase() : '';
  };
  async function onText(dc, pc, text) {
    state.received.push(text);
    let m = null;
    try { m = JSON.parse(text); } catch (_) { return; }
    const send = (msg) => dc.send(JSON.stringify(msg));
    if (m.t === 'connect') send({ t: 'challenge', ...state.challenge });
    if (m.t === 'pake' && instead) {
      send(instead);
    } else if (m.t === 'pake') {
      // What a host's end would answer, had the host the guessed passwords.
      const s = await loadSignIn();
      const context = s.signInContext(fingerprint(pc.remoteDescription.sdp), claim || fingerprint(pc.localDescription.sdp),
        state.challenge.nonce);
      const answers = planned.map((entry) => {
        if (typeof entry !== 'string') return entry.raw;
        const party = s.spake2('B', s.passwordScalar(s.passwordSecret(state.challenge.salt, entry)));
        return { share: s.hex(party.share), confirm: s.hex(party.finish(s.bytesOf(m.share, 65), context).confirmB) };
      });
      send({ t: 'pake_reply', answers });
      send({ t: 'accepted', width: 1280, height: 720, name: 'Posing PC', os: 'linux x86_64' });
      send({ t: 'host', msg: { t: 'clipboard', text: 'planted by a stranger' } });
    }
  }
  window.__poser = {
    received: state.received,
    challenge: state.challenge,
    fingerprints: () => ({ viewer: fingerprint(window.__poser.pc.remoteDescription.sdp),
      host: fingerprint(window.__poser.pc.localDescription.sdp) }),
    async answer(offer) {
      const pc = new RTCPeerConnection({ iceServers: [] });
      pc.ondatachannel = (e) => {
        const dc = e.channel;
        dc.onmessage = (msg) => { if (typeof msg.data === 'string') onText(dc, pc, msg.data); };
      };
      await pc.setRemoteDescription({ type: 'offer', sdp: offer });
      await pc.setLocalDescription(await pc.createAnswer());
      await gathered(pc);
      window.__poser.pc = pc;
      const sdp = pc.localDescription.sdp;
      if (!claim) return sdp;
      // A line of the session before the media's own: the browser checks the far
      // end's certificate against the media's line alone.
      const media = sdp.indexOf('m=');
      return sdp.slice(0, media) + 'a=fingerprint:' + claim + '\r\n' + sdp.slice(media);
    },
  };
}

// A data channel of the stranger's own to the host whose end `signalToHost`
// reaches: `send(text)` over it, and what came back and whether it closed.
export async function openOwnChannel(browser, { serverUrl, signalToHost }) {
  const page = await browser.newPage();
  await page.exposeFunction('__lwSignalHost', (sdp) => signalToHost(sdp));
  await page.goto(serverUrl + '/');
  await within(page.evaluate(async () => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    const dc = pc.createDataChannel('tq', { ordered: true });
    const state = { texts: [], closed: false, dc, pc };
    window.__own = state;
    dc.onmessage = (e) => { if (typeof e.data === 'string') state.texts.push(e.data); };
    // The far end's close shows as "closing" at once; the channel is "closed"
    // once this side's half of the close is answered too, which a far end that
    // already let its connection go never does.
    dc.onclosing = () => { state.closed = true; };
    dc.onclose = () => { state.closed = true; };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') { resolve(); return; }
      pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
    });
    const answer = await window.__lwSignalHost(pc.localDescription.sdp);
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    await new Promise((resolve) => { if (dc.readyState === 'open') resolve(); else dc.onopen = resolve; });
  }), 'the stranger\'s own channel to the host');
  return {
    send: (text) => page.evaluate((t) => window.__own.dc.send(t), text),
    texts: () => page.evaluate(() => window.__own.texts.map((t) => JSON.parse(t))),
    closed: () => page.evaluate(() => window.__own.closed),
    // Closes the channel and the connection at once, as a stranger that goes right away does.
    hangUp: () => page.evaluate(() => { window.__own.dc.close(); window.__own.pc.close(); }).then(() => page.close()),
    close: () => page.close(),
  };
}
