// The log list and live events, against the real binary relaying the
// stand-in's audit log and event stream.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  eventually, scriptErrors, sharedSession, signInThroughForm, standinControl, waitForView,
} from './harness.mjs';

const caseLimit = { timeout: 90000 };

const shared = sharedSession();

// A fixed local moment, so the expected clock text comes from the same time zone.
const moment = new Date(2025, 4, 6, 7, 8, 9).getTime();

// Audit rows the server may send, each with the row the page must draw.
const rowCases = [
  { entry: { timestampEpoch: moment, action: 'LOGIN', message: 'ayşe giriş yaptı' }, row: ['07:08:09', 'LOGIN', 'ayşe giriş yaptı'] },
  { entry: { timestampEpoch: String(moment), action: 'UPLOAD', message: 'sayı metin olarak' }, row: ['07:08:09', 'UPLOAD', 'sayı metin olarak'] },
  { entry: { timestampEpoch: 0, action: 'SIFIR', message: 'zaman 0' }, row: ['--:--:--', 'SIFIR', 'zaman 0'] },
  { entry: { action: 'YOK', message: 'zaman yok' }, row: ['--:--:--', 'YOK', 'zaman yok'] },
  { entry: { timestampEpoch: 'dün', action: 'METİN', message: 'sayı değil' }, row: ['--:--:--', 'METİN', 'sayı değil'] },
  { entry: { timestampEpoch: moment, action: 'ÇOK-UZUN-BİR-EYLEM-ADI', message: 'kesilir' }, row: ['07:08:09', 'ÇOK-UZUN-BİR…', 'kesilir'] },
  { entry: { timestampEpoch: moment, action: 'LOGIN_SUCCESS_LONG_ACTION', message: 'uzun' }, row: ['07:08:09', 'LOGIN_SUCCES…', 'uzun'] },
  { entry: { timestampEpoch: moment, action: 'TAM_ON_İKİ_H', message: 'tam sınırda' }, row: ['07:08:09', 'TAM_ON_İKİ_H', 'tam sınırda'] },
  { entry: { timestampEpoch: moment, type: 'TÜR', message: 'action yerine type' }, row: ['07:08:09', 'TÜR', 'action yerine type'] },
  { entry: { timestampEpoch: moment, action: '', type: '', message: 'ikisi de boş' }, row: ['07:08:09', 'İŞLEM', 'ikisi de boş'] },
  { entry: { timestampEpoch: moment, details: 'yalnız ayrıntı' }, row: ['07:08:09', 'İŞLEM', 'yalnız ayrıntı'] },
  { entry: { timestampEpoch: moment, username: 'mehmet' }, row: ['07:08:09', 'İŞLEM', 'mehmet işlem yaptı'] },
  { entry: { timestampEpoch: moment, message: '', details: '', username: 'zeynep' }, row: ['07:08:09', 'İŞLEM', 'zeynep işlem yaptı'] },
  { entry: { timestampEpoch: moment, message: 'mesaj önce gelir', username: 'ali' }, row: ['07:08:09', 'İŞLEM', 'mesaj önce gelir'] },
  { entry: {}, row: ['--:--:--', 'İŞLEM', ''] },
  { entry: { action: '<b>X</b>', message: '<img src=x onerror="window.__hit=1"> & "tırnak"' }, row: ['--:--:--', '<b>X</b>', '<img src=x onerror="window.__hit=1"> & "tırnak"'] },
];

function rows(page) {
  return page.$$eval('#logList > li', (items) => items.map((li) => (li.className === 'tb-log'
    ? [...li.children].map((span) => span.textContent)
    : [li.className, li.textContent])));
}

// Signs in on a fresh page; `logsReply` resolves with the answer to the
// list request that the login starts.
async function openSignedIn() {
  const { page, errors } = await shared.session.newPage({ width: 380, height: 540 });
  await page.goto(shared.session.panelUrl);
  await waitForView(page);
  const logsReply = page.waitForResponse('**/api/logs?limit=25');
  await signInThroughForm(page);
  return { page, errors, logsReply };
}

async function push(event) {
  const { streams } = await standinControl(shared.session.serverUrl, 'push', { event });
  assert.equal(streams, 1, 'one live connection');
}

