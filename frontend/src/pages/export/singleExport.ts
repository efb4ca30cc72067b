// A single conversation or message saved to the file the user picks.
import { exportSession, exportSessionWord, type ExportRequest } from '../../api/commands';
import type { SessionExportResult, SessionWordExportResult } from '../../api/types';
import { saveDialog, writeBinaryFile, writeTextFile } from '../../api/shellPlugins';
import { exportFileName } from './exportFileName';

export interface SingleExportRequest extends ExportRequest {
  title: string | null;
}

export async function saveMarkdownExport(request: SingleExportRequest): Promise<SessionExportResult | null> {
  const path = await saveDialog({
    defaultPath: exportFileName(request.title, request.scope, 'markdown'),
    filters: [{ name: 'Markdown', extensions: ['md'] }],
  });
  if (path === null || path === undefined) return null;
  const result = await exportSession(request);
  await writeTextFile(path, result.markdown);
  return result;
}

export async function saveWordExport(request: SingleExportRequest): Promise<SessionWordExportResult | null> {
  const path = await saveDialog({
    defaultPath: exportFileName(request.title, request.scope, 'word'),
    filters: [{ name: 'Word', extensions: ['docx'] }],
  });
  if (path === null || path === undefined) return null;
  const result = await exportSessionWord(request);
  await writeBinaryFile(path, Uint8Array.from(result.bytes));
  return result;
}
