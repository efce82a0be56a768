// Choosing files and folders and uploading the selection, against the real
// binary forwarding to the stand-in. Sizes and escaping are checked through
// what the selection list shows.

import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  eventually, scriptErrors, sharedSession, signInThroughForm, standinControl, waitForView,
  needs,
} from './harness.mjs';

const caseLimit = { timeout: 90000 };

const shared = sharedSession({ scratchPrefix: 'qf-upload-files-' });

async function openSignedIn() {
  const { page, errors } = await shared.session.newPage({ width: 380, height: 540 });
  await page.goto(shared.session.panelUrl);
  await waitForView(page);
  await signInThroughForm(page);
  return { page, errors };
}

// A file payload for setInputFiles: `size` bytes of a repeating pattern.
function payload(name, size, mimeType = 'application/octet-stream') {
  const buffer = Buffer.alloc(size);
  for (let i = 0; i < size; i++) buffer[i] = (i * 31 + name.length) % 251;
  return { name, mimeType, buffer };
}

function selection(page) {
  return page.evaluate(() => ({
    shown: document.getElementById('selectedFilesArea').style.display,
    rows: [...document.querySelectorAll('#selectedList .tb-selected-item')].map((li) => [
      li.querySelector('.tb-selected-name').textContent,
      li.querySelector('.tb-selected-size').textContent,
    ]),
    badge: document.getElementById('selectedCountBadge').textContent,
    total: document.getElementById('selectedTotalSize').textContent,
  }));
}

function uploadMessage(page) {
  return page.evaluate(() => {
    const msg = document.getElementById('uploadMsg');
    return [msg.textContent, msg.className];
  });
}

