// The browser a journey runs in, behind one set of page calls. Chromium is
// driven by playwright-core and its pages are used as they are; Debian's
// Firefox ESR is driven over WebDriver BiDi by puppeteer-core, and its pages
// are wrapped so that they answer the same calls (the subset of playwright's
// page the journeys use, its clock among them: page_clock.mjs). A journey is thus written once and runs in the
// engine that QF_ENGINE names ("chromium", the default, or "firefox").
//
// Environment:
//   QF_ENGINE     chromium | firefox
//   QF_CHROMIUM   the Chromium binary (default: /usr/bin/chromium)
//   QF_FIREFOX    the Firefox binary (default: /usr/bin/firefox-esr)

import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import puppeteer from 'puppeteer-core';
import { BidiElementHandle } from 'puppeteer-core/lib/esm/puppeteer/bidi/ElementHandle.js';
import { pageClock } from './page_clock.mjs';

export const engine = process.env.QF_ENGINE || 'chromium';
if (!['chromium', 'firefox'].includes(engine)) throw new Error(`QF_ENGINE: unknown engine ${engine}`);

const launchLimitMs = 20000;
const defaultWaitMs = 30000;

// Options of a test that only Chromium can run, with the reason shown when
// it is skipped in another engine.
function chromiumOnly(why) {
  return engine === 'chromium' ? {} : { skip: `Chromium only: ${why}` };
}

// The engine's own message for a fetch that fails, which the page shows.
export const fetchFailure = { chromium: 'Failed to fetch', firefox: 'NetworkError when attempting to fetch resource.' }[engine];

// What keeps a journey in Chromium alone.
export const needs = {
  fileDrag: chromiumOnly('a drag of files from outside the page comes through CDP (Input.dispatchDragEvent); BiDi has no drag that carries files'),
  uploadThrottle: chromiumOnly('slows the browser\'s upload with CDP\'s network emulation, which BiDi lacks'),
  folderInput: chromiumOnly('BiDi cannot fill a folder input'),
};

// Resolves with { pages(), newPage(), context (playwright's, Chromium only),
// close() }; every browser gets a fresh profile and HOME of its own.
export async function launchBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), `qf-${engine}-profile-`));
  const dropProfile = () => rm(profile, { recursive: true, force: true });
  try {
    return engine === 'firefox' ? await launchFirefox(profile, dropProfile) : await launchChromium(profile, dropProfile);
  } catch (err) {
    await dropProfile();
    throw err;
  }
}

async function launchChromium(profile, dropProfile) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QF_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    // Scroll bars are part of the look under test, in screenshots too.
    ignoreDefaultArgs: ['--hide-scrollbars'],
    env: { ...process.env, HOME: profile },
    timeout: launchLimitMs,
  });
  return {
    context,
    pages: () => context.pages(),
    newPage: () => context.newPage(),
    close: async () => {
      await context.close();
      await dropProfile();
    },
  };
}

async function launchFirefox(profile, dropProfile) {
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: process.env.QF_FIREFOX || '/usr/bin/firefox-esr',
    headless: true,
    userDataDir: profile,
    env: { ...process.env, HOME: profile },
    timeout: launchLimitMs,
    // Firefox's own background requests go to a port nobody listens on.
    extraPrefsFirefox: {
      'network.proxy.type': 1, 'network.proxy.http': '127.0.0.1', 'network.proxy.http_port': 9,
      'network.proxy.no_proxies_on': 'localhost, 127.0.0.1',
    },
  });
  const pages = new Set();
  return {
    context: undefined,
    pages: () => [...pages],
    newPage: async () => {
      const page = new FirefoxPage(await browser.newPage(), () => pages.delete(page));
      pages.add(page);
      return page;
    },
    close: async () => {
      await browser.close();
      await dropProfile();
    },
  };
}

// A playwright URL glob: "**" any text, "*" any text without "/", the rest
// literally; it must match the whole URL.
function globMatches(glob, url) {
  if (glob instanceof RegExp) return glob.test(url);
  if (typeof glob === 'function') return glob(new URL(url));
  let re = '';
  for (let i = 0; i < glob.length; i++) {
    if (glob.startsWith('**', i)) {
      re += '.*';
      i++;
    } else if (glob[i] === '*') {
      re += '[^/]*';
    } else {
      re += glob[i].replace(/[.+?^${}()|[\]\\/]/g, '\\$&');
    }
  }
  return new RegExp(`^${re}$`).test(url);
}

