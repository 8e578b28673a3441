// A listener on loopback that stands for a server nobody should reach: it notes
// every connection, with the first line it was sent, then closes it.
import { createServer } from 'node:net';

export async function startRecorder() {
  const seen = [];
  const sockets = new Set();
  const listener = createServer((socket) => {
    const entry = { firstLine: '' };
    seen.push(entry);
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    socket.once('data', (bytes) => {
      entry.firstLine = bytes.toString('latin1', 0, Math.min(bytes.length, 200)).split('\r\n')[0];
      socket.destroy();
    });
  });
  await new Promise((resolve, reject) => {
    listener.once('error', reject);
    listener.listen(0, '127.0.0.1', resolve);
  });
  return {
    url: `http://127.0.0.1:${listener.address().port}`,
    seen,
    stop() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => listener.close(resolve));
    },
  };
}
