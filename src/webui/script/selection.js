// What is chosen for upload, and the list of it on the drop card.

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
  if (state.selection.length === 0) {
    ui.selectedFilesArea.style.display = 'none';
    return;
  }
  ui.selectedFilesArea.style.display = 'flex';
  clearMessage(ui.uploadMsg);
  ui.progressWrapper.style.display = 'none';
  let total = 0;
  const rows = state.selection.map((item) => {
    total += item.file.size || 0;
    const name = escapeHtml(item.relPath);
    const icon = item.relPath.includes('/') ? '📁 ' : '📄 ';
    return '<li class="tb-selected-item"><span class="tb-selected-name" title="' + name + '">' + icon + name +
      '</span><span class="tb-selected-size">' + formatBytes(item.file.size) + '</span></li>';
  });
  ui.selectedList.innerHTML = rows.join('');
  ui.selectedCountBadge.textContent = state.selection.length + ' Öğe Seçildi';
  ui.selectedTotalSize.textContent = formatBytes(total);
}

function addSelectedItems(items) {
  state.selection.push(...items);
  renderSelectedFiles();
}

function itemFromFile(file) {
  return { file, relPath: file.webkitRelativePath || file.name };
}
