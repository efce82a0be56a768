// The session as the page shows it: the login card or the main view, the
// connection line in the header, login and logout, and the re-check that
// keeps both true while the page stays open.

const DEFAULT_SERVER = 'http://localhost:8080';

function setConn(ok, text) {
  ui.connDot.className = 'dot ' + (ok ? 'ok' : 'bad');
  ui.connText.textContent = text;
  ui.connText.style.color = ok ? 'var(--ok-green)' : 'var(--err-red)';
}

function showLoginView(server) {
  ui.loginCard.style.display = 'flex';
  ui.mainView.style.display = 'none';
  if (server && !ui.loginServer.value) ui.loginServer.value = server;
  setConn(false, 'Giriş gerekli');
  // A check still on its way speaks of the session that has ended; the
  // login screen goes on asking, for a login made elsewhere.
  stopConnectionRechecks();
  // A drop onto the popup is refused without a session; the line under
  // this card is where the user hears of it.
  startNativeDropPoll();
  startConnectionRechecks();
}

function showMainView(username, role, server) {
  ui.loginCard.style.display = 'none';
  ui.mainView.style.display = 'flex';
  if (asText(username)) ui.connUser.textContent = asText(username);
  if (asText(role)) ui.connRole.textContent = asText(role);
  if (asText(server)) ui.connServer.textContent = asText(server);
  setConn(true, 'bağlı');
  startNativeDropPoll();
  startConnectionRechecks();
}

function enterSession(username, role, server) {
  state.signedIn = true;
  // The session's polls keep time from its start, the login card's no more.
  stopNativeDropPoll();
  showMainView(username, role, server);
  openSSE();
  loadRecentLogs();
}

// The keyring as the panel sees it: a box that cannot keep anything is
// off and says why; a kept password the server refused at start brings
// its user back to the form with a word on what happened.
function applyKeyring(keyring) {
  const keyringState = keyring && typeof keyring === 'object' ? keyring : {};
  const usable = keyringState.usable === true;
  // A box that comes back on is checked again, as it is at first.
  if (ui.loginRemember.disabled === usable) ui.loginRemember.checked = usable;
  ui.loginRemember.disabled = !usable;
  const reason = usable
    ? ''
    : (typeof keyringState.reason === 'string' && keyringState.reason) || 'Anahtarlık kullanılamıyor';
  ui.loginRememberNote.textContent = reason ? '(' + reason + ')' : '';
  ui.loginRememberNote.title = reason;
  const refused = typeof keyringState.refused === 'string' ? keyringState.refused : '';
  if (refused) {
    ui.loginUser.value = refused;
    flashMessage(ui.loginMsg, 'Kayıtlı parola artık geçerli değil; lütfen parolanızı yeniden girin.', false);
  }
}

async function initialCheck() {
  try {
    const data = await api('/api/check');
    if (data && typeof data === 'object') applyKeyring(data.keyring);
    const reported = data && typeof data === 'object' ? asText(data.server) : '';
    if (reported) {
      ui.connServer.textContent = reported;
      if (!ui.loginServer.value) ui.loginServer.value = reported;
    }
    const server = reported || DEFAULT_SERVER;
    if (data && data.authenticated === true) {
      enterSession(data.username, data.role, server);
    } else {
      state.signedIn = false;
      showLoginView(server);
    }
  } catch (_) {
    showLoginView(DEFAULT_SERVER);
  }
}

// ---- login and logout -------------------------------------------------------

function restoreLoginButton() {
  const label = document.createElement('span');
  label.textContent = 'GİRİŞ YAP';
  const arrow = document.createElement('span');
  arrow.className = 'tb-btn-arrow';
  arrow.textContent = '→';
  ui.loginSubmitBtn.replaceChildren(label, arrow);
  ui.loginSubmitBtn.disabled = false;
}

