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
