// Uploads from the page: the chosen files as one form, or the paths of a
// drop the engine handed over as addresses; the progress block follows both
// legs, to the panel and from the panel to the server.

const CLEAR_AFTER_UPLOAD_MS = 1800;
const SERVER_LEG_POLL_MS = 500;

function cancelClearAfterUpload() {
  clearTimeout(state.clearAfterUploadTimer);
  state.clearAfterUploadTimer = null;
}

function startUploadUI() {
  state.uploadsRunning++;
  cancelClearAfterUpload();
  ui.uploadBtn.disabled = true;
  ui.progressWrapper.style.display = 'flex';
  ui.progressBar.style.width = '0%';
  ui.progressPercent.textContent = '0%';
  ui.progressText.textContent = 'Yükleniyor…';
  clearMessage(ui.uploadMsg);
}

function finishUploadUI(ok, message) {
  state.uploadsRunning--;
  ui.uploadBtn.disabled = false;
  if (ok) {
    ui.progressBar.style.width = '100%';
    ui.progressPercent.textContent = '100%';
    ui.progressText.textContent = 'Tamamlandı!';
    // While another upload still runs, its own finish does the clean-up.
    if (state.uploadsRunning === 0) {
      state.clearAfterUploadTimer = setTimeout(() => {
        state.clearAfterUploadTimer = null;
        renderSelectedFiles();
        ui.progressWrapper.style.display = 'none';
      }, CLEAR_AFTER_UPLOAD_MS);
    }
  } else {
    // Also the redraw an earlier success had scheduled and this upload cancelled.
    renderSelectedFiles();
    ui.progressWrapper.style.display = 'none';
  }
  flashMessage(ui.uploadMsg, message, ok);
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
  ui.progressBar.style.width = percent + '%';
  ui.progressPercent.textContent = percent + '%';
  let text = 'Sunucuya gönderiliyor: ' + formatBytes(p.sent) + ' / ' + formatBytes(p.total);
  if (p.files > 1 && p.fileIndex > 0) {
    text += ' · ' + p.fileIndex + '/' + p.files + ' ' + asText(p.name) + ': ' +
      formatBytes(p.fileSent) + ' / ' + formatBytes(p.fileSize);
  }
  ui.progressText.textContent = text;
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
  if (state.selection.length === 0) {
    flashMessage(ui.uploadMsg, 'Lütfen önce dosya veya klasör seçin.', false);
    return;
  }
  const sent = state.selection.slice();
  const form = new FormData();
  // Where the folder field goes does not matter: the panel takes in the
  // whole form before it puts anything on to the server.
  form.append('path', ui.remotePath.value.trim());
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
    ui.progressBar.style.width = percent + '%';
    ui.progressPercent.textContent = percent + '%';
    ui.progressText.textContent = formatBytes(event.loaded) + ' / ' + formatBytes(event.total);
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
      state.selection = state.selection.filter((item) => !sent.includes(item));
      ui.fileInput.value = '';
      ui.folderInput.value = '';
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
      body: JSON.stringify({ paths, targetPath: ui.remotePath.value.trim() }),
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
