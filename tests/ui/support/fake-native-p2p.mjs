// A desktop window without WebRTC: RTCPeerConnection is gone, and the command
// bridge offers the program's data channel (p2p_open, p2p_send, p2p_close with
// p2p-message and p2p-closed events), here bridged to the server's viewer socket
// as the host's own bridge does. Binary messages arrive whole, in base64.

// The certificates p2p_open names for its channel.
export const NATIVE_CHANNEL = { viewer: 'sha-256 ' + '01:'.repeat(31) + '01', host: 'sha-256 ' + 'FE:'.repeat(31) + 'FE' };

// With `hostEnd` ({password}) the channel's far end signs the page in as the host's
// own end does (host-end-stand-in.mjs, installed first).
export function installNativeDirectPath({ viewerSocketUrl, embed, openError, answerRelay, channel, hostEnd = null }) {
  delete window.RTCPeerConnection;
  delete window.webkitRTCPeerConnection;
  window.__OSTRANE__ = embed;
  window.__ipcCalls = [];
  const listeners = new Map(); // event -> Set of handlers
  const emit = (event, payload) => {
    for (const handler of listeners.get(event) || []) handler({ event, payload });
  };
  const base64 = (buffer) => {
    const bytes = new Uint8Array(buffer);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  };
  const handle = 7;
  let socket = null;
  let end = null;
  window.__LANTERNWICK_IPC__ = {
    async invoke(command, args) {
      window.__ipcCalls.push({ command, args });
      if (command === 'p2p_open') {
        if (typeof answerRelay === 'string') {
          // An answer came, naming a relay address the page must never use; the connect
          // button as the page then shows it.
          emit('p2p-answered', { attempt: args.attempt, relay: answerRelay });
          window.__goAfterAnswer = document.getElementById('go').textContent;
        }
        if (openError) throw openError;
        socket = new WebSocket(viewerSocketUrl);
        socket.binaryType = 'arraybuffer';
        if (hostEnd) {
          end = window.__hostEndStandIn({ ...hostEnd, channel, toServer: (d) => socket.send(d),
            toPage: (text) => emit('p2p-message', { handle, text }) });
        }
        socket.onmessage = (e) => {
          if (typeof e.data === 'string' && end) end.fromServer(e.data);
          emit('p2p-message', typeof e.data === 'string' ? { handle, text: e.data } : { handle, binary: base64(e.data) });
        };
        socket.onclose = () => emit('p2p-closed', { handle, reason: '' });
        await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = reject; });
        emit('p2p-message', { handle: handle + 1, text: '{"t":"not for this page"}' });
        return { handle, viewer_fingerprint: channel.viewer, host_fingerprint: channel.host };
      }
      if (command === 'p2p_send' && args.handle === handle) return end ? end.fromPage(args.text) : socket.send(args.text);
      if (command === 'p2p_close' && args.handle === handle) {
        if (end) end.closing();
        return socket.close();
      }
      throw new Error('unknown command ' + command);
    },
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };
}
