// The login form's "remember" box against the real binary: off with its
// reason where this run has no keyring (no session bus here), and, with the
// panel's check answered as a machine with a keyring would answer it, on by
// default, sent with the login, and the notice of a kept password that the
// server refused. The real keyring's side is tested in tests/keyring.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { panelApi, screenshot, scriptErrors, sharedSession, signInThroughForm, waitForView } from './harness.mjs';

const caseLimit = { timeout: 60000 };
const shared = sharedSession();

// Opens the panel; `keyring`, when given, replaces that part of the real
// check's answer.
async function openPanel(keyring) {
  const { page, errors } = await shared.session.newPage({ width: 380, height: 540 });
  const logins = [];
  page.on('request', (req) => {
    if (new URL(req.url()).pathname === '/api/login') logins.push(JSON.parse(req.postData()));
  });
  if (keyring) {
    await page.route('**/api/check', async (route) => {
      const real = await route.fetch();
      route.fulfill({ response: real, json: { ...(await real.json()), keyring } });
    });
  }
  await page.goto(shared.session.panelUrl);
  await waitForView(page);
  return { page, errors, logins };
}

function rememberState(page) {
  return page.evaluate(() => {
    const box = document.getElementById('loginRemember');
    const note = document.getElementById('loginRememberNote');
    const card = document.getElementById('loginCard').getBoundingClientRect();
    const row = box.parentElement.getBoundingClientRect();
    const pass = document.getElementById('loginPass').getBoundingClientRect();
    return {
      checked: box.checked,
      disabled: box.disabled,
      note: note.textContent,
      label: document.querySelector('label[for="loginRemember"]').textContent,
      underPassword: row.top >= pass.bottom,
      insideCard: row.left >= card.left && row.right <= card.right && note.getBoundingClientRect().right <= card.right,
      pageScroll: document.documentElement.scrollHeight,
      user: document.getElementById('loginUser').value,
      message: document.getElementById('loginMsg').textContent,
      messageClass: document.getElementById('loginMsg').className,
    };
  });
}

describe('the remember box', () => {
  test('without a keyring: off with its reason, and the login works as before', caseLimit, async () => {
    const { page, errors, logins } = await openPanel();
    assert.deepEqual(await rememberState(page), {
      checked: false, disabled: true, note: '(Anahtarlık hizmeti bulunamadı)', label: 'Bu bilgisayarda hatırla',
      underPassword: true, insideCard: true, pageScroll: 540, user: '', message: '', messageClass: 'tb-msg',
    });
    await screenshot(page, 'login-remember-off.png');
    await signInThroughForm(page);
    await page.waitForFunction(() => document.getElementById('mainView').style.display === 'flex');
    assert.equal(logins.length, 1);
    assert.equal(logins[0].remember, false);
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });

  test('with a keyring: on by default and sent as the box stands', caseLimit, async () => {
    for (const untick of [false, true]) {
      const { page, errors, logins } = await openPanel({ usable: true });
      const state = await rememberState(page);
      assert.deepEqual([state.checked, state.disabled, state.note, state.pageScroll], [true, false, '', 540]);
      if (!untick) await screenshot(page, 'login-remember-on.png');
      // The label toggles the box, as a user clicks it.
      if (untick) await page.click('label[for="loginRemember"]');
      await signInThroughForm(page);
      await page.waitForFunction(() => document.getElementById('mainView').style.display === 'flex');
      assert.deepEqual(logins.map((l) => l.remember), [!untick]);
      assert.deepEqual(scriptErrors(errors), []);
      await page.close();
      await panelApi(shared.session.panelUrl, '/api/logout', { method: 'POST' });
    }
  });

  test('a kept password the server refused: the user is filled in and told', caseLimit, async () => {
    const { page, errors } = await openPanel({ usable: true, refused: 'ayşe' });
    const state = await rememberState(page);
    assert.deepEqual([state.user, state.message, state.messageClass, state.checked, state.pageScroll],
      ['ayşe', 'Kayıtlı parola artık geçerli değil; lütfen parolanızı yeniden girin.', 'tb-msg err', true, 540]);
    await screenshot(page, 'login-remember-refused.png');
    assert.deepEqual(scriptErrors(errors), []);
    await page.close();
  });
});
