// A stand-in for the shell's script bridge: records every call and answers
// from a table of handlers.
import type { QuendrelBridge } from '../api/bridge';

export interface RecordedCall {
  command: string;
  args: unknown;
  options: unknown;
}

type Handler = (args: unknown) => unknown;

export function installFakeBridge(handlers: Record<string, Handler> = {}, desktop = true) {
  const calls: RecordedCall[] = [];
  const bridge: QuendrelBridge = {
    invoke(command, args, options) {
      calls.push({ command, args, options });
      const handler = handlers[command];
      if (!handler) return Promise.reject(`Command ${command} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (failure) {
        return Promise.reject(failure);
      }
    },
    registerCallback: () => 1,
    unregisterCallback: () => {},
  };
  window.__QUENDREL__ = bridge;
  window.__QUENDREL_DESKTOP__ = desktop;
  return { calls, handlers };
}

export function removeFakeBridge() {
  delete window.__QUENDREL__;
  delete window.__QUENDREL_DESKTOP__;
  delete window.__QUENDREL_TRANSPORT__;
}
