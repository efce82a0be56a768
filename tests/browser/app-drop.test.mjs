// Drag feedback and drops on the page, against the real binary and stand-in.
// Real drags of files and folders go through Chromium's own input pipeline
// (DevTools Input.dispatchDragEvent with paths on disk), which gives the page
// the file-system entries a file manager would; transfers that Chromium never
// makes from the desktop (file addresses as text, as WebKitGTK hands them
// over) are built with the page's DataTransfer and dispatched as drop events.

import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { describe, test } from 'node:test';
import { eventually, fetchFailure, needs, scriptErrors, sharedSession, signInThroughForm, waitForView } from './harness.mjs';

const caseLimit = { timeout: 90000 };

const shared = sharedSession({
  scratchPrefix: 'qf-drop-files-',
  prepare: async (scratch) => {
    await mkdir(path.join(scratch, 'Proje', 'alt'), { recursive: true });
    await writeFile(path.join(scratch, 'Proje', 'a.txt'), 'abc');
    await writeFile(path.join(scratch, 'Proje', 'alt', 'b.txt'), 'merhaba');
    await writeFile(path.join(scratch, 'tek.txt'), 'tek dosya');
    await writeFile(path.join(scratch, 'boşluklu ad.txt'), 'boşluk');
    await writeFile(path.join(scratch, 'çay.txt'), 'çay');
    await writeFile(path.join(scratch, '100%zz.txt'), 'bozuk kaçış');
    await writeFile(path.join(scratch, 'a%20b%zz.txt'), 'karışık kaçış');
  },
});

// Opens the panel, signed in or not, with a record of every text and class
// the diagnostic line takes and of the API calls.
async function openPanel({ signedIn = true, fakeClock = false } = {}) {
  const { page, errors } = await shared.session.newPage({ width: 380, height: 540 });
  if (fakeClock) await page.clock.install();
  const calls = [];
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname.startsWith('/api/')) calls.push({ path: url.pathname, body: req.postData() });
  });
  await page.goto(shared.session.panelUrl);
  await waitForView(page);
  if (signedIn) await signInThroughForm(page);
  // Every text and class written to the diagnostic line, in order, also
  // those that a later write replaces before the page is painted.
  await page.evaluate(() => {
    const diag = document.getElementById('dropDiag');
    const text = Object.getOwnPropertyDescriptor(Node.prototype, 'textContent');
    const cls = Object.getOwnPropertyDescriptor(Element.prototype, 'className');
    window.__diag = [];
    // A line is its text with the class set right after it.
    Object.defineProperty(diag, 'textContent', {
      get() { return text.get.call(this); },
      set(v) { text.set.call(this, v); window.__diag.push([v, cls.get.call(this)]); },
    });
    Object.defineProperty(diag, 'className', {
      get() { return cls.get.call(this); },
      set(v) {
        cls.set.call(this, v);
        const last = window.__diag.at(-1);
        if (last && last[0] === text.get.call(this)) last[1] = v;
        else window.__diag.push([text.get.call(this), v]);
      },
    });
  });
  return { page, errors, calls, diagLines: () => page.evaluate(() => window.__diag) };
}

const realDragOnly = { ...caseLimit, ...needs.fileDrag };

// A real drag from outside the page onto the drop zone's middle, carrying
// files and folders from disk.
async function realDrag(page, paths, steps = ['dragEnter', 'dragOver', 'drop']) {
  const cdp = await shared.session.context.newCDPSession(page);
  const { x, y } = await page.evaluate(() => {
    const zone = document.getElementById('dropzone').getBoundingClientRect();
    const box = zone.width ? zone : document.body.getBoundingClientRect();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  });
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  for (const type of steps) await cdp.send('Input.dispatchDragEvent', { type, x, y, data });
  await cdp.detach();
}

