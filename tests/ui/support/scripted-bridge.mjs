// A desktop page served from ui/ on loopback, with a scripted desktop bridge in
// place of the program: every command call is recorded and answered from a
// table the test controls, and the test delivers events to the page's listeners.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { join, dirname } from 'node:path';

const UI_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'ui');

// Serves one page of ui/ at "/"; anything else is a 404, so a page that tries
// to load another file is noticed through `requests`.
export async function servePage(file) {
  const body = readFileSync(join(UI_DIR, file));
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    if (req.url === '/' || req.url === '/' + file) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(body);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    requests,
    close: () => new Promise((resolve) => { server.close(resolve); server.closeAllConnections(); }),
  };
}

// Runs in the page before its own script. An answer is {value}, {error} or
// either with hold: true, which keeps the call pending until release(command).
function installBridge(initial) {
  const t = { calls: [], handlers: {}, answers: initial, held: [], clipboard: [] };
  t.release = (command) => {
    const mine = t.held.filter((h) => h.command === command);
    t.held = t.held.filter((h) => h.command !== command);
    for (const h of mine) h.settle();
  };
  window.__test = t;
  window.__LANTERNWICK_IPC__ = {
    invoke(command, args) {
      t.calls.push({ command, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      const a = t.answers[command] || { value: null };
      return new Promise((resolve, reject) => {
        const settle = () => ('error' in a ? reject(a.error) : resolve(JSON.parse(JSON.stringify(a.value ?? null))));
        if (a.hold) t.held.push({ command, settle });
        else settle();
      });
    },
    listen(event, handler) {
      (t.handlers[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: { writeText: (text) => { t.clipboard.push(text); return Promise.resolve(); } },
  });
}

export async function openScriptedPage(browser, url, answers, { before } = {}) {
  const page = await browser.newPage();
  await page.addInitScript(installBridge, answers);
  if (before) await before(page);
  await page.goto(url);
  return page;
}

// Commands the page called, optionally only those of one name.
export function calls(page, command) {
  return page.evaluate((c) => window.__test.calls.filter((x) => !c || x.command === c), command);
}

export function clearCalls(page) {
  return page.evaluate(() => { window.__test.calls.length = 0; });
}

export function answer(page, command, entry) {
  return page.evaluate(([c, e]) => { window.__test.answers[c] = e; }, [command, entry]);
}

export function release(page, command) {
  return page.evaluate((c) => window.__test.release(c), command);
}

export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => {
    for (const h of window.__test.handlers[e] || []) h({ event: e, payload: p });
  }, [event, payload]);
}
