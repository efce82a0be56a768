// The leg from the panel to the server, as the progress block shows it: the
// stand-in reads uploads slowly, so that leg takes seconds while the browser
// hands the form to the panel at once.

import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { describe, test } from 'node:test';
import {
  dropUriList, progressTexts, recordProgressTexts, scriptErrors, sharedSession, signInThroughForm, standinControl, waitForView,
} from './harness.mjs';

const caseLimit = { timeout: 90000 };
const SIZE = 3 * 1024 * 1024;

function bytes(seed) {
  const buffer = Buffer.alloc(SIZE);
  for (let i = 0; i < SIZE; i++) buffer[i] = (i * 31 + seed) % 251;
  return buffer;
}

const shared = sharedSession({
  scratchPrefix: 'qf-server-leg-',
  prepare: async (scratch) => writeFile(path.join(scratch, 'yavaş.bin'), bytes(2)),
});

// A signed-in page recording every text the progress block shows, in order.
async function openRecording() {
  const { page, errors } = await shared.session.newPage({ width: 380, height: 540 });
  await page.goto(shared.session.panelUrl);
  await waitForView(page);
  await signInThroughForm(page);
  await recordProgressTexts(page);
  // About 3 s for the 3 MiB on their way to the server.
  await standinControl(shared.session.serverUrl, 'slow-put', { bytesPerSec: 1024 * 1024 });
  return { page, errors };
}

// The server-leg texts seen, as [sent, total] in bytes' display form; each
// must read as the page's sentence, and they must move.
function serverLeg(texts) {
  const leg = texts.filter((t) => t.startsWith('Sunucuya gönderiliyor: '));
  for (const t of leg) assert.match(t, /^Sunucuya gönderiliyor: [\d.]+ (B|KB|MB) \/ 3 MB$/);
  assert.ok(new Set(leg).size >= 2, `the server leg did not move: ${JSON.stringify(texts)}`);
  return leg;
}

describe('the server leg', () => {
  test('a form: after the browser handed it over, the text follows the put to the server', caseLimit, async () => {
    const { page, errors } = await openRecording();
    await page.setInputFiles('#fileInput', [{ name: 'form.bin', mimeType: 'application/octet-stream', buffer: bytes(1) }]);
    await page.click('#uploadBtn');
    await page.waitForFunction(() => document.getElementById('uploadMsg').textContent !== '', null, { timeout: 60000 });
    const texts = await progressTexts(page);
    const leg = serverLeg(texts);
    // The browser's own leg first, the server's after it, the end last.
    assert.ok(texts.indexOf(leg[0]) > texts.findIndex((t) => / \/ 3 MB$/.test(t) && !t.startsWith('Sunucu')));
    assert.equal(texts.at(-1), 'Tamamlandı!');
    assert.deepEqual(await readFile(path.join(shared.session.shareDir, 'form.bin')), bytes(1));
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('a drop of file addresses: the text follows the put from the start', caseLimit, async () => {
    const { page, errors } = await openRecording();
    const address = pathToFileURL(path.join(shared.scratch, 'yavaş.bin')).href;
    await dropUriList(page, address);
    await page.waitForFunction(() => document.getElementById('uploadMsg').textContent !== '', null, { timeout: 60000 });
    const texts = await progressTexts(page);
    const leg = serverLeg(texts);
    assert.equal(texts[0], 'Yükleniyor…');
    assert.equal(texts.indexOf(leg[0]), 1);
    assert.equal(texts.at(-1), 'Tamamlandı!');
    assert.deepEqual(await readFile(path.join(shared.session.shareDir, 'yavaş.bin')), bytes(2));
    assert.deepEqual(scriptErrors(errors), []);
  });
});
