// The page talks only to the loopback panel that served it, by paths under
// "/api/", and signs every such call with the per-run key the panel put into
// the page.

const TRAY_KEY = window.TRAY_API_KEY == null ? '' : String(window.TRAY_API_KEY);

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
