// Formatters of sizes, times and progress, in the current language.
import type { ProcessingRun } from '../api/types';
import { currentLanguage, text } from '../i18n/i18n';

const UNITS: ReadonlyArray<readonly [string, number]> = [
  ['KB', 1024],
  ['MB', 1024 ** 2],
  ['GB', 1024 ** 3],
];

// The unit is chosen after rounding to one decimal, so 1,048,575 bytes read
// "1.0 MB" rather than "1024.0 KB".
export function formatBytes(bytes: number): string {
  const count = Number.isFinite(bytes) ? bytes : 0;
  if (Math.abs(count) < 1024) return `${count} B`;
  for (let i = 0; i < UNITS.length; i++) {
    const [unit, size] = UNITS[i]!;
    const rounded = Math.round((count / size) * 10) / 10;
    if (Math.abs(rounded) < 1024 || i === UNITS.length - 1) return `${rounded.toFixed(1)} ${unit}`;
  }
  return `${count} B`;
}

export function runProgressPercent(run: ProcessingRun | null | undefined): number {
  const total = run?.progress?.total_units;
  if (!run || total === null || total === undefined || total === 0) return 0;
  return Math.round(((run.progress.completed_units ?? 0) / total) * 100);
}

function startOfLocalDay(ms: number): Date {
  const day = new Date(ms);
  day.setHours(0, 0, 0, 0);
  return day;
}

// Whole local calendar days from `ms` to `now` (a day of 23 or 25 hours at a
// change of clock still counts as one).
export function calendarDaysBetween(ms: number, now: number): number {
  const from = startOfLocalDay(ms);
  const to = startOfLocalDay(now);
  return Math.round((to.getTime() - from.getTime()) / 86_400_000);
}

// Building a date format is far slower than using one: one per language and
// pattern, kept.
const dateFormats = new Map<string, Intl.DateTimeFormat>();

function dateFormat(name: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const language = currentLanguage();
  const key = `${language}|${name}`;
  let format = dateFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(language, options);
    dateFormats.set(key, format);
  }
  return format;
}

export function formatRelativeDay(ms: number | null | undefined, now: number = Date.now()): string {
  if (!ms) return text('common.unknownTime');
  const days = calendarDaysBetween(ms, now);
  if (days <= 0) return text('date.today');
  if (days === 1) return text('date.yesterday');
  if (days < 30) return text('date.daysAgo', { count: days });
  return dateFormat('day', { month: 'short', day: 'numeric' }).format(new Date(ms));
}

export function formatDate(ms: number | null | undefined): string {
  if (!ms) return text('common.unknownTime');
  return dateFormat('date', { year: 'numeric', month: 'short', day: 'numeric' }).format(new Date(ms));
}

export function formatDateTime(ms: number | null | undefined): string {
  if (!ms) return text('common.unknownTime');
  return dateFormat('time', { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }).format(new Date(ms));
}

export const parseStatusLabel = (value: string) => text(`status.parse.${value}`);
export const roleLabel = (value: string) => text(`status.role.${value}`);
export const runStatusLabel = (value: string) => text(`status.run.${value}`);
export const batchStatusLabel = (value: string) => text(`batchExport.status.${value}`);

export const PRODUCT_NAMES: Readonly<Record<string, string>> = Object.freeze({
  codex: 'Codex',
  antigravity: 'Antigravity',
  claude_code: 'Claude Code',
});

export function productName(id: string | null | undefined, name?: string | null): string {
  if (name && name.trim() !== '') return name;
  if (id && Object.hasOwn(PRODUCT_NAMES, id)) return PRODUCT_NAMES[id]!;
  return id ?? '';
}

// The last millisecond of a local calendar day given as year-month-day, or
// nothing for an empty or malformed text.
export function endOfDay(date: string): number | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!match) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const start = new Date(year, month - 1, day);
  if (start.getFullYear() !== year || start.getMonth() !== month - 1 || start.getDate() !== day) return null;
  const next = new Date(year, month - 1, day + 1);
  return next.getTime() - 1;
}
