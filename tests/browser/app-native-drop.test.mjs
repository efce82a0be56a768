// How the page shows drops that the native window caught. A real native drop
// cannot be made in Chromium, so "/api/native-drop" is answered here with
// page.route from a snapshot the test chooses: what is under test is the
// page's display rules, fed the snapshot shape the panel sends. Everything
// else (login, logout) goes to the real binary.

import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { describe, test } from 'node:test';
import { eventually, progressTexts, recordProgressTexts, scriptErrors, sharedSession, signInThroughForm, waitForView } from './harness.mjs';

const caseLimit = { timeout: 90000 };
const POLL_MS = 3000;

const shared = sharedSession();

const nothingYet = { kind: '', text: '', count: 0, ts: 0, paths: null };

// A signed-in page whose native-drop polls are answered with `reply(n)` (the
// options of route.fulfill for the n-th poll, from 0), on a clock the test
// moves; `polls` counts the answered polls.
async function openWithPolls(reply) {
  const { page, errors } = await shared.session.newPage({ width: 380, height: 540 });
  let polls = 0;
  let signedIn = false;
  await page.route('**/api/native-drop', async (route) => {
    // The login card polls as well; the cases count from the signed-in page.
    if (!signedIn) return route.fulfill({ json: nothingYet });
    await route.fulfill(reply(polls));
    polls++;
  });
  await page.clock.install();
  await page.goto(shared.session.panelUrl);
  await waitForView(page);
  await page.clock.pauseAt(Date.now() + 10000);
  await signInThroughForm(page);
  // The clock stands still, so the session's first poll is yet to come.
  signedIn = true;
  return {
    page,
    errors,
    polls: () => polls,
    // Moves the clock to the next poll and waits until it has been answered
    // and, for a while, for the page to apply the answer (which for a repeated
    // snapshot must change nothing, so there is nothing to wait for).
    async nextPoll() {
      const before = polls;
      await page.clock.runFor(POLL_MS);
      await eventually(() => polls > before, { what: 'a native-drop poll' });
      await page.waitForTimeout(300);
    },
  };
}

// A signed-in page whose native-drop polls get `state.snapshot`.
function openWithSnapshots(state) {
  return openWithPolls(() => ({ json: state.snapshot }));
}

// The display once it equals `expected`, or as it stands after a while.
async function settledDisplay(page, expected) {
  await eventually(async () => isDeepStrictEqual(await display(page), expected), { timeout: 2000 }).catch(() => {});
  return display(page);
}

function display(page) {
  return page.evaluate(() => {
    const diag = document.getElementById('dropDiag');
    const msg = document.getElementById('uploadMsg');
    return {
      diag: diag.style.display === 'none' ? null : [diag.textContent, diag.className],
      msg: [msg.textContent, msg.className],
    };
  });
}

