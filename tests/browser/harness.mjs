// Shared set-up for the browser tests: the stand-in server, the real
// quillfen-toolbox binary in headless mode, and the browser of driver.mjs
// (Chromium or Firefox, as QF_ENGINE says). Everything runs on loopback and
// is torn down by close().
//
// Environment:
//   QF_BINARY     the program to start (default: <repo>/build/quillfen-toolbox)
//   QF_PANEL_URL  use a panel that is already running at this URL instead of
//                 starting the binary (handy while working on the page alone)
//   QF_ENGINE, QF_CHROMIUM, QF_FIREFOX   the browser (driver.mjs)

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, mkdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, afterEach, before, beforeEach } from 'node:test';
import axe from 'axe-core';
import { engine, launchBrowser } from './driver.mjs';

export { engine, fetchFailure, launchBrowser, needs } from './driver.mjs';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const artifactsDir = path.join(repoRoot, 'tests/browser/artifacts');

const standinScript = path.join(repoRoot, 'tests/standin/standin.py');
const startupLimitMs = 15000;
const exitLimitMs = 5000;

// Nothing listens on the discard port of loopback: a server address for runs
// without the stand-in, where every request to it fails at once.
const deadServerUrl = 'http://127.0.0.1:9';

// Starts a child process and resolves with the first stdout line that
// matches `pattern` (its match array); rejects when the process ends first or
// the limit passes. Other stdout lines are kept in `lines`; stderr is kept
// for failure reports.
function spawnAndWaitForLine(command, args, options, pattern) {
  const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const describe = () => `${path.basename(command)} ${args.join(' ')}`;
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(new Error(`${describe()}: no line matching ${pattern} within ${startupLimitMs} ms\nstdout:\n${lines.join('\n')}\nstderr:\n${stderr}`));
    }, startupLimitMs);
    const reader = readline.createInterface({ input: child.stdout });
    reader.on('line', (line) => {
      lines.push(line);
      const match = pattern.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    });
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(new Error(`${describe()}: ${err.message}`));
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${describe()} ended early (code ${code}, signal ${signal})\nstdout:\n${lines.join('\n')}\nstderr:\n${stderr}`));
    });
  });
  return { child, ready, lines, stderr: () => stderr };
}

// SIGTERM, then SIGKILL if the process has not ended within the limit.
// Removes a scratch folder after a test. Clean-up never decides a test's
// outcome: a folder that cannot go (a mount still busy) is reported and left.
export async function removeTree(dir) {
  try {
    await rm(dir, { recursive: true, force: true, maxRetries: 3 });
  } catch (err) {
    console.error(`clean-up: ${dir} left behind: ${err.message}`);
  }
}

async function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), exitLimitMs);
  await ended;
  clearTimeout(timer);
}

// The environment of a child: the caller's, without any Quillfen settings
// that would leak into the run, plus a private HOME. Without the caller's
// session bus, so that no test reaches the user's keyring.
function childEnv(home, extra) {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (name.startsWith('QUILLFEN_')) delete env[name];
  }
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return { ...env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), ...extra };
}

// A stand-in of its own that a test may stop and start again on the same
// port (a server that goes away, a server restarted without its sessions).
// Resolves with { url, stop(), restart() }.
export async function ownStandin(home) {
  let port = 0;
  let running = null;
  const start = async () => {
    const s = spawnAndWaitForLine('/usr/bin/python3',
      [standinScript, '--port', String(port), '--data', path.join(home, 'own-share'), '--quiet'],
      { env: childEnv(home, {}) }, /^LISTEN \S+:(\d+)$/);
    const [, listening] = await s.ready;
    port = Number(listening);
    running = s;
  };
  await start();
  const stop = async () => {
    await stopProcess(running?.child);
    running = null;
  };
  return { url: `http://127.0.0.1:${port}`, stop, restart: async () => { await stop(); await start(); } };
}

