// Quillfen Toolbox panel script. One private scope, no libraries: it talks
// only to the loopback panel that served it, by paths under "/api/", and
// signs every such call with the per-run key the panel put into the page.
(function () {
  'use strict';

  const DEFAULT_SERVER = 'http://localhost:8080';
  const MAX_LOGS = 50;
  const NATIVE_DROP_POLL_MS = 3000;
  // While a drop onto the popup uploads, so that its end shows promptly.
  const NATIVE_DROP_RUNNING_POLL_MS = 500;
  const SSE_FIRST_DELAY_MS = 2000;
  const SSE_MAX_DELAY_MS = 30000;
  const CLEAR_AFTER_UPLOAD_MS = 1800;
  const SERVER_LEG_POLL_MS = 500;

  const TRAY_KEY = window.TRAY_API_KEY == null ? '' : String(window.TRAY_API_KEY);

  const $ = (id) => document.getElementById(id);
  const connDot = $('connDot');
  const closeWindowBtn = $('closeWindowBtn');
  const loginCard = $('loginCard');
  const loginForm = $('loginForm');
  const loginServer = $('loginServer');
  const loginUser = $('loginUser');
  const loginPass = $('loginPass');
  const loginRemember = $('loginRemember');
  const loginRememberNote = $('loginRememberNote');
  const loginSubmitBtn = $('loginSubmitBtn');
  const loginMsg = $('loginMsg');
  const mainView = $('mainView');
  const connText = $('connText');
  const connUser = $('connUser');
  const connRole = $('connRole');
  const connServer = $('connServer');
  const logoutBtn = $('logoutBtn');
  const fileInput = $('fileInput');
  const folderInput = $('folderInput');
  const dropzone = $('dropzone');
  const pickFilesBtn = $('pickFilesBtn');
  const pickFolderBtn = $('pickFolderBtn');
  const selectedFilesArea = $('selectedFilesArea');
  const selectedCountBadge = $('selectedCountBadge');
  const selectedTotalSize = $('selectedTotalSize');
  const clearFilesBtn = $('clearFilesBtn');
  const selectedList = $('selectedList');
  const remotePath = $('remotePath');
  const uploadBtn = $('uploadBtn');
  const progressWrapper = $('progressWrapper');
  const progressText = $('progressText');
  const progressPercent = $('progressPercent');
  const progressBar = $('progressBar');
  const uploadMsg = $('uploadMsg');
  const logCount = $('logCount');
  const logList = $('logList');
  const openWebBtn = $('openWebBtn');
  const dropDiag = $('dropDiag');

  let isAuthenticated = false;
  let es = null;
  let sseRetryDelay = SSE_FIRST_DELAY_MS;
  let nativeDropIntervalId = null;
  let nativeDropPollMs = NATIVE_DROP_POLL_MS;
  let lastNativeDropTs = 0;
  // The drop onto the popup whose server leg the progress block shows:
  // { id, stopWatching }, or null.
  let followedNativeDrop = null;
  let currentItems = [];
  // The progress block and upload message belong to the newest upload: the
  // clean-up a success schedules must not wipe what a later one shows.
  let uploadsRunning = 0;
  let clearAfterUploadTimer = null;

  // ---- signing and the JSON call -------------------------------------------

  const browserFetch = window.fetch.bind(window);
  window.fetch = function (input, init) {
    if (typeof input === 'string' && input.startsWith('/api/')) {
      const options = Object.assign({}, init);
      const headers = new Headers(options.headers || {});
      headers.set('X-Tray-Api-Key', TRAY_KEY);
      options.headers = headers;
      return browserFetch(input, options);
    }
    return browserFetch(input, init);
  };

  // ---- a page older than the running panel ------------------------------------
  // The panel makes a new key at every start, so a page left open while the
  // Toolbox restarted on the same port signs with a key nobody knows any
  // more. A reload brings the page, and the key, of the panel now running. A
  // refusal that no reload cures (a page changed on its way) must not reload
  // it over and over: one reload per 30 s at most, remembered across the
  // reload by the tab's own storage.

  const KEY_REFUSED = "Geçersiz yetki token'ı (CSRF Koruması)";
  const KEY_RELOAD_GAP_MS = 30000;
  const KEY_RELOAD_STAMP = 'quillfen.keyReloadAt';

  function keyRefused(status, data) {
    return status === 403 && Boolean(data) && typeof data === 'object' && data.error === KEY_REFUSED;
  }

  // True when the page is being reloaded.
  function reloadForNewKey() {
    try {
      const last = Number(sessionStorage.getItem(KEY_RELOAD_STAMP));
      const now = Date.now();
      if (last > 0 && now - last >= 0 && now - last < KEY_RELOAD_GAP_MS) return false;
      sessionStorage.setItem(KEY_RELOAD_STAMP, String(now));
    } catch (_) {
      // Without storage a reload could not know of the one before it.
      return false;
    }
    location.reload();
    return true;
  }

  async function api(path, options) {
    const res = await fetch(path, options || {});
    if (res.status === 204) return { ok: true };
    const body = await res.text();
    let data;
    try {
      data = JSON.parse(body);
    } catch (_) {
      if (!res.ok) throw new Error('HTTP ' + res.status);
      return { ok: true };
    }
    // The page goes; no caller is to show what this answer says meanwhile.
    if (keyRefused(res.status, data) && reloadForNewKey()) return new Promise(() => {});
    if (!res.ok && data && typeof data === 'object' && !data.error) data.error = 'HTTP ' + res.status;
    return data;
  }

  function postJSON(path, value) {
    return api(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(value),
    });
  }

  // ---- small display helpers -------------------------------------------------

  function flashMessage(line, text, ok) {
    if (!line) return;
    line.textContent = text;
    line.className = 'tb-msg ' + (ok ? 'ok' : 'err');
  }

  function clearMessage(line) {
    line.textContent = '';
    line.className = 'tb-msg';
  }

  function showDiag(text, stateClass) {
    dropDiag.textContent = text;
    dropDiag.title = text;
    dropDiag.className = 'tb-drop-diag' + (stateClass ? ' ' + stateClass : '');
    dropDiag.style.display = 'block';
  }

  // Values from the server may be of any JSON type; rows show them as text.
  function asText(value) {
    if (value === undefined || value === null) return '';
    if (typeof value === 'object') return JSON.stringify(value);
    return String(value);
  }

  // ---- views and connection state ------------------------------------------

  function setConn(ok, text) {
    connDot.className = 'dot ' + (ok ? 'ok' : 'bad');
    connText.textContent = text;
    connText.style.color = ok ? 'var(--ok-green)' : 'var(--err-red)';
  }

  function showLoginView(server) {
    loginCard.style.display = 'flex';
    mainView.style.display = 'none';
    if (server && !loginServer.value) loginServer.value = server;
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
    loginCard.style.display = 'none';
    mainView.style.display = 'flex';
    if (asText(username)) connUser.textContent = asText(username);
    if (asText(role)) connRole.textContent = asText(role);
    if (asText(server)) connServer.textContent = asText(server);
    setConn(true, 'bağlı');
    startNativeDropPoll();
    startConnectionRechecks();
  }

  function enterSession(username, role, server) {
    isAuthenticated = true;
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
    const state = keyring && typeof keyring === 'object' ? keyring : {};
    const usable = state.usable === true;
    // A box that comes back on is checked again, as it is at first.
    if (loginRemember.disabled === usable) loginRemember.checked = usable;
    loginRemember.disabled = !usable;
    const reason = usable ? '' : (typeof state.reason === 'string' && state.reason) || 'Anahtarlık kullanılamıyor';
    loginRememberNote.textContent = reason ? '(' + reason + ')' : '';
    loginRememberNote.title = reason;
    const refused = typeof state.refused === 'string' ? state.refused : '';
    if (refused) {
      loginUser.value = refused;
      flashMessage(loginMsg, 'Kayıtlı parola artık geçerli değil; lütfen parolanızı yeniden girin.', false);
    }
  }

  async function initialCheck() {
    try {
      const data = await api('/api/check');
      if (data && typeof data === 'object') applyKeyring(data.keyring);
      const reported = data && typeof data === 'object' ? asText(data.server) : '';
      if (reported) {
        connServer.textContent = reported;
        if (!loginServer.value) loginServer.value = reported;
      }
      const server = reported || DEFAULT_SERVER;
      if (data && data.authenticated === true) {
        enterSession(data.username, data.role, server);
      } else {
        isAuthenticated = false;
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
    loginSubmitBtn.replaceChildren(label, arrow);
    loginSubmitBtn.disabled = false;
  }

  async function submitLogin(event) {
    event.preventDefault();
    let server = loginServer.value.trim();
    const username = loginUser.value.trim();
    const password = loginPass.value;
    const remember = loginRemember.checked && !loginRemember.disabled;
    if (!server) {
      server = DEFAULT_SERVER;
      loginServer.value = server;
    }
    if (!username || !password) {
      flashMessage(loginMsg, 'Lütfen kullanıcı adı ve parolanızı girin.', false);
      return;
    }
    loginSubmitBtn.disabled = true;
    loginSubmitBtn.textContent = 'Giriş yapılıyor…';
    clearMessage(loginMsg);
    try {
      const data = await postJSON('/api/login', { server, username, password, remember });
      if (data && data.ok === true) {
        loginPass.value = '';
        enterSession(data.username, data.role, data.server);
        focusMainView();
      } else {
        flashMessage(loginMsg, (data && data.error) || 'Giriş başarısız. Kullanıcı adı veya parola hatalı.', false);
      }
    } catch (err) {
      flashMessage(loginMsg, 'Sunucuya bağlanılamadı: ' + err.message, false);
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
    if (!active || active === document.body || loginCard.contains(active)) dropzone.focus();
  }

  // Back to the login screen: the page's side of a session that has ended,
  // by the user's logout or because the server no longer knows it.
  function leaveSession(server) {
    isAuthenticated = false;
    // The next session's first poll finds the drop again if it still runs.
    if (followedNativeDrop !== null) endFollowedNativeDrop(null);
    closeSSE();
    showLoginView(server);
  }

  async function logout() {
    try {
      await api('/api/logout', { method: 'POST' });
    } catch (_) {
      // The session ends on this side whatever the panel says.
    }
    currentItems = [];
    renderSelectedFiles();
    leaveSession(connServer.textContent || DEFAULT_SERVER);
  }

  // ---- connection re-check ---------------------------------------------------
  // The tray's tooltip follows the server every 30 s; the page tells the same
  // story, or it would show "bağlı" beside a stopped server or a session the
  // server has dropped until it is reloaded, which the popup never is. The
  // login screen asks as well: the tray, another tab or a new start of the
  // Toolbox may have logged in meanwhile.

  const RECHECK_MS = 30000;
  let recheckIntervalId = null;
  // A check still on its way when the session changes speaks of the old one.
  let recheckGeneration = 0;

  function startConnectionRechecks() {
    if (recheckIntervalId === null && !pageHidden()) recheckIntervalId = setInterval(recheckConnection, RECHECK_MS);
  }

  function pauseConnectionRechecks() {
    if (recheckIntervalId !== null) {
      clearInterval(recheckIntervalId);
      recheckIntervalId = null;
    }
  }

  function stopConnectionRechecks() {
    recheckGeneration++;
    pauseConnectionRechecks();
  }

  async function recheckConnection() {
    const generation = recheckGeneration;
    const signedIn = isAuthenticated;
    let data = null;
    try {
      data = await api('/api/check');
    } catch (_) {
      // The panel itself did not answer: nothing can reach the server now.
    }
    if (signedIn !== isAuthenticated || generation !== recheckGeneration) return;
    const answer = data && typeof data === 'object' ? data : {};
    if (!signedIn) {
      // A login of the form's own, on its way, enters the session itself.
      if (answer.authenticated === true && !loginSubmitBtn.disabled) {
        enterSession(answer.username, answer.role, asText(answer.server) || DEFAULT_SERVER);
      }
      return;
    }
    if (answer.connected !== true) {
      setConn(false, 'ulaşılamıyor');
      return;
    }
    const server = asText(answer.server) || connServer.textContent || DEFAULT_SERVER;
    if (answer.authenticated !== true) {
      // Log in again to the same server: that is what the form is for now.
      loginServer.value = server;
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

  // ---- audit log and live events -------------------------------------------

  function fmtTime(value) {
    const blank = value === undefined || value === null || value === 0 ||
      (typeof value === 'string' && value.trim() === '');
    if (blank || (typeof value !== 'number' && typeof value !== 'string')) return '--:--:--';
    const date = new Date(Number(value));
    if (Number.isNaN(date.getTime())) return '--:--:--';
    const two = (n) => String(n).padStart(2, '0');
    return two(date.getHours()) + ':' + two(date.getMinutes()) + ':' + two(date.getSeconds());
  }

  function createLogItem(entry) {
    const row = entry && typeof entry === 'object' ? entry : {};
    const action = asText(row.action) || asText(row.type);
    let message = asText(row.message) || asText(row.details);
    if (!message && asText(row.username)) message = asText(row.username) + ' işlem yaptı';

    const item = document.createElement('li');
    item.className = 'tb-log';
    const time = document.createElement('span');
    time.className = 'tb-log-time';
    time.textContent = fmtTime(row.timestampEpoch);
    const act = document.createElement('span');
    act.className = 'tb-log-act';
    // Cut by characters, not UTF-16 units, so no letter is split in two; a
    // cut action ends in an ellipsis and keeps its whole name as tooltip.
    const letters = Array.from(action);
    act.textContent = action ? letters.slice(0, 12).join('') + (letters.length > 12 ? '…' : '') : 'İŞLEM';
    if (letters.length > 12) act.title = action;
    const msg = document.createElement('span');
    msg.className = 'tb-log-msg';
    msg.textContent = message;
    item.title = message;
    item.append(time, act, msg);
    return item;
  }

  function emptyLogItem() {
    const item = document.createElement('li');
    item.className = 'tb-log-empty';
    item.textContent = 'Henüz aktivite kaydı yok';
    return item;
  }

  function renderLogs(entries) {
    const shown = entries.slice(0, MAX_LOGS);
    if (shown.length === 0) {
      logList.replaceChildren(emptyLogItem());
      logCount.textContent = '0';
      return;
    }
    logList.replaceChildren(...shown.map(createLogItem));
    logCount.textContent = String(shown.length);
  }

  async function loadRecentLogs() {
    if (!isAuthenticated) return;
    try {
      const data = await api('/api/logs?limit=25');
      if (Array.isArray(data)) renderLogs(data);
    } catch (_) {
      // The list keeps what it shows; live events still arrive.
    }
  }

  function addLiveEntry(entry) {
    const placeholder = logList.querySelector('.tb-log-empty');
    if (placeholder) placeholder.remove();
    logList.prepend(createLogItem(entry));
    while (logList.children.length > MAX_LOGS) logList.lastElementChild.remove();
    logCount.textContent = String(logList.children.length);
  }

  function closeSSE() {
    if (es) {
      es.close();
      es = null;
    }
  }

  function openSSE() {
    closeSSE();
    if (!isAuthenticated) return;
    const source = new EventSource('/api/sse' + (TRAY_KEY ? '?token=' + encodeURIComponent(TRAY_KEY) : ''));
    es = source;
    source.onopen = () => {
      sseRetryDelay = SSE_FIRST_DELAY_MS;
    };
    source.onmessage = (event) => {
      let entry;
      try {
        entry = JSON.parse(event.data);
      } catch (_) {
        return;
      }
      addLiveEntry(entry);
    };
    source.onerror = () => {
      // The browser's own reconnection would ignore our back-off; take over.
      source.close();
      if (es !== source) return;
      es = null;
      setTimeout(openSSE, sseRetryDelay);
      sseRetryDelay = Math.min(sseRetryDelay * 2, SSE_MAX_DELAY_MS);
    };
  }

  // ---- drops caught by the native window -------------------------------------

  function startNativeDropPoll() {
    if (nativeDropIntervalId === null && !pageHidden()) {
      nativeDropIntervalId = setInterval(checkNativeDrop, nativeDropPollMs);
    }
  }

  function stopNativeDropPoll() {
    if (nativeDropIntervalId !== null) {
      clearInterval(nativeDropIntervalId);
      nativeDropIntervalId = null;
    }
  }

  function setNativeDropPoll(ms) {
    if (ms === nativeDropPollMs) return;
    nativeDropPollMs = ms;
    if (nativeDropIntervalId === null) return;
    clearInterval(nativeDropIntervalId);
    nativeDropIntervalId = setInterval(checkNativeDrop, nativeDropPollMs);
  }

  // Shows the server leg of the drop the panel names as uploading; a newer
  // drop takes the block over from an older one, which ends unseen.
  function followNativeDrop(id) {
    if (followedNativeDrop !== null && followedNativeDrop.id === id) return;
    if (followedNativeDrop === null) {
      startUploadUI();
    } else {
      followedNativeDrop.stopWatching();
    }
    followedNativeDrop = { id, stopWatching: watchServerLeg(id) };
    setNativeDropPoll(NATIVE_DROP_RUNNING_POLL_MS);
  }

  // With the drop's outcome, as a page upload ends; without one (replaced
  // before a poll saw it), the block just goes.
  function endFollowedNativeDrop(outcome) {
    followedNativeDrop.stopWatching();
    followedNativeDrop = null;
    setNativeDropPoll(NATIVE_DROP_POLL_MS);
    if (outcome) {
      finishUploadUI(outcome.succeeded, outcome.text);
    } else {
      finishUploadUI(false, '');
      clearMessage(uploadMsg);
    }
  }

  function applyNativeDrop(info) {
    if (!info || typeof info !== 'object') return;
    const running = typeof info.upload === 'string' && info.upload !== '' ? info.upload : null;
    if (running !== null) followNativeDrop(running);
    const fresh = Boolean(info.ts) && info.ts !== lastNativeDropTs;
    // The panel stores a drop's outcome as it stops naming it running.
    const ending = running === null && followedNativeDrop !== null;
    if (!fresh) {
      if (ending) endFollowedNativeDrop(null);
      return;
    }
    lastNativeDropTs = info.ts;
    const text = asText(info.text);
    if (info.kind === 'diag') {
      showDiag('[GTK] ' + (text || '?'), 'diag');
      if (ending) endFollowedNativeDrop(null);
      return;
    }
    const succeeded = Number(info.count) > 0;
    let line = 'Yerel sürükleme: ' + (text || '?');
    if (Array.isArray(info.paths) && info.paths.length > 0) line += ' · ' + info.paths.slice(0, 2).join(', ');
    showDiag(line, succeeded ? 'ok' : 'err');
    if (ending) {
      endFollowedNativeDrop({ succeeded, text });
    } else {
      flashMessage(uploadMsg, text, succeeded);
    }
  }

  async function checkNativeDrop() {
    try {
      applyNativeDrop(await api('/api/native-drop'));
    } catch (_) {
      // The next poll tries again.
    }
  }

  // ---- selection ---------------------------------------------------------------

  function formatBytes(bytes) {
    if (!(bytes > 0)) return '0 B';
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    // Past the last unit the number grows instead ("2048 TB"), and a size
    // below one byte stays in bytes.
    const index = Math.max(0, Math.min(units.length - 1, Math.floor(Math.log(bytes) / Math.log(1024))));
    const value = (bytes / Math.pow(1024, index)).toFixed(1).replace(/\.0$/, '');
    return value + ' ' + units[index];
  }

  function escapeHtml(text) {
    if (text === undefined || text === null) return '';
    return String(text)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#039;');
  }

  function renderSelectedFiles() {
    if (currentItems.length === 0) {
      selectedFilesArea.style.display = 'none';
      return;
    }
    selectedFilesArea.style.display = 'flex';
    clearMessage(uploadMsg);
    progressWrapper.style.display = 'none';
    let total = 0;
    const rows = currentItems.map((item) => {
      total += item.file.size || 0;
      const name = escapeHtml(item.relPath);
      const icon = item.relPath.includes('/') ? '📁 ' : '📄 ';
      return '<li class="tb-selected-item"><span class="tb-selected-name" title="' + name + '">' + icon + name +
        '</span><span class="tb-selected-size">' + formatBytes(item.file.size) + '</span></li>';
    });
    selectedList.innerHTML = rows.join('');
    selectedCountBadge.textContent = currentItems.length + ' Öğe Seçildi';
    selectedTotalSize.textContent = formatBytes(total);
  }

  function addSelectedItems(items) {
    currentItems.push(...items);
    renderSelectedFiles();
  }

  function itemFromFile(file) {
    return { file, relPath: file.webkitRelativePath || file.name };
  }

  // ---- progress and uploads --------------------------------------------------

  function cancelClearAfterUpload() {
    clearTimeout(clearAfterUploadTimer);
    clearAfterUploadTimer = null;
  }

  function startUploadUI() {
    uploadsRunning++;
    cancelClearAfterUpload();
    uploadBtn.disabled = true;
    progressWrapper.style.display = 'flex';
    progressBar.style.width = '0%';
    progressPercent.textContent = '0%';
    progressText.textContent = 'Yükleniyor…';
    clearMessage(uploadMsg);
  }

  function finishUploadUI(ok, message) {
    uploadsRunning--;
    uploadBtn.disabled = false;
    if (ok) {
      progressBar.style.width = '100%';
      progressPercent.textContent = '100%';
      progressText.textContent = 'Tamamlandı!';
      // While another upload still runs, its own finish does the clean-up.
      if (uploadsRunning === 0) {
        clearAfterUploadTimer = setTimeout(() => {
          clearAfterUploadTimer = null;
          renderSelectedFiles();
          progressWrapper.style.display = 'none';
        }, CLEAR_AFTER_UPLOAD_MS);
      }
    } else {
      // Also the redraw an earlier success had scheduled and this upload cancelled.
      renderSelectedFiles();
      progressWrapper.style.display = 'none';
    }
    flashMessage(uploadMsg, message, ok);
  }

  // ---- the server leg ------------------------------------------------------------

  // Names an upload, so that the panel can tell how far its put to the server has got.
  function newUploadId() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function showServerLeg(p) {
    if (!(p.total > 0)) return;
    const percent = Math.min(100, Math.round((p.sent / p.total) * 100));
    progressBar.style.width = percent + '%';
    progressPercent.textContent = percent + '%';
    let text = 'Sunucuya gönderiliyor: ' + formatBytes(p.sent) + ' / ' + formatBytes(p.total);
    if (p.files > 1 && p.fileIndex > 0) {
      text += ' · ' + p.fileIndex + '/' + p.files + ' ' + asText(p.name) + ': ' +
        formatBytes(p.fileSent) + ' / ' + formatBytes(p.fileSize);
    }
    progressText.textContent = text;
  }

  // Asks the panel how far the upload has got, one question at a time, until
  // the returned stop function is called; nothing is asked once it has been.
  function watchServerLeg(id) {
    let stopped = false;
    let timer = null;
    async function poll() {
      timer = null;
      try {
        const p = await api('/api/upload-progress?id=' + encodeURIComponent(id));
        if (!stopped && p && p.running === true) showServerLeg(p);
      } catch (_) {
        // The next question tries again.
      }
      if (!stopped) timer = setTimeout(poll, SERVER_LEG_POLL_MS);
    }
    timer = setTimeout(poll, 0);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }

  function uploadSelection() {
    if (currentItems.length === 0) {
      flashMessage(uploadMsg, 'Lütfen önce dosya veya klasör seçin.', false);
      return;
    }
    const sent = currentItems.slice();
    const form = new FormData();
    // Where the folder field goes does not matter: the panel takes in the
    // whole form before it puts anything on to the server.
    form.append('path', remotePath.value.trim());
    for (const item of sent) form.append('files', item.file, item.relPath);
    startUploadUI();
    const uploadId = newUploadId();
    let stopWatching = null;
    // The browser has handed the whole form over; the panel now puts it to
    // the server. Some engines fire the upload's load only together with the
    // answer, so the last progress report that counts every byte starts the
    // watch as well.
    const formSent = () => {
      if (!stopWatching) stopWatching = watchServerLeg(uploadId);
    };
    const answered = () => {
      if (stopWatching) stopWatching();
      stopWatching = () => {};
    };

    // fetch reports no upload progress, so this one call goes through XHR
    // and signs itself.
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/upload', true);
    xhr.setRequestHeader('X-Tray-Api-Key', TRAY_KEY);
    xhr.setRequestHeader('X-Upload-Id', uploadId);
    xhr.upload.onload = formSent;
    xhr.upload.onprogress = (event) => {
      if (!event.lengthComputable || !event.total) return;
      const percent = Math.round((event.loaded / event.total) * 100);
      progressBar.style.width = percent + '%';
      progressPercent.textContent = percent + '%';
      progressText.textContent = formatBytes(event.loaded) + ' / ' + formatBytes(event.total);
      if (event.loaded >= event.total) formSent();
    };
    xhr.onload = () => {
      answered();
      let data;
      let isJSON = true;
      try {
        data = JSON.parse(xhr.responseText);
      } catch (_) {
        isJSON = false;
      }
      const succeeded = xhr.status >= 200 && xhr.status < 300 && isJSON && data && data.ok === true;
      if (succeeded) {
        finishUploadUI(true, '✓ ' + (data.count || sent.length) + ' dosya/klasör yüklendi!');
        // Items chosen or dropped while the form was on its way were not in
        // it; they stay selected rather than vanish unsent.
        currentItems = currentItems.filter((item) => !sent.includes(item));
        fileInput.value = '';
        folderInput.value = '';
      } else if (isJSON) {
        finishUploadUI(false, (data && data.error) || 'Yükleme sırasında hata oluştu.');
        if (keyRefused(xhr.status, data)) reloadForNewKey();
      } else {
        finishUploadUI(false, 'Sunucu hatası (HTTP ' + xhr.status + ')');
      }
    };
    xhr.onerror = () => {
      answered();
      finishUploadUI(false, 'Ağ veya bağlantı hatası oluştu.');
    };
    xhr.send(form);
  }

  function uriToPath(uri) {
    const rest = uri.slice('file://'.length);
    try {
      return decodeURIComponent(rest);
    } catch (_) {
      return rest;
    }
  }

  async function uploadLocalPaths(uris) {
    const paths = uris.map(uriToPath);
    startUploadUI();
    const uploadId = newUploadId();
    const stopWatching = watchServerLeg(uploadId);
    try {
      const data = await api('/api/upload-local', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Upload-Id': uploadId },
        body: JSON.stringify({ paths, targetPath: remotePath.value.trim() }),
      }).finally(stopWatching);
      if (data && data.ok === true) {
        finishUploadUI(true, '✓ ' + data.count + ' dosya/klasör yüklendi!');
        showDiag('✓ native yükleme: ' + paths.join(', ') + ' → ' + data.count + ' öğe', 'ok');
        return true;
      }
      const error = data && typeof data === 'object' ? data.error : undefined;
      finishUploadUI(false, error || 'Yükleme başarısız');
      showDiag('Native yükleme başarısız: ' + (error || JSON.stringify(data)), 'err');
      return false;
    } catch (err) {
      finishUploadUI(false, 'Yükleme hatası: ' + err.message);
      showDiag('Native yükleme hatası: ' + err.message, 'err');
      return false;
    }
  }

  // ---- drag and drop -------------------------------------------------------------

  // Engines may refuse to hand out parts of a transfer; such a part counts as empty.
  function attempt(read, fallback) {
    try {
      const value = read();
      return value === undefined || value === null ? fallback : value;
    } catch (_) {
      return fallback;
    }
  }

  function trimmedLines(text) {
    return String(text || '').split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== '');
  }

  function fileUris(text) {
    return trimmedLines(text).filter((line) => line.startsWith('file://'));
  }

  function describeTransfer(dt) {
    if (!dt) return 'dataTransfer yok';
    const types = attempt(() => Array.from(dt.types), []);
    const items = attempt(() => Array.from(dt.items), []);
    const kinds = items.map((item) => (attempt(() => item.kind, '') || '?') + ':' + (attempt(() => item.type, '') || '?'));
    const files = attempt(() => dt.files.length, 0);
    const uris = trimmedLines(attempt(() => dt.getData('text/uri-list'), ''));
    let text = 'types=[' + types.join(',') + '] items=' + items.length + ' [' + kinds.join(',') + '] files=' + files +
      ' uri=' + uris.length;
    if (uris.length > 0) text += ' · ' + uris.slice(0, 2).join(' | ');
    return text;
  }

  // WebKitGTK hands dragged files over as string items holding file addresses.
  function getStringUris(items) {
    const reads = items
      .filter((item) => attempt(() => item.kind, '') === 'string')
      .map((item) => new Promise((resolve) => {
        try {
          item.getAsString((text) => resolve(text || ''));
        } catch (_) {
          resolve('');
        }
      }));
    return Promise.all(reads).then((texts) => texts.filter((text) => text !== ''));
  }

  function readAllDirectoryEntries(reader) {
    return new Promise((resolve) => {
      const all = [];
      const readBatch = () => {
        try {
          reader.readEntries((batch) => {
            if (!batch || batch.length === 0) {
              resolve(all);
              return;
            }
            all.push(...batch);
            readBatch();
          }, () => resolve(all));
        } catch (_) {
          resolve(all);
        }
      };
      readBatch();
    });
  }

  async function scanEntry(entry, basePath) {
    if (entry.isFile) {
      return new Promise((resolve) => {
        try {
          entry.file((file) => resolve([{ file, relPath: basePath + entry.name }]), () => resolve([]));
        } catch (_) {
          resolve([]);
        }
      });
    }
    if (entry.isDirectory) {
      const children = await readAllDirectoryEntries(entry.createReader());
      const nested = await Promise.all(children.map((child) => scanEntry(child, basePath + entry.name + '/')));
      return nested.flat();
    }
    return [];
  }

  // A transfer is readable only while its event is being dispatched, so
  // everything the later steps may need is taken out of it at once.
  function captureTransfer(dt) {
    const items = attempt(() => Array.from(dt.items), []);
    const captured = {
      items,
      files: attempt(() => Array.from(dt.files), []),
      uris: fileUris(attempt(() => dt.getData('text/uri-list'), '')),
      stringTexts: null,
      entries: [],
      hasDirectory: false,
    };
    if (captured.uris.length === 0) captured.stringTexts = getStringUris(items);
    try {
      for (const item of items) {
        const getEntry = item.webkitGetAsEntry || item.getAsEntry;
        const entry = getEntry ? getEntry.call(item) : null;
        if (!entry) continue;
        captured.entries.push(entry);
        if (entry.isDirectory) captured.hasDirectory = true;
      }
    } catch (err) {
      console.warn('Entry tarama hatası, files fallback kullanılacak:', err);
    }
    return captured;
  }

  async function handleDropTransfer(dt) {
    if (!dt) {
      showDiag('dataTransfer yok — webview sürükleme verisi iletmedi', 'err');
      return;
    }
    const description = describeTransfer(dt);
    showDiag('DROP → ' + description);
    if (!isAuthenticated) {
      showDiag('DROP algılandı ama giriş yapılmamış — yüklemek için önce giriş yapın. [' + description + ']', 'err');
      return;
    }
    const drop = captureTransfer(dt);

    let uris = drop.uris;
    if (uris.length === 0) uris = (await drop.stringTexts).flatMap(fileUris);
    if (uris.length > 0) {
      showDiag('URI algılandı (' + uris.length + '): ' + uris.slice(0, 3).join(' | '));
      if (await uploadLocalPaths(uris)) return;
    }

    const fileItems = drop.files.map(itemFromFile);
    if (drop.items.length === 0 && fileItems.length > 0) {
      addSelectedItems(fileItems);
      return;
    }
    if (!drop.hasDirectory && fileItems.length > 0) {
      addSelectedItems(fileItems);
      return;
    }
    const gathered = [];
    try {
      for (const entry of drop.entries) gathered.push(...(await scanEntry(entry, '')));
    } catch (err) {
      console.warn('Klasör özyinelemeli tarama hatası:', err);
    }
    if (gathered.length === 0 && fileItems.length > 0) {
      addSelectedItems(fileItems);
      return;
    }
    if (gathered.length > 0) {
      addSelectedItems(gathered);
      showDiag('✓ ' + gathered.length + ' öğe seçildi (files/items yolundan)', 'ok');
      return;
    }
    showDiag('Hiçbir öğe algılanamadı: ' + description + ' — webview sürükleme verisi vermiyor', 'err');
    checkNativeDrop();
  }

  function onDragOver(event) {
    event.preventDefault();
    event.stopPropagation();
    dropzone.classList.add('dragover');
    showDiag('sürükleniyor… ' + describeTransfer(event.dataTransfer));
  }

  function onDragLeave(event) {
    event.preventDefault();
    event.stopPropagation();
    if (!event.relatedTarget) dropzone.classList.remove('dragover');
  }

  function onDrop(event) {
    event.preventDefault();
    event.stopPropagation();
    dropzone.classList.remove('dragover');
    handleDropTransfer(event.dataTransfer);
  }

  // ---- wiring ----------------------------------------------------------------------

  loginForm.addEventListener('submit', submitLogin);
  logoutBtn.addEventListener('click', logout);
  closeWindowBtn.addEventListener('click', () => {
    api('/api/window/hide', { method: 'POST' }).catch(() => {});
  });
  openWebBtn.addEventListener('click', () => {
    api('/api/open-external').catch(() => {});
  });

  pickFilesBtn.addEventListener('click', (event) => {
    event.stopPropagation();
    fileInput.click();
  });
  pickFolderBtn.addEventListener('click', (event) => {
    event.stopPropagation();
    folderInput.click();
  });
  dropzone.addEventListener('click', (event) => {
    if (event.target instanceof Element && event.target.closest('button')) return;
    fileInput.click();
  });
  dropzone.addEventListener('keydown', (event) => {
    // Keys on the quick buttons inside the zone keep their own meaning.
    if (event.target !== dropzone) return;
    if (event.key === 'Enter' || event.key === ' ' || event.key === 'Spacebar') {
      event.preventDefault();
      fileInput.click();
    }
  });
  fileInput.addEventListener('change', () => {
    addSelectedItems(Array.from(fileInput.files).map((file) => ({ file, relPath: file.name })));
    fileInput.value = '';
  });
  folderInput.addEventListener('change', () => {
    addSelectedItems(Array.from(folderInput.files).map(itemFromFile));
    folderInput.value = '';
  });
  clearFilesBtn.addEventListener('click', () => {
    currentItems = [];
    renderSelectedFiles();
  });
  uploadBtn.addEventListener('click', uploadSelection);

  window.addEventListener('dragenter', onDragOver);
  window.addEventListener('dragover', onDragOver);
  window.addEventListener('dragleave', onDragLeave);
  window.addEventListener('drop', onDrop);
  dropzone.addEventListener('drop', onDrop);

  document.addEventListener('visibilitychange', onVisibilityChange);

  initialCheck();
})();
