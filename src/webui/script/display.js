// Small display helpers the other parts share.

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
  ui.dropDiag.textContent = text;
  ui.dropDiag.title = text;
  ui.dropDiag.className = 'tb-drop-diag' + (stateClass ? ' ' + stateClass : '');
  ui.dropDiag.style.display = 'block';
}

// Values from the server may be of any JSON type; rows show them as text.
function asText(value) {
  if (value === undefined || value === null) return '';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}
