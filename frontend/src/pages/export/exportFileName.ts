// The file name a single export offers in the save dialog.
import type { BatchExportFormat, ExportScope } from '../../api/types';

const MAX_STEM_UNITS = 80;
const MAX_NAME_BYTES = 255;
const FALLBACK = 'conversation';

function isDroppedControl(codePoint: number): boolean {
  return (
    codePoint < 32 ||
    (codePoint >= 0x7f && codePoint <= 0x9f) ||
    (codePoint >= 0x202a && codePoint <= 0x202e) ||
    (codePoint >= 0x2066 && codePoint <= 0x2069)
  );
}

// Trailing dots and blanks go, then blanks at both ends; a leading dot would
// hide the file on Linux.
function tidy(stem: string): string {
  return stem
    .replace(/[.\s]+$/u, '')
    .trim()
    .replace(/^\.+/u, '')
    .trim();
}

// At most `units` UTF-16 code units, never splitting a surrogate pair.
function cutToUnits(text: string, units: number): string {
  let out = '';
  for (const character of text) {
    if (out.length + character.length > units) break;
    out += character;
  }
  return out;
}

function cutToBytes(text: string, bytes: number): string {
  const encoder = new TextEncoder();
  let out = '';
  let used = 0;
  for (const character of text) {
    const size = encoder.encode(character).length;
    if (used + size > bytes) break;
    out += character;
    used += size;
  }
  return out;
}

export function exportFileName(
  title: string | null | undefined,
  scope: ExportScope,
  format: BatchExportFormat = 'markdown',
): string {
  const suffix =
    (scope === 'question_answer_pairs' ? '-qa' : scope === 'personal_only' ? '-personal' : '') +
    (format === 'word' ? '.docx' : '.md');
  let stem = Array.from(title && title !== '' ? title : FALLBACK)
    .filter((character) => !isDroppedControl(character.codePointAt(0)!))
    .join('');
  stem = stem.replace(/[\\/:*?"<>|]/g, '-').replace(/\s+/gu, ' ');
  stem = tidy(stem);
  stem = tidy(cutToUnits(stem, MAX_STEM_UNITS));
  const room = MAX_NAME_BYTES - new TextEncoder().encode(suffix).length;
  stem = tidy(cutToBytes(stem, room));
  if (stem === '') stem = FALLBACK;
  return stem + suffix;
}
