// Debian's Chromium driven by playwright-core, with a fresh profile per launch.
import { chromium } from 'playwright-core';
import { rmSync } from 'node:fs';
import { makeTempDir } from './processes.mjs';
import { DEADLINE_MS } from './wait.mjs';

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-quic',
];

export async function launchBrowser({ viewport = { width: 1280, height: 800 }, args = [] } = {}) {
  const profile = makeTempDir('lw-chromium-');
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: [...CHROMIUM_ARGS, ...args],
      viewport,
      timeout: DEADLINE_MS,
    });
  } catch (err) {
    rmSync(profile, { recursive: true, force: true });
    throw err;
  }
  // Every wait and action of its pages gets the suite's deadline.
  context.setDefaultTimeout(DEADLINE_MS);
  return {
    context,
    profile,
    async newPage() { return context.newPage(); },
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
