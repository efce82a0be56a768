// The activity card: the audit log's newest entries, then live events.

const MAX_LOGS = 50;
const SSE_FIRST_DELAY_MS = 2000;
const SSE_MAX_DELAY_MS = 30000;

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
    ui.logList.replaceChildren(emptyLogItem());
    ui.logCount.textContent = '0';
    return;
  }
  ui.logList.replaceChildren(...shown.map(createLogItem));
  ui.logCount.textContent = String(shown.length);
}

async function loadRecentLogs() {
  if (!state.signedIn) return;
  try {
    const data = await api('/api/logs?limit=25');
    if (Array.isArray(data)) renderLogs(data);
  } catch (_) {
    // The list keeps what it shows; live events still arrive.
  }
}

function addLiveEntry(entry) {
  const placeholder = ui.logList.querySelector('.tb-log-empty');
  if (placeholder) placeholder.remove();
  ui.logList.prepend(createLogItem(entry));
  while (ui.logList.children.length > MAX_LOGS) ui.logList.lastElementChild.remove();
  ui.logCount.textContent = String(ui.logList.children.length);
}

function closeSSE() {
  if (state.eventSource) {
    state.eventSource.close();
    state.eventSource = null;
  }
}

function openSSE() {
  closeSSE();
  if (!state.signedIn) return;
  const source = new EventSource('/api/sse' + (TRAY_KEY ? '?token=' + encodeURIComponent(TRAY_KEY) : ''));
  state.eventSource = source;
  source.onopen = () => {
    state.sseRetryDelay = SSE_FIRST_DELAY_MS;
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
    if (state.eventSource !== source) return;
    state.eventSource = null;
    setTimeout(openSSE, state.sseRetryDelay);
    state.sseRetryDelay = Math.min(state.sseRetryDelay * 2, SSE_MAX_DELAY_MS);
  };
}