// Starts the stand-in server when it exists (`standin: 'auto'`), always
// (`true`, failing when it is missing) or never (`false`), then the binary
// pointed at it. Resolves with { panelUrl, serverUrl, shareDir (the
// stand-in's upload folder, or null), home, binaryLog(), stop() }.
export async function startPanel({ standin = 'auto', env = {} } = {}) {
  const home = await mkdtemp(path.join(tmpdir(), 'qf-browser-home-'));
  await mkdir(path.join(home, 'xdg'), { mode: 0o700 });
  const processes = [];
  const stop = async () => {
    for (const p of processes.reverse()) await stopProcess(p.child);
    await removeTree(home);
  };

  try {
    let serverUrl = deadServerUrl;
    let shareDir = null;
    const wantStandin = standin === true || (standin === 'auto' && existsSync(standinScript));
    if (wantStandin) {
      shareDir = path.join(home, 'share');
      const s = spawnAndWaitForLine('/usr/bin/python3', [standinScript, '--port', '0', '--data', shareDir],
        { env: childEnv(home, {}) }, /^LISTEN (\S+)$/);
      processes.push(s);
      const [, hostPort] = await s.ready;
      serverUrl = `http://${hostPort}`;
    }

    if (process.env.QF_PANEL_URL) {
      return { panelUrl: process.env.QF_PANEL_URL, serverUrl, shareDir, home, binaryLog: () => '', stop };
    }

    const binary = process.env.QF_BINARY || path.join(repoRoot, 'build/quillfen-toolbox');
    const b = spawnAndWaitForLine(binary, ['serve'], {
      env: childEnv(home, { QUILLFEN_SERVER_URL: serverUrl, XDG_RUNTIME_DIR: path.join(home, 'xdg'), ...env }),
    }, /^Panel: {3}(http:\/\/127\.0\.0\.1:\d+\/)$/);
    processes.push(b);
    const [, panelUrl] = await b.ready;
    return { panelUrl, serverUrl, shareDir, home, binaryLog: () => b.stderr(), stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

// A page of the browser that records every uncaught page error and every
// console error; `errors` is the list a test asserts to be empty.
export async function openPage(browser, { width = 380, height = 540 } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize({ width, height });
  const errors = [];
  page.on('pageerror', (err) => {
    if (!isFirefoxEventStreamReport(err.message)) errors.push(`pageerror: ${err.message}`);
  });
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(`console: ${msg.text()} (${msg.location().url})`);
  });
  return { page, errors };
}

// Firefox reports each live-event connection that it cannot make as a page
// error of its own, although the page handles the failure (it tries again).
function isFirefoxEventStreamReport(message) {
  return engine === 'firefox' &&
    /^Firefox can’t establish a connection to the server at http:\/\/127\.0\.0\.1:\d+\/api\/sse(\?\S*)?\.$/.test(message);
}

// Everything together: stand-in, binary, browser. Resolves with
// { panelUrl, serverUrl, context, newPage(viewport), close() }.
export async function startSession(options = {}) {
  const panel = await startPanel(options);
  let browser;
  try {
    browser = await launchBrowser();
  } catch (err) {
    await panel.stop();
    throw err;
  }
  return {
    ...panel,
    context: browser.context,
    pages: () => browser.pages(),
    newPage: (viewport) => openPage(browser, viewport),
    close: async () => {
      try {
        await browser.close();
      } finally {
        await panel.stop();
      }
    },
  };
}

// Registers the hooks of a test file whose cases share one session with the
// stand-in: started before the first case and closed after the last; each
// case begins with the binary signed out and the stand-in as new, and ends
// with its pages closed (a failed case's pages would keep their live
// connections open). With `scratchPrefix`, a scratch folder is made before
// the session (filled by `prepare(folder)`) and removed after it; `env(folder)`
// gives the binary's extra environment. Returns the holder whose `session`
// and `scratch` the hooks fill in.
export function sharedSession({ scratchPrefix, prepare, env } = {}) {
  const shared = { session: undefined, scratch: undefined };
  before(async () => {
    if (scratchPrefix) {
      shared.scratch = await mkdtemp(path.join(tmpdir(), scratchPrefix));
      await prepare?.(shared.scratch);
    }
    shared.session = await startSession({ standin: true, env: env?.(shared.scratch) });
  });
  after(async () => {
    await shared.session?.close();
    if (shared.scratch) await removeTree(shared.scratch);
  });
  afterEach(async () => {
    for (const page of shared.session.pages()) await page.close();
  });
  beforeEach(async () => {
    await panelApi(shared.session.panelUrl, '/api/logout', { method: 'POST' });
    await standinControl(shared.session.serverUrl, 'reset', {});
  });
  return shared;
}

// Saves what the page shows among the test artefacts, the engine's name in
// front of `name`.
export async function screenshot(page, name) {
  await mkdir(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, `${engine}-${name}`);
  await page.screenshot({ path: file });
  return file;
}

// One call of the stand-in's control API (POST with a JSON body, or GET when
// `args` is undefined); resolves with the parsed answer.
export async function standinControl(serverUrl, action, args) {
  const init = args === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
  };
  const res = await fetch(`${serverUrl}/__control/${action}`, init);
  const body = await res.json();
  if (!res.ok) throw new Error(`stand-in ${action}: ${res.status} ${JSON.stringify(body)}`);
  return body;
}

