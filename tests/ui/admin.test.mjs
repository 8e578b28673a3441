// The admin page in Chromium against the real server's admin interface.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './support/processes.mjs';
import { launchBrowser } from './support/browser.mjs';
import { ScriptedHost, connectViewer } from './support/scripted-host.mjs';
import { until, within } from './support/wait.mjs';

let server;
let browser;
let office;
let lab;
let viewer;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  office = await ScriptedHost.start(server.url, { name: 'Front <b>desk</b>', os: 'linux x86_64' });
  lab = await ScriptedHost.start(server.url, { name: 'Lab', os: 'windows x86_64' });
  viewer = await connectViewer(server.url, office.id, office.password);
});

after(async () => {
  viewer?.ws.close();
  await office?.stop();
  await lab?.stop();
  await browser?.close();
  await server?.stop();
});

async function signIn(page, token) {
  await page.fill('#token', token);
  await page.click('#signin');
}

function waitForNote(id, note) {
  const hostNote = async () => {
    const res = await fetch(server.url + '/api/hosts', { headers: { Authorization: 'Bearer ' + server.adminToken } });
    return (await res.json()).find((h) => h.id === id)?.note;
  };
  return until(async () => await hostNote() === note, 'the note to reach the server');
}

function formatted(id) { return id.replace(/(\d{3})(?=\d)/g, '$1 '); }

async function deviceRows(page) {
  return page.$$eval('#devices tr', (rows) => rows.map((r) => Array.from(r.cells, (c) => c.textContent)));
}

