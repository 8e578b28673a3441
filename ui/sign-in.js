// The viewer page's sign-in: the proofs of the host's password it sends over its
// server, and over a direct channel the SPAKE2 exchange (RFC 9382, suite
// P256-SHA256-HKDF-HMAC) by which this window and the host's end of the channel
// prove to each other that they know the password, bound to the channel's two
// certificates and to the challenge. Every formula here is part of the wire
// contract: the host computes the same (src/protocol/hashes.h and
// src/protocol/direct_sign_in.h).
//
// The cryptography is the noble libraries' (served under vendor/ with their
// licence), handed in by the page, so that this module loads in a test too.

// Fixed label hashed into every second-factor proof; the host uses the same text.
export const TWO_FACTOR_LABEL = 'ostrane-2fa-1';
// The label of the direct sign-in: its additional data and its scalar's prefix.
export const DIRECT_SIGN_IN_LABEL = 'lanternwick-direct-1';

// The suite's fixed points M and N (compressed), as RFC 9382 gives them for P-256.
const M_HEX = '02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f';
const N_HEX = '03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49';
const SHARE_BYTES = 65;
const NOT_A_POINT = 'the other share is not a point';
// The host's end answers the window's share with exactly this many answers, one
// per password the host takes, padded to that count (kDirectSignInAnswers). Each
// answer tests one guess of the password against the window's share, so the
// window takes a reply of no other size: whoever answered gets as many guesses
// as the host has passwords, not as many as it likes.
const HOST_ANSWERS = 2;

