// The panel script's frame against the real binary and the stand-in: start-up
// with and without a session, login and its refusals, logout, the key on
// every call, the window buttons, and a page that outlives the Toolbox it came
// from (a restart on the same port).
//
// A few cases need replies that the real panel never gives (bodies that are
// not JSON, a panel that vanished); those intercept one API path with
// page.route and leave every other call to the binary.

import assert from 'node:assert/strict';
import { chmod, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  eventually, launchBrowser, openPage, ownStandin, panelKey, removeTree, screenshot, scriptErrors, sharedSession,
  signInThroughForm, standinControl, startPanel, waitForView,
} from './harness.mjs';

const caseLimit = { timeout: 60000 };
const DEFAULT_SERVER = 'http://localhost:8080';

// The scratch folder holds a stand-in for the desktop's browser launcher, so
// that the web button's effect can be read back.
const shared = sharedSession({
  scratchPrefix: 'qf-fake-bin-',
  prepare: async (fakeBin) => {
    await writeFile(path.join(fakeBin, 'xdg-open'), `#!/bin/sh\necho "$*" >> '${browserLog()}'\n`);
    await chmod(path.join(fakeBin, 'xdg-open'), 0o755);
  },
  env: (fakeBin) => ({ PATH: `${fakeBin}:${process.env.PATH}` }),
});
const browserLog = () => path.join(shared.scratch, 'xdg-open.log');

// Opens the panel and records every API request the page makes.
async function openPanel(setup) {
  const { page, errors } = await shared.session.newPage({ width: 380, height: 540 });
  const calls = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname.startsWith('/api/')) {
      calls.push({ method: req.method(), path: url.pathname + url.search, key: req.headers()['x-tray-api-key'], body: req.postData() });
    }
  });
  if (setup) await setup(page);
  await page.goto(shared.session.panelUrl);
  await waitForView(page);
  return { page, errors, calls };
}

function viewState(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      login: el('loginCard').style.display,
      main: el('mainView').style.display,
      dot: el('connDot').className,
      connText: el('connText').textContent,
      connColor: getComputedStyle(el('connText')).color,
      loginServer: el('loginServer').value,
      connServer: el('connServer').textContent,
      connUser: el('connUser').textContent,
      connRole: el('connRole').textContent,
    };
  });
}

const RED = 'rgb(248, 113, 113)';
const GREEN = 'rgb(52, 211, 153)';

async function loginMessage(page) {
  await page.waitForFunction(() => document.getElementById('loginMsg').textContent !== '');
  return page.evaluate(() => {
    const msg = document.getElementById('loginMsg');
    const btn = document.getElementById('loginSubmitBtn');
    return { text: msg.textContent, cls: msg.className, button: btn.innerHTML, disabled: btn.disabled };
  });
}

const RESTORED_BUTTON = '<span>GİRİŞ YAP</span><span class="tb-btn-arrow">→</span>';

describe('start-up', () => {
  test('without a session: the login screen, red dot, the server from the check', caseLimit, async () => {
    const { page, errors, calls } = await openPanel();
    assert.deepEqual(await viewState(page), {
      login: 'flex', main: 'none', dot: 'dot bad', connText: 'Giriş gerekli', connColor: RED,
      loginServer: shared.session.serverUrl, connServer: shared.session.serverUrl, connUser: '-', connRole: '-',
    });
    await screenshot(page, 'app-login.png');
    const key = await panelKey(shared.session.panelUrl);
    assert.deepEqual(calls.map((c) => [c.method, c.path, c.key]), [['GET', '/api/check', key]]);
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });

  test('with a session from the environment: the main view, logs and live events at once', caseLimit, async () => {
    const panel = await startPanel({ standin: true, env: { QUILLFEN_USER: 'demo', QUILLFEN_PASS: 'demo' } });
    try {
      const { page, errors } = await shared.session.newPage({ width: 380, height: 540 });
      const calls = [];
      page.on('request', (req) => calls.push(new URL(req.url()).pathname + new URL(req.url()).search));
      await page.goto(panel.panelUrl);
      await waitForView(page);
      await page.waitForSelector('#logList .tb-log');
      const state = await viewState(page);
      assert.deepEqual(state, {
        login: 'none', main: 'flex', dot: 'dot ok', connText: 'bağlı', connColor: GREEN,
        loginServer: panel.serverUrl, connServer: panel.serverUrl, connUser: 'demo', connRole: 'admin',
      });
      const key = await panelKey(panel.panelUrl);
      assert.ok(calls.includes('/api/logs?limit=25'), calls.join(' '));
      assert.ok(calls.includes(`/api/sse?token=${key}`), calls.join(' '));
      assert.equal(await page.textContent('#logList .tb-log .tb-log-msg'), 'demo giriş yaptı');
      assert.deepEqual(scriptErrors(errors), []);
      await page.close();
    } finally {
      await panel.stop();
    }
  });
});