// A puppeteer page of Firefox, answering the playwright calls the journeys use.
class FirefoxPage {
  #page;
  #onClose;
  #routes = [];
  #intercepting = false;
  #requestListeners = [];
  #chooserListeners = [];
  #fileDirs = [];

  constructor(page, onClose) {
    this.#page = page;
    this.#onClose = onClose;
    page.setDefaultTimeout(defaultWaitMs);
    page.on('request', (request) => this.#onRequest(request));
    this.keyboard = {
      press: (combo) => this.#press(combo),
      type: (text) => page.keyboard.type(text),
    };
    this.clock = pageClock(page);
    this.mouse = { click: (x, y) => page.mouse.click(x, y), move: (x, y) => page.mouse.move(x, y) };
  }

  goto(url) { return this.#page.goto(url, { waitUntil: 'load' }); }

  reload() { return this.#page.reload({ waitUntil: 'load' }); }

  async close() {
    this.#onClose();
    await this.#page.close();
    await Promise.all(this.#fileDirs.map((dir) => rm(dir, { recursive: true, force: true })));
  }

  setViewportSize({ width, height }) { return this.#page.setViewport({ width, height }); }

  screenshot(options) { return this.#page.screenshot(options); }

  evaluate(fn, arg) { return this.#page.evaluate(fn, arg); }

  addInitScript(fn, arg) { return this.#page.evaluateOnNewDocument(fn, arg); }

  async waitForFunction(fn, arg, { timeout = defaultWaitMs } = {}) {
    return this.#page.waitForFunction(fn, { timeout, polling: 'raf' }, arg);
  }

  waitForSelector(selector, { state = 'visible', timeout = defaultWaitMs } = {}) {
    return this.#page.waitForSelector(selector, { visible: state === 'visible', hidden: state === 'hidden', timeout });
  }

  waitForTimeout(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

  // Like playwright: waits until the element can be clicked, then clicks its middle.
  click(selector) { return this.#page.locator(selector).click(); }

  hover(selector) { return this.#page.locator(selector).hover(); }

  focus(selector) { return this.#page.focus(selector); }

  fill(selector, value) { return this.#page.locator(selector).fill(value); }

  $eval(selector, fn, arg) { return this.#page.$eval(selector, fn, arg); }

  $$eval(selector, fn, arg) { return this.#page.$$eval(selector, fn, arg); }

  textContent(selector) { return this.#page.$eval(selector, (el) => el.textContent); }

  inputValue(selector) { return this.#page.$eval(selector, (el) => el.value); }

  getAttribute(selector, name) { return this.#page.$eval(selector, (el, n) => el.getAttribute(n), name); }

  // Files as playwright takes them ({ name, mimeType, buffer }, one or a
  // list): BiDi sets files from disk only, so each is written under its own
  // name into a folder of its own first. BiDi refuses a folder.
  async setInputFiles(selector, files) {
    const list = Array.isArray(files) ? files : [files];
    const paths = [];
    for (const file of list) {
      if (typeof file === 'string') throw new Error('Firefox over BiDi cannot fill an input from a folder or path');
      const dir = await mkdtemp(path.join(tmpdir(), 'qf-firefox-file-'));
      this.#fileDirs.push(dir);
      const at = path.join(dir, file.name);
      await writeFile(at, file.buffer);
      paths.push(at);
    }
    const input = typeof selector === 'string' ? await this.#page.$(selector) : selector;
    if (!input) throw new Error(`no element ${selector}`);
    await input.uploadFile(...paths);
  }

  on(event, listener) {
    if (event === 'request') {
      this.#requestListeners.push(listener);
    } else if (event === 'filechooser') {
      this.#watchFileChoosers(listener);
    } else if (event === 'pageerror' || event === 'console' || event === 'response' || event === 'load') {
      this.#page.on(event, listener);
    } else {
      throw new Error(`the Firefox driver has no ${event} event`);
    }
  }

  async waitForResponse(glob, { timeout = defaultWaitMs } = {}) {
    return this.#page.waitForResponse((response) => globMatches(glob, response.url()), { timeout });
  }

  async waitForRequest(glob, { timeout = defaultWaitMs } = {}) {
    return this.#page.waitForRequest((request) => globMatches(glob, request.url()), { timeout });
  }

  // Requests that match `glob` go to `handler` with a route as playwright's
  // (fulfill, abort, continue, fetch, request); the route added last wins.
  async route(glob, handler) {
    this.#routes.unshift({ glob, handler });
    if (!this.#intercepting) {
      this.#intercepting = true;
      await this.#page.setRequestInterception(true);
    }
  }

  async #press(combo) {
    const keys = combo.split(/\+(?=.)/);
    const main = keys.pop();
    for (const k of keys) await this.#page.keyboard.down(k);
    await this.#page.keyboard.press(main);
    for (const k of keys.reverse()) await this.#page.keyboard.up(k);
  }

  // BiDi hands a request's body over only when asked, so it is fetched
  // before the listeners see the request.
  async #onRequest(request) {
    let body = null;
    if (this.#requestListeners.length && request.hasPostData()) body = await request.fetchPostData().catch(() => null);
    const seen = playwrightRequest(request, body);
    for (const listener of this.#requestListeners) listener(seen);
    if (!this.#intercepting) return;
    const route = this.#routes.find((r) => globMatches(r.glob, request.url()));
    if (!route) {
      request.continue();
      return;
    }
    Promise.resolve(route.handler(new FirefoxRoute(request))).catch((err) => {
      console.error(`route ${route.glob}: ${err.stack}`);
    });
  }

  // The page's own file pickers come to the listener instead of opening.
  #watchFileChoosers(listener) {
    this.#chooserListeners.push(listener);
    if (this.#chooserListeners.length > 1) return;
    const frame = this.#page.mainFrame();
    frame.browsingContext.on('filedialogopened', (info) => {
      if (!info.element) return;
      const element = BidiElementHandle.from({ sharedId: info.element.sharedId, handle: info.element.handle, type: 'node' },
        frame.mainRealm());
      // Nothing chosen, or a folder (which BiDi cannot set), closes the
      // picker as its cancel button does.
      const cancels = (files) => typeof files === 'string' || (Array.isArray(files) && files.length === 0);
      const chooser = {
        element: () => element,
        setFiles: (files) => (cancels(files)
          ? element.evaluate((input) => input.dispatchEvent(new Event('cancel', { bubbles: true })))
          : this.setInputFiles(element, files)),
      };
      for (const l of this.#chooserListeners) l(chooser);
    });
  }
}

// What a journey reads of a request, as playwright names it.
function playwrightRequest(request, body = null) {
  return {
    url: () => request.url(),
    method: () => request.method(),
    headers: () => request.headers(),
    postData: () => body,
  };
}

class FirefoxRoute {
  #request;

  constructor(request) { this.#request = request; }

  request() { return playwrightRequest(this.#request); }

  continue() { return this.#request.continue(); }

  // playwright's error names are Chromium's net error names, as puppeteer's.
  abort(reason = 'failed') { return this.#request.abort(reason); }

  // The answer the page would have had, fetched by the test itself.
  async fetch() {
    const r = this.#request;
    const body = r.hasPostData() ? await r.fetchPostData() : undefined;
    const res = await fetch(r.url(), { method: r.method(), headers: r.headers(), body });
    const text = await res.text();
    return {
      status: () => res.status,
      headers: () => Object.fromEntries(res.headers),
      text: async () => text,
      json: async () => JSON.parse(text),
    };
  }

  fulfill({ status, json, body, contentType, headers, response } = {}) {
    let type = contentType;
    let content = body;
    if (json !== undefined) {
      type ??= 'application/json';
      content = JSON.stringify(json);
    }
    // The body is the one given here, so the fetched answer's length goes.
    const fromResponse = response ? response.headers() : {};
    delete fromResponse['content-length'];
    if (response && content === undefined) throw new Error('fulfill with a response needs its body');
    return this.#request.respond({
      status: status ?? (response ? response.status() : 200),
      headers: { ...fromResponse, ...headers },
      contentType: type ?? fromResponse['content-type'] ?? 'text/plain',
      body: content ?? '',
    });
  }
}