describe('native-drop display', () => {
  // First: the other cases install a fake clock, which holds for every later
  // page of the browser context.
  test('the real panel before any drop: polled every 3 s, nothing shown', caseLimit, async () => {
    const { page, errors } = await shared.session.newPage({ width: 380, height: 540 });
    const answers = [];
    page.on('response', (res) => {
      if (new URL(res.url()).pathname === '/api/native-drop') answers.push(res);
    });
    await page.goto(shared.session.panelUrl);
    await waitForView(page);
    await signInThroughForm(page);
    await eventually(() => answers.length >= 1, { timeout: 8000, what: 'a poll' });
    assert.equal(answers[0].status(), 200);
    assert.deepEqual(await answers[0].json(), nothingYet);
    assert.deepEqual(await display(page), { diag: null, msg: ['', 'tb-msg'] });
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('snapshots in turn: diag, green and red results, repeats shown once', caseLimit, async () => {
    const state = { snapshot: nothingYet };
    const { page, errors, polls, nextPoll } = await openWithSnapshots(state);

    // No poll before the first period is over.
    await page.clock.runFor(POLL_MS - 1);
    await page.waitForTimeout(300);
    assert.equal(polls(), 0);

    const steps = [
      {
        name: 'nothing happened yet',
        snapshot: nothingYet,
        shown: { diag: null, msg: ['', 'tb-msg'] },
      },
      {
        name: 'a diagnostic of the native window, upload line untouched',
        snapshot: { kind: 'diag', text: 'drag-motion: hedef bulundu', count: 0, ts: 1001, paths: null },
        shown: { diag: ['[GTK] drag-motion: hedef bulundu', 'tb-drop-diag diag'], msg: ['', 'tb-msg'] },
      },
      {
        name: 'a result with count 2 and three paths: green, first two paths',
        snapshot: { kind: 'upload', text: '2 öğe yüklendi', count: 2, ts: 1002, paths: ['/ev/a.txt', '/ev/b c.txt', '/ev/d.txt'] },
        shown: {
          diag: ['Yerel sürükleme: 2 öğe yüklendi · /ev/a.txt, /ev/b c.txt', 'tb-drop-diag ok'],
          msg: ['2 öğe yüklendi', 'tb-msg ok'],
        },
      },
      {
        name: 'the same ts with other contents is not shown again',
        snapshot: { kind: 'upload', text: 'başka metin', count: 0, ts: 1002, paths: null },
        shown: {
          diag: ['Yerel sürükleme: 2 öğe yüklendi · /ev/a.txt, /ev/b c.txt', 'tb-drop-diag ok'],
          msg: ['2 öğe yüklendi', 'tb-msg ok'],
        },
      },
      {
        name: 'a result with count 0 and no text: red, with "?"',
        snapshot: { kind: 'upload', text: '', count: 0, ts: 1003, paths: [] },
        shown: { diag: ['Yerel sürükleme: ?', 'tb-drop-diag err'], msg: ['', 'tb-msg err'] },
      },
      {
        name: 'an unknown kind counts as a result',
        snapshot: { kind: 'başka', text: '0 öğe yüklendi', count: 0, ts: 1004, paths: ['/x'] },
        shown: { diag: ['Yerel sürükleme: 0 öğe yüklendi · /x', 'tb-drop-diag err'], msg: ['0 öğe yüklendi', 'tb-msg err'] },
      },
      {
        name: 'a diagnostic without text',
        snapshot: { kind: 'diag', text: '', count: 0, ts: 1005, paths: null },
        shown: { diag: ['[GTK] ?', 'tb-drop-diag diag'], msg: ['0 öğe yüklendi', 'tb-msg err'] },
      },
    ];
    for (const { name, snapshot, shown } of steps) {
      state.snapshot = snapshot;
      await nextPoll();
      assert.deepEqual(await settledDisplay(page, shown), shown, name);
    }
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('a drop refused while logged out shows under the login card within one poll', caseLimit, async () => {
    const state = { snapshot: nothingYet };
    const { page, errors } = await shared.session.newPage({ width: 380, height: 540 });
    let polls = 0;
    await page.route('**/api/native-drop', async (route) => {
      await route.fulfill({ json: state.snapshot });
      polls++;
    });
    await page.clock.install();
    await page.goto(shared.session.panelUrl);
    await page.waitForFunction(() => document.getElementById('loginCard').style.display === 'flex');
    await page.clock.runFor(POLL_MS);
    await eventually(() => polls > 0, { what: 'a poll on the login card' });
    assert.equal((await display(page)).diag, null, 'nothing to show yet');
    state.snapshot = { kind: 'upload', text: 'Yüklemek için önce giriş yapın', count: 0, ts: 3001, paths: ['/home/ada/rapor.txt'] };
    const before = polls;
    await page.clock.runFor(POLL_MS);
    await eventually(() => polls > before, { what: 'the next poll' });
    const shown = ['Yerel sürükleme: Yüklemek için önce giriş yapın · /home/ada/rapor.txt', 'tb-drop-diag err'];
    await eventually(async () => isDeepStrictEqual((await display(page)).diag, shown), { what: 'the refusal shown' });
    assert.equal(await page.evaluate(() => document.getElementById('loginCard').style.display), 'flex');
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });

  test('the login card keeps the poll without showing the last drop again, nor does a new login', caseLimit, async () => {
    const state = { snapshot: { kind: 'upload', text: '1 öğe yüklendi', count: 1, ts: 2001, paths: ['/a'] } };
    const { page, errors, polls, nextPoll } = await openWithSnapshots(state);
    await nextPoll();
    const shown = { diag: ['Yerel sürükleme: 1 öğe yüklendi · /a', 'tb-drop-diag ok'], msg: ['1 öğe yüklendi', 'tb-msg ok'] };
    assert.deepEqual(await settledDisplay(page, shown), shown);

    await page.click('#logoutBtn');
    await page.waitForFunction(() => document.getElementById('loginCard').style.display === 'flex');
    const atLogout = polls();
    await page.clock.runFor(4 * POLL_MS);
    await eventually(() => polls() >= atLogout + 3, { what: 'polls on the login card' });

    // Wipe the lines, sign in again: the same snapshot must not come back.
    await page.evaluate(() => {
      document.getElementById('dropDiag').textContent = '';
      document.getElementById('uploadMsg').textContent = '';
    });
    await signInThroughForm(page);
    await nextPoll();
    await nextPoll();
    await page.waitForTimeout(500);
    assert.deepEqual(await display(page), { diag: ['', 'tb-drop-diag ok'], msg: ['', 'tb-msg ok'] });
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('a drop still uploading: its server leg moves in the progress block, then its outcome ends it', caseLimit, async () => {
    const MB = 1024 * 1024;
    const running = { kind: 'diag', text: 'drop', count: 0, ts: 3000, paths: null, upload: 'drop-7' };
    const outcome = { kind: 'upload', text: '1 öğe yüklendi', count: 1, ts: 3001, paths: ['/ev/büyük.bin'] };
    const state = { snapshot: running };
    const { page, errors, polls } = await openWithSnapshots(state);
    let asked = 0;
    const askedFor = [];
    await page.route('**/api/upload-progress?*', async (route) => {
      askedFor.push(new URL(route.request().url()).searchParams.get('id'));
      const sent = Math.min(3 * MB, (asked + 1) * MB / 2);
      asked++;
      await route.fulfill({
        json: { fileIndex: 1, fileSent: sent, fileSize: 3 * MB, files: 1, name: 'büyük.bin', running: true, sent, total: 3 * MB },
      });
    });
    await recordProgressTexts(page);
    const visible = () => page.evaluate(() => document.getElementById('progressWrapper').style.display);

    // The first poll finds the drop running: the block shows and follows it.
    await page.clock.runFor(POLL_MS);
    await eventually(() => polls() === 1, { what: 'the first poll' });
    await eventually(async () => (await visible()) === 'flex', { what: 'the progress block' });
    // Polled every 500 ms while it runs.
    for (let i = 1; i <= 4; i++) {
      await page.clock.runFor(500);
      await eventually(() => polls() === 1 + i && asked >= i, { what: `step ${i}` });
      await page.waitForTimeout(100);
    }
    assert.equal(await visible(), 'flex');
    assert.ok(askedFor.every((id) => id === 'drop-7'), JSON.stringify(askedFor));
    let texts = await progressTexts(page);
    const leg = texts.filter((t) => t.startsWith('Sunucuya gönderiliyor: '));
    for (const t of leg) assert.match(t, /^Sunucuya gönderiliyor: [\d.]+ (KB|MB) \/ 3 MB$/);
    assert.ok(new Set(leg).size >= 3, `the server leg did not move: ${JSON.stringify(texts)}`);
    assert.equal(texts[0], 'Yükleniyor…');
    // The "diag" record under it was shown as always.
    assert.deepEqual(await display(page), { diag: ['[GTK] drop', 'tb-drop-diag diag'], msg: ['', 'tb-msg'] });

    // Its outcome: the block completes, the message and line show it as before.
    state.snapshot = outcome;
    await page.clock.runFor(500);
    await eventually(() => polls() === 6, { what: 'the poll of the outcome' });
    const shown = { diag: ['Yerel sürükleme: 1 öğe yüklendi · /ev/büyük.bin', 'tb-drop-diag ok'], msg: ['1 öğe yüklendi', 'tb-msg ok'] };
    assert.deepEqual(await settledDisplay(page, shown), shown);
    texts = await progressTexts(page);
    assert.equal(texts.at(-1), 'Tamamlandı!');
    const askedAtEnd = asked;

    // Back to a poll every 3 s, and no more progress questions.
    await page.clock.runFor(POLL_MS - 100);
    await page.waitForTimeout(300);
    assert.equal(polls(), 6);
    await page.clock.runFor(100);
    await eventually(() => polls() === 7, { what: 'the slow poll again' });
    await page.clock.runFor(2000);
    await page.waitForTimeout(300);
    assert.equal(asked, askedAtEnd);
    assert.equal(await visible(), 'none');
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('replies without a snapshot change nothing', caseLimit, async () => {
    // A refusal of the page's key reloads the page (app-session); a refusal
    // of another kind is one more reply without a snapshot.
    const replies = [
      { json: { error: 'Geçersiz Host başlığı', ok: false }, status: 403 },
      { body: 'sunucu hatası', status: 500 },
      { body: 'null', status: 200, contentType: 'application/json' },
    ];
    const { page, errors, polls } = await openWithPolls((n) => replies[n % replies.length]);
    let loads = 0;
    page.on('load', () => loads++);
    for (let i = 0; i < replies.length; i++) {
      await page.clock.runFor(POLL_MS);
      await eventually(() => polls() > i, { what: `poll ${i + 1}` });
    }
    await page.waitForTimeout(500);
    assert.deepEqual(await display(page), { diag: null, msg: ['', 'tb-msg'] });
    assert.equal(loads, 0, 'reloads');
    assert.deepEqual(scriptErrors(errors), []);
  });

});
