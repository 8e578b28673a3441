// How long a test waits for anything asynchronous: long enough for a machine whose
// every core is busy, short enough that a failing test ends instead of hanging.
export const DEADLINE_MS = 30000;

// Polls `check` until it gives a truthy value, which is returned; fails naming
// `what` once `limitMs` has passed.
export async function until(check, what, limitMs = DEADLINE_MS) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 15));
  }
}

// Settles as `promise` does, or fails naming `what` once `limitMs` has passed.
export function within(promise, what, limitMs = DEADLINE_MS) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${limitMs} ms`)), limitMs);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}
