// The main-window page in Chromium against a scripted desktop bridge: each
// control's command and arguments, each event's rendering, each error text,
// and texts from peers or the network inserted as text.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import jpeg from 'jpeg-js';
import { launchBrowser } from './support/browser.mjs';
import { servePage, openScriptedPage, calls, clearCalls, answer, release, emit } from './support/scripted-bridge.mjs';

const HOSTILE = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
const LONG = 'w'.repeat(4000);
const PNG_1X1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

const INFO = {
  id: '123456789', password: 'pw-one', server: 'http://127.0.0.1:21118', name: 'Desk', permanent: false,
  ask_to_accept: true, blank_screen_on_connect: false, screen_blanking_supported: true, auto_lock_supported: true,
  lock_after_disconnect: false, two_factor_enabled: false, recovery_codes_remaining: 0, start_at_login: false,
  start_at_login_supported: true, run_server: true,
  server_state: { state: 'running', lan_url: 'http://192.168.1.5:21118' }, status: 'Ready', lan_ip: '192.168.1.5',
  internet: false, internet_state: { state: 'off' }, team_code: null, turn_credentials_url: null, version: '0.5.6',
};
const info = (over = {}) => ({ value: { ...INFO, ...over } });

let site;
let browser;

before(async () => {
  site = await servePage('index.html');
  browser = await launchBrowser({ viewport: { width: 1000, height: 760 } });
});

after(async () => {
  await browser?.close();
  await site?.close();
});

async function open(answers = {}, options = {}) {
  const page = await openScriptedPage(options.browser || browser, site.url, { get_info: info(), discover_servers: { value: [] }, ...answers }, options);
  await page.waitForFunction(() => window.__test.calls.some((c) => c.command === 'get_info'));
  return page;
}

const text = (page, sel) => page.$eval(sel, (n) => n.textContent);
const value = (page, sel) => page.$eval(sel, (n) => n.value);
const hidden = (page, sel) => page.$eval(sel, (n) => n.closest('.hidden') !== null);

// Waits until the element's text (or value) is the expected one; names the actual one otherwise.
async function shows(page, sel, expected, prop = 'textContent') {
  try {
    await page.waitForFunction(([s, e, p]) => document.querySelector(s)?.[p] === e, [sel, expected, prop]);
  } catch {
    assert.equal(await page.$eval(sel, (n, p) => n[p], prop), expected, sel);
  }
}

async function lastCall(page, command) {
  await page.waitForFunction((c) => window.__test.calls.some((x) => x.command === c), command);
  const list = await calls(page, command);
  return list[list.length - 1].args;
}

async function refresh(page) {
  await page.evaluate(() => load());
}

async function openSettings(page) {
  await page.click('#openSettings');
  await page.waitForFunction(() => document.getElementById('settings').open);
}

async function nothingInjected(page) {
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.$$eval('img', (l) => l.length), 1, 'the only image is the QR code');
}

