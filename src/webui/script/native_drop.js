// Drops caught by the native window (the popup): the panel uploads them
// itself; the page asks after them and shows how they go.

const NATIVE_DROP_POLL_MS = 3000;
// While a drop onto the popup uploads, so that its end shows promptly.
const NATIVE_DROP_RUNNING_POLL_MS = 500;

function startNativeDropPoll() {
  if (state.nativeDropTimer === null && !pageHidden()) {
    state.nativeDropTimer = setInterval(checkNativeDrop, state.nativeDropPollMs);
  }
}

function stopNativeDropPoll() {
  if (state.nativeDropTimer !== null) {
    clearInterval(state.nativeDropTimer);
    state.nativeDropTimer = null;
  }
}

function setNativeDropPoll(ms) {
  if (ms === state.nativeDropPollMs) return;
  state.nativeDropPollMs = ms;
  if (state.nativeDropTimer === null) return;
  clearInterval(state.nativeDropTimer);
  state.nativeDropTimer = setInterval(checkNativeDrop, state.nativeDropPollMs);
}

// Shows the server leg of the drop the panel names as uploading; a newer
// drop takes the block over from an older one, which ends unseen.
function followNativeDrop(id) {
  if (state.followedNativeDrop !== null && state.followedNativeDrop.id === id) return;
  if (state.followedNativeDrop === null) {
    startUploadUI();
  } else {
    state.followedNativeDrop.stopWatching();
  }
  state.followedNativeDrop = { id, stopWatching: watchServerLeg(id) };
  setNativeDropPoll(NATIVE_DROP_RUNNING_POLL_MS);
}

// With the drop's outcome, as a page upload ends; without one (replaced
// before a poll saw it), the block just goes.
function endFollowedNativeDrop(outcome) {
  state.followedNativeDrop.stopWatching();
  state.followedNativeDrop = null;
  setNativeDropPoll(NATIVE_DROP_POLL_MS);
  if (outcome) {
    finishUploadUI(outcome.succeeded, outcome.text);
  } else {
    finishUploadUI(false, '');
    clearMessage(ui.uploadMsg);
  }
}

function applyNativeDrop(info) {
  if (!info || typeof info !== 'object') return;
  const running = typeof info.upload === 'string' && info.upload !== '' ? info.upload : null;
  if (running !== null) followNativeDrop(running);
  const fresh = Boolean(info.ts) && info.ts !== state.lastNativeDropTs;
  // The panel stores a drop's outcome as it stops naming it running.
  const ending = running === null && state.followedNativeDrop !== null;
  if (!fresh) {
    if (ending) endFollowedNativeDrop(null);
    return;
  }
  state.lastNativeDropTs = info.ts;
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
    flashMessage(ui.uploadMsg, text, succeeded);
  }
}

async function checkNativeDrop() {
  try {
    applyNativeDrop(await api('/api/native-drop'));
  } catch (_) {
    // The next poll tries again.
  }
}
