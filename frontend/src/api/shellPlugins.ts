// The desktop shell's own facilities: dialogs, the file writer, events and the
// system locale.
import { bridge, invokeCommand, isDesktop } from './bridge';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
  directory?: boolean;
  multiple?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invokeCommand<string | string[] | null>('plugin:dialog|open', { options: Object.freeze({ ...options }) });
}

export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return invokeCommand<string | null>('plugin:dialog|save', { options: Object.freeze({ ...options }) });
}

export async function chooseExportFolder(): Promise<string | null> {
  const chosen = await openDialog({ directory: true, multiple: false });
  return typeof chosen === 'string' ? chosen : null;
}

function fileHeaders(path: string | URL): Record<string, string> {
  let plain: string;
  if (path instanceof URL) {
    if (path.protocol !== 'file:') throw new Error('Must be a file URL.');
    plain = decodeURIComponent(path.pathname);
  } else {
    plain = path;
  }
  return { path: encodeURIComponent(plain), options: JSON.stringify({}) };
}

export async function writeBinaryFile(path: string | URL, bytes: Uint8Array): Promise<void> {
  const headers = fileHeaders(path);
  await invokeCommand<null>('plugin:fs|write_file', bytes, { headers });
}

export async function writeTextFile(path: string | URL, text: string): Promise<void> {
  const headers = fileHeaders(path);
  await invokeCommand<null>('plugin:fs|write_text_file', new TextEncoder().encode(text), { headers });
}

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type Unsubscribe = () => void;

export async function listenEvent<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<Unsubscribe> {
  const shell = bridge();
  if (!isDesktop() || !shell) return () => {};
  const handlerId = shell.registerCallback((value) => handler(value as ShellEvent<T>), false);
  let eventId: number;
  try {
    eventId = await invokeCommand<number>('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerId });
  } catch (failure) {
    shell.unregisterCallback(handlerId);
    throw failure;
  }
  return () => {
    shell.unregisterCallback(handlerId);
    void invokeCommand('plugin:event|unlisten', { event, eventId }).catch(() => {});
  };
}

export const systemLocale = () => invokeCommand<string | null>('plugin:os|locale');
