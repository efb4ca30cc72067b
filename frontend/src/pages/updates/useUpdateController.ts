// Follows the updater's status through its event and its commands; one for
// the shell, shared by the top bar's badge and the settings page's card.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import * as api from '../../api/commands';
import { isConnectionFailure } from '../../api/connection';
import { listenEvent } from '../../api/shellPlugins';
import type { UpdaterStatus } from '../../api/types';
import { errorCode, errorText } from '../../i18n/errors';
import { MIN_CHECKING_MS, StatusOrder, isBusy, isPostponed, isReady, reloadPage } from './updateState';

// How often, and how many times, the page asks for the status while the
// application restarts after an install.
const RESTART_POLL_MS = 1000;
const RESTART_TRIES = 60;

export interface UpdateController {
  snapshot: UpdaterStatus | null;
  ready: boolean;
  busy: boolean;
  postponed: boolean;
  error: string | null;
  // A check asked from the card has not ended yet (and has been shown for
  // at least MIN_CHECKING_MS).
  checking: boolean;
  // The commands' actions answer when their command has (a successful
  // install never does: the application restarts).
  check: () => Promise<void>;
  download: () => Promise<void>;
  install: () => Promise<void>;
  requestInstall: () => Promise<void>;
  openDownloadPage: () => Promise<void>;
  postpone: () => void;
  dismissError: () => void;
}

export function useUpdateController(): UpdateController {
  const [snapshot, setSnapshot] = useState<UpdaterStatus | null>(null);
  const [postponedVersion, setPostponedVersion] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const order = useRef(new StatusOrder()).current;
  const latest = useRef<UpdaterStatus | null>(null);
  latest.current = snapshot;

  // After an install the application starts again; a tab that outlived it
  // (the loopback bridge keeps its port and token) sees the new version in the
  // status and loads the page of that version.
  const firstVersion = useRef<string | null>(null);
  useEffect(() => {
    const version = snapshot?.current_version;
    if (!version) return;
    if (firstVersion.current === null) firstVersion.current = version;
    else if (version !== firstVersion.current) reloadPage();
  }, [snapshot]);

  const apply = useCallback(
    (status: UpdaterStatus | null | undefined, sentAt: number) => {
      if (status && typeof status === 'object' && order.answerApplies(sentAt)) setSnapshot(status);
    },
    [order],
  );

  useEffect(() => {
    let unsubscribe: (() => void) | null = null;
    let ended = false;
    listenEvent<UpdaterStatus>('updater://status', (event) => {
      order.event();
      setSnapshot(event.payload);
    })
      .then((stop) => {
        if (ended) {
          stop();
          return;
        }
        unsubscribe = stop;
        const sentAt = order.send();
        api.getUpdaterStatus().then(
          (status) => apply(status, sentAt),
          (failure: unknown) => setError(errorText(failure)),
        );
      })
      .catch((failure: unknown) => setError(errorText(failure)));
    return () => {
      ended = true;
      unsubscribe?.();
    };
  }, [apply, order]);

  const run = useCallback(
    (command: () => Promise<UpdaterStatus | null>): Promise<void> => {
      setError(null);
      const sentAt = order.send();
      return command().then(
        (status) => apply(status, sentAt),
        (failure: unknown) => {
          setError(errorText(failure));
          const again = order.send();
          api.getUpdaterStatus().then((status) => apply(status, again), () => {});
        },
      );
    },
    [apply, order],
  );

  // A successful install never answers: the application restarts, and the
  // call ends with the bridge stopping or the connection gone. Only a coded
  // error is a refusal or a failed install; anything else waits for the
  // application to answer again, and the new version reloads the page.
  const awaitRestart = useCallback(
    (failure: unknown) => {
      let tries = 0;
      const ask = () => {
        tries += 1;
        api.getUpdaterStatus().then(
          (status) => {
            if (status?.current_version && status.current_version !== firstVersion.current) {
              reloadPage();
              return;
            }
            setError(errorText(failure));
            setSnapshot(status);
          },
          () => {
            if (tries < RESTART_TRIES) window.setTimeout(ask, RESTART_POLL_MS);
            else setError(errorText(failure));
          },
        );
      };
      window.setTimeout(ask, RESTART_POLL_MS);
    },
    [],
  );

  const checkingNow = useRef(false);
  const check = useCallback((): Promise<void> => {
    if (checkingNow.current) return Promise.resolve();
    checkingNow.current = true;
    setChecking(true);
    const shown = new Promise<void>((resolve) => window.setTimeout(resolve, MIN_CHECKING_MS));
    return Promise.all([run(api.checkForUpdates), shown]).then(() => {
      checkingNow.current = false;
      setChecking(false);
    });
  }, [run]);
  const download = useCallback(() => run(api.downloadUpdate), [run]);
  const install = useCallback((): Promise<void> => {
    setError(null);
    return api.installUpdate().then(
      () => {},
      (failure: unknown) => {
        // Over the loopback bridge the restart reads as a lost connection.
        if (errorCode(failure) === null || isConnectionFailure(failure)) {
          awaitRestart(failure);
          return;
        }
        setError(errorText(failure));
        const again = order.send();
        api.getUpdaterStatus().then((status) => apply(status, again), () => {});
      },
    );
  }, [apply, awaitRestart, order]);
  const openDownloadPage = useCallback(() => run(() => api.openDesktopDownloadPage().then(() => null)), [run]);
  const postpone = useCallback(() => setPostponedVersion(latest.current?.update?.version ?? ''), []);
  const dismissError = useCallback(() => setError(null), []);

  return useMemo(
    () => ({
      snapshot,
      ready: isReady(snapshot),
      busy: isBusy(snapshot),
      postponed: isPostponed(snapshot, postponedVersion),
      error,
      checking,
      check,
      download,
      install,
      requestInstall: install,
      openDownloadPage,
      postpone,
      dismissError,
    }),
    [snapshot, postponedVersion, error, checking, check, download, install, openDownloadPage, postpone, dismissError],
  );
}
