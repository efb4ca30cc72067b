// The page's one way to the back end: the shell's script bridge, set up before
// the page's own script runs, in the window and over the loopback bridge alike.

import { ConnectionMonitor, connectionError } from './connection';

// What the loopback bridge dispatches on the window when its event stream
// ends or cannot be opened: the application may have gone while the page was
// idle.
export const EVENTS_ENDED = 'quendrel:events-ended';

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export interface QuendrelBridge {
  invoke(command: string, args?: unknown, options?: InvokeOptions): Promise<unknown>;
  registerCallback(handler: (value: unknown) => unknown, once: boolean): number;
  unregisterCallback(id: number): void;
}

export type Transport = 'window' | 'loopback' | 'none';

declare global {
  interface Window {
    __QUENDREL__?: QuendrelBridge;
    __QUENDREL_DESKTOP__?: boolean;
    __QUENDREL_TRANSPORT__?: string;
    __QUENDREL_DIALOGS__?: boolean;
  }
}

export function isDesktop(): boolean {
  return typeof window !== 'undefined' && window.__QUENDREL_DESKTOP__ === true;
}

// Which road the bridge takes: the window's script channel or HTTP on
// 127.0.0.1 (a browser tab). Outside the shell there is none.
export function transport(): Transport {
  if (!isDesktop()) return 'none';
  return window.__QUENDREL_TRANSPORT__ === 'loopback' ? 'loopback' : 'window';
}

export function bridge(): QuendrelBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUENDREL__;
}

// Over the loopback bridge, a call that cannot reach the application (or
// reaches another start of it) changes the page's connection state and
// rejects with that state's coded error; in the window calls go as they are.
let monitor: ConnectionMonitor | null = null;

export function connectionMonitor(): ConnectionMonitor {
  if (monitor === null) {
    const created = new ConnectionMonitor(() => {
      const shell = bridge();
      return shell ? shell.invoke('get_ui_preferences', {}) : Promise.reject('The desktop bridge is not available');
    });
    if (typeof window !== 'undefined') {
      window.addEventListener(EVENTS_ENDED, () => {
        if (transport() === 'loopback') created.check();
      });
    }
    monitor = created;
  }
  return monitor;
}

export function invokeCommand<T>(name: string, args?: unknown, options?: InvokeOptions): Promise<T> {
  const shell = bridge();
  if (!shell) return Promise.reject('The desktop bridge is not available');
  const sent = shell.invoke(name, args ?? {}, options) as Promise<T>;
  if (transport() !== 'loopback') return sent;
  const connection = connectionMonitor();
  const ticket = connection.ticket();
  return sent.then(
    (value) => {
      connection.answered(ticket);
      return value;
    },
    (failure: unknown) => {
      const state = connection.failed(failure);
      throw state === null ? failure : connectionError(state);
    },
  );
}

// Whether the shell answers dialogs: always in the window; over the loopback
// bridge only when it was started with scripted answers (the tests). Without
// them a browser tab downloads a single export and takes a batch folder typed in.
export function hasDialogs(): boolean {
  const road = transport();
  if (road === 'window') return true;
  return road === 'loopback' && window.__QUENDREL_DIALOGS__ === true;
}