describe('log list', () => {
  test('25 rows drawn in order by the row rules, as plain text', caseLimit, async () => {
    const filler = Array.from({ length: 25 - rowCases.length }, (_, i) => ({ entry: { timestampEpoch: moment, action: 'DOLGU', message: `dolgu ${i}` }, row: ['07:08:09', 'DOLGU', `dolgu ${i}`] }));
    const all = [...rowCases, ...filler];
    await standinControl(shared.session.serverUrl, 'audit', { raw: JSON.stringify(all.map((c) => c.entry)) });
    const { page, errors } = await openSignedIn();
    await page.waitForSelector('#logList .tb-log');
    assert.deepEqual(await rows(page), all.map((c) => c.row));
    assert.equal(await page.textContent('#logCount'), '25');
    const markup = await page.evaluate(() => ({
      elements: document.querySelectorAll('#logList b, #logList img').length,
      hit: window.__hit ?? null,
      titles: [...document.querySelectorAll('#logList .tb-log')].map((li) => li.title),
    }));
    assert.deepEqual(markup, { elements: 0, hit: null, titles: all.map((c) => c.row[2]) });
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });

  test('the list asks for 25 and shows at most 50 of a longer answer', caseLimit, async () => {
    const many = Array.from({ length: 60 }, (_, i) => ({ action: 'N', message: `satır ${i}` }));
    await standinControl(shared.session.serverUrl, 'audit', { raw: JSON.stringify(many) });
    const { page, errors } = await openSignedIn();
    const asked = page.waitForRequest('**/api/logs?limit=25');
    await page.reload();
    await asked;
    await page.waitForSelector('#logList .tb-log');
    const drawn = await rows(page);
    assert.equal(drawn.length, 50);
    assert.deepEqual(drawn.at(-1), ['--:--:--', 'N', 'satır 49']);
    assert.equal(await page.textContent('#logCount'), '50');
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });

  const notLists = [
    { name: 'an object', audit: { raw: '{"kayıtlar":[]}' } },
    { name: 'null', audit: { raw: 'null' } },
    { name: 'not JSON', audit: { raw: 'bozuk gövde' } },
  ];
  for (const { name, audit } of notLists) {
    test(`an answer that is ${name} leaves the list as it was`, caseLimit, async () => {
      await standinControl(shared.session.serverUrl, 'audit', audit);
      const { page, errors, logsReply } = await openSignedIn();
      await logsReply;
      await page.waitForTimeout(300);
      assert.deepEqual(await rows(page), [['tb-log-empty', 'kayıtlar yükleniyor…']]);
      assert.equal(await page.textContent('#logCount'), '0');
      assert.deepEqual(scriptErrors(errors), []);
      await page.close();
    });
  }

  test('a refused audit request leaves the list as it was', caseLimit, async () => {
    await standinControl(shared.session.serverUrl, 'override', { method: 'GET', path: '/api/audit/logs', status: 403, body: '{"error":"yasak"}' });
    const { page, errors, logsReply } = await openSignedIn();
    assert.equal((await logsReply).status(), 401);
    await page.waitForTimeout(300);
    assert.deepEqual(await rows(page), [['tb-log-empty', 'kayıtlar yükleniyor…']]);
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });
});

