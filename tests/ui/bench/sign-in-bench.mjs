// The window's side of the direct sign-in in Chromium: from the challenge to the
// window's share (the far end's certificate hashed as the exchange names it, its
// SPAKE2 run started), and from the host end's reply (two
// answers; the password is the second, so the window checks both) to the
// window's confirmation. That is what the exchange adds to a direct connect on
// the window, besides one round trip to the host's end and the host's own part
// (bench_sign_in). The host's answers are made in the same page between runs,
// outside the time.
// Last line: window_sign_in_ms_p50=X window_sign_in_ms_p95=Y (target p50 <= 50)
import { startServer } from '../support/processes.mjs';
import { launchBrowser } from '../support/browser.mjs';

const RUNS = 60;
const WARM_UP = 5;
const TARGET_MS = 50;

export async function run() {
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(server.url + '/');
    const { times, loadMs } = await page.evaluate(async ([runs, warmUp]) => {
      const loadStart = performance.now();
      const s = await loadSignIn();
      const loaded = performance.now() - loadStart;
      const fp = (c) => 'sha-256 ' + Array(32).fill(c).join(':');
      // As large as the DER certificate of a host's end.
      const certificate = crypto.getRandomValues(new Uint8Array(400));
      const out = [];
      for (let i = 0; i < runs + warmUp; i += 1) {
        const salt = s.hex(crypto.getRandomValues(new Uint8Array(12)));
        const nonce = s.hex(crypto.getRandomValues(new Uint8Array(16)));
        const t0 = performance.now();
        const secret = s.passwordSecret(salt, 'abcdefgh');
        const hostFingerprint = s.certificateFingerprint(certificate);
        const window = s.windowExchange({ secret, nonce, viewerFingerprint: fp('AB'), hostFingerprint });
        const share = window.shareMessage();
        const shareMs = performance.now() - t0;
        // The host's end, not timed: the permanent password first, then the session one.
        const context = s.signInContext(fp('AB'), hostFingerprint, nonce);
        const answers = ['a permanent password', 'abcdefgh'].map((pw) => {
          const party = s.spake2('B', s.passwordScalar(s.passwordSecret(salt, pw)));
          const keys = party.finish(s.bytesOf(share.share, 65), context);
          return { share: s.hex(party.share), confirm: s.hex(keys.confirmB) };
        });
        const t1 = performance.now();
        const confirm = window.confirm({ t: 'pake_reply', answers }, null);
        const confirmMs = performance.now() - t1;
        if (!confirm || confirm.index !== 1) throw new Error('the window could not check the host\'s answer');
        if (i >= warmUp) out.push(shareMs + confirmMs);
      }
      return { times: out, loadMs: loaded };
    }, [RUNS, WARM_UP]);
    times.sort((a, b) => a - b);
    const at = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
    console.log(`loading the sign-in (the page does it at start, off the connect path): ${loadMs.toFixed(1)} ms`);
    console.log(`window's side of a sign-in, ${RUNS} runs: p50 ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms, ` +
      `max ${times[times.length - 1].toFixed(1)} ms (target p50 <= ${TARGET_MS})`);
    console.log(`window_sign_in_ms_p50=${at(0.5).toFixed(1)} window_sign_in_ms_p95=${at(0.95).toFixed(1)}`);
    process.exitCode = at(0.5) <= TARGET_MS ? 0 : 1;
  } finally {
    await browser.close();
    await server.stop();
  }
}
