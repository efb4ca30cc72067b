// What the update card and the badge show, from the updater's status.
import type { UpdaterStatus } from '../../api/types';
import { formatRelativeDay } from '../../format/formatters';

export const isReady = (status: UpdaterStatus | null) => status?.phase === 'downloaded';
export const isBusy = (status: UpdaterStatus | null) =>
  status?.phase === 'checking' || status?.phase === 'downloading' || status?.phase === 'installing';

export function isPostponed(status: UpdaterStatus | null, postponedVersion: string | null): boolean {
  return postponedVersion !== null && status?.phase === 'downloaded' && (status.update?.version ?? '') === postponedVersion;
}

// The downloaded share, or nothing when the total is not known (the bar then
// shows a fixed fill and announces no value).
export function downloadPercent(status: UpdaterStatus | null): number | null {
  const progress = status?.download_progress;
  if (!progress || !progress.total_bytes || progress.total_bytes <= 0) return null;
  return Math.min(100, Math.round((progress.downloaded_bytes / progress.total_bytes) * 100));
}

export function releaseNotes(status: UpdaterStatus | null, language: string): string | null {
  const update = status?.update;
  if (!update) return null;
  if (language.startsWith('zh') && update.notes_zh) return update.notes_zh;
  return update.notes || null;
}

// Loads the page again: after an install, the new version's page.
export function reloadPage(): void {
  window.location.reload();
}

// Answers and events of the updater travel on different connections over the
// loopback bridge and may cross: a command's answer is kept only when no event
// came after the command was sent.
export class StatusOrder {
  private events = 0;

  event(): void {
    this.events += 1;
  }

  send(): number {
    return this.events;
  }

  answerApplies(sentAt: number): boolean {
    return this.events === sentAt;
  }
}

// When the last check ran: the day as the lists show it, then the time of day
// ("Today 14:05"), so a check that just ran is seen to have run.
export function lastCheckedWhen(ms: number, language: string, now: number = Date.now()): string {
  const time = new Intl.DateTimeFormat(language, { hour: '2-digit', minute: '2-digit' }).format(new Date(ms));
  return `${formatRelativeDay(ms, now)} ${time}`;
}

// The least time the card reads "Checking…" after a press: a check that
// answers at once would otherwise change nothing anyone could see.
export const MIN_CHECKING_MS = 600;
