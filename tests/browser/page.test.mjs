// The panel page as the binary serves it: element tree, layout in the popup
// and in wider or narrower windows, palette and component states.
//
// Most cases load the page with its script replaced by an empty one, so that
// they see the page exactly as it stands at load; the script's own behaviour
// is tested elsewhere. One case loads the page with the real script and only
// requires that nothing goes wrong.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { engine, screenshot, startSession, waitForView } from './harness.mjs';

const caseLimit = { timeout: 60000 };

let session;

before(async () => {
  session = await startSession();
});

after(async () => {
  await session?.close();
});

// Loads "/" with the script stubbed out; returns the page and its error list.
async function loadPageAlone(viewport) {
  const { page, errors } = await session.newPage(viewport);
  await page.route('**/app.js', (route) =>
    route.fulfill({ status: 200, contentType: 'application/javascript; charset=utf-8', body: '' }));
  await page.goto(session.panelUrl, { waitUntil: 'load' });
  return { page, errors };
}

// Shows the views and blocks the way the script does, by their display.
async function revealAll(page) {
  await page.evaluate(() => {
    for (const id of ['loginCard', 'mainView', 'selectedFilesArea', 'progressWrapper']) {
      document.getElementById(id).style.display = 'flex';
    }
    document.getElementById('dropDiag').style.display = 'block';
  });
}

const hiddenAtLoad = ['loginCard', 'mainView', 'selectedFilesArea', 'progressWrapper', 'dropDiag'];

// Every id the script looks up; all of them must exist.
const scriptIds = [
  'connDot', 'closeWindowBtn', 'loginCard', 'loginForm', 'loginServer', 'loginUser', 'loginPass', 'loginRemember',
  'loginRememberNote',
  'loginSubmitBtn', 'loginMsg', 'mainView', 'connText', 'connUser', 'connRole', 'connServer',
  'logoutBtn', 'fileInput', 'folderInput', 'dropzone', 'pickFilesBtn', 'pickFolderBtn',
  'selectedFilesArea', 'selectedCountBadge', 'selectedTotalSize', 'clearFilesBtn', 'selectedList',
  'remotePath', 'uploadBtn', 'progressWrapper', 'progressText', 'progressPercent', 'progressBar',
  'uploadMsg', 'logCount', 'logList', 'openWebBtn', 'dropDiag',
];

