// Stand-ins installed in the page for the direct path: the desktop's command bridge and a
// peer connection whose data channel is bridged to the server's viewer socket, as the host's
// own bridge does. Binary messages reach the page in DataChannelChunk pieces, out of order and
// with a repeated piece, so that the page's reassembly is exercised. Nothing leaves loopback.

import { createHash } from 'node:crypto';

// The bytes the fake channel's far end presents as its certificate (the page
// hashes whatever it is given); installFakeDirectPath holds the same text.
const FAR_END_CERTIFICATE = 'the far end of a fake channel';

// The certificates of the fake channel as the page binds its sign-in to them: the
// offer's, and the one its far end presents over a channel whose answer names a
// certificate (an answer made with answerSdp(), which names another one).
export const FAKE_CHANNEL = {
  viewer: 'sha-256 ' + 'AB:'.repeat(31) + 'AB',
  host: 'sha-256 ' + createHash('sha256').update(FAR_END_CERTIFICATE).digest('hex').toUpperCase().match(/../g).join(':'),
};
export function answerSdp() {
  return 'v=0\r\na=fingerprint:sha-256 ' + 'cd:'.repeat(31) + 'cd\r\n';
}

// With `hostEnd` ({password, channel}) the channel's far end signs the page in as the
// host's own end does (host-end-stand-in.mjs, installed first); without, the page's
// texts go to the server as they are. With `farEnd` ({atConnect: [message, …]}) the
// far end is nobody's but the test's: no server is reached, and the page's connect is
// answered with those messages alone.
export function installFakeDirectPath({ viewerSocketUrl, answer, embed, hostEnd = null, farEnd = null }) {
  window.__OSTRANE__ = embed;
  window.__ipcCalls = [];
  window.__LANTERNWICK_IPC__ = {
    async invoke(command, args) {
      window.__ipcCalls.push({ command, args });
      if (command === 'get_turn_ice_servers') return [];
      if (command === 'p2p_signal') {
        if (answer.error) throw answer.error;
        return answer.asText ? JSON.stringify(answer.value) : answer.value;
      }
      throw new Error('unknown command ' + command);
    },
    listen() { return Promise.resolve(() => {}); },
  };

  let nextMsgId = 1;
  function deliverInPieces(channel, buffer) {
    const bytes = new Uint8Array(buffer);
    const cut = [0, Math.floor(bytes.length / 3), Math.floor(2 * bytes.length / 3), bytes.length];
    const msgId = nextMsgId++;
    const piece = (index) => {
      const out = new Uint8Array(8 + cut[index + 1] - cut[index]);
      const view = new DataView(out.buffer);
      view.setUint32(0, msgId, true);
      view.setUint16(4, index, true);
      view.setUint16(6, 3, true);
      out.set(bytes.subarray(cut[index], cut[index + 1]), 8);
      return out.buffer;
    };
    for (const index of [2, 0, 0, 1]) channel.onmessage({ data: piece(index) });
  }

  class FakeChannel {
    constructor(label, options) {
      this.label = label;
      this.options = options;
      this.readyState = 'connecting';
      this.binaryType = 'blob';
    }
    send(data) { if (this.end) this.end.fromPage(data); else this.bridge.send(data); }
    close() { if (this.bridge) this.bridge.close(); }
  }

  // A far end that answers the page's connect with its script and then says nothing.
  function scriptedFarEnd(channel, { atConnect }) {
    let answered = false;
    return {
      fromPage(data) {
        if (answered || typeof data !== 'string') return;
        answered = true;
        setTimeout(() => { for (const m of atConnect) channel.onmessage({ data: JSON.stringify(m) }); });
      },
      closing() {},
    };
  }

  // What the channel's transport tells of the far end's certificate: nothing until
  // an answer that names one was taken (a browser opens no channel without).
  const farEndCertificate = new TextEncoder().encode('the far end of a fake channel').buffer;

  class FakePeerConnection {
    constructor(config) {
      window.__rtcConfig = config;
      this.iceGatheringState = 'new';
      this.connectionState = 'new';
      this.localDescription = null;
      this.remoteDescription = null;
      const pc = this;
      this.sctp = { transport: { getRemoteCertificates() {
        return /^a=fingerprint:/m.test((pc.remoteDescription && pc.remoteDescription.sdp) || '') ? [farEndCertificate.slice(0)] : [];
      } } };
    }
    addEventListener() {}
    createDataChannel(label, options) {
      this.channel = new FakeChannel(label, options);
      return this.channel;
    }
    async createOffer() {
      return { type: 'offer', sdp: 'v=0\r\na=fingerprint:sha-256 ' + 'AB:'.repeat(31) + 'AB\r\n' };
    }
    async setLocalDescription(description) {
      this.localDescription = description;
      this.iceGatheringState = 'complete';
    }
    async setRemoteDescription(description) {
      if (description.sdp === 'unusable') throw new Error('Failed to set remote answer sdp: unusable');
      this.remoteDescription = description;
      const channel = this.channel;
      if (farEnd) {
        channel.end = scriptedFarEnd(channel, farEnd);
        setTimeout(() => { channel.readyState = 'open'; channel.onopen(); });
        return;
      }
      const bridge = new WebSocket(viewerSocketUrl);
      bridge.binaryType = 'arraybuffer';
      channel.bridge = bridge;
      if (hostEnd) {
        channel.end = window.__hostEndStandIn({ ...hostEnd, toServer: (d) => bridge.send(d),
          toPage: (text) => channel.onmessage({ data: text }) });
      }
      bridge.onopen = () => { channel.readyState = 'open'; channel.onopen(); };
      bridge.onmessage = (e) => {
        if (typeof e.data === 'string') {
          if (channel.end) channel.end.fromServer(e.data);
          channel.onmessage({ data: e.data });
        } else {
          deliverInPieces(channel, e.data);
        }
      };
      bridge.onclose = () => { channel.readyState = 'closed'; if (channel.onclose) channel.onclose(); };
    }
    close() {
      if (!this.channel || !this.channel.bridge) return;
      if (this.channel.end) this.channel.end.closing();
      this.channel.bridge.close();
    }
  }
  window.RTCPeerConnection = FakePeerConnection;
}
