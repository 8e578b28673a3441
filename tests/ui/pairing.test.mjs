// The viewer page's check of an Android host's signed pairing record (sent only by Android
// hosts over the direct path), driven in Chromium with keys made here.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { startServer } from './support/processes.mjs';
import { launchBrowser } from './support/browser.mjs';
import { within } from './support/wait.mjs';

const ID = '123456789';
const VIEWER_FP = 'SHA-256 ' + Array(32).fill('AB').join(':');
// What the host presents on the channel, which the browser verifies, and its fingerprint.
const HOST_CERTIFICATE = 'the certificate the host presents';
const HOST_FP = 'SHA-256 ' + createHash('sha256').update(HOST_CERTIFICATE).digest('hex').toUpperCase().match(/../g).join(':');
// A certificate an answer may name besides the one presented.
const OTHER_FP = 'SHA-256 ' + Array(32).fill('0C').join(':');
let server;
let browser;
let page;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(server.url + '/');
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

function makeKey() {
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  return { privateKey, publicKey: publicKey.export({ type: 'spki', format: 'der' }).toString('base64') };
}

// A pairing record as an Android host signs it; the transcript's first line is read from the page.
async function pairingRecord(key, { encoding = 'der', nonce = 'n-1', hostFp = HOST_FP } = {}) {
  const label = await page.evaluate(() => PAIRING_TRANSCRIPT_LABEL);
  const transcript = [label, ID, VIEWER_FP, hostFp, nonce].join('\n');
  const signature = sign('sha256', Buffer.from(transcript), { key: key.privateKey, dsaEncoding: encoding }).toString('base64');
  return { viewer_fingerprint: VIEWER_FP, host_fingerprint: hostFp, nonce, public_key: key.publicKey, signature };
}

// Runs the check as the challenge handler does, over a direct socket whose offer names the
// viewer's certificate, whose answer names `answerNames` in that order, and whose far end
// presents `presented` on the channel (nothing when null).
function verify(pairing, { answerNames = [HOST_FP], presented = HOST_CERTIFICATE } = {}) {
  return page.evaluate(([record, id, viewerFp, named, certificate]) => {
    const lines = (fps) => 'v=0\r\n' + fps.map((fp) => 'a=fingerprint:' + fp.replace('SHA-256', 'sha-256').toLowerCase() + '\r\n').join('');
    const sock = Object.create(P2PSocket.prototype);
    sock.pc = { localDescription: { sdp: lines([viewerFp]) }, remoteDescription: { sdp: lines(named) },
      sctp: { transport: { getRemoteCertificates: () => (certificate === null ? [] : [new TextEncoder().encode(certificate).buffer]) } } };
    ws = sock;
    S = newSession(id, true);
    return verifyAndroidHostPairing({ t: 'challenge', pairing: record }).then(() => 'ok', (err) => err.message);
  }, [pairing, ID, VIEWER_FP, answerNames, presented]);
}

const MISMATCH = 'The connection fingerprints do not match the Android host signature. Disconnect and try again.';

describe('Android host pairing', () => {
  it('asks to compare the code on first use, pins the key, then trusts only that key', async () => {
    const key = makeKey();
    const first = verify(await pairingRecord(key));
    await page.waitForSelector('#pairDialog[open]');
    const code = await page.textContent('#pairCode');
    assert.match(code, /^\d{6}$/);
    await page.fill('#pairCodeInput', code === '000000' ? '111111' : '000000');
    await page.click('#pairConfirm');
    assert.equal(await page.isVisible('#pairDialog'), true, 'a wrong code keeps the dialog open');
    await page.fill('#pairCodeInput', code);
    await page.click('#pairConfirm');
    assert.equal(await within(first, 'outcome of the confirmed comparison'), 'ok');
    assert.equal(await page.evaluate((id) => localStorage.getItem('wrenmoor.android-host.' + id), ID), key.publicKey);

    // Pinned key: no dialog. Raw signatures, and DER ones whose integers often carry a leading zero byte.
    assert.equal(await verify(await pairingRecord(key, { encoding: 'ieee-p1363', nonce: 'n-2' })), 'ok');
    // One raw signature in 256 begins with the byte that opens a DER one.
    let raw;
    for (let n = 0; !raw || Buffer.from(raw.signature, 'base64')[0] !== 0x30; n++) {
      raw = await pairingRecord(key, { encoding: 'ieee-p1363', nonce: `raw-${n}` });
    }
    assert.equal(await verify(raw), 'ok', 'a raw signature that begins like DER');
    for (let i = 0; i < 8; i++) assert.equal(await verify(await pairingRecord(key, { nonce: `der-${i}` })), 'ok');
    assert.equal(await verify(await pairingRecord(makeKey())),
      'This Android ID has a different saved device key. Verify the host in person before removing its saved pairing.');
  });

  it('refuses altered records and a cancelled comparison', async () => {
    await page.evaluate(() => localStorage.clear());
    const key = makeKey();
    const record = await pairingRecord(key);
    assert.equal(await verify({ ...record, nonce: 'changed' }), 'The Android host signature is invalid. The connection may have been altered.');
    assert.equal(await verify(await pairingRecord(key, { hostFp: VIEWER_FP })), MISMATCH);
    const cancelled = verify(record);
    await page.waitForSelector('#pairDialog[open]');
    await page.click('#pairCancel');
    assert.equal(await within(cancelled, 'outcome of the cancelled comparison'), 'Pairing was cancelled or the codes did not match.');
    assert.equal(await page.evaluate((id) => localStorage.getItem('wrenmoor.android-host.' + id), ID), null);
  });

  it('pairs by the certificate the far end presented, not by the first one its answer names', async () => {
    const key = makeKey();
    await page.evaluate(([id, publicKey]) => localStorage.setItem('wrenmoor.android-host.' + id, publicKey), [ID, key.publicKey]);
    // A record signed over the certificate the answer names first, which the channel never presented.
    const answerNames = [OTHER_FP, HOST_FP];
    assert.equal(await verify(await pairingRecord(key, { hostFp: OTHER_FP }), { answerNames }), MISMATCH);
    // The host's own record, over the same answer.
    assert.equal(await verify(await pairingRecord(key), { answerNames }), 'ok');
    // No certificate presented: nothing to pair by, whatever the answer names.
    assert.equal(await verify(await pairingRecord(key), { presented: null }), MISMATCH);
  });
});
