// The Node side of signalling used by the browser tests, against the C++
// topic-service stand-in; payloads must read the same in both implementations.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startTopicService, p2pSignal, p2pTopic, subscribe, publish, encodeSignalPayload, decodeSignalPayload, PARTNER_NOT_FOUND,
} from './support/signalling.mjs';

// Made with zlib as the host's encoder makes it (level 9, raw DEFLATE).
const HOST_PAYLOAD = 'tq1:q1YqUbJSSswrLk8tUtJRKkotyKkECgCZxSkFQEaZrUFMUUweWConESSVUVJSUGylrw/m66VWJOYW5KQq1QIA';

let service;
before(async () => { service = await startTopicService(); });
after(async () => { await service?.stop(); });

describe('signalling through the topic-service stand-in', () => {
  it('derives the host topic as the host does', () => {
    assert.equal(p2pTopic('123456789'), 'tqp-713dc7974108c4581493b378');
  });

  it('reads its own payloads and refuses what is not one', () => {
    const envelope = { t: 'offer', reply: 'tqr-1', sdp: 'v=0\r\n', relay: '' };
    assert.deepEqual(decodeSignalPayload(encodeSignalPayload(envelope)), envelope);
    assert.deepEqual(decodeSignalPayload(HOST_PAYLOAD), { t: 'answer', reply: '', sdp: 'v=0\r\n', relay: 'https://relay.example' });
    for (const bad of ['', 'tq1:', 'TQ1:abc', 'tq1:abc', encodeSignalPayload(envelope) + '\n']) {
      assert.equal(decodeSignalPayload(bad), null, bad);
    }
  });

  it('gets the answer a host posts on the reply topic, and no answer means the partner is not found', async (t) => {
    const id = '987654321';
    const host = subscribe(service.url, p2pTopic(id), (text) => {
      const offer = decodeSignalPayload(text);
      if (offer && offer.t === 'offer') {
        publish(service.url, offer.reply, encodeSignalPayload({ t: 'answer', sdp: 'answer to ' + offer.sdp, relay: 'https://relay.example' }));
      }
    });
    t.after(() => host.stop());
    await host.opened;
    const answer = await p2pSignal({ base: service.url, id, sdp: 'offer-sdp' });
    assert.deepEqual(answer, { sdp: 'answer to offer-sdp' });
    await assert.rejects(p2pSignal({ base: service.url, id: '111111111', sdp: 'x', waitMs: 300 }), { message: PARTNER_NOT_FOUND });
  });
});
