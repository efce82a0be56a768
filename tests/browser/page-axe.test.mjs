// The panel page as assistive technology reads it: axe-core's default rules
// run in Chromium on the real page and script, logged out, logged in, and
// with every block the script can show. No violation of impact moderate or
// higher may appear but the two that the page's fixed structure brings.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { axeViolations, panelApi, signInThroughForm, standinControl, startSession, waitForView } from './harness.mjs';

const caseLimit = { timeout: 60000 };

// Rule id -> why the page keeps it. Each is allowed on the drop zone alone.
const fromThePagesStructure = new Map([
  ['label-content-name-mismatch',
    'the drop zone is named "Dosya ve klasör yükleme alanı" for screen readers while its visible title '
    + 'reads "Dosya veya Klasör Sürükleyin"; both texts belong to the page as it is'],
  ['nested-interactive',
    'the quick buttons "Dosya Seç" and "Klasör Seç" sit inside the drop zone, itself a button: a press '
    + 'on the zone and one on a quick button each do their own thing'],
]);

function unexpected(violations) {
  return violations.filter((v) => !(fromThePagesStructure.has(v.id)
    && v.targets.length === 1 && v.targets[0] === '#dropzone'));
}

// Overflowing lists are what the keyboard-scrolling rule looks at, so each
// case makes sure the list it means to cover does overflow.
async function overflows(page, id) {
  return page.evaluate((listId) => {
    const list = document.getElementById(listId);
    return list.scrollHeight > list.clientHeight;
  }, id);
}

let session;

before(async () => {
  session = await startSession({ standin: true });
});

after(async () => {
  await session?.close();
});

// Each case starts logged out, whatever the one before left.
async function openLoggedOut() {
  assert.equal((await panelApi(session.panelUrl, '/api/logout', { method: 'POST' })).status, 200);
  const { page } = await session.newPage();
  await page.goto(session.panelUrl);
  await waitForView(page);
  return page;
}

async function openLoggedIn() {
  const page = await openLoggedOut();
  await signInThroughForm(page);
  await page.waitForFunction(() => document.querySelectorAll('#logList .tb-log').length > 0);
  return page;
}

describe('panel page under axe-core', () => {
  test('logged out: the login screen', caseLimit, async () => {
    const page = await openLoggedOut();
    assert.equal(await page.evaluate(() => document.getElementById('loginCard').style.display), 'flex');
    assert.deepEqual(unexpected(await axeViolations(page)), []);
    await page.close();
  });

  test('logged in: status, drop zone, activity list', caseLimit, async () => {
    const page = await openLoggedIn();
    // More live rows than the list shows at once.
    const before = await page.evaluate(() => document.querySelectorAll('#logList .tb-log').length);
    for (let i = 0; i < 10; i++) {
      await standinControl(session.serverUrl, 'push', { event: { action: 'UPLOAD', message: `belge-${i}.txt yüklendi` } });
    }
    await page.waitForFunction((n) => document.querySelectorAll('#logList .tb-log').length >= n, before + 10);
    assert.ok(await overflows(page, 'logList'), 'the activity list should overflow for this case');
    assert.deepEqual(unexpected(await axeViolations(page)), []);
    await page.close();
  });

  test('logged in with a long selection, upload progress and a drop diagnostic', caseLimit, async () => {
    const page = await openLoggedIn();
    const files = Array.from({ length: 8 }, (_, i) => ({
      name: `belge-${i}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`belge ${i}`),
    }));
    await page.setInputFiles('#fileInput', files);
    await page.waitForFunction(() => document.querySelectorAll('#selectedList .tb-selected-item').length === 8);
    assert.ok(await overflows(page, 'selectedList'), 'the selection list should overflow for this case');
    // Shown the way the script shows them during an upload and after a native drop.
    await page.evaluate(() => {
      document.getElementById('progressWrapper').style.display = 'flex';
      const diag = document.getElementById('dropDiag');
      diag.textContent = '2 öğe yüklendi';
      diag.className = 'tb-drop-diag ok';
      diag.style.display = 'block';
    });
    assert.deepEqual(unexpected(await axeViolations(page)), []);
    await page.close();
  });
});
