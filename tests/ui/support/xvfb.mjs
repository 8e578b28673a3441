// A private X server on a free display, and an observer of what reaches its root window.
import { spawn } from 'node:child_process';
import { stopChild } from './processes.mjs';
import { within } from './wait.mjs';

export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x720x24'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });  // a standard error nobody read could fill and stop it
  const stop = () => stopChild(child);
  try {
    const named = new Promise((resolve, reject) => {
      child.once('error', reject);
      child.once('exit', (code) => reject(new Error(`Xvfb exited (${code}) before naming its display`)));
      child.stdio[3].once('data', (d) => resolve(':' + d.toString().trim()));
    });
    return { display: await within(named, 'display named by Xvfb'), stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

// Records key presses (keysym names) and button presses (button, root x, y) on the root window.
export function watchRootInput(display) {
  const child = spawn('stdbuf', ['-oL', 'xev', '-root', '-event', 'keyboard', '-event', 'button'],
    { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'] });
  const keys = [];
  const buttons = [];
  let text = '';
  child.stdout.on('data', (d) => {
    text += d.toString();
    const events = text.split(/\n\n/);
    text = events.pop();
    for (const event of events.map((e) => e.trim())) {
      const key = event.match(/^KeyPress event[\s\S]*\(keysym 0x[0-9a-f]+, ([^)]+)\)/);
      if (key) keys.push(key[1]);
      const button = event.match(/^ButtonPress event[\s\S]*root:\((-?\d+),(-?\d+)\)[\s\S]*button (\d+)/);
      if (button) {
        buttons.push({ x: Number(button[1]), y: Number(button[2]), button: Number(button[3]) });
      }
    }
  });
  return {
    keys,
    buttons,
    stop() { child.kill('SIGTERM'); },
  };
}