// A drop built in the page: `files` ({ name, type, text }), `uriList` text,
// `strings` ({ type, text }) as string items; `transfer: false` drops without
// any transfer. `target` is the drop zone or the body.
function syntheticDrop(page, dropData) {
  return page.evaluate(({ files = [], uriList, strings = [], transfer = true, target = 'dropzone', type = 'drop' }) => {
    let dt = null;
    if (transfer) {
      dt = new DataTransfer();
      for (const f of files) dt.items.add(new File([f.text], f.name, { type: f.type }));
      if (uriList !== undefined) dt.setData('text/uri-list', uriList);
      for (const s of strings) dt.items.add(s.text, s.type);
    }
    const event = new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true });
    const element = target === 'dropzone' ? document.getElementById('dropzone') : document.body;
    return { notCancelled: element.dispatchEvent(event) };
  }, dropData);
}

function selectionRows(page) {
  return page.$$eval('#selectedList .tb-selected-name', (names) => names.map((n) => n.textContent));
}

function uploadMessage(page) {
  return page.evaluate(() => [document.getElementById('uploadMsg').textContent, document.getElementById('uploadMsg').className]);
}

const uri = (name) => pathToFileURL(path.join(shared.scratch, name)).href;

describe('drag feedback', () => {
  test('a drag over the page glows the zone and describes the transfer; leaving the window ends the glow', realDragOnly, async () => {
    const { page, errors, diagLines } = await openPanel();
    await realDrag(page, [path.join(shared.scratch, 'tek.txt')], ['dragEnter', 'dragOver']);
    assert.equal(await page.getAttribute('#dropzone', 'class'), 'quillfen-dropzone dragover');
    assert.deepEqual((await diagLines()).at(-1), ['sürükleniyor… types=[Files] items=1 [file:text/plain] files=0 uri=0', 'tb-drop-diag']);
    assert.equal(await page.evaluate(() => document.getElementById('dropDiag').style.display), 'block');

    // Moving onto another element of the page keeps the glow; leaving the window ends it.
    await page.evaluate(() => window.dispatchEvent(new DragEvent('dragleave', { relatedTarget: document.body, bubbles: true })));
    assert.equal(await page.getAttribute('#dropzone', 'class'), 'quillfen-dropzone dragover');
    await page.evaluate(() => document.body.dispatchEvent(new DragEvent('dragleave', { bubbles: true })));
    assert.equal(await page.getAttribute('#dropzone', 'class'), 'quillfen-dropzone');
    await realDrag(page, [path.join(shared.scratch, 'tek.txt')], ['dragCancel']);
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('a drag without any transfer says so', caseLimit, async () => {
    const { page, errors, diagLines } = await openPanel();
    const { notCancelled } = await syntheticDrop(page, { transfer: false, type: 'dragover', target: 'body' });
    assert.equal(notCancelled, false, 'the browser\'s own handling is suppressed');
    assert.deepEqual(await diagLines(), [['sürükleniyor… dataTransfer yok', 'tb-drop-diag']]);
    await syntheticDrop(page, { transfer: false, target: 'body' });
    assert.deepEqual((await diagLines()).at(-1), ['dataTransfer yok — webview sürükleme verisi iletmedi', 'tb-drop-diag err']);
    assert.deepEqual(scriptErrors(errors), []);
  });
});

describe('drops handled by the page', () => {
  test('before login: refused on the diagnostic line, nothing taken', realDragOnly, async () => {
    const { page, errors, calls, diagLines } = await openPanel({ signedIn: false });
    await realDrag(page, [path.join(shared.scratch, 'tek.txt')]);
    await eventually(async () => (await diagLines()).length >= 2, { what: 'the refusal' });
    assert.deepEqual((await diagLines()).slice(-2), [
      ['DROP → types=[Files] items=1 [file:text/plain] files=1 uri=0', 'tb-drop-diag'],
      ['DROP algılandı ama giriş yapılmamış — yüklemek için önce giriş yapın. [types=[Files] items=1 [file:text/plain] files=1 uri=0]', 'tb-drop-diag err'],
    ]);
    assert.equal(await page.evaluate(() => document.getElementById('dropDiag').style.display), 'block');
    assert.deepEqual(calls.filter((c) => c.path.startsWith('/api/upload')), []);
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('a real drag of a folder and a file: the entry walk lists every file under its path, once', realDragOnly, async () => {
    const { page, errors, diagLines } = await openPanel();
    await realDrag(page, [path.join(shared.scratch, 'Proje'), path.join(shared.scratch, 'tek.txt')]);
    await page.waitForSelector('#selectedList .tb-selected-item');
    await eventually(async () => (await diagLines()).at(-1)[1] === 'tb-drop-diag ok', { what: 'the walk' });
    assert.deepEqual((await diagLines()).slice(-2), [
      ['DROP → types=[Files] items=2 [file:?,file:text/plain] files=2 uri=0', 'tb-drop-diag'],
      ['✓ 3 öğe seçildi (files/items yolundan)', 'tb-drop-diag ok'],
    ]);
    assert.deepEqual((await selectionRows(page)).sort(), ['📁 Proje/a.txt', '📁 Proje/alt/b.txt', '📄 tek.txt']);
    assert.equal(await page.getAttribute('#dropzone', 'class'), 'quillfen-dropzone');

    // What the walk found uploads like anything chosen.
    await page.click('#uploadBtn');
    await page.waitForFunction(() => document.getElementById('uploadMsg').textContent !== '');
    assert.deepEqual(await uploadMessage(page), ['✓ 3 dosya/klasör yüklendi!', 'tb-msg ok']);
    assert.equal(await readFile(path.join(shared.session.shareDir, 'b.txt'), 'utf8'), 'merhaba');
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('files without entries are taken from the file list; the drop is handled once', caseLimit, async () => {
    const { page, errors, diagLines } = await openPanel();
    await syntheticDrop(page, { files: [{ name: 'not.txt', type: 'text/plain', text: 'not' }, { name: 'veri', type: '', text: '12345' }] });
    await page.waitForSelector('#selectedList .tb-selected-item');
    assert.deepEqual(await selectionRows(page), ['📄 not.txt', '📄 veri']);
    // Steps that add from the file list leave the drop's own line standing.
    assert.deepEqual(await diagLines(), [['DROP → types=[Files] items=2 [file:text/plain,file:?] files=2 uri=0', 'tb-drop-diag']]);
    assert.deepEqual(scriptErrors(errors), []);
  });
});

describe('drops of file addresses, uploaded by path', () => {
  test('a uri-list of two addresses: both files arrive, nothing is selected', caseLimit, async () => {
    const { page, errors, calls, diagLines } = await openPanel();
    // The target field is hidden without a selection, yet what it holds counts.
    await page.evaluate(() => { document.getElementById('remotePath').value = ' yerel '; });
    const list = `${uri('boşluklu ad.txt')}\r\n${uri('çay.txt')}\n`;
    await syntheticDrop(page, { uriList: list, target: 'body' });
    await page.waitForFunction(() => document.getElementById('uploadMsg').textContent !== '');
    const a = uri('boşluklu ad.txt');
    const b = uri('çay.txt');
    const pa = path.join(shared.scratch, 'boşluklu ad.txt');
    const pb = path.join(shared.scratch, 'çay.txt');
    assert.deepEqual(await diagLines(), [
      [`DROP → types=[text/uri-list] items=1 [string:text/uri-list] files=0 uri=2 · ${a} | ${b}`, 'tb-drop-diag'],
      [`URI algılandı (2): ${a} | ${b}`, 'tb-drop-diag'],
      [`✓ native yükleme: ${pa}, ${pb} → 2 öğe`, 'tb-drop-diag ok'],
    ]);
    assert.deepEqual(await uploadMessage(page), ['✓ 2 dosya/klasör yüklendi!', 'tb-msg ok']);
    const sent = calls.find((c) => c.path === '/api/upload-local');
    assert.equal(sent.body, JSON.stringify({ paths: [pa, pb], targetPath: 'yerel' }));
    assert.equal(await readFile(path.join(shared.session.shareDir, 'yerel', 'boşluklu ad.txt'), 'utf8'), 'boşluk');
    assert.equal(await readFile(path.join(shared.session.shareDir, 'yerel', 'çay.txt'), 'utf8'), 'çay');
    assert.deepEqual(await selectionRows(page), []);
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('addresses only in string items, as WebKitGTK hands them over', caseLimit, async () => {
    const { page, errors, calls, diagLines } = await openPanel();
    await syntheticDrop(page, { strings: [{ type: 'text/plain', text: `  ${uri('tek.txt')}  \n# yorum\n` }] });
    await page.waitForFunction(() => document.getElementById('uploadMsg').textContent !== '');
    assert.deepEqual((await diagLines()).at(-1), [`✓ native yükleme: ${path.join(shared.scratch, 'tek.txt')} → 1 öğe`, 'tb-drop-diag ok']);
    assert.equal(JSON.parse(calls.find((c) => c.path === '/api/upload-local').body).paths[0], path.join(shared.scratch, 'tek.txt'));
    assert.equal(await readFile(path.join(shared.session.shareDir, 'tek.txt'), 'utf8'), 'tek dosya');
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('an address whose escapes do not decode keeps all of them', caseLimit, async () => {
    const { page, errors, calls } = await openPanel();
    const raw = [`file://${shared.scratch}/100%zz.txt`, `file://${shared.scratch}/a%20b%zz.txt`];
    await syntheticDrop(page, { uriList: raw.join('\n') });
    await page.waitForFunction(() => document.getElementById('uploadMsg').textContent !== '');
    assert.deepEqual(JSON.parse(calls.find((c) => c.path === '/api/upload-local').body).paths,
      [`${shared.scratch}/100%zz.txt`, `${shared.scratch}/a%20b%zz.txt`]);
    assert.deepEqual(await uploadMessage(page), ['✓ 2 dosya/klasör yüklendi!', 'tb-msg ok']);
    assert.equal(await readFile(path.join(shared.session.shareDir, 'a%20b%zz.txt'), 'utf8'), 'karışık kaçış');
    assert.deepEqual(scriptErrors(errors), []);
  });

  test('a path upload while a selection is listed: the list shows again, its message cleared, 1800 ms later', caseLimit, async () => {
    const { page, errors } = await openPanel();
    await page.setInputFiles('#fileInput', { name: 'seçili.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
    await syntheticDrop(page, { uriList: uri('tek.txt') });
    await page.waitForFunction(() => document.getElementById('uploadMsg').textContent !== '');
    const at = (await page.evaluate(() => ({
      msg: document.getElementById('uploadMsg').textContent,
      progress: document.getElementById('progressWrapper').style.display,
      area: document.getElementById('selectedFilesArea').style.display,
    })));
    assert.deepEqual(at, { msg: '✓ 1 dosya/klasör yüklendi!', progress: 'flex', area: 'flex' });
    await page.waitForFunction(() => document.getElementById('progressWrapper').style.display === 'none', null, { timeout: 10000 });
    assert.deepEqual(await uploadMessage(page), ['', 'tb-msg']);
    assert.deepEqual(await selectionRows(page), ['📄 seçili.txt'], 'the selection is untouched');
    assert.deepEqual(scriptErrors(errors), []);
  });

  const failures = [
    {
      name: 'a missing file: the panel refuses before uploading',
      list: () => `${uri('tek.txt')}\n${uri('yok.txt')}`,
      msg: () => `Dosya bulunamadı: ${path.join(shared.scratch, 'yok.txt')}`,
      diag: () => `Native yükleme başarısız: Dosya bulunamadı: ${path.join(shared.scratch, 'yok.txt')}`,
    },
    {
      name: 'a reply without error',
      route: (route) => route.fulfill({ json: { ok: false, count: 0 } }),
      list: () => uri('tek.txt'),
      msg: () => 'Yükleme başarısız',
      diag: () => 'Native yükleme başarısız: {"ok":false,"count":0}',
    },
    {
      name: 'the call fails',
      route: (route) => route.abort('connectionreset'),
      list: () => uri('tek.txt'),
      msg: () => `Yükleme hatası: ${fetchFailure}`,
      diag: () => `Native yükleme hatası: ${fetchFailure}`,
    },
  ];
  for (const { name, route, list, msg, diag } of failures) {
    test(`failed path upload: ${name}; the page then reads the drop itself`, caseLimit, async () => {
      const { page, errors, diagLines } = await openPanel();
      if (route) await page.route('**/api/upload-local', route);
      await syntheticDrop(page, { uriList: list() });
      await eventually(async () => (await diagLines()).at(-1)[0].startsWith('Hiçbir öğe'), { what: 'the fallback' });
      const lines = await diagLines();
      assert.deepEqual(lines.at(-2), [diag(), 'tb-drop-diag err']);
      assert.match(lines.at(-1)[0], /^Hiçbir öğe algılanamadı: types=\[text\/uri-list\] items=1 \[string:text\/uri-list\] files=0 uri=\d · .* — webview sürükleme verisi vermiyor$/);
      assert.deepEqual(await uploadMessage(page), [msg(), 'tb-msg err']);
      assert.equal(await page.evaluate(() => document.getElementById('progressWrapper').style.display), 'none');
      assert.deepEqual(scriptErrors(errors), []);
    });
  }

  // Last: its fake clock holds for every later page of the browser context.
  test('an address with a host part or a drop with nothing usable ends in one native-drop poll at once', caseLimit, async () => {
    const drops = [
      {
        dropData: { uriList: `file://masaustu${shared.scratch}/tek.txt` },
        lines: [
          `Native yükleme başarısız: Mutlak yol gerekli: masaustu${shared.scratch}/tek.txt`,
          `Hiçbir öğe algılanamadı: types=[text/uri-list] items=1 [string:text/uri-list] files=0 uri=1 · file://masaustu${shared.scratch}/tek.txt — webview sürükleme verisi vermiyor`,
        ],
      },
      { dropData: {}, lines: ['Hiçbir öğe algılanamadı: types=[] items=0 [] files=0 uri=0 — webview sürükleme verisi vermiyor'] },
      {
        dropData: { strings: [{ type: 'text/plain', text: 'yalnızca metin' }] },
        lines: ['Hiçbir öğe algılanamadı: types=[text/plain] items=1 [string:text/plain] files=0 uri=0 — webview sürükleme verisi vermiyor'],
      },
    ];
    const { page, errors, calls, diagLines } = await openPanel({ fakeClock: true });
    // With the page's clock stopped, the 3000 ms poll cannot come by itself.
    await page.clock.pauseAt(Date.now() + 10000);
    // The poll that the jump to the paused time made may be reported after
    // the jump; a request of the test's own, reported in order after it,
    // shows that it has been counted.
    await page.evaluate(() => fetch('/api/barrier').catch(() => {}));
    await eventually(() => calls.some((c) => c.path === '/api/barrier'), { what: 'the barrier request' });
    for (const { dropData, lines } of drops) {
      const polls = calls.filter((c) => c.path === '/api/native-drop').length;
      await syntheticDrop(page, dropData);
      await eventually(() => calls.filter((c) => c.path === '/api/native-drop').length === polls + 1, { what: 'the poll' });
      const shown = (await diagLines()).slice(-lines.length);
      assert.deepEqual(shown, lines.map((text) => [text, 'tb-drop-diag err']));
    }
    assert.deepEqual(await selectionRows(page), []);
    assert.deepEqual(scriptErrors(errors), []);
  });
});