describe('live events', () => {
  test('the first event replaces the empty-list line and the badge counts it', caseLimit, async () => {
    await standinControl(shared.session.serverUrl, 'audit', { raw: '[]' });
    const { page, errors } = await openSignedIn();
    await page.waitForFunction(() => document.querySelector('#logList .tb-log-empty')?.textContent === 'Henüz aktivite kaydı yok');
    assert.equal(await page.textContent('#logCount'), '0');
    await eventually(async () => (await standinControl(shared.session.serverUrl, 'streams')).open === 1, { what: 'the live connection' });
    await push({ timestampEpoch: moment, action: 'UPLOAD', message: 'ilk canlı olay' });
    await page.waitForSelector('#logList .tb-log');
    assert.deepEqual(await rows(page), [['07:08:09', 'UPLOAD', 'ilk canlı olay']]);
    assert.equal(await page.textContent('#logCount'), '1');
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });

  test('events go on top; the 51st row pushes the oldest out; unreadable data is ignored', caseLimit, async () => {
    const start = Array.from({ length: 25 }, (_, i) => ({ action: 'ESKİ', message: `eski ${i}` }));
    await standinControl(shared.session.serverUrl, 'audit', { raw: JSON.stringify(start) });
    const { page, errors } = await openSignedIn();
    await page.waitForSelector('#logList .tb-log');
    await eventually(async () => (await standinControl(shared.session.serverUrl, 'streams')).open === 1, { what: 'the live connection' });

    for (let i = 0; i < 25; i++) await push({ action: 'CANLI', message: `canlı ${i}` });
    await page.waitForFunction(() => document.getElementById('logCount').textContent === '50');
    let drawn = await rows(page);
    assert.deepEqual(drawn[0], ['--:--:--', 'CANLI', 'canlı 24']);
    assert.deepEqual(drawn.at(-1), ['--:--:--', 'ESKİ', 'eski 24']);

    // Data that is not JSON, then a real event to know the first has passed.
    await standinControl(shared.session.serverUrl, 'push', { raw: 'data: {bu json değil\n\n' });
    await push({ action: 'CANLI', message: 'elli birinci' });
    await page.waitForFunction(() => document.querySelector('#logList .tb-log-msg').textContent === 'elli birinci');
    drawn = await rows(page);
    assert.equal(drawn.length, 50);
    assert.deepEqual(drawn[0], ['--:--:--', 'CANLI', 'elli birinci']);
    assert.deepEqual(drawn[1], ['--:--:--', 'CANLI', 'canlı 24']);
    assert.deepEqual(drawn.at(-1), ['--:--:--', 'ESKİ', 'eski 23'], 'the oldest row left at the bottom');
    assert.equal(await page.textContent('#logCount'), '50');
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });

  // Last: its fake clock holds for every later page of the browser context.
  test('a failing stream is retried after 2, 4, 8, 16, 30 and 30 s; an opened one resets the delay', caseLimit, async () => {
    const { page, errors } = await shared.session.newPage({ width: 380, height: 540 });
    // Count the connections the page opens and closes; its error handler
    // closes the failed one right before it schedules the next attempt.
    await page.addInitScript(() => {
      window.__sse = { opened: 0, closed: 0 };
      const Native = window.EventSource;
      window.EventSource = class extends Native {
        constructor(...args) {
          super(...args);
          window.__sse.opened++;
        }

        close() {
          window.__sse.closed++;
          super.close();
        }
      };
    });
    const sse = () => page.evaluate(() => window.__sse);
    const urls = [];
    page.on('request', (req) => {
      const url = new URL(req.url());
      if (url.pathname === '/api/sse') urls.push(url.pathname + url.search);
    });
    // The page's timers run on a clock the test moves; the network stays real.
    await page.clock.install();
    await page.goto(shared.session.panelUrl);
    await waitForView(page);
    await page.clock.pauseAt(Date.now() + 60000);
    // The server refuses the first six streams (the relay answers 502).
    await standinControl(shared.session.serverUrl, 'override', { method: 'GET', path: '/api/events/stream', status: 401, body: '{"error":"yok"}', times: 6 });
    await signInThroughForm(page);

    // Once attempt `count` has failed and been closed, the next one is scheduled.
    const settle = (count) => eventually(async () => (await sse()).closed === count, { what: `attempt ${count} closed` });
    await settle(1);
    for (const [n, delay] of [[2, 2000], [3, 4000], [4, 8000], [5, 16000], [6, 30000], [7, 30000]]) {
      await page.clock.runFor(delay - 1);
      assert.equal((await sse()).opened, n - 1, `attempt ${n} not before ${delay} ms`);
      await page.clock.runFor(1);
      assert.equal((await sse()).opened, n, `attempt ${n} after ${delay} ms`);
      if (n < 7) await settle(n);
    }
    // The seventh attempt gets a stream; when the server ends it, the next try comes after 2 s again.
    await eventually(async () => (await standinControl(shared.session.serverUrl, 'streams')).open === 1, { what: 'an open stream' });
    await standinControl(shared.session.serverUrl, 'close-streams', {});
    await settle(7);
    await page.clock.runFor(1999);
    assert.equal((await sse()).opened, 7);
    await page.clock.runFor(1);
    assert.equal((await sse()).opened, 8);
    await eventually(async () => (await standinControl(shared.session.serverUrl, 'streams')).open === 1, { what: 'the reopened stream' });

    // A retry that comes due after logout opens nothing.
    await standinControl(shared.session.serverUrl, 'close-streams', {});
    await settle(8);
    await page.click('#logoutBtn');
    await page.waitForFunction(() => document.getElementById('loginCard').style.display === 'flex');
    await page.clock.runFor(60000);
    assert.equal((await sse()).opened, 8);
    // Every attempt went to the relay, with the key in the query.
    const key = await page.evaluate(() => window.TRAY_API_KEY);
    assert.deepEqual([...new Set(urls)], [`/api/sse?token=${key}`]);
    assert.deepEqual(scriptErrors(errors), []);
  });
});