export function createSignIn({ p256, sha256, sha512, hmac, hkdf }) {
  const utf8 = (text) => new TextEncoder().encode(text);
  const Point = p256.Point;
  const ORDER = Point.Fn.ORDER;
  const M = Point.fromHex(M_HEX);
  const N = Point.fromHex(N_HEX);

  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  // Exactly `size` bytes of hex, or null.
  const bytesOf = (text, size) => {
    if (typeof text !== 'string' || text.length !== 2 * size || !/^[0-9a-fA-F]*$/.test(text)) return null;
    return Uint8Array.from({ length: size }, (_, i) => parseInt(text.slice(2 * i, 2 * i + 2), 16));
  };
  const numberOf = (bytes) => (bytes.length ? BigInt('0x' + hex(bytes)) : 0n);
  const scalarBytes = (scalar) => bytesOf(scalar.toString(16).padStart(64, '0'), 32);
  const concat = (parts) => {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) { out.set(p, at); at += p.length; }
    return out;
  };
  // A transcript entry: its length as 8 bytes, little-endian, then the bytes.
  const withLength = (bytes) => {
    const out = new Uint8Array(8 + bytes.length);
    new DataView(out.buffer).setBigUint64(0, BigInt(bytes.length), true);
    out.set(bytes, 8);
    return out;
  };
  const reduceScalar = (bytes) => numberOf(bytes) % ORDER;
  const randomScalar = () => {
    for (;;) {
      const s = reduceScalar(crypto.getRandomValues(new Uint8Array(48)));
      if (s !== 0n) return s;
    }
  };

  const sha256hex = (text) => hex(sha256(utf8(text)));
  // A DER certificate as the sign-in names it on both ends of a channel: "sha-256 "
  // and its SHA-256 as upper-case hex pairs joined by ':'.
  const certificateFingerprint = (der) =>
    'sha-256 ' + Array.from(sha256(der), (b) => b.toString(16).padStart(2, '0').toUpperCase()).join(':');
  const passwordSecret = (salt, password) => sha256hex(salt + ':' + password);
  const viewerProof = (secret, nonce) => sha256hex(secret + ':' + nonce);
  const secondFactorProof = (secret, nonce, code) =>
    sha256hex(secret + ':' + nonce + ':' + TWO_FACTOR_LABEL + ':' + sha256hex(code));

  // One party of one SPAKE2 run: 'A' sends pA = x*G + w*M, 'B' sends pB = y*G + w*N.
  function spake2(role, w, secret = randomScalar()) {
    const share = Point.BASE.multiply(secret).add((role === 'A' ? M : N).multiply(w)).toBytes(false);
    return {
      share,
      // The run's keys from the other party's share; throws when that share is no
      // uncompressed point of the group, or one that cancels the password's mask.
      finish(peerShare, { idA, idB, aad }) {
        if (!(peerShare instanceof Uint8Array) || peerShare.length !== SHARE_BYTES || peerShare[0] !== 4) {
          throw new Error(NOT_A_POINT);
        }
        let peer;
        try { peer = Point.fromBytes(peerShare); } catch (_) { throw new Error(NOT_A_POINT); }
        const unmasked = peer.subtract((role === 'A' ? N : M).multiply(w));
        if (unmasked.is0()) throw new Error(NOT_A_POINT);
        const k = unmasked.multiply(secret);
        const [pA, pB] = role === 'A' ? [share, peerShare] : [peerShare, share];
        const tt = concat([utf8(idA), utf8(idB), pA, pB, k.toBytes(false), scalarBytes(w)].map(withLength));
        const main = sha256(tt);
        const keys = hkdf(sha256, main.slice(16), undefined, utf8('ConfirmationKeys' + aad), 32);
        const kcA = keys.slice(0, 16);
        const kcB = keys.slice(16);
        return { ke: main.slice(0, 16), kcA, kcB, confirmA: hmac(sha256, kcA, tt), confirmB: hmac(sha256, kcB, tt) };
      },
    };
  }

  const passwordScalar = (secret) => reduceScalar(sha512(utf8(DIRECT_SIGN_IN_LABEL + ':w:' + secret)));
  const signInContext = (viewerFingerprint, hostFingerprint, nonce) =>
    ({ idA: viewerFingerprint + ' ' + nonce, idB: hostFingerprint + ' ' + nonce, aad: DIRECT_SIGN_IN_LABEL });
  const boundSecondFactorProof = (ke, proof) => hex(hmac(sha256, ke, utf8(proof)));

  // The window's side of one exchange, for a challenge's salt-derived `secret`
  // and `nonce` and the channel's certificates as this side verified them.
  function windowExchange({ secret, nonce, viewerFingerprint, hostFingerprint }) {
    const party = spake2('A', passwordScalar(secret));
    const context = signInContext(viewerFingerprint, hostFingerprint, nonce);
    return {
      shareMessage: () => ({ t: 'pake', share: hex(party.share) }),
      // The confirmation of the first answer of the host end's pake_reply whose
      // own confirmation checks out, with the second-factor `code` (or null)
      // bound to that run; null when none does (whoever answered does not know
      // the password, or sits between this window and the host), and for a reply
      // that is not the host's two answers, each an object.
      confirm(reply, code) {
        const answers = reply && Array.isArray(reply.answers) ? reply.answers : [];
        const isRecord = (answer) => answer !== null && typeof answer === 'object' && !Array.isArray(answer);
        if (answers.length !== HOST_ANSWERS || !answers.every(isRecord)) return null;
        for (let index = 0; index < answers.length; index += 1) {
          const answer = answers[index];
          const share = bytesOf(answer.share, SHARE_BYTES);
          if (!share) continue;
          let keys;
          try { keys = party.finish(share, context); } catch (_) { continue; }
          if (hex(keys.confirmB) !== String(answer.confirm)) continue;
          return {
            t: 'pake_confirm', index, confirm: hex(keys.confirmA),
            second_factor_proof: code === null ? null : boundSecondFactorProof(keys.ke, secondFactorProof(secret, nonce, code)),
          };
        }
        return null;
      },
    };
  }

  return {
    hex, bytesOf, sha256hex, certificateFingerprint, passwordSecret, viewerProof, secondFactorProof,
    spake2, passwordScalar, signInContext, boundSecondFactorProof, windowExchange,
  };
}
