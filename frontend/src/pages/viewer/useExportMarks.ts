// The marks of a page's single exports: the one in progress, the one just
// finished (for 1600 ms) and the last failure.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

const SAVED_MARK_MS = 1600;

export interface ExportMarks {
  running: string | null;
  saved: string | null;
  error: unknown;
  // Starts the save unless one runs; answers when the save has ended (at once
  // when another one was running).
  run: (key: string, save: () => Promise<unknown>) => Promise<void>;
}

export function useExportMarks(): ExportMarks {
  const [running, setRunning] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const busy = useRef(false);
  const timer = useRef<number | null>(null);

  useEffect(
    () => () => {
      if (timer.current !== null) window.clearTimeout(timer.current);
    },
    [],
  );

  const run = useCallback((key: string, save: () => Promise<unknown>): Promise<void> => {
    if (busy.current) return Promise.resolve();
    busy.current = true;
    setRunning(key);
    setError(null);
    return save()
      .then((result) => {
        // A cancelled dialog ends quietly.
        if (result === null || result === undefined) return;
        setSaved(key);
        if (timer.current !== null) window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => {
          setSaved((current) => (current === key ? null : current));
        }, SAVED_MARK_MS);
      })
      .catch((failure: unknown) => setError(failure ?? 'error'))
      .finally(() => {
        busy.current = false;
        setRunning(null);
      });
  }, []);

  return useMemo(() => ({ running, saved, error, run }), [running, saved, error, run]);
}
