// An upload that follows a successful one within the 1800 ms the page
// waits before it tidies up after that success: the tidying must not take
// the newer upload's progress block or error message with it.

import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { test } from 'node:test';
import { dropUriList, scriptErrors, sharedSession, signInThroughForm, standinControl, waitForView } from './harness.mjs';

const caseLimit = { timeout: 90000 };
const CLEAR_AFTER_UPLOAD_MS = 1800;

const shared = sharedSession({
  scratchPrefix: 'qf-upload-sequence-',
  prepare: (scratch) => writeFile(path.join(scratch, 'yerel.txt'), 'yerel'),
});

const textFile = (name, text) => ({ name, mimeType: 'text/plain', buffer: Buffer.from(text) });

// The page's state of the upload area; `at` is the page's clock.
function uploadArea(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      at: performance.now(),
      msg: [el('uploadMsg').textContent, el('uploadMsg').className],
      progress: el('progressWrapper').style.display,
      area: el('selectedFilesArea').style.display,
      rows: [...document.querySelectorAll('#selectedList .tb-selected-name')].map((n) => n.textContent),
      enabled: !el('uploadBtn').disabled,
    };
  });
}

function waitForMessageClass(page, cls) {
  return page.waitForFunction((c) => document.getElementById('uploadMsg').className === `tb-msg ${c}`, cls,
    { timeout: 30000 });
}

// A selected file that the server refuses to store.
const refusedSelectionUpload = {
  start: async (page) => {
    await standinControl(shared.session.serverUrl, 'override', { method: 'PUT', path: '/ikinci.txt', status: 403, body: '{"error":"yasak"}' });
    await page.setInputFiles('#fileInput', textFile('ikinci.txt', 'ikinci'));
    await page.click('#uploadBtn');
  },
  error: () => 'Yükleme sırasında hata oluştu.',
  rows: ['📄 ikinci.txt'],
};

// The second uploads, each failing; `held` keeps its request back in the
// browser for that long before it goes on to the panel.
const seconds = [
  {
    name: 'a selection upload the server refuses at once',
    ...refusedSelectionUpload,
  },
  {
    name: 'a selection upload still on its way when the first one would tidy up',
    held: 2500,
    ...refusedSelectionUpload,
  },
  {
    // The emptied selection of the first upload is still listed when the
    // drop comes; the failure tidies it away, since the first upload's
    // clean-up is cancelled.
    name: 'a dropped file address the panel refuses',
    start: async (page) => {
      const address = pathToFileURL(path.join(shared.scratch, 'yerel.txt')).href.replace('file://', 'file://masaustu');
      await dropUriList(page, address);
    },
    error: () => `Mutlak yol gerekli: masaustu${path.join(shared.scratch, 'yerel.txt')}`,
    rows: [],
  },
];

for (const { name, held, start, error, rows } of seconds) {
  test(`after a success, ${name}: its error stays and nothing of it vanishes`, caseLimit, async () => {
    const { page, errors } = await shared.session.newPage({ width: 380, height: 540 });
    await page.goto(shared.session.panelUrl);
    await waitForView(page);
    await signInThroughForm(page);
    if (held) {
      let uploads = 0;
      await page.route('**/api/upload', async (route) => {
        if (uploads++ > 0) await new Promise((resolve) => setTimeout(resolve, held));
        await route.continue();
      });
    }

    await page.setInputFiles('#fileInput', textFile('birinci.txt', 'birinci'));
    await page.click('#uploadBtn');
    await waitForMessageClass(page, 'ok');
    const succeeded = await uploadArea(page);
    assert.deepEqual(succeeded.msg, ['✓ 1 dosya/klasör yüklendi!', 'tb-msg ok']);

    await start(page);
    if (held) {
      // Past the moment the first upload's clean-up was due, the second is
      // still running and its progress block shows.
      await page.waitForFunction((t) => performance.now() >= t, succeeded.at + CLEAR_AFTER_UPLOAD_MS + 300, { polling: 50 });
      const running = await uploadArea(page);
      assert.deepEqual([running.progress, running.enabled, running.msg[0]], ['flex', false, ''],
        'the running upload keeps its progress block');
    }
    await waitForMessageClass(page, 'err');
    const failed = await uploadArea(page);
    if (!held) {
      assert.ok(failed.at - succeeded.at < CLEAR_AFTER_UPLOAD_MS,
        `the second upload failed ${failed.at - succeeded.at} ms after the first succeeded, too late to show anything`);
    }

    await page.waitForFunction((t) => performance.now() >= t,
      Math.max(succeeded.at, failed.at) + CLEAR_AFTER_UPLOAD_MS + 700, { polling: 100 });
    const later = await uploadArea(page);
    assert.deepEqual(later.msg, [error(), 'tb-msg err'], 'the error is still on screen');
    assert.equal(later.progress, 'none');
    assert.equal(later.enabled, true);
    // What the selection area shows: nothing once it is hidden.
    assert.deepEqual(later.area === 'none' ? [] : later.rows, rows);
    assert.deepEqual(scriptErrors(errors), []);
  });
}

test('a dropped file that uploads while a selection upload runs leaves that upload its progress block', caseLimit, async () => {
  const held = 4000;
  const { page, errors } = await shared.session.newPage({ width: 380, height: 540 });
  await page.goto(shared.session.panelUrl);
  await waitForView(page);
  await signInThroughForm(page);
  await page.route('**/api/upload', async (route) => {
    await new Promise((resolve) => setTimeout(resolve, held));
    await route.continue();
  });
  await standinControl(shared.session.serverUrl, 'override', { method: 'PUT', path: '/uzun.txt', status: 403, body: '{"error":"yasak"}' });

  await page.setInputFiles('#fileInput', textFile('uzun.txt', 'uzun'));
  await page.click('#uploadBtn');
  const started = await uploadArea(page);
  await dropUriList(page, pathToFileURL(path.join(shared.scratch, 'yerel.txt')).href);
  await waitForMessageClass(page, 'ok');
  const dropped = await uploadArea(page);
  assert.ok(dropped.at + CLEAR_AFTER_UPLOAD_MS + 300 < started.at + held, 'the drop came too late to overlap');

  await page.waitForFunction((t) => performance.now() >= t, dropped.at + CLEAR_AFTER_UPLOAD_MS + 300, { polling: 50 });
  assert.equal((await uploadArea(page)).progress, 'flex', 'the selection upload, still running, keeps its progress block');

  await waitForMessageClass(page, 'err');
  const failed = await uploadArea(page);
  assert.deepEqual([failed.msg, failed.progress, failed.rows], [['Yükleme sırasında hata oluştu.', 'tb-msg err'], 'none', ['📄 uzun.txt']]);
  assert.deepEqual(scriptErrors(errors), []);
});