describe('login', () => {
  test('a user name of blanks is refused on the page and nothing is sent', caseLimit, async () => {
    const { page, errors, calls } = await openPanel();
    await page.fill('#loginUser', '   ');
    await page.fill('#loginPass', 'demo');
    await page.click('#loginSubmitBtn');
    assert.deepEqual(await loginMessage(page), {
      text: 'Lütfen kullanıcı adı ve parolanızı girin.', cls: 'tb-msg err', button: RESTORED_BUTTON, disabled: false,
    });
    assert.deepEqual(calls.filter((c) => c.path === '/api/login'), []);
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });

  test('a refused password shows the server refusal; the button waits, then comes back', caseLimit, async () => {
    const { page, errors } = await openPanel();
    // Hold the server's answer a moment so that the waiting button can be seen.
    await standinControl(shared.session.serverUrl, 'override', { method: 'POST', path: '/api/login', delayMs: 1500, times: 1 });
    await page.fill('#loginUser', 'demo');
    await page.fill('#loginPass', 'yanlış');
    await page.click('#loginSubmitBtn');
    const waiting = await page.evaluate(() => {
      const btn = document.getElementById('loginSubmitBtn');
      return { html: btn.innerHTML, disabled: btn.disabled };
    });
    assert.deepEqual(waiting, { html: 'Giriş yapılıyor…', disabled: true });
    assert.deepEqual(await loginMessage(page), {
      text: 'Geçersiz kullanıcı adı veya şifre', cls: 'tb-msg err', button: RESTORED_BUTTON, disabled: false,
    });
    assert.equal((await viewState(page)).login, 'flex');
    assert.equal(await page.inputValue('#loginPass'), 'yanlış', 'a refused password stays for correction');
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });

  test('an empty server field sends the default address and shows it', caseLimit, async () => {
    const { page, errors, calls } = await openPanel();
    await page.fill('#loginServer', '   ');
    // Credentials that no server accepts, whatever listens on the default address.
    await page.fill('#loginUser', 'kimse');
    await page.fill('#loginPass', 'yok');
    await page.click('#loginSubmitBtn');
    const msg = await loginMessage(page);
    assert.equal(msg.cls, 'tb-msg err');
    assert.equal(await page.inputValue('#loginServer'), DEFAULT_SERVER);
    const sent = calls.filter((c) => c.path === '/api/login');
    assert.deepEqual(sent.map((c) => c.body),
      [`{"server":"${DEFAULT_SERVER}","username":"kimse","password":"yok","remember":false}`]);
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });

  test('a server that is down: the panel reports the network failure', caseLimit, async () => {
    const { page, errors } = await openPanel();
    await page.fill('#loginServer', 'http://127.0.0.1:9');
    await page.fill('#loginUser', 'demo');
    await page.fill('#loginPass', 'demo');
    await page.click('#loginSubmitBtn');
    const msg = await loginMessage(page);
    assert.equal(msg.cls, 'tb-msg err');
    assert.match(msg.text, /^http:\/\/127\.0\.0\.1:9\b/, msg.text);
    assert.equal(msg.button, RESTORED_BUTTON);
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });

  // Replies the real panel never gives, fed to the page for one path.
  const oddReplies = [
    { name: 'panel unreachable', reply: (route) => route.abort('connectionrefused'), expect: /^Sunucuya bağlanılamadı: .+/ },
    { name: 'failed status, not JSON', reply: (route) => route.fulfill({ status: 500, body: '<h1>bozuk</h1>' }), expect: /^Sunucuya bağlanılamadı: HTTP 500$/ },
    { name: 'failed status, JSON without error', reply: (route) => route.fulfill({ status: 401, json: {} }), expect: /^HTTP 401$/ },
    { name: 'no ok and no error', reply: (route) => route.fulfill({ status: 200, json: { ok: false } }), expect: /^Giriş başarısız\. Kullanıcı adı veya parola hatalı\.$/ },
  ];
  for (const { name, reply, expect } of oddReplies) {
    test(`login reply: ${name}`, caseLimit, async () => {
      const { page, errors } = await openPanel((p) => p.route('**/api/login', reply));
      await page.fill('#loginUser', 'demo');
      await page.fill('#loginPass', 'demo');
      await page.click('#loginSubmitBtn');
      const msg = await loginMessage(page);
      assert.match(msg.text, expect);
      assert.equal(msg.cls, 'tb-msg err');
      assert.equal(msg.button, RESTORED_BUTTON);
      assert.deepEqual(scriptErrors(errors), []);
      await page.close();
    });
  }
});

