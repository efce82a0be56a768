// Drag and drop onto the page, in each engine's way of handing files over.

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
  if (!state.signedIn) {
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
  ui.dropzone.classList.add('dragover');
  showDiag('sürükleniyor… ' + describeTransfer(event.dataTransfer));
}

function onDragLeave(event) {
  event.preventDefault();
  event.stopPropagation();
  if (!event.relatedTarget) ui.dropzone.classList.remove('dragover');
}

function onDrop(event) {
  event.preventDefault();
  event.stopPropagation();
  ui.dropzone.classList.remove('dragover');
  handleDropTransfer(event.dataTransfer);
}
