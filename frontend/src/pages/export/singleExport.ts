// A single conversation or message saved to the file the user picks: in the
// save dialog where the shell has one, else as a browser download of the same
// bytes under the same name.
import { hasDialogs } from '../../api/bridge';
import { exportSession, exportSessionWord, type ExportRequest } from '../../api/commands';
import type { SessionExportResult, SessionWordExportResult } from '../../api/types';
import { saveDialog, writeBinaryFile, writeTextFile } from '../../api/shellPlugins';
import { exportFileName } from './exportFileName';

export interface SingleExportRequest extends ExportRequest {
  title: string | null;
}

const MARKDOWN_TYPE = 'text/markdown;charset=utf-8';
const WORD_TYPE = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';

function download(name: string, bytes: BlobPart, type: string): void {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.rel = 'noopener';
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The download has its bytes once the click has been handled.
  window.setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

export async function saveMarkdownExport(request: SingleExportRequest): Promise<SessionExportResult | null> {
  const name = exportFileName(request.title, request.scope, 'markdown');
  if (!hasDialogs()) {
    const result = await exportSession(request);
    download(name, result.markdown, MARKDOWN_TYPE);
    return result;
  }
  const path = await saveDialog({ defaultPath: name, filters: [{ name: 'Markdown', extensions: ['md'] }] });
  if (path === null || path === undefined) return null;
  const result = await exportSession(request);
  await writeTextFile(path, result.markdown);
  return result;
}

export async function saveWordExport(request: SingleExportRequest): Promise<SessionWordExportResult | null> {
  const name = exportFileName(request.title, request.scope, 'word');
  if (!hasDialogs()) {
    const result = await exportSessionWord(request);
    download(name, Uint8Array.from(result.bytes), WORD_TYPE);
    return result;
  }
  const path = await saveDialog({ defaultPath: name, filters: [{ name: 'Word', extensions: ['docx'] }] });
  if (path === null || path === undefined) return null;
  const result = await exportSessionWord(request);
  await writeBinaryFile(path, Uint8Array.from(result.bytes));
  return result;
}