// Resolves once the script has shown one of its two views, which it does as
// soon as its start-up check has answered or failed.
export async function waitForView(page, timeout = 10000) {
  await page.waitForFunction(
    () => ['loginCard', 'mainView'].some((id) => document.getElementById(id).style.display === 'flex'),
    null, { timeout });
}

// The panel API key of a running panel, read from its page the way the
// browser receives it.
export async function panelKey(panelUrl) {
  const page = await (await fetch(panelUrl)).text();
  const match = /window\.TRAY_API_KEY = '([0-9a-f]{32})'/.exec(page);
  if (!match) throw new Error('no panel key in the page');
  return match[1];
}

// One signed call of the panel API from the test itself (to set the binary's
// session up or down between cases); resolves with { status, body }.
export async function panelApi(panelUrl, apiPath, { method = 'GET', body } = {}) {
  const headers = { 'X-Tray-Api-Key': await panelKey(panelUrl) };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(new URL(apiPath, panelUrl), {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let parsed = text;
  try {
    parsed = JSON.parse(text);
  } catch {
    // plain text stays text
  }
  return { status: res.status, body: parsed };
}

// Signs in through the page's own login form and waits for the main view.
export async function signInThroughForm(page, { username = 'demo', password = 'demo' } = {}) {
  await page.fill('#loginUser', username);
  await page.fill('#loginPass', password);
  await page.click('#loginSubmitBtn');
  await page.waitForFunction(() => document.getElementById('mainView').style.display === 'flex');
}

// Polls `check` (sync or async) until it gives a true value, which is
// returned; fails after `timeout` ms with `what` in the message.
export async function eventually(check, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// The errors of a page's list that come from scripts. Chromium also reports
// every answer with a failed status as a console error ("Failed to load
// resource"); tests provoke such answers on purpose, so those notes are left
// out here.
// Starts keeping every text the progress block shows, in order; progressTexts
// reads them back.
export async function recordProgressTexts(page) {
  await page.evaluate(() => {
    window.__texts = [];
    const text = document.getElementById('progressText');
    new MutationObserver(() => {
      if (window.__texts.at(-1) !== text.textContent) window.__texts.push(text.textContent);
    }).observe(text, { subtree: true, childList: true, characterData: true });
  });
}

export function progressTexts(page) {
  return page.evaluate(() => window.__texts);
}

// Drops a text/uri-list onto the page's drop zone, as a file manager's drag does.
export async function dropUriList(page, uriList) {
  await page.evaluate((list) => {
    const dt = new DataTransfer();
    dt.setData('text/uri-list', list);
    document.getElementById('dropzone').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, uriList);
}

export function scriptErrors(errors) {
  return errors.filter((e) => !/^console: Failed to load resource: /.test(e));
}

const axeImpacts = ['minor', 'moderate', 'serious', 'critical'];

// Runs axe-core's default rules on the page as it stands and resolves with
// the violations of impact `atLeast` or higher, each as { id, impact, help,
// targets } (targets: one CSS selector per offending element).
export async function axeViolations(page, { atLeast = 'moderate' } = {}) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axe.source);
  const results = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return results.violations
    .filter((v) => axeImpacts.indexOf(v.impact) >= axeImpacts.indexOf(atLeast))
    .map((v) => ({ id: v.id, impact: v.impact, help: v.help, targets: v.nodes.map((n) => n.target.join(' ')) }));
}
