// What the script remembers between events, in one object, and the elements
// it works on, looked up once by their ids. Built after the parts whose
// constants it starts from.

const state = {
  // A session is open: the main view shows.
  signedIn: false,
  // The stream of live events, and the wait before it is opened again.
  eventSource: null,
  sseRetryDelay: SSE_FIRST_DELAY_MS,
  // The poll of drops onto the popup, how often it asks, and the newest drop it has shown.
  nativeDropTimer: null,
  nativeDropPollMs: NATIVE_DROP_POLL_MS,
  lastNativeDropTs: 0,
  // The drop onto the popup whose server leg the progress block shows:
  // { id, stopWatching }, or null.
  followedNativeDrop: null,
  // The items chosen for upload: { file, relPath } each.
  selection: [],
  // The progress block and upload message belong to the newest upload: the
  // clean-up a success schedules must not wipe what a later one shows.
  uploadsRunning: 0,
  clearAfterUploadTimer: null,
  // The connection re-check; a check still on its way when the session
  // changes speaks of the old one, which its generation tells.
  recheckTimer: null,
  recheckGeneration: 0,
};

const ui = Object.fromEntries([
  'connDot', 'closeWindowBtn',
  'loginCard', 'loginForm', 'loginServer', 'loginUser', 'loginPass', 'loginRemember', 'loginRememberNote',
  'loginSubmitBtn', 'loginMsg',
  'mainView', 'connText', 'connUser', 'connRole', 'connServer', 'logoutBtn',
  'fileInput', 'folderInput', 'dropzone', 'pickFilesBtn', 'pickFolderBtn',
  'selectedFilesArea', 'selectedCountBadge', 'selectedTotalSize', 'clearFilesBtn', 'selectedList',
  'remotePath', 'uploadBtn', 'progressWrapper', 'progressText', 'progressPercent', 'progressBar', 'uploadMsg',
  'logCount', 'logList', 'openWebBtn', 'dropDiag',
].map((id) => [id, document.getElementById(id)]));