describe('session', () => {
  // The login form goes away with the focus in it; keyboard users go on
  // from the drop zone instead of the top of the page.
  const submits = [
    { name: 'Enter in the password field', submit: (page) => page.keyboard.press('Enter') },
    { name: 'a click on the button', submit: (page) => page.click('#loginSubmitBtn') },
  ];
  for (const { name, submit } of submits) {
    test(`after a login by ${name} the focus is on the drop zone, and the keys go on from there`, caseLimit, async () => {
      const { page, errors } = await openPanel();
      await page.focus('#loginUser');
      await page.keyboard.type('demo');
      await page.keyboard.press('Tab');
      await page.keyboard.type('demo');
      await submit(page);
      await page.waitForFunction(() => document.getElementById('mainView').style.display === 'flex');
      const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
      assert.equal(await focused(), 'dropzone');
      await page.keyboard.press('Tab');
      assert.equal(await focused(), 'pickFilesBtn');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focused(), 'dropzone');
      assert.deepEqual(scriptErrors(errors), []);
      await page.close();
    });
  }

  test('login opens the main view; logout closes everything and keeps the server', caseLimit, async () => {
    const { page, errors, calls } = await openPanel();
    await page.fill('#loginUser', ' demo ');
    await page.fill('#loginPass', 'demo');
    await page.click('#loginSubmitBtn');
    await page.waitForSelector('#logList .tb-log');
    assert.deepEqual(await viewState(page), {
      login: 'none', main: 'flex', dot: 'dot ok', connText: 'bağlı', connColor: GREEN,
      loginServer: shared.session.serverUrl, connServer: shared.session.serverUrl, connUser: 'demo', connRole: 'admin',
    });
    assert.equal(await page.inputValue('#loginPass'), '', 'the password is not kept');
    const key = await panelKey(shared.session.panelUrl);
    const login = calls.find((c) => c.path === '/api/login');
    // No keyring in this run: the box is off, and the login says so.
    assert.deepEqual(JSON.parse(login.body),
      { server: shared.session.serverUrl, username: 'demo', password: 'demo', remember: false });
    assert.ok(calls.some((c) => c.path === `/api/sse?token=${key}`));
    // Every call carries the key (the event source in its query instead).
    assert.deepEqual(calls.filter((c) => !c.path.startsWith('/api/sse') && c.key !== key), []);
    await screenshot(page, 'app-main.png');

    // Something selected, to see logout empty it.
    await page.setInputFiles('#fileInput', { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') });
    assert.equal(await page.evaluate(() => document.getElementById('selectedFilesArea').style.display), 'flex');
    const streamsBefore = (await standinControl(shared.session.serverUrl, 'streams')).open;
    assert.equal(streamsBefore, 1);

    await page.click('#logoutBtn');
    await page.waitForFunction(() => document.getElementById('loginCard').style.display === 'flex');
    assert.deepEqual(await viewState(page), {
      login: 'flex', main: 'none', dot: 'dot bad', connText: 'Giriş gerekli', connColor: RED,
      loginServer: shared.session.serverUrl, connServer: shared.session.serverUrl, connUser: 'demo', connRole: 'admin',
    });
    assert.equal(await page.evaluate(() => document.getElementById('selectedFilesArea').style.display), 'none');
    assert.ok(calls.some((c) => c.method === 'POST' && c.path === '/api/logout'));
    // The live connection is closed; the native-drop poll goes on, for a
    // drop onto the popup is told under the login card.
    await eventually(async () => (await standinControl(shared.session.serverUrl, 'streams')).open === 0);
    const pollsAtLogout = calls.filter((c) => c.path === '/api/native-drop').length;
    await eventually(() => calls.filter((c) => c.path === '/api/native-drop').length > pollsAtLogout,
      { what: 'a native-drop poll on the login card' });
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });

  test('the window buttons ask the panel to hide the popup and to open the server', caseLimit, async () => {
    const { page, errors, calls } = await openPanel();
    await signInThroughForm(page);
    const hide = page.waitForResponse('**/api/window/hide');
    await page.click('#closeWindowBtn');
    assert.equal((await hide).status(), 200);
    const open = page.waitForResponse('**/api/open-external');
    await page.click('#openWebBtn');
    assert.equal((await open).status(), 200);
    assert.deepEqual(calls.filter((c) => c.path.startsWith('/api/window') || c.path.startsWith('/api/open'))
      .map((c) => [c.method, c.path]), [['POST', '/api/window/hide'], ['GET', '/api/open-external']]);
    await eventually(async () => (await readFile(browserLog(), 'utf8').catch(() => '')) !== '');
    assert.equal(await readFile(browserLog(), 'utf8'), `${shared.session.serverUrl}\n`);
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });
});

describe('the panel key', () => {
  // The page as served, with the key slot changed before the script reads it.
  const variants = [
    { name: 'a wrong key', rewrite: (html) => html.replace(/TRAY_API_KEY = '[0-9a-f]{32}'/, `TRAY_API_KEY = '${'0'.repeat(32)}'`), key: '0'.repeat(32) },
    { name: 'no key at all', rewrite: (html) => html.replace(/<script>window\.TRAY_API_KEY = '[0-9a-f]{32}';<\/script>/, ''), key: '' },
  ];
  for (const { name, rewrite, key } of variants) {
    test(`${name}: one reload, then refused calls show the login screen and the refusal`, caseLimit, async () => {
      let loads = 0;
      const { page, errors, calls } = await openPanel((p) => p.route(shared.session.panelUrl, async (route) => {
        loads++;
        const original = await route.fetch();
        route.fulfill({ response: original, body: rewrite(await original.text()) });
      }));
      // The reload brings the same refused key: the page must stay put.
      await eventually(() => loads === 2, { what: 'the reload for a new key' });
      await waitForView(page);
      assert.deepEqual(await viewState(page), {
        login: 'flex', main: 'none', dot: 'dot bad', connText: 'Giriş gerekli', connColor: RED,
        loginServer: DEFAULT_SERVER, connServer: '-', connUser: '-', connRole: '-',
      });
      await page.fill('#loginUser', 'demo');
      await page.fill('#loginPass', 'demo');
      await page.click('#loginSubmitBtn');
      assert.equal((await loginMessage(page)).text, "Geçersiz yetki token'ı (CSRF Koruması)");
      assert.equal(loads, 2, 'a refusal within 30 s of the reload reloads nothing');
      assert.deepEqual([...new Set(calls.map((c) => c.key))], [key]);
      assert.deepEqual(scriptErrors(errors), []);
      await page.close();
    });
  }

  test('no key: the event source opens without a query', caseLimit, async () => {
    const { page, errors, calls } = await openPanel(async (p) => {
      await p.route(shared.session.panelUrl, async (route) => {
        const original = await route.fetch();
        const html = (await original.text()).replace(/<script>window\.TRAY_API_KEY = '[0-9a-f]{32}';<\/script>/, '');
        route.fulfill({ response: original, body: html });
      });
      // A session the binary does not have, so that the page opens live events.
      await p.route('**/api/check', (route) => route.fulfill({ json: { authenticated: true, username: 'ayşe' } }));
    });
    await eventually(() => calls.some((c) => c.path.startsWith('/api/sse')));
    assert.ok(calls.some((c) => c.path === '/api/sse'), calls.map((c) => c.path).join(' '));
    assert.deepEqual(calls.filter((c) => c.path.startsWith('/api/sse?')), []);
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });
});

describe('start-up check replies the real panel never gives', () => {
  const cases = [
    { name: 'the call fails', reply: (route) => route.abort('connectionrefused'), view: 'login' },
    { name: 'a failed status without JSON', reply: (route) => route.fulfill({ status: 502, body: 'Bad Gateway' }), view: 'login' },
    { name: 'a success without JSON', reply: (route) => route.fulfill({ status: 200, body: 'merhaba' }), view: 'login' },
    { name: 'signed in, no server, empty role', reply: (route) => route.fulfill({ json: { authenticated: true, username: 'ayşe', role: '' } }), view: 'main' },
  ];
  for (const { name, reply, view } of cases) {
    test(`${name}: the ${view} view with the default server`, caseLimit, async () => {
      const { page, errors } = await openPanel((p) => p.route('**/api/check', reply));
      const state = await viewState(page);
      if (view === 'login') {
        assert.deepEqual(state, {
          login: 'flex', main: 'none', dot: 'dot bad', connText: 'Giriş gerekli', connColor: RED,
          loginServer: DEFAULT_SERVER, connServer: '-', connUser: '-', connRole: '-',
        });
      } else {
        assert.deepEqual(state, {
          login: 'none', main: 'flex', dot: 'dot ok', connText: 'bağlı', connColor: GREEN,
          loginServer: '', connServer: DEFAULT_SERVER, connUser: 'ayşe', connRole: '-',
        });
      }
      assert.deepEqual(scriptErrors(errors), []);
      await page.close();
    });
  }
});

describe('the main view tells what the tray tells', () => {
  // A stand-in of the case's own that can be stopped and restarted, the
  // binary logged in to it at start, and the page's clock in the test's hand,
  // so that the 30 s between checks pass at once.
  async function signedInPage() {
    const scratch = await mkdtemp(path.join(tmpdir(), 'qf-recheck-'));
    const standin = await ownStandin(scratch);
    const panel = await startPanel({
      standin: false, env: { QUILLFEN_SERVER_URL: standin.url, QUILLFEN_USER: 'demo', QUILLFEN_PASS: 'demo' },
    });
    const { page, errors } = await shared.session.newPage({ width: 380, height: 540 });
    const checks = [];
    page.on('request', (req) => {
      if (new URL(req.url()).pathname === '/api/check') checks.push(req.url());
    });
    await page.clock.install();
    await page.goto(panel.panelUrl);
    await waitForView(page);
    assert.equal((await viewState(page)).connText, 'bağlı');
    return {
      page, errors, standin, checks,
      close: async () => {
        await page.close();
        await panel.stop();
        await standin.stop();
        await removeTree(scratch);
      },
    };
  }

  const after30s = async (page) => page.clock.fastForward(30000);
  // What a popup shown again, or a tab brought back, sees.
  const shownAgain = (page) => page.evaluate(() => {
    for (const state of ['hidden', 'visible']) {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
      document.dispatchEvent(new Event('visibilitychange'));
    }
  });
  const unreachable = { login: 'none', main: 'flex', dot: 'dot bad', connText: 'ulaşılamıyor', connColor: RED };
  const signedOut = { login: 'flex', main: 'none', dot: 'dot bad', connText: 'Giriş gerekli', connColor: RED };

  const cases = [
    { name: 'server stopped, 30 s later', change: (s) => s.stop(), when: after30s, expect: unreachable },
    { name: 'server stopped, popup shown again', change: (s) => s.stop(), when: shownAgain, expect: unreachable },
    { name: 'server restarted without the session, 30 s later', change: (s) => s.restart(), when: after30s, expect: signedOut },
    { name: 'server restarted without the session, popup shown again', change: (s) => s.restart(), when: shownAgain, expect: signedOut },
  ];
  for (const { name, change, when, expect } of cases) {
    test(name, caseLimit, async () => {
      const run = await signedInPage();
      try {
        await change(run.standin);
        await when(run.page);
        const pick = async () => {
          const state = await viewState(run.page);
          return Object.fromEntries(Object.keys(expect).map((k) => [k, state[k]]));
        };
        await eventually(async () => JSON.stringify(await pick()) === JSON.stringify(expect),
          { what: `${JSON.stringify(expect)} (now ${JSON.stringify(await pick())})` });
        if (expect === signedOut) {
          assert.equal(await run.page.inputValue('#loginServer'), run.standin.url, 'the server to log in to again');
          await signInThroughForm(run.page);
          assert.equal((await viewState(run.page)).connText, 'bağlı');
        }
        assert.deepEqual(scriptErrors(run.errors), []);
      } finally {
        await run.close();
      }
    });
  }

  // A hidden popup shows nothing, so it asks the panel nothing; shown again,
  // it asks at once and goes on polling.
  test('a hidden popup polls nothing and asks at once when shown again', caseLimit, async () => {
    const run = await signedInPage();
    const drops = [];
    run.page.on('request', (req) => {
      if (new URL(req.url()).pathname === '/api/native-drop') drops.push(req.url());
    });
    const setVisibility = (state) => run.page.evaluate((s) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);
    try {
      await setVisibility('hidden');
      const checks = run.checks.length;
      const polls = drops.length;
      // Past the 30 s check and many 3 s drop polls, were they running.
      await run.page.clock.fastForward(95000);
      await run.page.waitForTimeout(500);
      assert.equal(run.checks.length, checks, 'checks while hidden');
      assert.equal(drops.length, polls, 'native-drop polls while hidden');

      await setVisibility('visible');
      await eventually(() => run.checks.length === checks + 1 && drops.length === polls + 1,
        { what: `a check and a native-drop poll at once (${run.checks.length - checks}, ${drops.length - polls})` });
      await run.page.clock.fastForward(30000);
      await eventually(() => run.checks.length === checks + 2, { what: 'the check 30 s later' });
      assert.ok(drops.length > polls + 1, 'native-drop polls run again');
      assert.deepEqual(scriptErrors(run.errors), []);
    } finally {
      await run.close();
    }
  });

  test('a healthy session is checked once every 30 s, not more', caseLimit, async () => {
    const run = await signedInPage();
    try {
      assert.equal(run.checks.length, 1, 'the start-up check');
      await run.page.clock.fastForward(29000);
      await run.page.waitForTimeout(300);
      assert.equal(run.checks.length, 1);
      await run.page.clock.fastForward(1000);
      await eventually(() => run.checks.length === 2, { what: 'the check at 30 s' });
      assert.equal((await viewState(run.page)).connText, 'bağlı');
      assert.deepEqual(scriptErrors(run.errors), []);
    } finally {
      await run.close();
    }
  });
});

describe('a page left open while the Toolbox restarts on the same port', { concurrency: true }, () => {
  const freePort = () => new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
  const loggedIn = { QUILLFEN_USER: 'demo', QUILLFEN_PASS: 'demo' };
  // The page asks at once while it shows the main view (its drop poll) and
  // every 30 s on the login screen; the reload and its start-up check follow.
  const recoveryLimit = 35000;
  // A browser of its own: the fake clocks of the cases above hold for every
  // later page of the shared one.
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => browser?.close());

  const cases = [
    { name: 'signed in before and after', before: loggedIn, after: loggedIn, view: 'main' },
    { name: 'the login screen, then a start that logs in', before: {}, after: loggedIn, view: 'main' },
    { name: 'the login screen before and after: a login from it works', before: {}, after: {}, view: 'login' },
  ];
  for (const { name, before, after, view } of cases) {
    test(name, { timeout: 90000 }, async () => {
      const scratch = await mkdtemp(path.join(tmpdir(), 'qf-restart-'));
      const standin = await ownStandin(scratch);
      const port = await freePort();
      const env = (login) => ({ QUILLFEN_SERVER_URL: standin.url, QUILLFEN_PANEL_PORT: String(port), ...login });
      let panel = await startPanel({ standin: false, env: env(before) });
      const { page, errors } = await openPage(browser);
      const loads = [];
      page.on('load', () => loads.push(Date.now()));
      const sse = [];
      page.on('request', (req) => {
        const url = new URL(req.url());
        if (url.pathname === '/api/sse') sse.push(url.searchParams.get('token'));
      });
      try {
        await page.goto(panel.panelUrl);
        await waitForView(page);
        assert.equal((await viewState(page)).main, before === loggedIn ? 'flex' : 'none');
        await panel.stop();
        panel = await startPanel({ standin: false, env: env(after) });
        const newKey = await panelKey(panel.panelUrl);

        await eventually(() => loads.length === 2, { timeout: recoveryLimit, what: 'the page reloaded by itself' });
        await waitForView(page);
        const state = await viewState(page);
        assert.equal(state[view], 'flex', JSON.stringify(state));
        assert.equal(await page.evaluate(() => window.TRAY_API_KEY), newKey);
        if (view === 'main') {
          assert.equal(state.connText, 'bağlı');
          // Live events come again, signed with the new key.
          await eventually(() => sse.includes(newKey), { what: 'the event stream with the new key' });
        } else {
          await signInThroughForm(page);
          assert.equal((await viewState(page)).connText, 'bağlı');
        }
        assert.equal(loads.length, 2, 'no further reloads');
        assert.deepEqual(scriptErrors(errors), []);
      } finally {
        await page.close();
        await panel.stop();
        await standin.stop();
        await removeTree(scratch);
      }
    });
  }
});
