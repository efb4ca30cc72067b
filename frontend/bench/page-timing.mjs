// What the page benchmarks share: timing helpers installed in the page, the
// page they measure, and the figures' arithmetic and back-end calls on the
// Node side.
import { openPage } from '../e2e/support/app.mjs';

// Installed in the page before its own script (page.addInitScript): the time
// just after the next frame was produced, and a wait for the page to show
// something, as `window.__timing`.
export function installTiming() {
  const afterPaint = () =>
    new Promise((resolve) => {
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(performance.now());
        channel.port2.postMessage(0);
      });
    });
  const when = (test) =>
    new Promise((resolve) => {
      if (test()) return resolve();
      const observer = new MutationObserver(() => {
        if (!test()) return;
        observer.disconnect();
        resolve();
      });
      observer.observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
      return undefined;
    });
  window.__timing = { afterPaint, when };
}

/**
 * A page of the application at 1440 × 900 with installTiming and then the
 * benchmark's own `instrument` installed before the page's script; `prepare`
 * runs after them, before the page loads. Every step may take `timeout` ms.
 */
export async function benchPage(browser, app, { instrument, timeout, prepare }) {
  const session = await openPage(browser, app, {
    viewport: { width: 1440, height: 900 },
    prepare: async (page) => {
      await page.addInitScript(installTiming);
      await page.addInitScript(instrument);
      if (prepare) await prepare(page);
    },
  });
  session.page.setDefaultTimeout(timeout);
  return session;
}

export const median = (values) => {
  const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};

/** Calls a command without compression: the back end's own time. */
export async function timedInvoke(app, command, args) {
  const begin = performance.now();
  const response = await fetch(`${app.origin}/invoke/${command}`, {
    method: 'POST',
    headers: { 'X-Quendrel-Token': app.token, 'Content-Type': 'application/json', 'Accept-Encoding': 'identity' },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  if (response.status !== 200) throw new Error(`${command}: ${text}`);
  return { ms: performance.now() - begin, bytes: text.length, value: JSON.parse(text) };
}

/**
 * Runs `body` with the browser tracing the page's tasks, and answers what
 * `body` answered with `cpu`: the longest task of the page's main thread
 * while the trace ran, in the CPU time of that thread, and `cpuOver50`, how
 * many took more than 50 ms of it. On a busy machine a task waits for a core
 * and its length in wall time grows; its CPU time is what the page's own
 * work cost, so the two side by side tell the page's part from the machine's.
 */
export async function withTaskTrace(browser, page, body) {
  await browser.startTracing(page, { categories: ['toplevel'] });
  let answer;
  try {
    answer = await body();
  } finally {
    const trace = JSON.parse((await browser.stopTracing()).toString('utf8'));
    answer = { ...answer, ...mainThreadCpu(trace) };
  }
  return answer;
}

/**
 * Runs `body` with the browser tracing the page, and answers what `body`
 * answered with `cpuBetween(from, to)`: the CPU time the page's main thread
 * spent on tasks between two of the page's own times (performance.now()),
 * in ms, the part of a task outside them left out. Wall time beside it
 * tells the page's own work from waiting (for the back end, or, on a busy
 * machine, for a core).
 */
export async function withPageTrace(browser, page, body) {
  await browser.startTracing(page, { categories: ['toplevel', 'blink.user_timing'] });
  let answer;
  let at = null;
  let trace;
  try {
    answer = await body();
  } finally {
    // A mark ties the page's clock to the trace's.
    at = await page.evaluate(() => performance.mark('quendrel-bench-clock').startTime).catch(() => null);
    trace = JSON.parse((await browser.stopTracing()).toString('utf8'));
  }
  const events = trace.traceEvents ?? trace;
  const mark = events.filter((e) => e.name === 'quendrel-bench-clock').at(-1);
  const offset = mark && at !== null ? mark.ts - at * 1000 : NaN;
  const tasks = topLevelTasks(events);
  const cpuBetween = (from, to) => {
    const start = offset + from * 1000;
    const end = offset + to * 1000;
    let cpu = 0;
    for (const task of tasks) {
      const overlap = Math.min(end, task.ts + task.dur) - Math.max(start, task.ts);
      if (overlap > 0 && task.dur > 0) cpu += ((task.tdur ?? 0) * overlap) / task.dur;
    }
    return cpu / 1000;
  };
  return { ...answer, cpuBetween };
}

// The outermost tasks of the busiest renderer main thread (a task event
// may hold another of the other name).
function topLevelTasks(events) {
  const mains = new Set(
    events
      .filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
      .map((e) => `${e.pid}:${e.tid}`),
  );
  const byThread = new Map();
  for (const e of events) {
    const thread = `${e.pid}:${e.tid}`;
    if (e.ph !== 'X' || !TASK_EVENTS.has(e.name) || !mains.has(thread)) continue;
    if (!byThread.has(thread)) byThread.set(thread, []);
    byThread.get(thread).push(e);
  }
  const busiest = [...byThread.values()].sort((a, b) => b.length - a.length)[0] ?? [];
  busiest.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const outer = [];
  let end = -Infinity;
  for (const task of busiest) {
    if (task.ts < end) continue;
    outer.push(task);
    end = task.ts + task.dur;
  }
  return outer;
}

// The names a task of a thread's loop goes by in a trace, by version.
const TASK_EVENTS = new Set(['ThreadControllerImpl::RunTask', 'RunTask']);

// The tasks of the renderer main thread that worked most during the trace.
function mainThreadCpu(trace) {
  const events = trace.traceEvents ?? trace;
  const mains = new Set(
    events
      .filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
      .map((e) => `${e.pid}:${e.tid}`),
  );
  const tasks = new Map();
  for (const e of events) {
    const thread = `${e.pid}:${e.tid}`;
    if (e.ph !== 'X' || !TASK_EVENTS.has(e.name) || !mains.has(thread)) continue;
    if (!tasks.has(thread)) tasks.set(thread, []);
    tasks.get(thread).push((e.tdur ?? 0) / 1000);
  }
  const total = (list) => list.reduce((sum, value) => sum + value, 0);
  const busiest = [...tasks.values()].sort((a, b) => total(b) - total(a))[0] ?? [];
  return { cpu: Math.max(0, ...busiest), cpuOver50: busiest.filter((value) => value > 50).length };
}
