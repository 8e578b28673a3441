// The host's end of a direct channel, in the page, for the stand-ins that bridge
// a page's channel straight to the server's viewer socket: it answers the
// window's sign-in exchange with the host's password and the channel's
// certificates, as the host's own end does, and hands the server the plain
// proofs. It runs the exchange's other side with the page's own sign-in module.
// Every text the page sends is kept in window.__fromPage.

// Runs in the page before its script (page.addInitScript), before the stand-in
// that uses it.
export function installHostEndStandIn() {
  window.__fromPage = [];
  // `password`: the host's; `channel`: {viewer, host} certificates; `toServer`
  // and `toPage` send a text on.
  window.__hostEndStandIn = ({ password, channel, toServer, toPage }) => {
    let challenge = null;
    let answers = null;
    let queue = Promise.resolve(); // the page's texts in order, the exchange's awaited
    const answer = async (m) => {
      const signIn = await window.loadSignIn();
      const secret = signIn.passwordSecret(challenge.salt, password);
      const context = signIn.signInContext(channel.viewer, channel.host, challenge.nonce);
      const share = signIn.bytesOf(m.share, 65);
      answers = [secret, null].map((s) => {
        const party = signIn.spake2('B', signIn.passwordScalar(s || Math.random().toString()));
        return { secret: s, party, keys: party.finish(share, context) };
      });
      toPage(JSON.stringify({ t: 'pake_reply', answers: answers.map((a) => ({
        share: signIn.hex(a.party.share), confirm: signIn.hex(a.keys.confirmB) })) }));
    };
    const confirm = async (m) => {
      const signIn = await window.loadSignIn();
      const a = answers && answers[m.index];
      const ok = a && a.secret && signIn.hex(a.keys.confirmA) === m.confirm;
      let second = null;
      if (ok && typeof m.second_factor_proof === 'string') {
        // The host would check its codes; this stand-in knows the one the test typed.
        const code = window.__hostEndCode || '';
        const plain = signIn.secondFactorProof(a.secret, challenge.nonce, code);
        second = signIn.boundSecondFactorProof(a.keys.ke, plain) === m.second_factor_proof ? plain : m.second_factor_proof;
      }
      answers = null;
      toServer(JSON.stringify({ t: 'auth', proof: ok ? signIn.viewerProof(a.secret, challenge.nonce) : '',
        second_factor_proof: second }));
    };
    return {
      fromServer(text) {
        try {
          const m = JSON.parse(text);
          if (m && m.t === 'challenge') challenge = m;
        } catch (_) { /* not a control message */ }
      },
      // The channel ends: an answered exchange that was not confirmed costs the host a
      // wrong password, as at the host's own end.
      closing() {
        if (answers) toServer(JSON.stringify({ t: 'auth', proof: '', second_factor_proof: null }));
        answers = null;
      },
      fromPage(data) {
        if (typeof data === 'string') window.__fromPage.push(data);
        queue = queue.then(async () => {
          let m = null;
          try { m = typeof data === 'string' ? JSON.parse(data) : null; } catch (_) { /* passed on */ }
          if (m && m.t === 'pake' && challenge) return answer(m);
          if (m && m.t === 'pake_confirm') return confirm(m);
          return toServer(data);
        });
      },
    };
  };
}