describe('panel page at load', () => {
  test('fills the 380 × 540 popup exactly, without page scrolling or errors', caseLimit, async () => {
    const { page, errors } = await loadPageAlone({ width: 380, height: 540 });
    const m = await page.evaluate(() => {
      const box = document.querySelector('.toolbox').getBoundingClientRect();
      return {
        left: box.left, top: box.top, width: box.width, height: box.height,
        innerHeight, innerWidth,
        scrollHeight: document.documentElement.scrollHeight,
        scrollWidth: document.documentElement.scrollWidth,
      };
    });
    assert.deepEqual(m, {
      left: 0, top: 0, width: 380, height: 540, innerHeight: 540, innerWidth: 380,
      scrollHeight: 540, scrollWidth: 380,
    });
    await screenshot(page, 'page.png');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('shows only the header: views and other blocks hidden, dot neutral', caseLimit, async () => {
    const { page, errors } = await loadPageAlone();
    const state = await page.evaluate((ids) => {
      const shown = {};
      for (const id of ids) shown[id] = getComputedStyle(document.getElementById(id)).display !== 'none';
      const dot = document.getElementById('connDot');
      return { shown, dotClass: dot.className, headShown: document.querySelector('.tb-head').offsetHeight > 0 };
    }, hiddenAtLoad);
    assert.deepEqual(state.shown, Object.fromEntries(hiddenAtLoad.map((id) => [id, false])));
    assert.equal(state.dotClass, 'dot');
    assert.ok(state.headShown);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('holds every element the script looks up, and the texts it starts with', caseLimit, async () => {
    const { page } = await loadPageAlone();
    const found = await page.evaluate((ids) => ids.filter((id) => !document.getElementById(id)), scriptIds);
    assert.deepEqual(found, [], 'missing ids');
    const texts = await page.evaluate(() => {
      const text = (sel) => document.querySelector(sel).textContent.trim();
      return {
        title: document.title,
        lang: document.documentElement.lang,
        connText: text('#connText'),
        badge: text('#selectedCountBadge'),
        logPlaceholder: text('#logList .tb-log-empty'),
        foot: text('.tb-foot-info'),
        submit: [...document.querySelectorAll('#loginSubmitBtn span')].map((s) => s.textContent),
        serverPlaceholder: document.getElementById('loginServer').placeholder,
        lastBodyChild: document.body.lastElementChild.outerHTML,
      };
    });
    assert.deepEqual(texts, {
      title: 'Quillfen Toolbox',
      lang: 'tr',
      connText: 'bağlı',
      badge: '0 Öğe Seçildi',
      logPlaceholder: 'kayıtlar yükleniyor…',
      foot: 'Quillfen Native Toolbox · v6-gtk',
      submit: ['GİRİŞ YAP', '→'],
      serverPlaceholder: 'http://localhost:8080',
      lastBodyChild: '<script src="/app.js"></script>',
    });
    await page.close();
  });

  test('paints with the palette', caseLimit, async () => {
    const { page } = await loadPageAlone();
    const got = await page.evaluate(() => {
      const cs = (sel) => getComputedStyle(document.querySelector(sel));
      const root = getComputedStyle(document.documentElement);
      return {
        htmlBackground: root.backgroundColor,
        bodyGradient: cs('body').backgroundImage,
        text: cs('body').color,
        cardBorder: cs('.tb-status').borderTopColor,
        dot: cs('#connDot').backgroundColor,
        primary: cs('#uploadBtn').backgroundImage,
        okGreen: root.getPropertyValue('--ok-green').trim(),
        errRed: root.getPropertyValue('--err-red').trim(),
        logo: { w: cs('.tb-gem').width, h: cs('.tb-gem').height, fit: cs('.tb-gem').objectFit },
      };
    });
    assert.deepEqual(got, {
      htmlBackground: 'rgb(12, 5, 26)',
      bodyGradient: 'radial-gradient(135% 85% at 50% -10%, rgb(42, 18, 74) 0%, rgb(12, 5, 26) 65%)',
      text: 'rgb(248, 250, 252)',
      cardBorder: 'rgba(192, 132, 252, 0.22)',
      dot: 'rgb(100, 116, 139)',
      primary: 'linear-gradient(135deg, rgb(192, 132, 252), rgb(147, 51, 234))',
      okGreen: '#34d399',
      errRed: '#f87171',
      logo: { w: '28px', h: '28px', fit: 'cover' },
    });
    const logo = await page.evaluate(() => {
      const img = document.querySelector('.tb-gem');
      return { complete: img.complete, naturalWidth: img.naturalWidth, naturalHeight: img.naturalHeight };
    });
    assert.ok(logo.complete && logo.naturalWidth > 0 && logo.naturalWidth === logo.naturalHeight, JSON.stringify(logo));
    await page.close();
  });

  const widths = [
    { name: 'wide browser window', width: 1200, expected: 380 },
    { name: 'narrow window', width: 300, expected: 300 },
  ];
  for (const { name, width, expected } of widths) {
    test(`${name}: the column is ${expected} px, centred, full height`, caseLimit, async () => {
      const { page, errors } = await loadPageAlone({ width, height: 700 });
      const box = await page.evaluate(() => {
        const r = document.querySelector('.toolbox').getBoundingClientRect();
        return { left: r.left, width: r.width, height: r.height, scrollHeight: document.documentElement.scrollHeight };
      });
      assert.deepEqual(box, { left: (width - expected) / 2, width: expected, height: 700, scrollHeight: 700 });
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

describe('panel page with its views shown', () => {
  // Only the lists scroll, with thin purple bars in every engine: the popup's
  // 380 × 540, where the main view must fit whole, and a browser window's 1280 × 800.
  for (const { width, height } of [{ width: 380, height: 540 }, { width: 1280, height: 800 }]) {
    test(`with every block shown the main view still fits, and only its lists scroll, with thin bars: ${width} × ${height}`, caseLimit, async () => {
      const { page, errors } = await loadPageAlone({ width, height });
      await revealAll(page);
      await page.evaluate(() => {
        document.getElementById('loginCard').style.display = 'none';
        const logs = document.getElementById('logList');
        logs.innerHTML = '';
        for (let i = 0; i < 40; i++) {
          logs.insertAdjacentHTML('beforeend',
            '<li class="tb-log"><span class="tb-log-time">12:00:00</span><span class="tb-log-act">UPLOAD</span>' +
            `<span class="tb-log-msg">dosya-${i}.txt yüklendi ve sunucuya kaydedildi, uzun bir satır</span></li>`);
        }
        const list = document.getElementById('selectedList');
        for (let i = 0; i < 8; i++) {
          list.insertAdjacentHTML('beforeend',
            `<li class="tb-selected-item"><span class="tb-selected-name">📄 dosya-${i}.txt</span><span class="tb-selected-size">1.5 KB</span></li>`);
        }
      });
      const m = await page.evaluate(() => {
        const el = (id) => document.getElementById(id);
        const box = (e) => e.getBoundingClientRect();
        // What the bar takes of the box beside the content, with the colour it is given.
        const bar = (e) => {
          const style = getComputedStyle(e);
          return {
            scrolls: e.scrollHeight > e.clientHeight,
            width: e.offsetWidth - e.clientWidth - parseFloat(style.borderLeftWidth) - parseFloat(style.borderRightWidth),
            color: style.scrollbarColor,
          };
        };
        return {
          pageScroll: document.documentElement.scrollHeight,
          mainScrolls: el('mainView').scrollHeight > el('mainView').clientHeight,
          mainBottom: box(el('mainView')).bottom,
          selectedHeight: box(el('selectedList')).height,
          logHeight: box(el('logList')).height,
          bars: { selected: bar(el('selectedList')), log: bar(el('logList')) },
        };
      });
      // Taken first, so that a failure shows what was wrong.
      await screenshot(page, `page-main-${width}x${height}.png`);
      assert.equal(m.pageScroll, height);
      assert.ok(!m.mainScrolls, `the main view needs no scrolling: ${JSON.stringify(m)}`);
      assert.ok(m.mainBottom <= height - 12, `main view ends inside the container: ${m.mainBottom}`);
      assert.ok(m.selectedHeight > 0 && m.selectedHeight <= 70, `selection list: ${m.selectedHeight}`);
      assert.ok(m.logHeight <= 130, `log list capped at 130 px: ${m.logHeight}`);
      for (const name of ['selected', 'log']) {
        const { scrolls, width: barWidth } = m.bars[name];
        assert.ok(scrolls, `${name} holds more than fits and scrolls`);
        // The engines' own bars are 12 px and more; the thin ones at most 8.
        assert.ok(barWidth > 0 && barWidth <= 8, `${name} has a thin bar: ${JSON.stringify(m)}`);
      }
      // Firefox takes the standard properties: a thin bar in the purple of the thumbs.
      if (engine === 'firefox') {
        for (const name of ['selected', 'log']) assert.equal(m.bars[name].color, 'rgba(192, 132, 252, 0.25) rgba(0, 0, 0, 0)', name);
      }
      // Chromium draws the widths the style sheet asks for.
      if (engine === 'chromium') assert.deepEqual([m.bars.selected.width, m.bars.log.width], [4, 4]);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  // What the popup shows after a login with a few activity rows, after a
  // drop, with a selection and during an upload: the main view must fit
  // whole, with no scroll bar (whose width would wrap the badges and make it
  // taller still), the footer uncovered and three whole activity rows.
  const longDiag = 'Yerel sürükleme: 2 öğe yüklendi · /home/ayşe/Belgeler/yıllık ğüşiöç rapor 2026.txt, /home/ayşe/Belgeler/b.txt';
  const fitCases = [
    { name: 'three activity rows', rows: 3, upload: '', diag: '' },
    { name: 'three rows and a drop message', rows: 3, upload: '2 öğe yüklendi', diag: longDiag },
    { name: 'twenty-five rows and a drop message', rows: 25, upload: '1 öğe yüklendi', diag: 'Yerel sürükleme: 1 öğe yüklendi · /tmp/a.txt' },
    { name: 'a drop uploading, its message line', rows: 25, upload: '', diag: longDiag, progress: true },
    { name: 'one file selected', rows: 25, upload: '', diag: '', selected: 1 },
    { name: 'eight files selected, a refusal, a drop message', rows: 25, upload: 'Yükleme sırasında hata oluştu.', diag: longDiag, selected: 8 },
    { name: 'eight files uploading, done, a drop message', rows: 50, upload: '✓ 8 dosya/klasör yüklendi!', diag: longDiag, selected: 8, progress: true },
  ];
  for (const { name, rows, upload, diag, selected = 0, progress = false } of fitCases) {
    test(`main view fits the popup without a scroll bar: ${name}`, caseLimit, async () => {
      const { page, errors } = await loadPageAlone({ width: 380, height: 540 });
      await page.evaluate(({ rows, upload, diag, selected, progress }) => {
        document.getElementById('mainView').style.display = 'flex';
        if (selected) {
          document.getElementById('selectedFilesArea').style.display = 'flex';
          const list = document.getElementById('selectedList');
          for (let i = 0; i < selected; i++) {
            list.insertAdjacentHTML('beforeend',
              `<li class="tb-selected-item"><span class="tb-selected-name">📄 dosya-${i}.txt</span><span class="tb-selected-size">1.5 KB</span></li>`);
          }
        }
        if (progress) document.getElementById('progressWrapper').style.display = 'flex';
        const logs = document.getElementById('logList');
        logs.innerHTML = '';
        for (let i = 0; i < rows; i++) {
          logs.insertAdjacentHTML('beforeend',
            '<li class="tb-log"><span class="tb-log-time">12:00:00</span><span class="tb-log-act">LOGIN</span>' +
            `<span class="tb-log-msg">demo giriş yaptı ${i}</span></li>`);
        }
        document.getElementById('uploadMsg').textContent = upload;
        if (diag) {
          const line = document.getElementById('dropDiag');
          line.textContent = diag;
          line.className = 'tb-drop-diag ok';
          line.style.display = 'block';
        }
      }, { rows, upload, diag, selected, progress });
      // The zone draws in with a transition.
      await page.waitForTimeout(400);
      const m = await page.evaluate(() => {
        const el = (id) => document.getElementById(id);
        const box = (e) => e.getBoundingClientRect();
        const listBox = box(el('logList'));
        const whole = (e) => box(e).top >= listBox.top && box(e).bottom <= listBox.bottom;
        const shown = (id) => el(id).style.display !== 'none' && el(id).getClientRects().length > 0;
        return {
          wholeRows: [...el('logList').querySelectorAll('.tb-log')].filter(whole).length,
          // While an upload runs, the progress block takes the button's row.
          // Engines round a shrunk list's height their own way: a pixel is no cut.
          uploadButton: shown('uploadBtn') ? box(el('uploadBtn')).bottom <= box(el('selectedFilesArea')).bottom + 1 : null,
          progressBottom: shown('progressWrapper') ? box(el('progressWrapper')).bottom : -Infinity,
          dropCardBottom: box(document.querySelector('.tb-drop-card')).bottom,
          mainOverflow: el('mainView').scrollHeight - el('mainView').clientHeight,
          buttonBottom: box(el('openWebBtn')).bottom,
          mainBottom: box(el('mainView')).bottom,
          diagTop: el('dropDiag').style.display === 'block' ? box(el('dropDiag')).top : Infinity,
          badgeRows: new Set([...document.querySelectorAll('.drop-badge')].filter((b) => b.getClientRects().length)
            .map((b) => box(b).top)).size,
        };
      });
      // Taken first, so that a failure shows what was wrong.
      await screenshot(page, `page-fits-${name.replace(/[^a-z0-9]+/gi, '-')}.png`);
      assert.equal(m.mainOverflow, 0, `the main view needs no scrolling: ${JSON.stringify(m)}`);
      assert.ok(m.buttonBottom <= m.mainBottom && m.buttonBottom <= 540 - 12, `the web button is whole: ${JSON.stringify(m)}`);
      assert.ok(m.diagTop >= m.mainBottom, `the drop message sits below the footer: ${JSON.stringify(m)}`);
      assert.equal(m.badgeRows, selected || progress ? 0 : 1, 'the badges stay on one line, or draw in');
      assert.ok(m.wholeRows >= Math.min(rows, 3), `at least three whole activity rows: ${JSON.stringify(m)}`);
      assert.ok(m.progressBottom <= m.dropCardBottom, `the progress block is inside its card: ${JSON.stringify(m)}`);
      if (m.uploadButton !== null) assert.ok(m.uploadButton, `the upload button is whole: ${JSON.stringify(m)}`);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('long values stay on one line and end in an ellipsis within their limits', caseLimit, async () => {
    const { page } = await loadPageAlone();
    await revealAll(page);
    const long = 'çok-uzun-bir-değer-'.repeat(12);
    const cut = await page.evaluate((text) => {
      const el = (id) => document.getElementById(id);
      el('connUser').textContent = text;
      el('connRole').textContent = text;
      el('connServer').textContent = `https://${text}.example:8443/`;
      el('selectedList').innerHTML =
        `<li class="tb-selected-item"><span class="tb-selected-name">📄 ${text}</span><span class="tb-selected-size">1 KB</span></li>`;
      el('logList').innerHTML = '<li class="tb-log"><span class="tb-log-time">12:00:00</span>' +
        `<span class="tb-log-act">UPLOAD</span><span class="tb-log-msg">${text}</span></li>`;
      const measure = (e) => {
        const s = getComputedStyle(e);
        return {
          oneLine: e.getBoundingClientRect().height < 2 * parseFloat(s.fontSize) * 1.5,
          clipped: e.scrollWidth > e.clientWidth,
          ellipsis: s.textOverflow === 'ellipsis',
          width: Math.round(e.getBoundingClientRect().width),
        };
      };
      return {
        user: measure(el('connUser')),
        role: measure(el('connRole')),
        server: measure(el('connServer')),
        name: measure(document.querySelector('.tb-selected-name')),
        msg: measure(document.querySelector('.tb-log-msg')),
        logRowRight: Math.round(document.querySelector('.tb-log').getBoundingClientRect().right),
        msgRight: Math.round(document.querySelector('.tb-log-msg').getBoundingClientRect().right),
      };
    }, long);
    for (const key of ['user', 'role', 'server', 'name', 'msg']) {
      assert.ok(cut[key].oneLine && cut[key].clipped && cut[key].ellipsis, `${key}: ${JSON.stringify(cut[key])}`);
    }
    assert.ok(cut.server.width <= 190, `server address at most 190 px: ${cut.server.width}`);
    assert.ok(cut.name.width <= 230, `file name at most 230 px: ${cut.name.width}`);
    assert.ok(cut.msgRight <= cut.logRowRight, 'log message ends inside its row');
    await page.close();
  });

  test('the pointer lands on the drop zone except on the quick buttons', caseLimit, async () => {
    const { page } = await loadPageAlone();
    // Without a selection or an upload, which draw the zone in.
    await page.evaluate(() => { document.getElementById('mainView').style.display = 'flex'; });
    const hits = await page.evaluate(() => {
      const targets = {
        icon: '.dropzone-icon', circle: '.dropzone-glow-circle', title: '.dropzone-title',
        sub: '.dropzone-sub', badge: '.drop-badge', pickFiles: '#pickFilesBtn', pickFolder: '#pickFolderBtn',
      };
      const out = {};
      for (const [name, sel] of Object.entries(targets)) {
        const r = document.querySelector(sel).getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        out[name] = hit.id || hit.className;
      }
      return out;
    });
    assert.deepEqual(hits, {
      icon: 'dropzone', circle: 'dropzone', title: 'dropzone', sub: 'dropzone', badge: 'dropzone',
      pickFiles: 'pickFilesBtn', pickFolder: 'pickFolderBtn',
    });
    // A click on a quick button stops at its row and never reaches the zone.
    const reached = await page.evaluate(() => {
      let count = 0;
      document.getElementById('dropzone').addEventListener('click', () => { count += 1; });
      document.getElementById('pickFilesBtn').click();
      document.querySelector('.dropzone-title').click();
      return count;
    });
    assert.equal(reached, 1);
    await page.close();
  });

  test('drop zone: dragover wins over hover and keyboard focus', caseLimit, async () => {
    const { page } = await loadPageAlone();
    await page.evaluate(() => {
      document.getElementById('mainView').style.display = 'flex';
      // Read end states, not the 0.25 s easing between them.
      document.getElementById('dropzone').style.transition = 'none';
    });
    const look = {
      rest: { border: 'rgba(192, 132, 252, 0.45)', background: 'rgba(14, 6, 30, 0.45)', transform: 'none' },
      active: { border: 'rgb(192, 132, 252)', background: 'rgba(43, 18, 85, 0.4)', transform: 'none' },
      dragover: { border: 'rgb(232, 121, 249)', background: 'rgba(88, 28, 135, 0.45)', transform: 'matrix(1.02, 0, 0, 1.02, 0, 0)' },
    };
    const setDragover = (on) => page.evaluate((v) => document.getElementById('dropzone').classList.toggle('dragover', v), on);
    const pointerAway = () => page.mouse.move(1, 1);
    const cases = [
      { name: 'at rest', setup: async () => {}, want: look.rest },
      { name: 'hovered', setup: () => page.hover('.dropzone-title'), want: look.active },
      { name: 'hovered while dragging', setup: async () => { await page.hover('.dropzone-title'); await setDragover(true); }, want: look.dragover },
      { name: 'keyboard focus', setup: async () => { await page.focus('#logoutBtn'); await page.keyboard.press('Tab'); }, want: look.active },
      { name: 'keyboard focus while dragging', setup: async () => { await page.focus('#logoutBtn'); await page.keyboard.press('Tab'); await setDragover(true); }, want: look.dragover },
    ];
    for (const c of cases) {
      await pointerAway();
      await setDragover(false);
      await page.evaluate(() => document.activeElement?.blur());
      await c.setup();
      const got = await page.evaluate(() => {
        const s = getComputedStyle(document.getElementById('dropzone'));
        return { border: s.borderTopColor, background: s.backgroundColor, transform: s.transform };
      });
      assert.deepEqual(got, c.want, c.name);
    }
    assert.equal(await page.evaluate(() => document.activeElement.id), 'dropzone', 'Tab reaches the zone');
    await page.close();
  });

  test('state classes take the palette colours', caseLimit, async () => {
    const { page } = await loadPageAlone();
    await revealAll(page);
    const cases = [
      { sel: '#connDot', cls: 'ok', prop: 'backgroundColor', want: 'rgb(52, 211, 153)' },
      { sel: '#connDot', cls: 'bad', prop: 'backgroundColor', want: 'rgb(248, 113, 113)' },
      { sel: '#uploadMsg', cls: 'ok', prop: 'color', want: 'rgb(52, 211, 153)' },
      { sel: '#loginMsg', cls: 'err', prop: 'color', want: 'rgb(248, 113, 113)' },
      { sel: '#dropDiag', cls: 'ok', prop: 'color', want: 'rgb(52, 211, 153)' },
      { sel: '#dropDiag', cls: 'err', prop: 'color', want: 'rgb(248, 113, 113)' },
      { sel: '#dropDiag', cls: 'diag', prop: 'color', want: 'rgb(248, 250, 252)' },
    ];
    for (const c of cases) {
      const got = await page.evaluate(({ sel, cls, prop }) => {
        const el = document.querySelector(sel);
        const before = el.className;
        el.classList.add(cls);
        el.style.transition = 'none';
        const value = getComputedStyle(el)[prop];
        el.className = before;
        return value;
      }, c);
      assert.equal(got, c.want, `${c.sel}.${c.cls} ${c.prop}`);
    }
    await page.close();
  });

  test('only text fields allow selecting text', caseLimit, async () => {
    const { page } = await loadPageAlone();
    await revealAll(page);
    const select = await page.evaluate(() => {
      const us = (sel) => getComputedStyle(document.querySelector(sel)).userSelect;
      return {
        heading: us('h1'), label: us('.tb-label'), log: us('.tb-log-empty'), foot: us('.tb-foot-info'),
        loginUser: us('#loginUser'), remotePath: us('#remotePath'),
      };
    });
    assert.deepEqual(select, {
      heading: 'none', label: 'none', log: 'none', foot: 'none', loginUser: 'text', remotePath: 'text',
    });
    await page.close();
  });
});

describe('panel page with its script, as served', () => {
  test('loads without page or console errors and carries the panel key', caseLimit, async () => {
    const { page, errors } = await session.newPage({ width: 380, height: 540 });
    await page.goto(session.panelUrl, { waitUntil: 'load' });
    await waitForView(page);
    const key = await page.evaluate(() => (typeof TRAY_API_KEY === 'string' ? TRAY_API_KEY : null));
    if (!process.env.QF_PANEL_URL) assert.match(key ?? '', /^[0-9a-f]{32}$/);
    const foot = await page.textContent('.tb-foot-info');
    assert.equal(foot.trim(), 'Quillfen Native Toolbox · v6-gtk');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