async function submitLogin(event) {
  event.preventDefault();
  let server = ui.loginServer.value.trim();
  const username = ui.loginUser.value.trim();
  const password = ui.loginPass.value;
  const remember = ui.loginRemember.checked && !ui.loginRemember.disabled;
  if (!server) {
    server = DEFAULT_SERVER;
    ui.loginServer.value = server;
  }
  if (!username || !password) {
    flashMessage(ui.loginMsg, 'Lütfen kullanıcı adı ve parolanızı girin.', false);
    return;
  }
  ui.loginSubmitBtn.disabled = true;
  ui.loginSubmitBtn.textContent = 'Giriş yapılıyor…';
  clearMessage(ui.loginMsg);
  try {
    const data = await postJSON('/api/login', { server, username, password, remember });
    if (data && data.ok === true) {
      ui.loginPass.value = '';
      enterSession(data.username, data.role, data.server);
      focusMainView();
    } else {
      flashMessage(ui.loginMsg, (data && data.error) || 'Giriş başarısız. Kullanıcı adı veya parola hatalı.', false);
    }
  } catch (err) {
    flashMessage(ui.loginMsg, 'Sunucuya bağlanılamadı: ' + err.message, false);
  } finally {
    restoreLoginButton();
  }
}

// The form that held the focus is gone, and the focus with it: keyboard
// users go on from the drop zone, the first control of the main view that
// does something, rather than from the top of the page. A focus the user
// has put elsewhere meanwhile stays.
function focusMainView() {
  const active = document.activeElement;
  if (!active || active === document.body || ui.loginCard.contains(active)) ui.dropzone.focus();
}

// Back to the login screen: the page's side of a session that has ended,
// by the user's logout or because the server no longer knows it.
function leaveSession(server) {
  state.signedIn = false;
  // The next session's first poll finds the drop again if it still runs.
  if (state.followedNativeDrop !== null) endFollowedNativeDrop(null);
  closeSSE();
  showLoginView(server);
}

async function logout() {
  try {
    await api('/api/logout', { method: 'POST' });
  } catch (_) {
    // The session ends on this side whatever the panel says.
  }
  state.selection = [];
  renderSelectedFiles();
  leaveSession(ui.connServer.textContent || DEFAULT_SERVER);
}

// ---- connection re-check ---------------------------------------------------
// The tray's tooltip follows the server every 30 s; the page tells the same
// story, or it would show "bağlı" beside a stopped server or a session the
// server has dropped until it is reloaded, which the popup never is. The
// login screen asks as well: the tray, another tab or a new start of the
// Toolbox may have logged in meanwhile.

const RECHECK_MS = 30000;

function startConnectionRechecks() {
  if (state.recheckTimer === null && !pageHidden()) state.recheckTimer = setInterval(recheckConnection, RECHECK_MS);
}

function pauseConnectionRechecks() {
  if (state.recheckTimer !== null) {
    clearInterval(state.recheckTimer);
    state.recheckTimer = null;
  }
}

function stopConnectionRechecks() {
  state.recheckGeneration++;
  pauseConnectionRechecks();
}

async function recheckConnection() {
  const generation = state.recheckGeneration;
  const signedIn = state.signedIn;
  let data = null;
  try {
    data = await api('/api/check');
  } catch (_) {
    // The panel itself did not answer: nothing can reach the server now.
  }
  if (signedIn !== state.signedIn || generation !== state.recheckGeneration) return;
  const answer = data && typeof data === 'object' ? data : {};
  if (!signedIn) {
    // A login of the form's own, on its way, enters the session itself.
    if (answer.authenticated === true && !ui.loginSubmitBtn.disabled) {
      enterSession(answer.username, answer.role, asText(answer.server) || DEFAULT_SERVER);
    }
    return;
  }
  if (answer.connected !== true) {
    setConn(false, 'ulaşılamıyor');
    return;
  }
  const server = asText(answer.server) || ui.connServer.textContent || DEFAULT_SERVER;
  if (answer.authenticated !== true) {
    // Log in again to the same server: that is what the form is for now.
    ui.loginServer.value = server;
    leaveSession(server);
    return;
  }
  showMainView(answer.username, answer.role, server);
}

// The page's polls (a session's, and the drop poll, which the login card
// keeps too) run only while the page can be seen: a hidden popup
// shows nothing, and each poll is a request that wakes the Toolbox, on a
// laptop's battery. A popup shown again, or a tab brought back, may have
// been away for long, so it asks at once.
function pageHidden() {
  return document.visibilityState === 'hidden';
}

function onVisibilityChange() {
  if (pageHidden()) {
    pauseConnectionRechecks();
    stopNativeDropPoll();
    return;
  }
  startNativeDropPoll();
  checkNativeDrop();
  startConnectionRechecks();
  recheckConnection();
}
