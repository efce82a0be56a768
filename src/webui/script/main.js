// Wires the controls and starts: runs last, once every part is defined.

ui.loginForm.addEventListener('submit', submitLogin);
ui.logoutBtn.addEventListener('click', logout);
ui.closeWindowBtn.addEventListener('click', () => {
  api('/api/window/hide', { method: 'POST' }).catch(() => {});
});
ui.openWebBtn.addEventListener('click', () => {
  api('/api/open-external').catch(() => {});
});

ui.pickFilesBtn.addEventListener('click', (event) => {
  event.stopPropagation();
  ui.fileInput.click();
});
ui.pickFolderBtn.addEventListener('click', (event) => {
  event.stopPropagation();
  ui.folderInput.click();
});
ui.dropzone.addEventListener('click', (event) => {
  if (event.target instanceof Element && event.target.closest('button')) return;
  ui.fileInput.click();
});
ui.dropzone.addEventListener('keydown', (event) => {
  // Keys on the quick buttons inside the zone keep their own meaning.
  if (event.target !== ui.dropzone) return;
  if (event.key === 'Enter' || event.key === ' ' || event.key === 'Spacebar') {
    event.preventDefault();
    ui.fileInput.click();
  }
});
ui.fileInput.addEventListener('change', () => {
  addSelectedItems(Array.from(ui.fileInput.files).map((file) => ({ file, relPath: file.name })));
  ui.fileInput.value = '';
});
ui.folderInput.addEventListener('change', () => {
  addSelectedItems(Array.from(ui.folderInput.files).map(itemFromFile));
  ui.folderInput.value = '';
});
ui.clearFilesBtn.addEventListener('click', () => {
  state.selection = [];
  renderSelectedFiles();
});
ui.uploadBtn.addEventListener('click', uploadSelection);

window.addEventListener('dragenter', onDragOver);
window.addEventListener('dragover', onDragOver);
window.addEventListener('dragleave', onDragLeave);
window.addEventListener('drop', onDrop);
ui.dropzone.addEventListener('drop', onDrop);

document.addEventListener('visibilitychange', onVisibilityChange);

initialCheck();
