// A clock for a page's timers that the test moves, for the Firefox driver:
// the calls of playwright's page.clock that the journeys use (install,
// pauseAt, runFor, fastForward), with the same meaning. Installed, the clock
// goes on with real time; paused, it moves only when the test moves it.

// Runs inside the page, before its own scripts.
function installPageClock() {
  if (globalThis.__qfClock) return;
  const RealDate = Date;
  const realNow = () => RealDate.now();
  const realSetTimeout = setTimeout.bind(globalThis);
  const timers = new Map();
  let nextId = 1;
  let now = realNow();
  let lastReal = now;
  let paused = false;

  const add = (fn, delay, args, repeat) => {
    const id = nextId++;
    const every = Math.max(repeat ? 1 : 0, Number(delay) || 0);
    timers.set(id, { fn, args, at: now + every, every: repeat ? every : 0 });
    return id;
  };
  const fire = (id, timer) => {
    if (timer.every) timer.at += timer.every;
    else timers.delete(id);
    try {
      if (typeof timer.fn === 'function') timer.fn(...timer.args);
    } catch (err) {
      realSetTimeout(() => { throw err; });
    }
  };
  const earliestDue = (until) => {
    let found = null;
    for (const [id, t] of timers) if (t.at <= until && (!found || t.at < found[1].at)) found = [id, t];
    return found;
  };
  // Every timer due up to `until`, in order, those they set included.
  const runTo = (until) => {
    for (let due = earliestDue(until); due; due = earliestDue(until)) {
      now = Math.max(now, due[1].at);
      fire(...due);
    }
    now = until;
  };
  // A jump: each timer due by then fires once, an interval then goes on from there.
  const jumpTo = (until) => {
    const due = [...timers].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at);
    now = until;
    for (const [id, t] of due) {
      if (!timers.has(id)) continue;
      fire(id, t);
      if (t.every) t.at = until + t.every;
    }
  };
  const follow = () => {
    const real = realNow();
    if (!paused) runTo(now + (real - lastReal));
    lastReal = real;
    realSetTimeout(follow, 10);
  };

  globalThis.setTimeout = (fn, delay, ...args) => add(fn, delay, args, false);
  globalThis.setInterval = (fn, delay, ...args) => add(fn, delay, args, true);
  globalThis.clearTimeout = (id) => timers.delete(id);
  globalThis.clearInterval = (id) => timers.delete(id);
  globalThis.Date = class extends RealDate {
    constructor(...args) {
      if (args.length) super(...args);
      else super(now);
    }

    static now() { return now; }
  };
  globalThis.__qfClock = {
    pauseAt: (time) => {
      if (time > now) jumpTo(time);
      paused = true;
    },
    runFor: (ms) => runTo(now + ms),
    fastForward: (ms) => jumpTo(now + ms),
  };
  follow();
}

export function pageClock(page) {
  const call = (op, ms) => page.evaluate(([o, m]) => globalThis.__qfClock[o](m), [op, ms]);
  return {
    install: async () => {
      await page.evaluateOnNewDocument(installPageClock);
      await page.evaluate(installPageClock);
    },
    pauseAt: (time) => call('pauseAt', time),
    runFor: (ms) => call('runFor', ms),
    fastForward: (ms) => call('fastForward', ms),
  };
}