describe('choosing', () => {
  test('sizes as the list shows them', caseLimit, async () => {
    const sizes = [
      [0, '0 B'], [1, '1 B'], [500, '500 B'], [1023, '1023 B'], [1024, '1 KB'], [1100, '1.1 KB'],
      [1536, '1.5 KB'], [1048575, '1024 KB'], [1048576, '1 MB'], [1572864, '1.5 MB'],
    ];
    const { page, errors } = await openSignedIn();
    await page.setInputFiles('#fileInput', sizes.map(([size]) => payload(`boyut-${size}.bin`, size)));
    assert.deepEqual(await selection(page), {
      shown: 'flex',
      rows: sizes.map(([size, text]) => [`📄 boyut-${size}.bin`, text]),
      badge: `${sizes.length} Öğe Seçildi`,
      total: '3.5 MB', // 3675199 bytes
    });
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('sizes no real test file reaches, through a dropped transfer of file-like objects', caseLimit, async () => {
    const sizes = [
      [2 ** 30 - 1, '1024 MB'], [2 ** 30, '1 GB'], [1.5 * 2 ** 30, '1.5 GB'], [2 ** 40, '1 TB'],
      [2.25 * 2 ** 40, '2.3 TB'], [2 ** 50, '1024 TB'],
    ];
    const { page, errors } = await openSignedIn();
    // Only name and size of these objects are read before an upload.
    await page.evaluate((list) => {
      const files = list.map(([size]) => ({ name: `büyük-${size}`, size, webkitRelativePath: '' }));
      const transfer = { types: ['Files'], items: [], files, getData: () => '' };
      const drop = new Event('drop', { bubbles: true, cancelable: true });
      Object.defineProperty(drop, 'dataTransfer', { value: transfer });
      document.getElementById('dropzone').dispatchEvent(drop);
    }, sizes);
    await page.waitForSelector('#selectedList .tb-selected-item');
    assert.deepEqual((await selection(page)).rows, sizes.map(([size, text]) => [`📄 büyük-${size}`, text]));
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('names with markup characters show unchanged and stay text', caseLimit, async () => {
    const names = [
      'a&b.txt',
      '"çift" \'tek\'.txt',
      '<b>kalın.txt',
      '&amp; &lt; &#039;.txt',
      '<img src=x onerror="window.__hit=1">.txt',
    ];
    const { page, errors } = await openSignedIn();
    await page.setInputFiles('#fileInput', names.map((name) => payload(name, 3, 'text/plain')));
    const shown = await page.evaluate(() => ({
      names: [...document.querySelectorAll('#selectedList .tb-selected-name')].map((e) => [e.textContent, e.title]),
      elements: document.querySelectorAll('#selectedList b, #selectedList img').length,
      hit: window.__hit ?? null,
    }));
    assert.deepEqual(shown, { names: names.map((n) => [`📄 ${n}`, n]), elements: 0, hit: null });
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('a folder is listed file by file under its name with the folder mark', { ...caseLimit, ...needs.folderInput }, async () => {
    const folder = path.join(shared.scratch, 'Klasör A');
    await mkdir(path.join(folder, 'alt'), { recursive: true });
    await writeFile(path.join(folder, 'a.txt'), 'abc');
    await writeFile(path.join(folder, 'alt', 'b.txt'), Buffer.alloc(1536, 7));
    const { page, errors } = await openSignedIn();
    await page.setInputFiles('#folderInput', folder);
    const shown = await selection(page);
    assert.deepEqual(shown.rows.sort(), [['📁 Klasör A/a.txt', '3 B'], ['📁 Klasör A/alt/b.txt', '1.5 KB']]);
    assert.equal(shown.badge, '2 Öğe Seçildi');
    assert.equal(await page.inputValue('#folderInput'), '', 'the picker is reset');
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('choices add up, the same file twice is listed twice, the clear button empties all', caseLimit, async () => {
    const { page, errors } = await openSignedIn();
    await page.setInputFiles('#fileInput', payload('tekrar.txt', 10, 'text/plain'));
    assert.equal(await page.inputValue('#fileInput'), '', 'the picker is reset, so the same file can come again');
    await page.setInputFiles('#fileInput', payload('tekrar.txt', 10, 'text/plain'));
    assert.deepEqual(await selection(page), {
      shown: 'flex', rows: [['📄 tekrar.txt', '10 B'], ['📄 tekrar.txt', '10 B']], badge: '2 Öğe Seçildi', total: '20 B',
    });
    await page.click('#clearFilesBtn');
    assert.equal((await selection(page)).shown, 'none');
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('the drop zone opens the file picker on click, Enter and Space; the quick buttons open theirs', caseLimit, async () => {
    const { page, errors } = await openSignedIn();
    const emptyFolder = path.join(shared.scratch, 'boş');
    await mkdir(emptyFolder, { recursive: true });
    // From here on the browser hands every picker to the test instead of
    // opening it (the evaluate makes sure the request has arrived).
    const choosers = [];
    page.on('filechooser', (chooser) => choosers.push(chooser));
    await page.evaluate(() => 0);
    // Which picker an action opens; the picker is then closed with nothing
    // chosen, as a browser allows one open picker at a time.
    const chooserFor = async (act) => {
      const seen = choosers.length;
      await act();
      const chooser = await eventually(() => choosers[seen], { timeout: 5000, what: 'a file picker' });
      const id = await chooser.element().evaluate((input) => input.id);
      await chooser.setFiles(id === 'folderInput' ? emptyFolder : []);
      return id;
    };
    // Enter on a focused quick button is that button's own click.
    await page.focus('#pickFolderBtn');
    assert.equal(await chooserFor(() => page.keyboard.press('Enter')), 'folderInput');
    await page.focus('#dropzone');
    assert.equal(await chooserFor(() => page.keyboard.press('Enter')), 'fileInput');
    assert.equal(await chooserFor(() => page.keyboard.press(' ')), 'fileInput');
    assert.equal(await chooserFor(() => page.click('.dropzone-title')), 'fileInput');
    assert.equal(await chooserFor(() => page.click('.drop-badge:nth-child(3)')), 'fileInput');
    assert.equal(await chooserFor(() => page.click('#pickFilesBtn')), 'fileInput');
    assert.equal(await chooserFor(() => page.click('#pickFolderBtn')), 'folderInput');
    // A click in the quick-button row beside the buttons opens nothing.
    const seen = choosers.length;
    // The gap between the two buttons belongs to the row itself.
    const row = await page.evaluate(() => {
      const a = document.getElementById('pickFilesBtn').getBoundingClientRect();
      const b = document.getElementById('pickFolderBtn').getBoundingClientRect();
      const x = (a.right + b.left) / 2;
      const y = (a.top + a.bottom) / 2;
      return { x, y, hit: document.elementFromPoint(x, y).className };
    });
    assert.equal(row.hit, 'dropzone-quick-btns');
    await page.mouse.click(row.x, row.y);
    await page.waitForTimeout(500);
    assert.equal(choosers.length, seen);
    assert.deepEqual(scriptErrors(errors), []);
  });
});

describe('uploading the selection', () => {
  test('several files: the bar moves to 100 %, the files arrive, the list clears 1800 ms later', { ...caseLimit, ...needs.uploadThrottle }, async () => {
    const { page, errors } = await openSignedIn();
    const files = [payload('bir.bin', 1024 * 1024), payload('iki.bin', 1536 * 1024), payload('üç notu.txt', 2000, 'text/plain')];
    await page.setInputFiles('#fileInput', files);
    await page.fill('#remotePath', '  hedef/alt  ');

    // With several files the panel takes the whole form before it forwards
    // anything, so the browser's progress follows the browser-to-panel leg
    // alone; slow that leg down in the browser so that the bar has steps to show.
    const cdp = await shared.session.context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 1024 * 1024 });

    // Record every state the progress block goes through.
    await page.evaluate(() => {
      const el = (id) => document.getElementById(id);
      window.__progress = [];
      window.__times = {};
      const record = () => {
        window.__progress.push({
          percent: el('progressPercent').textContent,
          width: el('progressBar').style.width,
          text: el('progressText').textContent,
          disabled: el('uploadBtn').disabled,
        });
        if (el('uploadMsg').textContent && !window.__times.message) window.__times.message = performance.now();
        if (el('selectedFilesArea').style.display === 'none' && !window.__times.cleared) window.__times.cleared = performance.now();
      };
      new MutationObserver(record).observe(document.getElementById('mainView'),
        { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await page.click('#uploadBtn');

    await page.waitForFunction(() => document.getElementById('uploadMsg').textContent !== '', null, { timeout: 60000 });
    const right = await page.evaluate(() => ({
      msg: [document.getElementById('uploadMsg').textContent, document.getElementById('uploadMsg').className],
      progress: document.getElementById('progressWrapper').style.display,
      text: document.getElementById('progressText').textContent,
      percent: document.getElementById('progressPercent').textContent,
      width: document.getElementById('progressBar').style.width,
      enabled: !document.getElementById('uploadBtn').disabled,
      listed: document.querySelectorAll('#selectedList .tb-selected-item').length,
    }));
    assert.deepEqual(right, {
      msg: ['✓ 3 dosya/klasör yüklendi!', 'tb-msg ok'], progress: 'flex', text: 'Tamamlandı!',
      percent: '100%', width: '100%', enabled: true, listed: 3,
    });

    const recorded = await page.evaluate(() => window.__progress);
    // Once the browser has handed the form over, the bar starts again for the
    // leg from the panel to the server; within each leg it only moves forward.
    const serverLeg = recorded.filter((p) => p.text.startsWith('Sunucuya gönderiliyor: '));
    const progress = recorded.filter((p) => !serverLeg.includes(p));
    const forward = (list) => {
      const numbers = list.map((p) => parseInt(p.percent, 10));
      assert.deepEqual(numbers, [...numbers].sort((a, b) => a - b), 'the bar only moves forward');
    };
    forward(serverLeg);
    const percents = [...new Set(progress.map((p) => p.percent))];
    assert.equal(percents[0], '0%');
    assert.equal(percents.at(-1), '100%');
    const numbers = percents.map((p) => parseInt(p, 10));
    forward(percents.map((percent) => ({ percent })));
    assert.ok(numbers.filter((n) => n > 0 && n < 100).length >= 3, `the bar moved in steps: ${percents}`);
    const midway = progress.find((p) => p.percent !== '0%' && p.percent !== '100%');
    assert.match(midway.text, /^\d+(\.\d)? (B|KB|MB) \/ 2\.5 MB$/);
    assert.equal(midway.width, midway.percent);
    assert.equal(midway.disabled, true, 'the button waits while the upload runs');
    assert.equal(progress[0].text, 'Yükleniyor…');

    // The panel forwards the parts in the order of the form: the selection's.
    const puts = (await standinControl(shared.session.serverUrl, 'requests')).filter((r) => r.method === 'PUT');
    assert.deepEqual(puts.map((r) => decodeURIComponent(r.path)), files.map((f) => `/hedef/alt/${f.name}`));
    for (const file of files) {
      assert.ok((await readFile(path.join(shared.session.shareDir, 'hedef', 'alt', file.name))).equals(file.buffer), file.name);
    }

    await page.waitForFunction(() => document.getElementById('selectedFilesArea').style.display === 'none', null, { timeout: 10000 });
    const after = await page.evaluate(() => ({
      progress: document.getElementById('progressWrapper').style.display,
      msg: document.getElementById('uploadMsg').textContent,
      waited: window.__times.cleared - window.__times.message,
    }));
    assert.equal(after.progress, 'none');
    assert.equal(after.msg, '✓ 3 dosya/klasör yüklendi!', 'the message stays');
    assert.ok(after.waited >= 1790, `the list cleared ${after.waited} ms after the message`);
    assert.equal(await page.inputValue('#fileInput'), '');
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('a file chosen while an upload runs stays selected afterwards', { ...caseLimit, ...needs.uploadThrottle }, async () => {
    const { page, errors } = await openSignedIn();
    await page.setInputFiles('#fileInput', payload('önce.bin', 512 * 1024));
    const cdp = await shared.session.context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 256 * 1024 });
    await page.click('#uploadBtn');
    await page.waitForFunction(() => document.getElementById('uploadBtn').disabled);
    await page.setInputFiles('#fileInput', payload('sonra.txt', 3, 'text/plain'));
    await page.waitForFunction(() => document.getElementById('uploadMsg').textContent !== '', null, { timeout: 60000 });
    assert.deepEqual(await uploadMessage(page), ['✓ 1 dosya/klasör yüklendi!', 'tb-msg ok']);
    await page.waitForFunction(() => document.getElementById('uploadMsg').textContent === '', null, { timeout: 10000 });
    assert.deepEqual(await selection(page), { shown: 'flex', rows: [['📄 sonra.txt', '3 B']], badge: '1 Öğe Seçildi', total: '3 B' });
    const puts = (await standinControl(shared.session.serverUrl, 'requests')).filter((r) => r.method === 'PUT');
    assert.deepEqual(puts.map((r) => decodeURIComponent(r.path)), ['/önce.bin']);
    assert.deepEqual(scriptErrors(errors), []);
  });

  // Browsers write a quote, CR and LF in a part's file name as %22, %0D and
  // %0A; the server must get the name the file has.
  test('names with a quote or a line break arrive as they are', caseLimit, async () => {
    const { page, errors } = await openSignedIn();
    const files = [payload('rapor "son".bin', 7), payload('satır\nsonu.txt', 4, 'text/plain')];
    await page.setInputFiles('#fileInput', files);
    await page.click('#uploadBtn');
    await page.waitForFunction(() => document.getElementById('uploadMsg').textContent !== '');
    assert.deepEqual(await uploadMessage(page), ['✓ 2 dosya/klasör yüklendi!', 'tb-msg ok']);
    for (const { name, buffer } of files) assert.deepEqual(await readFile(path.join(shared.session.shareDir, name)), buffer, name);
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('the same file chosen twice is uploaded twice', caseLimit, async () => {
    const { page, errors } = await openSignedIn();
    await page.setInputFiles('#fileInput', payload('iki kez.txt', 5, 'text/plain'));
    await page.setInputFiles('#fileInput', payload('iki kez.txt', 5, 'text/plain'));
    await page.click('#uploadBtn');
    await page.waitForFunction(() => document.getElementById('uploadMsg').textContent !== '');
    assert.deepEqual(await uploadMessage(page), ['✓ 2 dosya/klasör yüklendi!', 'tb-msg ok']);
    const puts = (await standinControl(shared.session.serverUrl, 'requests')).filter((r) => r.method === 'PUT');
    assert.deepEqual(puts.map((r) => r.path), ['/iki%20kez.txt', '/iki%20kez.txt']);
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('an empty selection asks for one and sends nothing', caseLimit, async () => {
    const { page, errors } = await openSignedIn();
    let uploads = 0;
    page.on('request', (req) => { if (req.url().endsWith('/api/upload')) uploads++; });
    await page.evaluate(() => document.getElementById('uploadBtn').click());
    assert.deepEqual(await uploadMessage(page), ['Lütfen önce dosya veya klasör seçin.', 'tb-msg err']);
    assert.equal(uploads, 0);
    assert.equal(await page.evaluate(() => document.getElementById('progressWrapper').style.display), 'none');
    assert.deepEqual(scriptErrors(errors), []);
  });

  // Refusals from the real chain, and replies only an interception can give.
  const refusals = [
    {
      name: 'the server refuses every file',
      setup: () => standinControl(shared.session.serverUrl, 'override', { method: 'PUT', path: '/ret.txt', status: 403, body: '{"error":"yasak"}' }),
      expect: 'Yükleme sırasında hata oluştu.',
    },
    {
      name: 'an unsafe target folder',
      target: '../dışarı',
      expect: 'Güvensiz dosya yolu',
    },
    {
      name: 'a failed status that is not JSON',
      route: (route) => route.fulfill({ status: 500, contentType: 'text/html', body: '<h1>Hata</h1>' }),
      expect: 'Sunucu hatası (HTTP 500)',
    },
    {
      name: 'a success status that is not JSON',
      route: (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: 'tamam' }),
      expect: 'Sunucu hatası (HTTP 200)',
    },
    {
      name: 'the connection fails',
      route: (route) => route.abort('connectionreset'),
      expect: 'Ağ veya bağlantı hatası oluştu.',
    },
  ];
  for (const { name, setup, target, route, expect } of refusals) {
    test(`refused: ${name}`, caseLimit, async () => {
      if (setup) await setup();
      const { page, errors } = await openSignedIn();
      if (route) await page.route('**/api/upload', route);
      await page.setInputFiles('#fileInput', payload('ret.txt', 4, 'text/plain'));
      if (target) await page.fill('#remotePath', target);
      await page.click('#uploadBtn');
      await page.waitForFunction(() => document.getElementById('uploadMsg').textContent !== '');
      assert.deepEqual(await uploadMessage(page), [expect, 'tb-msg err']);
      const after = await page.evaluate(() => ({
        progress: document.getElementById('progressWrapper').style.display,
        enabled: !document.getElementById('uploadBtn').disabled,
      }));
      assert.deepEqual(after, { progress: 'none', enabled: true });
      // The selection stays for another try.
      assert.deepEqual((await selection(page)).rows, [['📄 ret.txt', '4 B']]);
      assert.deepEqual(scriptErrors(errors), []);
    });
  }

  test('a success reply without count counts the selected items', caseLimit, async () => {
    const { page, errors } = await openSignedIn();
    await page.route('**/api/upload', (route) => route.fulfill({ json: { ok: true } }));
    await page.setInputFiles('#fileInput', [payload('x.txt', 1), payload('y.txt', 1)]);
    await page.click('#uploadBtn');
    await page.waitForFunction(() => document.getElementById('uploadMsg').textContent !== '');
    assert.deepEqual(await uploadMessage(page), ['✓ 2 dosya/klasör yüklendi!', 'tb-msg ok']);
    assert.deepEqual(scriptErrors(errors), []);
  });
});