describe('main-window page', () => {
  it('shows the placeholders until the program has an id, then this desk, the status and the settings', async () => {
    const page = await open({ get_info: info({ id: null, status: 'Starting…' }) });
    assert.equal(await page.title(), 'Lanternwick');
    await shows(page, '#myPw', 'pw-one');
    assert.equal(await text(page, '#myId'), '— — —');
    assert.equal(await text(page, '#statusText'), 'Starting…');
    assert.equal(await page.$eval('#status', (n) => n.classList.contains('ok')), false);
    assert.equal(await text(page, '#sessions'), 'No one is connected.');
    assert.equal(await hidden(page, '#banner'), false);
    assert.equal(await page.isVisible('#banner'), false);
    assert.equal(await hidden(page, '#setup'), true);

    await answer(page, 'get_info', info({ server_state: { state: 'running', lan_url: HOSTILE } }));
    await openSettings(page);
    await shows(page, '#myId', '123 456 789');
    await shows(page, '#statusText', 'Ready');
    assert.equal(await page.$eval('#status', (n) => n.classList.contains('ok') && n.title === 'Ready'), true);
    assert.equal(await value(page, '#server'), INFO.server);
    assert.equal(await value(page, '#name'), 'Desk');
    assert.equal(await value(page, '#turnCredentialsUrl'), '');
    assert.equal(await page.isChecked('#runServer'), true);
    assert.equal(await page.isChecked('#askAccept'), true);
    assert.equal(await page.isChecked('#blankScreen'), false);
    assert.equal(await text(page, '#factorStatus'), 'Disabled. Add an authenticator code to your remote-access password.');
    assert.equal(await hidden(page, '#factorBegin'), false);
    assert.equal(await hidden(page, '#factorDisable'), true);
    assert.equal(await text(page, '#permState'), 'No unattended password.');
    assert.equal(await text(page, '#ver'), 'Version 0.5.6');
    assert.equal(await text(page, '#myIp'), '192.168.1.5');
    assert.equal(await text(page, '#lanInfo'),
      'This PC is the server. On other computers, set server to ' + HOSTILE + ' (or open it in a browser to control a PC without installing).');
    assert.equal(await text(page, '#lanInfo b'), HOSTILE);

    await answer(page, 'get_info', info({
      two_factor_enabled: true, recovery_codes_remaining: 7, permanent: true, blank_screen_on_connect: true,
      screen_blanking_supported: false, auto_lock_supported: false, start_at_login_supported: false,
      server_state: { state: 'failed', error: 'address in use (os error 98)' }, status: 'Offline: gone', server: 'https://new.example',
    }));
    await page.focus('#name');
    await page.fill('#name', 'typing');
    await refresh(page);
    assert.equal(await text(page, '#factorStatus'), 'Enabled for all new connections. 7 recovery codes remain.');
    assert.equal(await hidden(page, '#factorBegin'), true);
    assert.equal(await hidden(page, '#factorDisable'), false);
    assert.equal(await text(page, '#permState'), 'Unattended password is set (no prompt for it).');
    assert.equal(await page.isChecked('#blankScreen'), true);
    for (const id of ['#blankScreenSetting', '#autoLockSetting', '#startAtLoginSetting']) assert.equal(await hidden(page, id), true, id);
    assert.equal(await text(page, '#lanInfo'), 'Server could not start: address in use (os error 98)');
    assert.equal(await text(page, '#statusText'), 'Offline: gone');
    assert.equal(await value(page, '#server'), 'https://new.example');
    assert.equal(await value(page, '#name'), 'typing', 'a field being typed in is left alone');

    await answer(page, 'get_info', info({ server_state: { state: 'off' } }));
    await refresh(page);
    assert.equal(await hidden(page, '#lanInfo'), true);
    await nothingInjected(page);
    assert.deepEqual(site.requests.filter((u) => u !== '/favicon.ico').every((u) => u === '/'), true, 'the page loads no other file');
    await page.close();
  });

  it('renders every host event, with texts from peers inserted as text', async () => {
    const page = await open();
    await shows(page, '#statusText', 'Ready');
    // The regular refresh redraws the id and status from get_info: it is held while the events are checked.
    await answer(page, 'get_info', { ...info(), hold: true });
    await emit(page, 'host-event', { type: 'connecting', url: 'ws://x/ws/host' });
    assert.equal(await text(page, '#statusText'), 'Connecting…');
    assert.equal(await page.$eval('#status', (n) => n.classList.contains('ok')), false);
    await emit(page, 'host-event', { type: 'registered', id: '987654321' });
    assert.equal(await text(page, '#myId'), '987 654 321');
    assert.equal(await text(page, '#statusText'), 'Ready');
    assert.equal(await page.$eval('#status', (n) => n.classList.contains('ok')), true);

    await emit(page, 'host-event', { type: 'session_started', sid: 7, ip: HOSTILE });
    await emit(page, 'host-event', { type: 'session_started', sid: 9, ip: LONG });
    await emit(page, 'host-event', { type: 'session_started', sid: 7, ip: '10.0.0.7' });
    assert.deepEqual(await page.$$eval('#sessions .sess', (l) => l.map((n) => n.textContent)),
      ['LIVE#7 from 10.0.0.7', 'LIVE#9 from ' + LONG]);
    assert.equal(await page.isVisible('#banner'), true);
    assert.equal(await page.$eval('main', (m) => m.scrollWidth <= m.clientWidth), true, 'a long address wraps');
    await emit(page, 'host-event', { type: 'session_ended', sid: 7 });
    assert.deepEqual(await page.$$eval('#sessions .sess', (l) => l.map((n) => n.textContent)), ['LIVE#9 from ' + LONG]);

    await emit(page, 'host-event', { type: 'error', message: HOSTILE });
    assert.equal(await text(page, '#statusText'), HOSTILE);
    await emit(page, 'host-event', { type: 'incoming', sid: 3, ip: '1.2.3.4' });
    await emit(page, 'host-event', { type: 'something_new', message: 'x' });
    await emit(page, 'host-event', 'not an object');
    assert.equal(await text(page, '#statusText'), HOSTILE);

    await emit(page, 'host-event', { type: 'disconnected', reason: HOSTILE });
    assert.equal(await text(page, '#statusText'), 'Offline: ' + HOSTILE);
    assert.equal(await text(page, '#sessions'), 'No one is connected.');
    assert.equal(await page.isVisible('#banner'), false);
    await nothingInjected(page);
    await page.close();
  });

  it('says after what the host says that discovery by address is off, and why, until the desktop has its port again', async () => {
    const off = 'another program holds UDP port 21119';
    const line = (said) => said + ' · Discovery by address is off: ' + off;
    const page = await open({ get_info: info({ status: line('Ready'), discovery_off: off }) });
    await shows(page, '#statusText', line('Ready'));
    assert.equal(await page.$eval('#status', (n) => n.classList.contains('ok')), false);
    // The regular refresh is held while the events are checked.
    await answer(page, 'get_info', { ...info({ status: line('Ready'), discovery_off: off }), hold: true });
    await emit(page, 'host-event', { type: 'connecting', url: 'ws://x/ws/host' });
    assert.equal(await text(page, '#statusText'), line('Connecting…'));
    await emit(page, 'host-event', { type: 'registered', id: '987654321' });
    assert.equal(await text(page, '#statusText'), line('Ready'));

    await answer(page, 'get_info', info({ discovery_off: null }));
    await emit(page, 'discovery', { off: null });
    await shows(page, '#statusText', 'Ready');
    assert.equal(await page.$eval('#status', (n) => n.classList.contains('ok')), true);
    await emit(page, 'host-event', { type: 'registered', id: '987654321' });
    assert.equal(await text(page, '#statusText'), 'Ready');
    await page.close();
  });

  it('shows a failed password attempt until the refresh four seconds later', async (t) => {
    // The fake clock belongs to the whole browser context: this test gets its own.
    const own = await launchBrowser();
    t.after(() => own.close());
    // Paused before the page loads, so the page's timers start at a known time
    // however long it takes to open. Nothing runs on the blank page yet, so any
    // later time will do; a minute later leaves a busy machine room between the
    // two calls.
    const pauseBeforeLoad = async (p) => {
      await p.clock.install({ time: 0 });
      await p.clock.pauseAt(await p.evaluate(() => Date.now()) + 60000);
    };
    const page = await open({}, { browser: own, before: pauseBeforeLoad });
    // Halfway between two regular refreshes.
    await page.clock.runFor(2500);
    await shows(page, '#statusText', 'Ready');
    await emit(page, 'host-event', { type: 'auth_failed', sid: 4, ip: '10.9.8.7' });
    assert.equal(await text(page, '#statusText'), 'Wrong password attempt from 10.9.8.7');
    await clearCalls(page);
    await page.clock.runFor(2000);
    assert.equal((await calls(page, 'get_info')).length, 0);
    assert.equal(await text(page, '#statusText'), 'Wrong password attempt from 10.9.8.7');
    await page.clock.runFor(2100);
    assert.equal((await calls(page, 'get_info')).length, 2, 'the regular refresh and the one after the attempt');
    await shows(page, '#statusText', 'Ready');
  });

  it('asks about incoming connections one at a time, in arrival order', async () => {
    const page = await open();
    const request = (sid, ip) => emit(page, 'host-event', { type: 'approval_request', sid, ip });
    await request(1, '10.0.0.1');
    await request(2, HOSTILE);
    await request(3, '10.0.0.3');
    assert.equal(await page.$eval('#approve', (d) => d.open), true);
    assert.equal(await text(page, '#approveText'), 'Someone at 10.0.0.1 wants to connect.');
    await page.click('#accept');
    await shows(page, '#approveText', 'Someone at ' + HOSTILE + ' wants to connect.');
    await page.keyboard.press('Escape');
    await shows(page, '#approveText', 'Someone at 10.0.0.3 wants to connect.');
    assert.equal(await page.$eval('#approve', (d) => d.open), true);

    await request(4, '10.0.0.4');
    await request(5, '10.0.0.5');
    await emit(page, 'host-event', { type: 'session_ended', sid: 4 });
    assert.equal(await text(page, '#approveText'), 'Someone at 10.0.0.3 wants to connect.');
    await emit(page, 'host-event', { type: 'session_ended', sid: 3 });
    assert.equal(await text(page, '#approveText'), 'Someone at 10.0.0.5 wants to connect.');
    await page.click('#deny');
    assert.equal(await page.$eval('#approve', (d) => d.open), false);
    assert.deepEqual((await calls(page, 'respond')).map((c) => c.args),
      [{ sid: 1, accept: true }, { sid: 2, accept: false }, { sid: 5, accept: false }]);
    await nothingInjected(page);
    await page.close();
  });

  it('quits only with the password and shows the refusal', async () => {
    const page = await open({ quit_app: { error: 'Incorrect Lanternwick password.' } });
    await emit(page, 'request-quit', null);
    assert.equal(await page.$eval('#quitPrompt', (d) => d.open), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'quitPassword');
    await page.fill('#quitPassword', 'wrong');
    await page.click('#confirmQuit');
    await shows(page, '#quitError', 'Incorrect Lanternwick password.');
    assert.equal(await value(page, '#quitPassword'), '');
    assert.equal(await page.isEnabled('#confirmQuit'), true);
    assert.deepEqual(await lastCall(page, 'quit_app'), { password: 'wrong' });

    await page.click('#cancelQuit');
    assert.equal(await page.$eval('#quitPrompt', (d) => d.open), false);
    await emit(page, 'request-quit', null);
    assert.equal(await text(page, '#quitError'), '');
    await answer(page, 'quit_app', { value: null });
    await page.fill('#quitPassword', 'right one');
    await page.press('#quitPassword', 'Enter');
    await page.waitForFunction(() => window.__test.calls.filter((c) => c.command === 'quit_app').length === 2);
    assert.deepEqual(await lastCall(page, 'quit_app'), { password: 'right one' });
    assert.equal(await text(page, '#quitError'), '');
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#quitPrompt', (d) => d.open), false);
    await page.close();
  });

  it('offers the quit prompt itself where no tray icon is shown, and names the desktop session', async () => {
    const quitTexts = (page) => page.evaluate(() => [document.getElementById('quitHint').textContent,
      document.getElementById('loginQuitHint').textContent]);
    const withTray = await open({ 'tray.is_shown': { value: true } });
    await withTray.waitForFunction(() => window.__test.calls.some((c) => c.command === 'tray.is_shown'));
    assert.equal(await withTray.isVisible('#openQuit'), false);
    assert.deepEqual(await quitTexts(withTray),
      ['Close to keep running · tray menu to quit', 'Use the tray menu and password prompt to quit.']);
    await withTray.close();

    const page = await open({ 'tray.is_shown': { value: false }, quit_app: { error: 'Incorrect Lanternwick password.' } });
    await page.waitForSelector('#openQuit', { state: 'visible' });
    assert.deepEqual(await quitTexts(page), ['Close to keep running · start Lanternwick again to reopen · Quit… to quit',
      'Use Quit… at the top of the main window and the password prompt to quit.']);
    await page.click('#openQuit');
    assert.equal(await page.$eval('#quitPrompt', (d) => d.open), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'quitPassword');
    await page.fill('#quitPassword', 'wrong');
    await page.press('#quitPassword', 'Enter');
    await shows(page, '#quitError', 'Incorrect Lanternwick password.');
    assert.deepEqual(await lastCall(page, 'quit_app'), { password: 'wrong' });

    // The settings speak of this system's desktop session, not of other systems.
    await page.click('#cancelQuit');
    await openSettings(page);
    assert.equal(await text(page, '#blankScreenSetting .muted'), 'Lanternwick powers off the monitors of the desktop ' +
      'session and retries if remote input wakes them. It requires an Xorg (X11) session. This is experimental: ' +
      'test your displays before relying on it. Displays restore after the last viewer disconnects.');
    assert.match(await text(page, '#startAtLoginSetting .muted'),
      /^Requires a permanent access password\. Starts after you sign in to the desktop session; it does not bypass/);
    await page.close();
  });

  it('connects by id or address and keeps the five latest targets', async () => {
    const page = await open({ open_viewer: { value: null, hold: true } });
    for (const [typed, shown] of [['1234567', '123 456 7'], ['192.168.1.10', '192.168.1.10'], ['pc:21118', 'pc:21118']]) {
      await page.fill('#partner', '');
      await page.type('#partner', typed);
      assert.equal(await value(page, '#partner'), shown);
    }
    await page.fill('#partner', '123 456 789');
    await page.press('#partner', 'Enter');
    await shows(page, '#connectBtn', 'Finding partner…');
    assert.equal(await page.isDisabled('#connectBtn'), true);
    await release(page, 'open_viewer');
    await shows(page, '#connectBtn', 'Connect');
    assert.equal(await page.isEnabled('#connectBtn'), true);
    assert.deepEqual(await lastCall(page, 'open_viewer'), { id: '123 456 789' });
    const recent = () => page.evaluate(() => JSON.parse(localStorage.getItem('tq.recent')));
    assert.deepEqual(await recent(), ['123456789']);
    assert.equal(await text(page, '#recentLabel'), 'Recent');
    assert.deepEqual(await page.$$eval('#recent button', (l) => l.map((b) => b.textContent)), ['123 456 789']);

    await answer(page, 'open_viewer', { value: null });
    for (const target of ['  192.168.1.10  ', '111111', '222222', '333333', '444444']) {
      await page.fill('#partner', target);
      await page.click('#connectBtn');
      await shows(page, '#connectBtn', 'Connect');
    }
    assert.deepEqual(await recent(), ['444444', '333333', '222222', '111111', '192.168.1.10']);
    await page.click('#recent button:text-is("192.168.1.10")');
    await shows(page, '#recent button', '192.168.1.10');
    assert.deepEqual(await lastCall(page, 'open_viewer'), { id: '192.168.1.10' });
    assert.deepEqual(await recent(), ['192.168.1.10', '444444', '333333', '222222', '111111']);

    const refusal = 'No Lanternwick answered at 10.0.0.1. Make sure Lanternwick is open there and allowed in Windows Firewall.';
    await answer(page, 'open_viewer', { error: refusal });
    await page.fill('#partner', '10.0.0.1');
    await page.click('#connectBtn');
    await shows(page, '#connErr', refusal);
    assert.equal(await text(page, '#connectBtn'), 'Connect');
    assert.deepEqual(await recent(), ['192.168.1.10', '444444', '333333', '222222', '111111']);

    await page.reload();
    await page.waitForSelector('#recent button');
    assert.deepEqual(await page.$$eval('#recent button', (l) => l.map((b) => b.textContent)),
      ['192.168.1.10', '444 444', '333 333', '222 222', '111 111']);
    await page.evaluate(() => localStorage.setItem('tq.recent', '{not json'));
    await page.reload();
    await shows(page, '#myPw', 'pw-one');
    assert.equal(await page.$$eval('#recent button', (l) => l.length), 0);
    assert.equal(await text(page, '#recentLabel'), '');
    await page.close();
  });

  it('copies the id and password, makes a new password and ends all sessions', async () => {
    const page = await open({ new_password: { value: 'fresh-pw' } });
    await shows(page, '#myId', '123 456 789');
    await page.click('#copyId');
    await page.click('#copyPw');
    await page.click('#newPw');
    await shows(page, '#myPw', 'fresh-pw');
    assert.deepEqual(await page.evaluate(() => window.__test.clipboard), ['123456789', 'pw-one']);
    await emit(page, 'host-event', { type: 'session_started', sid: 1, ip: '10.0.0.1' });
    await page.click('#endAll');
    assert.deepEqual(await lastCall(page, 'disconnect_all'), {});
    await page.close();
  });

  it('first-time setup adopts the one server the LAN scan finds, and scans only once', async () => {
    const lone = { id: '1', name: HOSTILE, server: 'http://192.168.1.7:21118', is_server: true };
    const page = await open({ get_info: info({ server: '' }), discover_servers: { value: [lone] } });
    assert.equal(await hidden(page, '#setup'), false);
    await shows(page, '#found', 'Found and using the server on ' + HOSTILE + ' (http://192.168.1.7:21118).');
    assert.deepEqual(await lastCall(page, 'set_server'), { server: 'http://192.168.1.7:21118', name: '' });
    await refresh(page);
    assert.equal((await calls(page, 'discover_servers')).length, 1);
    await nothingInjected(page);
    await page.close();
  });

  it('first-time setup lists several servers, or none, and takes a typed server, a team code or this PC', async () => {
    const answers = [
      { id: '1', name: 'Office', server: 'http://192.168.1.7:21118', is_server: true },
      { id: null, name: 'Lab', server: 'http://192.168.1.8:21118', is_server: true },
    ];
    let page = await open({ get_info: info({ server: '' }), discover_servers: { value: answers }, set_server: { error: 'disk full' } });
    await page.waitForSelector('#found button');
    assert.equal(await text(page, '#found'),
      'Servers found on your network: Office — http://192.168.1.7:21118Lab — http://192.168.1.8:21118');
    await page.click('#found button:text-is("Lab — http://192.168.1.8:21118")');
    await shows(page, '#setupErr', 'disk full');
    assert.deepEqual(await lastCall(page, 'set_server'), { server: 'http://192.168.1.8:21118', name: '' });
    await page.close();

    page = await open({ get_info: info({ server: '' }) });
    await shows(page, '#found', 'No Lanternwick server found on this network yet. Make this PC the server, or enter an address.');
    await clearCalls(page);
    await page.fill('#setupServer', '   ');
    await page.click('#setupSave');
    assert.equal(await text(page, '#setupErr'), 'Enter a server address.');
    assert.equal((await calls(page, 'set_server')).length, 0);
    await page.fill('#setupServer', ' 10.1.2.3:21118 ');
    await page.click('#setupSave');
    assert.deepEqual(await lastCall(page, 'set_server'), { server: '10.1.2.3:21118', name: '' });
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === 'get_info'));
    assert.equal(await text(page, '#setupErr'), '');

    const busy = 'Could not bind 0.0.0.0:21118: Address already in use (os error 98)';
    await answer(page, 'enable_lan_server', { value: { state: 'failed', error: busy } });
    await page.click('#setupLan');
    await shows(page, '#setupErr', busy);
    assert.deepEqual(await lastCall(page, 'enable_lan_server'), { enable: true });

    await answer(page, 'join_team', { error: 'Team code not found.', hold: true });
    await page.fill('#setupCode', 'abcd-2345 ');
    await page.click('#setupJoin');
    await shows(page, '#setupErr', 'Looking up team code…');
    await release(page, 'join_team');
    await shows(page, '#setupErr', 'Team code not found.');
    assert.deepEqual(await lastCall(page, 'join_team'), { code: 'abcd-2345 ' });
    await answer(page, 'join_team', { value: 'https://team.example' });
    await clearCalls(page);
    await page.click('#setupJoin');
    await shows(page, '#setupErr', '');
    await page.waitForFunction(() => window.__test.calls.some((c) => c.command === 'get_info'));
    await page.close();
  });

  it('saves each setting through its command; a failed save shows its error and the old value stays', async () => {
    const page = await open();
    await openSettings(page);
    const switches = [
      ['#askAccept', 'set_options', (on) => ({ askToAccept: on })],
      ['#blankScreen', 'set_screen_blanking', (on) => ({ enabled: on })],
      ['#autoLock', 'set_auto_lock', (on) => ({ enabled: on })],
      ['#startAtLogin', 'set_start_at_login', (on) => ({ enabled: on })],
    ];
    for (const [box, command, args] of switches) {
      const was = await page.isChecked(box);
      await page.click(box);
      assert.deepEqual(await lastCall(page, command), args(!was), command);
      await answer(page, command, { error: 'Could not save host.json: No space left on device (os error 28)' });
      await clearCalls(page);
      await page.click(box);
      await shows(page, '#setErr', 'Could not save host.json: No space left on device (os error 28)');
      await page.waitForFunction(() => window.__test.calls.some((c) => c.command === 'get_info'));
      await page.waitForFunction(([b, w]) => document.querySelector(b).checked === w, [box, was]);
      await answer(page, command, { value: null });
    }

    await page.click('#runServer');
    assert.deepEqual(await lastCall(page, 'enable_lan_server'), { enable: false });
    await shows(page, '#setErr', 'The server stops when you restart Lanternwick.');
    await answer(page, 'get_info', info({ run_server: false }));
    await refresh(page);
    await answer(page, 'enable_lan_server', { value: { state: 'failed', error: 'port 21118 is busy' } });
    await page.click('#runServer');
    await shows(page, '#setErr', 'port 21118 is busy');
    assert.deepEqual(await lastCall(page, 'enable_lan_server'), { enable: true });
    await answer(page, 'get_info', info());

    await answer(page, 'get_info', { ...info(), hold: true });
    await page.fill('#server', ' https://remote.example ');
    await page.fill('#name', 'My desk ');
    await page.click('#saveServer');
    await shows(page, '#statusText', 'Connecting…');
    assert.deepEqual(await lastCall(page, 'set_server'), { server: ' https://remote.example ', name: 'My desk ' });
    await release(page, 'get_info');
    await answer(page, 'get_info', info());
    await answer(page, 'set_server', { error: 'Could not save host.json: Permission denied (os error 13)' });
    await page.fill('#server', 'https://other.example');
    await page.click('#saveServer');
    await shows(page, '#setErr', 'Could not save host.json: Permission denied (os error 13)');
    await shows(page, '#server', INFO.server, 'value');

    await answer(page, 'set_permanent_password', { error: 'Use at least 8 characters.' });
    await page.fill('#perm', 'short');
    await page.click('#setPerm');
    await shows(page, '#setErr', 'Use at least 8 characters.');
    assert.deepEqual(await lastCall(page, 'set_permanent_password'), { password: 'short' });
    await answer(page, 'set_permanent_password', { value: null });
    await page.fill('#perm', 'long enough');
    await page.click('#setPerm');
    await shows(page, '#perm', '', 'value');
    assert.equal(await text(page, '#setErr'), '');
    await page.click('#clearPerm');
    await page.waitForFunction(() => window.__test.calls.filter((c) => c.command === 'set_permanent_password').length === 3);
    assert.deepEqual(await lastCall(page, 'set_permanent_password'), { password: null });
    await page.close();
  });

  it('saves and tests the TURN credentials address', async () => {
    const page = await open({
      get_turn_ice_servers: { value: [
        { urls: 'stun:stun.example:19302' }, { urls: ['stun:b', 'turn:a'], username: 'u', credential: 'c' },
        { urls: 'turns:c:443', username: 'u', credential: 'c' }, { urls: ['stun:d'] }, null,
      ] },
    });
    await openSettings(page);
    assert.equal(await text(page, '#turnCredentialsStatus'),
      'Configure the same TURN account on both devices for restrictive networks. Metered Open Relay offers 20 GB of relay traffic monthly.');
    await page.fill('#turnCredentialsUrl', '  https://turn.example/api/v1/turn/credentials?apiKey=k ');
    await page.click('#saveTurnCredentials');
    await shows(page, '#turnCredentialsStatus', 'TURN endpoint saved on this device. Configure the same endpoint on the other peer.');
    assert.deepEqual(await lastCall(page, 'set_turn_credentials_url'), { url: 'https://turn.example/api/v1/turn/credentials?apiKey=k' });
    await page.fill('#turnCredentialsUrl', '   ');
    await page.click('#saveTurnCredentials');
    await shows(page, '#turnCredentialsStatus', 'TURN relay disabled; direct ICE and desktop tunnel fallback remain available.');
    assert.deepEqual(await lastCall(page, 'set_turn_credentials_url'), { url: '' });
    await answer(page, 'set_turn_credentials_url', { error: 'TURN credentials URL must use HTTPS.' });
    await page.fill('#turnCredentialsUrl', 'http://turn.example');
    await page.click('#saveTurnCredentials');
    await shows(page, '#turnCredentialsStatus', 'TURN credentials URL must use HTTPS.');

    await page.click('#testTurnCredentials');
    await shows(page, '#turnCredentialsStatus', 'TURN is ready (2 relay server entries).');
    assert.deepEqual(await lastCall(page, 'get_turn_ice_servers'), {});
    await answer(page, 'get_turn_ice_servers', { value: [{ urls: 'stun:a' }, { urls: 'stun:b' }] });
    await page.click('#testTurnCredentials');
    await shows(page, '#turnCredentialsStatus', 'No TURN relay was returned. Check the credentials URL.');
    await answer(page, 'get_turn_ice_servers', { error: 'TURN credentials endpoint must return an ICE server array.', hold: true });
    await page.click('#testTurnCredentials');
    await shows(page, '#turnCredentialsStatus', 'Checking TURN credentials…');
    await release(page, 'get_turn_ice_servers');
    await shows(page, '#turnCredentialsStatus', 'TURN credentials endpoint must return an ICE server array.');
    await page.close();
  });

  it('sets up the second factor with its QR code and recovery codes, and forgets them on close', async () => {
    const codes = ['0123abcd-0123abcd-0123abcd-0123abcd', '4567ef01-4567ef01-4567ef01-4567ef01'];
    const page = await open({ begin_two_factor: { error: 'Two-factor authentication is already enabled.' } });
    await openSettings(page);
    await page.click('#factorBegin');
    await shows(page, '#setErr', 'Two-factor authentication is already enabled.');
    assert.equal(await hidden(page, '#factorSetup'), true);

    await answer(page, 'begin_two_factor', { value: { secret: 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP', qr_base64: PNG_1X1 } });
    await page.click('#factorBegin');
    await shows(page, '#factorSecret', 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP');
    assert.equal(await text(page, '#setErr'), '');
    assert.equal(await hidden(page, '#factorSetup'), false);
    await page.waitForFunction(() => document.getElementById('factorQr').naturalWidth === 1);
    assert.equal(await page.$eval('#factorQr', (i) => i.getAttribute('src')), 'data:image/png;base64,' + PNG_1X1);
    assert.deepEqual(await page.$eval('#factorQr', (i) => [i.width, i.height]), [220, 220]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'factorConfirmCode');
    await page.keyboard.type('12345678');
    assert.equal(await value(page, '#factorConfirmCode'), '123456');

    await answer(page, 'confirm_two_factor', { error: "Invalid code. Check the code and your phone's clock." });
    await page.click('#factorConfirm');
    await shows(page, '#setErr', "Invalid code. Check the code and your phone's clock.");
    assert.equal(await hidden(page, '#factorSetup'), false);
    await answer(page, 'confirm_two_factor', { value: codes });
    await page.click('#factorConfirm');
    await shows(page, '#factorRecoveryCodes', codes.join('\n'), 'value');
    assert.deepEqual(await lastCall(page, 'confirm_two_factor'), { code: '123456' });
    assert.equal(await hidden(page, '#factorSetup'), true);
    assert.equal(await hidden(page, '#factorRecovery'), false);
    assert.equal(await page.$eval('#factorQr', (i) => i.hasAttribute('src')), false);
    assert.equal(await text(page, '#factorSecret'), '');

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#factorSaveCodes')]);
    assert.equal(download.suggestedFilename(), 'pelliford-recovery-codes.txt');
    const chunks = [];
    for await (const chunk of await download.createReadStream()) chunks.push(chunk);
    assert.equal(Buffer.concat(chunks).toString('utf8'),
      'Lanternwick recovery codes — keep private; each works once.\n\n' + codes.join('\n') + '\n');

    await clearCalls(page);
    await page.keyboard.press('Escape');
    assert.deepEqual(await lastCall(page, 'cancel_two_factor'), {});
    assert.equal((await calls(page, 'cancel_two_factor')).length, 1);
    assert.equal(await page.$eval('#settings', (d) => d.open), false);
    assert.equal(await value(page, '#factorRecoveryCodes'), '');
    await openSettings(page);
    assert.equal(await hidden(page, '#factorRecovery'), true);

    await answer(page, 'get_info', info({ two_factor_enabled: true, recovery_codes_remaining: 10 }));
    await refresh(page);
    await answer(page, 'disable_two_factor', { error: 'Invalid or already used code. Use a fresh authenticator code or a recovery code.' });
    await page.fill('#factorDisableCode', ' 0123abcd-0123abcd-0123abcd-0123abcd ');
    await page.click('#factorDisableButton');
    await shows(page, '#setErr', 'Invalid or already used code. Use a fresh authenticator code or a recovery code.');
    assert.deepEqual(await lastCall(page, 'disable_two_factor'), { code: ' 0123abcd-0123abcd-0123abcd-0123abcd ' });
    await answer(page, 'disable_two_factor', { value: null });
    await page.click('#factorDisableButton');
    await shows(page, '#factorDisableCode', '', 'value');
    assert.equal(await text(page, '#setErr'), '');
    await page.click('#closeSettings');
    assert.equal(await page.$eval('#settings', (d) => d.open), false);
    await page.close();
  });

  it('wakes a computer and remembers the addresses', async () => {
    const page = await open({ wake_on_lan: { value: null, hold: true } });
    await openSettings(page);
    await page.click('summary');
    assert.equal(await value(page, '#wolBroadcast'), '255.255.255.255');
    await page.fill('#wolMac', ' 00:11:22:AA:BB:CC ');
    await page.fill('#wolBroadcast', ' 192.168.1.255 ');
    await page.click('#wakeComputer');
    await shows(page, '#wolStatus', 'Sending packet…');
    assert.equal(await page.isDisabled('#wakeComputer'), true);
    await release(page, 'wake_on_lan');
    await shows(page, '#wolStatus', 'Wake-on-LAN packet sent. Lanternwick cannot confirm whether the computer received it or powered on.');
    assert.equal(await page.isEnabled('#wakeComputer'), true);
    assert.deepEqual(await lastCall(page, 'wake_on_lan'), { mac: '00:11:22:AA:BB:CC', broadcast: '192.168.1.255' });

    await answer(page, 'wake_on_lan', { error: 'Enter a valid unicast MAC address with six hexadecimal bytes.' });
    await page.fill('#wolMac', '01:00:00:00:00:00');
    await page.click('#wakeComputer');
    await shows(page, '#wolStatus', 'Enter a valid unicast MAC address with six hexadecimal bytes.');

    await page.fill('#wolBroadcast', '');
    await page.reload();
    await shows(page, '#myPw', 'pw-one');
    assert.equal(await value(page, '#wolMac'), '01:00:00:00:00:00');
    assert.equal(await value(page, '#wolBroadcast'), '255.255.255.255', 'a stored empty value leaves the default');
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('pelliford-wolMac'), localStorage.getItem('pelliford-wolBroadcast')]),
      ['01:00:00:00:00:00', '']);
    await page.close();
  });

  it('draws the internet card from the exposure state and joins a team', async () => {
    const page = await open();
    await openSettings(page);
    await page.click('summary');
    assert.equal(await hidden(page, '#netServer'), false);
    assert.equal(await hidden(page, '#netClient'), true);
    assert.equal(await hidden(page, '#netOff'), true);
    assert.equal(await hidden(page, '#netCode'), true);
    assert.equal(await text(page, '#netText'), "Let PCs on other networks connect to this PC's server (free, via Cloudflare). This PC must stay on.");
    await answer(page, 'enable_internet', { error: 'Could not start the tunnel: no such file' });
    await page.click('#netOn');
    await shows(page, '#netErr', 'Could not start the tunnel: no such file');
    assert.deepEqual(await lastCall(page, 'enable_internet'), { enable: true });

    const states = [
      [{ state: 'downloading' }, 'First-time setup: downloading the Cloudflare connector (about 60 MB)…'],
      [{ state: 'starting' }, 'Connecting to the internet…'],
      [{ state: 'failed', error: HOSTILE }, 'Problem: ' + HOSTILE + ' — retrying automatically…'],
      [{ state: 'off' }, 'Starting…'],
      [{ state: 'online', url: 'https://' + HOSTILE },
        'Online ✓ On other PCs, enter this team code (once):ABCD-2345CopyAddress: https://' + HOSTILE],
    ];
    for (const [state, shown] of states) {
      await answer(page, 'get_info', info({ internet: true, internet_state: state, team_code: 'ABCD-2345' }));
      await refresh(page);
      assert.equal(await text(page, '#netCode'), shown, state.state);
      assert.equal(await hidden(page, '#netOn'), true);
      assert.equal(await hidden(page, '#netOff'), false);
    }
    await page.click('#copyCode');
    assert.deepEqual(await page.evaluate(() => window.__test.clipboard), ['ABCD-2345']);
    await page.click('#netOff');
    assert.deepEqual(await lastCall(page, 'enable_internet'), { enable: false });
    await nothingInjected(page);

    await answer(page, 'get_info', info({ run_server: false, server: 'https://team.example', team_code: 'ABCD-2345' }));
    await refresh(page);
    assert.equal(await hidden(page, '#netServer'), true);
    assert.equal(await hidden(page, '#netClient'), false);
    assert.equal(await text(page, '#joinState'), 'Joined team ABCD-2345 — server https://team.example');
    await answer(page, 'join_team', { error: 'Team code not found.' });
    await page.fill('#joinCode', 'wxyz-2345');
    await page.click('#joinBtn');
    await shows(page, '#netErr', 'Team code not found.');
    assert.deepEqual(await lastCall(page, 'join_team'), { code: 'wxyz-2345' });

    await answer(page, 'get_info', info({ server: '' }));
    await refresh(page);
    assert.equal(await hidden(page, '#anywhere'), true);
    await page.close();
  });

  it('draws the dark page with its cards, sessions banner and buttons', async () => {
    const page = await open();
    await shows(page, '#myId', '123 456 789');
    await emit(page, 'host-event', { type: 'session_started', sid: 1, ip: '10.0.0.1' });
    const shot = jpeg.decode(await page.screenshot({ type: 'jpeg', quality: 95 }), { useTArray: true });
    const boxOf = (sel) => page.$eval(sel, (n) => { const r = n.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; });
    const pixel = (x, y) => {
      const at = (Math.round(y) * shot.width + Math.round(x)) * 4;
      return Array.from(shot.data.subarray(at, at + 3));
    };
    const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 14);
    for (const [sel, colour] of [['header', [0x16, 0x1b, 0x22]], ['#banner', [0x14, 0x32, 0x1f]], ['#connectBtn', [0x3b, 0x82, 0xf6]]]) {
      const [x, y, , h] = await boxOf(sel);
      const got = pixel(x + 6, y + h / 2);
      assert.ok(near(got, colour), `${sel}: ${got}`);
    }
    assert.ok(near(pixel(3, shot.height - 3), [0x0d, 0x11, 0x17]), 'page background');
    // The id is drawn: its box holds light text pixels on the dark card.
    const [x, y, w, h] = await boxOf('#myId');
    let light = 0;
    for (let yy = Math.ceil(y); yy < y + h; yy++) {
      for (let xx = Math.ceil(x); xx < x + w; xx++) if (pixel(xx, yy).every((v) => v > 180)) light++;
    }
    assert.ok(light > 200, `light pixels of the id: ${light}`);
    await page.close();
  });
});