describe('admin page', () => {
  it('refuses a wrong token and signs in with the right one, which survives a reload', async () => {
    const page = await browser.newPage();
    await page.goto(server.url + '/admin');
    assert.equal(await page.title(), 'Lanternwick Admin');
    // The token is never logged: the hint names the places it can be found.
    const hint = await page.textContent('#login p');
    assert.match(hint, /admin_token/);
    assert.match(hint, /OSTRANE_ADMIN_TOKEN/);
    assert.doesNotMatch(hint, /printed/i);
    await signIn(page, 'not-the-token');
    await page.waitForFunction(() => document.getElementById('lerr').textContent === 'Invalid token');
    assert.equal(await page.isVisible('#app'), false);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tq.token')), null);

    await signIn(page, `  ${server.adminToken}  `);
    await page.waitForSelector('#app:not(.hidden)');
    assert.equal(await page.isVisible('#login'), false);
    assert.equal(await page.isVisible('#tabs'), true);
    await page.reload();
    await page.waitForSelector('#app:not(.hidden)');
    await page.click('#logout');
    assert.equal(await page.isVisible('#login'), true);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tq.token')), null);
    assert.equal(await page.inputValue('#token'), '', 'signing out leaves no token to sign in with again');
    await page.close();
  });

  it('lists devices with their state, shows names as text, filters, and keeps a saved note', async () => {
    const page = await browser.newPage();
    await page.goto(server.url + '/admin');
    await signIn(page, server.adminToken);
    await page.waitForFunction(() => document.querySelectorAll('#devices tr').length === 2);
    const rows = await deviceRows(page);
    const officeRow = rows.find((r) => r[1] === formatted(office.id));
    assert.deepEqual(officeRow.slice(1, 6), [formatted(office.id), 'Front <b>desk</b>', 'linux x86_64 · v0.1.0', 'online', '127.0.0.1']);
    assert.equal(officeRow[0], '1▸', 'one admitted viewer');
    assert.equal(await page.$$eval('#devices b', (b) => b.length), 0, 'markup in a name is not interpreted');
    assert.equal(await page.textContent('#kOnline'), '2');
    assert.equal(await page.textContent('#kTotal'), '2');
    assert.equal(await page.textContent('#kSessions'), '1');
    const link = await page.getAttribute(`#devices a`, 'href');
    assert.match(link, /^\/\?id=\d{9}$/);

    const note = page.locator(`#devices input.note[data-id="${lab.id}"]`);
    await note.fill('Office printer <script>');
    await note.press('Tab'); // commits the change
    await waitForNote(lab.id, 'Office printer <script>');
    await page.reload();
    await page.waitForFunction((id) => {
      const field = document.querySelector(`#devices input.note[data-id="${id}"]`);
      return field && field.value === 'Office printer <script>';
    }, lab.id);

    await page.fill('#q', 'office');
    assert.deepEqual((await deviceRows(page)).map((r) => r[1]), [formatted(lab.id)]);
    await page.fill('#q', 'nothing matches this');
    assert.deepEqual(await deviceRows(page), [['No devices yet. Run the host agent with --server pointing here.']]);
    await page.fill('#q', '');
    assert.equal((await deviceRows(page)).length, 2);
    await page.close();
  });

  it('fits a narrow window: wide tables scroll inside their panel', async () => {
    const page = await browser.newPage();
    await page.setViewportSize({ width: 420, height: 700 });
    await page.goto(server.url + '/admin');
    await signIn(page, server.adminToken);
    await page.waitForSelector('#sessions button', { state: 'attached' });
    for (const tab of ['devices', 'sessions', 'audit']) {
      await page.click(`#tabs button[data-tab="${tab}"]`);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), tab);
    }
    await page.close();
  });

  it('kicks a session and shows the events in the audit tab', async () => {
    const page = await browser.newPage();
    await page.goto(server.url + '/admin');
    await signIn(page, server.adminToken);
    await page.click('#tabs button[data-tab="sessions"]');
    assert.equal(await page.isVisible('[data-panel="sessions"]'), true);
    assert.equal(await page.isVisible('[data-panel="devices"]'), false);
    await page.waitForSelector('#sessions button');
    const cells = await page.$$eval('#sessions tr:first-child td', (c) => c.map((x) => x.textContent));
    assert.match(cells[0], /^#\d+$/);
    assert.deepEqual(cells.slice(1, 4), [formatted(office.id), '127.0.0.1', 'active']);

    await page.click('#sessions button');
    await within(viewer.closed, 'close of the kicked viewer');
    assert.ok(viewer.messages.some((m) => m.t === 'closed' && m.reason === 'Disconnected by administrator'));
    await page.waitForFunction(() => document.getElementById('sessions').textContent === 'No sessions right now.');
    await until(() => office.left.length === 1, 'viewer_left at the host');

    await page.click('#tabs button[data-tab="audit"]');
    await page.waitForFunction(() => document.querySelector('#audit .ev-session_kicked'));
    const events = await page.$$eval('#audit tr', (rows) => rows.map((r) => r.cells[1].textContent));
    for (const event of ['session kicked', 'session start', 'connect attempt', 'host online']) assert.ok(events.includes(event), event);
    assert.equal(events[0], 'session kicked', 'newest first');
    const kicked = await page.$$eval('#audit tr:first-child td', (c) => c.map((x) => x.textContent));
    assert.deepEqual(kicked.slice(2), [formatted(office.id), cells[0].slice(1), '127.0.0.1', 'by admin']);
    await page.close();
  });

  it('says when a refresh fails, and signs out when the token is refused during one', async () => {
    for (const [status, staysSignedIn] of [[500, true], [401, false]]) {
      const page = await browser.newPage();
      await page.goto(server.url + '/admin');
      await signIn(page, server.adminToken);
      await page.waitForFunction(() => document.getElementById('updated').textContent.startsWith('Updated '));
      await page.route('**/api/sessions', (route) => route.fulfill({ status, contentType: 'text/plain', body: 'refused' }));
      await page.click('#tabs button[data-tab="sessions"]'); // refreshes at once
      await page.waitForFunction(() => document.getElementById('updated').textContent === 'Update failed');
      assert.equal(await page.isVisible('#app'), staysSignedIn, `status ${status}`);
      assert.equal(await page.isVisible('#login'), !staysSignedIn, `status ${status}`);
      await page.close();
    }
  });

  it('keeps a half-typed note when a refresh asked before the field took the focus answers', async () => {
    const page = await browser.newPage();
    await page.goto(server.url + '/admin');
    await signIn(page, server.adminToken);
    await page.waitForFunction(() => document.querySelectorAll('#devices tr').length === 2);
    // Counts the refreshes that have ended; a tab's click runs one.
    await page.evaluate(() => {
      const original = refresh;
      window.__refreshed = 0;
      refresh = async () => { try { await original(); } finally { window.__refreshed += 1; } };
    });
    let asked;
    const hostsAsked = new Promise((resolve) => { asked = resolve; });
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/hosts', async (route) => { asked(); await held; await route.continue(); });
    await page.click('#tabs button[data-tab="devices"]');
    await within(hostsAsked, 'request for the device list');
    const note = page.locator(`#devices input.note[data-id="${office.id}"]`);
    await note.fill('half-typ');
    release();
    await page.waitForFunction(() => window.__refreshed === 1);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), office.id, 'the field keeps the focus');
    assert.equal(await note.inputValue(), 'half-typ');
    await page.close();
  });

  it('signs out when the token stops working', async () => {
    const page = await browser.newPage();
    await page.goto(server.url + '/admin');
    await page.evaluate(() => sessionStorage.setItem('tq.token', 'stale-token'));
    await page.reload();
    await page.waitForFunction(() => document.getElementById('lerr').textContent === 'Invalid token');
    assert.equal(await page.isVisible('#login'), true);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tq.token')), null);
    await page.close();
  });
});
