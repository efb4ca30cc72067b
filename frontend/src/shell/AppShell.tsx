// The one screen: sidebar, top bar, error banner and the shown page, with the
// state several pages share and the calls that load the library, follow scans,
// open conversations and change favourites and preferences.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';

import { connectionMonitor, isDesktop as readDesktopFlag } from '../api/bridge';
import { isConnectionFailure, suggestsNewAddress } from '../api/connection';
import * as api from '../api/commands';
import type {
  PagedList,
  ProcessingRun,
  SessionSummary,
  SessionView,
  SidebarRecentFilters,
  SidebarRecentMode,
  UiLanguage,
  UiTheme,
  WorkingDirectoryCount,
} from '../api/types';
import { errorText } from '../i18n/errors';
import {
  getDetectedLanguage,
  getLanguagePreference,
  refreshSystemLanguage,
  setLanguagePreference,
  type Language,
} from '../i18n/i18n';
import { getThemePreference, setTheme } from '../i18n/theme';
import { endOfDay } from '../format/formatters';
import { LibraryPage } from '../pages/library/LibraryPage';
import { SearchPage } from '../pages/search/SearchPage';
import { SettingsPage } from '../pages/settings/SettingsPage';
import { SourcesPage } from '../pages/sources/SourcesPage';
import { ExportPage } from '../pages/export/ExportPage';
import { UpdateBadge } from '../pages/updates/UpdateBadge';
import { UpdateCard } from '../pages/updates/UpdateCard';
import { useUpdateController } from '../pages/updates/useUpdateController';
import { DEFAULT_DISPLAY_FIELDS, loadPreferences, setScreenPreferences, updatePreferences } from '../preferences/preferences';
import { ReceiptPanel } from '../widgets/ReceiptPanel';
import { ConnectionNotice } from './ConnectionNotice';
import { ErrorBanner } from './ErrorBanner';
import { NO_FAVORITE_CHANGES, favoriteAfter, withFavoriteChange } from './favoriteChanges';
import { Poller } from './poller';
import { RequestCounter } from './requestCounter';
import { markTiming } from './timing';
import { Sidebar } from './Sidebar';
import { TopBar } from './TopBar';
import { isActiveRun, putRunFirst, type PageName, type ScanKind } from './shellTypes';

const PAGE_SIZE = 30;
const RUN_POLL_MS = 1200;

const EMPTY_PAGE: PagedList<SessionSummary> = { items: [], offset: 0, limit: PAGE_SIZE, total: 0 };

export function AppShell() {
  const desktop = readDesktopFlag();

  const [page, setPage] = useState<PageName>('library');
  const [languageChoice, setLanguageChoice] = useState<UiLanguage>(getLanguagePreference());
  const [themeChoice, setThemeChoice] = useState<UiTheme>(getThemePreference());
  const [detectedLanguage, setDetectedLanguage] = useState<Language>(getDetectedLanguage());
  const [displayFields, setDisplayFields] = useState<string[]>([...DEFAULT_DISPLAY_FIELDS]);
  const [recentMode, setRecentMode] = useState<SidebarRecentMode>('agents_and_directories');
  const [recentLimit, setRecentLimit] = useState(3);
  const [recentFilters, setRecentFilters] = useState<SidebarRecentFilters | null>(null);
  const [sessionPage, setSessionPage] = useState<PagedList<SessionSummary>>(EMPTY_PAGE);
  // Whether the list shown is the favourites' (until the other page's list
  // comes, the one shown stays).
  const [listOfFavorites, setListOfFavorites] = useState(false);
  const [productCounts, setProductCounts] = useState<Record<string, number>>({});
  const [directories, setDirectories] = useState<WorkingDirectoryCount[]>([]);
  const [favoriteCount, setFavoriteCount] = useState(0);
  const [selectedSources, setSelectedSources] = useState<string[]>([]);
  const [selectedDirectories, setSelectedDirectories] = useState<string[]>([]);
  const [untilDate, setUntilDate] = useState('');
  const [view, setView] = useState<SessionView | null>(null);
  const [selectedSessionId, setSelectedSessionId] = useState<string | null>(null);
  const [selectedMessageId, setSelectedMessageId] = useState<string | null>(null);
  const [selectedIsFavorite, setSelectedIsFavorite] = useState(false);
  const [viewerLoading, setViewerLoading] = useState(false);
  const [runs, setRuns] = useState<ProcessingRun[]>([]);
  const [activeRun, setActiveRun] = useState<ProcessingRun | null>(null);
  const [startupPending, setStartupPending] = useState(desktop);
  const [indexPreparing, setIndexPreparing] = useState(false);
  const [receiptOpen, setReceiptOpen] = useState(false);
  const [errorMessage, setErrorMessage] = useState<string | null>(null);
  const [favoriteUpdates, setFavoriteUpdates] = useState<ReadonlySet<string>>(new Set());
  const updates = useUpdateController();
  const monitor = connectionMonitor();
  const followConnection = useCallback((listener: () => void) => monitor.subscribe(listener), [monitor]);
  const connection = useSyncExternalStore(followConnection, () => monitor.current());
  const newAddressHint = useSyncExternalStore(followConnection, () =>
    suggestsNewAddress(monitor.current(), monitor.triesFailed()),
  );
  const connected = connection === 'connected';

  const counters = useRef({
    load: new RequestCounter(),
    view: new RequestCounter(),
    displayFields: new RequestCounter(),
    recentMode: new RequestCounter(),
    recentLimit: new RequestCounter(),
  }).current;

  // The conversations whose favourite change is on its way, known from the
  // press on (the state below is drawn only later): while one is, further
  // presses change nothing, and the library's answers are dropped (see
  // loadLibrary).
  const favoritesInFlight = useRef(new Set<string>()).current;
  // The favourites changed so far, ahead of the state in the ref: a read of
  // a viewer's flag notes the latest when it begins.
  const favoriteChangesSoFar = useRef(NO_FAVORITE_CHANGES);
  const [favoriteChanges, setFavoriteChanges] = useState(NO_FAVORITE_CHANGES);
  const noteFavoriteChange = useCallback((sessionId: string, value: boolean) => {
    const next = withFavoriteChange(favoriteChangesSoFar.current, sessionId, value);
    favoriteChangesSoFar.current = next;
    setFavoriteChanges(next);
  }, []);

  // The latest values, for callbacks that outlive the render that made them.
  const latestValues = {
    page,
    sessionPage,
    view,
    selectedSessionId,
    selectedMessageId,
    selectedIsFavorite,
    activeRun,
    recentMode,
    recentLimit,
    recentFilters,
    languageChoice,
    themeChoice,
    displayFields,
  };
  const latest = useRef(latestValues);
  latest.current = latestValues;
  const savedDisplayFields = useRef<string[]>([...DEFAULT_DISPLAY_FIELDS]);
  const savedRecentMode = useRef<SidebarRecentMode>('agents_and_directories');
  const savedRecentLimit = useRef(3);
  const userChanged = useRef({ displayFields: false, recentMode: false, recentLimit: false });

  // A lost connection is shown once for the whole page, not as the failure of
  // whichever call met it.
  const showFailure = useCallback((failure: unknown) => {
    if (!isConnectionFailure(failure)) setErrorMessage(errorText(failure));
  }, []);
  const clearBanner = useCallback(() => setErrorMessage(null), []);

  useEffect(() => {
    setScreenPreferences(() => ({
      language: latest.current.languageChoice,
      theme: latest.current.themeChoice,
      display_fields: latest.current.displayFields,
      sidebar_recent_mode: latest.current.recentMode,
      sidebar_recent_limit: latest.current.recentLimit,
    }));
  }, []);

  // ---- the library -------------------------------------------------------

  // Only the favourites page changes the query: a switch to another page
  // leaves the list as it is.
  const favoriteOnly = page === 'favorites';
  const filters = useMemo(
    () => ({
      sourceProductIds: selectedSources,
      workingDirectories: selectedDirectories,
      updatedUntil: endOfDay(untilDate),
      favoriteOnly,
    }),
    [selectedSources, selectedDirectories, untilDate, favoriteOnly],
  );
  const filtersRef = useRef(filters);
  filtersRef.current = filters;

  // The list's page last asked for: a reload asks for it again, also when
  // the answer that was to show it was dropped.
  const listOffset = useRef(0);

  // A favourite's change makes every load begun before it stale (its press
  // takes the load's ticket), and a load answered while a change is on its
  // way is dropped too: the back end answers reads and changes in lanes of
  // their own, so its reads may come from before the change, and would put
  // back a row or a count the change just took away. The change's end
  // reloads the library.
  const loadLibrary = useCallback(
    async (offset = 0, keepPage = false) => {
      if (!desktop) return;
      const ticket = counters.load.take();
      listOffset.current = offset;
      const { recentMode: mode, recentLimit: limit } = latest.current;
      const query = { ...filtersRef.current, offset, limit: PAGE_SIZE };
      try {
        const [list, recentRuns, counts, folders, favorites, recent] = await Promise.all([
          api.listSessions(query),
          api.listRecentRuns(),
          api.countSessionsByProduct(),
          api.listWorkingDirectories(),
          api.countFavoriteSessions(),
          mode === 'none' ? Promise.resolve(null) : api.listSidebarRecentFilters(limit),
        ]);
        if (!counters.load.isCurrent(ticket) || favoritesInFlight.size > 0) return;
        // A reload that keeps the page moves back to the last page when the
        // list shrank under it.
        if (keepPage && list.items.length === 0 && list.total > 0 && offset >= list.total) {
          const last = Math.floor((list.total - 1) / PAGE_SIZE) * PAGE_SIZE;
          void loadLibrary(last, true);
          return;
        }
        setSessionPage(list);
        setListOfFavorites(query.favoriteOnly);
        setRuns(recentRuns);
        setProductCounts(counts);
        setDirectories(folders);
        setFavoriteCount(favorites);
        if (recent) setRecentFilters(recent);
        if (favorites === 0 && latest.current.page === 'favorites') setPage('library');
      } catch (failure) {
        if (counters.load.isCurrent(ticket)) {
          listOffset.current = latest.current.sessionPage.offset;
          showFailure(failure);
        }
      }
    },
    [desktop, counters, favoritesInFlight, showFailure],
  );

  // A reload after a change elsewhere (a scan, a favourite) stays on the page
  // shown, or goes on to the one asked for meanwhile.
  const reloadLibrary = useCallback(() => loadLibrary(listOffset.current, true), [loadLibrary]);

  useEffect(() => {
    void loadLibrary(0);
  }, [loadLibrary, filters, recentMode, recentLimit]);

  // Back after a lost connection: what failed meanwhile is read again.
  const wasConnected = useRef(true);
  useEffect(() => {
    if (connected && !wasConnected.current) {
      setErrorMessage(null);
      void reloadLibrary();
    }
    wasConnected.current = connected;
  }, [connected, reloadLibrary]);

  // ---- following the active run -------------------------------------------

  // The run whose cancel was asked: it reads as cancelling until it ends,
  // and the sources page says how it then ended.
  const cancelAsked = useRef<string | null>(null);
  const [cancelRequestedRunId, setCancelRequestedRunId] = useState<string | null>(null);
  const followedId = activeRun && isActiveRun(activeRun) ? activeRun.processing_run_id : null;
  useEffect(() => {
    if (!followedId || !desktop) return undefined;
    const poller = new Poller<ProcessingRun>({
      poll: () => api.getCoreTask(followedId),
      interval: RUN_POLL_MS,
      onAnswer: (answer) => {
        const run =
          answer.status === 'running' && cancelAsked.current === answer.processing_run_id
            ? { ...answer, status: 'cancelling' as const }
            : answer;
        const followed = latest.current.activeRun;
        const active = isActiveRun(run);
        // The library is the catalogue, which a scan writes whole before its
        // index build reports a total: it is read again once the run shows a
        // total and when the run ends, not at every conversation indexed.
        const changed = !followed || followed.progress.total_units !== run.progress.total_units || !active;
        setActiveRun(run);
        setRuns((list) => putRunFirst(list, run));
        if (!active) setIndexPreparing(false);
        if (changed) void reloadLibrary();
        return active;
      },
      onVanished: () => {
        setActiveRun(null);
        setIndexPreparing(false);
        void reloadLibrary();
      },
      onFailure: showFailure,
    });
    poller.start();
    return () => poller.stop();
  }, [followedId, desktop, reloadLibrary, showFailure]);

  const followRun = useCallback((run: ProcessingRun) => {
    setActiveRun(run);
    setRuns((list) => putRunFirst(list, run));
  }, []);

  // The start-up scan, once.
  const startupAsked = useRef(false);
  useEffect(() => {
    if (!desktop || startupAsked.current) return;
    startupAsked.current = true;
    api
      .startAuthorizedScan()
      .then((result) => {
        if (result.run) {
          if (result.index_rebuilt && isActiveRun(result.run)) setIndexPreparing(true);
          followRun(result.run);
        }
      })
      .catch(showFailure)
      .finally(() => setStartupPending(false));
  }, [desktop, followRun, showFailure]);

  // ---- scans ----------------------------------------------------------------

  const startScan = useCallback(
    async (kind: ScanKind = 'all') => {
      clearBanner();
      try {
        const run =
          kind === 'all'
            ? await api.scanAllSources()
            : kind === 'antigravity'
              ? await api.scanAntigravity()
              : kind === 'claude_code'
                ? await api.scanClaudeCode()
                : await api.scanCodex();
        followRun(run);
      } catch (failure) {
        showFailure(failure);
      }
    },
    [clearBanner, followRun, showFailure],
  );

  const requestScan = useCallback(
    (kind: ScanKind = 'all') => {
      setPage('sources');
      const run = latest.current.activeRun;
      if (!(run && isActiveRun(run))) void startScan(kind);
    },
    [startScan],
  );

  const cancelScan = useCallback(async () => {
    const run = latest.current.activeRun;
    if (!run || !isActiveRun(run) || cancelAsked.current === run.processing_run_id) return;
    // One request per run: the button rests from the press on.
    cancelAsked.current = run.processing_run_id;
    setCancelRequestedRunId(run.processing_run_id);
    try {
      const outcome = await api.cancelCoreTask(run.processing_run_id);
      // Too late to stop anything: the next poll brings the run's end.
      if (outcome === 'already_finished' || outcome === 'not_found') return;
      setActiveRun((current) =>
        current && current.processing_run_id === run.processing_run_id ? { ...current, status: 'cancelling' } : current,
      );
    } catch (failure) {
      cancelAsked.current = null;
      setCancelRequestedRunId(null);
      showFailure(failure);
    }
  }, [showFailure]);

  // ---- the open conversation ------------------------------------------------

  const openConversation = useCallback(
    async (sessionId: string, messageId: string | null = null) => {
      const ticket = counters.view.take();
      clearBanner();
      // What the viewer shows until the new conversation is read: a failed
      // read selects it again, so the list never marks a row the viewer
      // does not show.
      const shown = latest.current.view;
      const shownId = shown ? shown.session.session_id : null;
      const previous = {
        sessionId: shownId,
        messageId: shownId !== null && latest.current.selectedSessionId === shownId ? latest.current.selectedMessageId : null,
        isFavorite: latest.current.selectedIsFavorite,
      };
      setSelectedSessionId(sessionId);
      setSelectedMessageId(messageId);
      const listed = latest.current.sessionPage.items.find((item) => item.session_id === sessionId);
      if (listed) setSelectedIsFavorite(listed.is_favorite);
      setViewerLoading(true);
      const since = favoriteChangesSoFar.current.last;
      try {
        const [opened, favorite] = await Promise.all([
          api.getSessionView(sessionId),
          desktop ? api.isSessionFavorite(sessionId) : Promise.resolve(listed?.is_favorite ?? false),
        ]);
        if (!counters.view.isCurrent(ticket)) return;
        markTiming('quendrel:view-answer');
        setView(opened);
        setSelectedIsFavorite(favoriteAfter(favoriteChangesSoFar.current, sessionId, favorite, since));
        if (latest.current.page !== 'favorites') setPage('library');
      } catch (failure) {
        if (counters.view.isCurrent(ticket)) {
          setSelectedSessionId(previous.sessionId);
          setSelectedMessageId(previous.messageId);
          setSelectedIsFavorite(previous.isFavorite);
          showFailure(failure);
        }
      } finally {
        if (counters.view.isCurrent(ticket)) setViewerLoading(false);
      }
    },
    [counters, desktop, clearBanner, showFailure],
  );

  const closeViewer = useCallback(() => {
    counters.view.advance();
    setView(null);
    setSelectedSessionId(null);
    setSelectedMessageId(null);
    setViewerLoading(false);
  }, [counters]);

  // ---- favourites -------------------------------------------------------------

  const toggleFavorite = useCallback(
    async (sessionId: string, value: boolean): Promise<boolean> => {
      if (!desktop || favoritesInFlight.has(sessionId)) return false;
      favoritesInFlight.add(sessionId);
      counters.load.advance();
      noteFavoriteChange(sessionId, value);
      setFavoriteUpdates((set) => new Set(set).add(sessionId));
      const isOpen = latest.current.selectedSessionId === sessionId;
      const onFavoritesPage = latest.current.page === 'favorites';
      setSessionPage((list) => {
        if (onFavoritesPage && !value) {
          const items = list.items.filter((item) => item.session_id !== sessionId);
          const removed = list.items.length - items.length;
          return { ...list, items, total: Math.max(0, list.total - removed) };
        }
        return {
          ...list,
          items: list.items.map((item) => (item.session_id === sessionId ? { ...item, is_favorite: value } : item)),
        };
      });
      if (isOpen) setSelectedIsFavorite(value);
      setFavoriteCount((count) => Math.max(0, count + (value ? 1 : -1)));
      try {
        await api.setSessionFavorite(sessionId, value);
        if (latest.current.page === 'favorites' && !value && latest.current.selectedSessionId === sessionId) {
          closeViewer();
        }
        void reloadLibrary();
        return true;
      } catch (failure) {
        // Taken back, also in a viewer that opened the conversation meanwhile.
        noteFavoriteChange(sessionId, !value);
        if (latest.current.selectedSessionId === sessionId) setSelectedIsFavorite(!value);
        showFailure(failure);
        void reloadLibrary();
        return false;
      } finally {
        favoritesInFlight.delete(sessionId);
        setFavoriteUpdates((set) => {
          const next = new Set(set);
          next.delete(sessionId);
          return next;
        });
      }
    },
    [desktop, counters, favoritesInFlight, noteFavoriteChange, closeViewer, reloadLibrary, showFailure],
  );

  // ---- preferences ------------------------------------------------------------

  // Once shown, take the saved display fields and sidebar choices, unless the
  // user changed them already.
  useEffect(() => {
    loadPreferences().then(
      (preferences) => {
        if (!userChanged.current.displayFields && Array.isArray(preferences.display_fields)) {
          savedDisplayFields.current = preferences.display_fields;
          setDisplayFields(preferences.display_fields);
        }
        if (!userChanged.current.recentMode && preferences.sidebar_recent_mode) {
          savedRecentMode.current = preferences.sidebar_recent_mode;
          setRecentMode(preferences.sidebar_recent_mode);
        }
        if (!userChanged.current.recentLimit && preferences.sidebar_recent_limit) {
          savedRecentLimit.current = preferences.sidebar_recent_limit;
          setRecentLimit(preferences.sidebar_recent_limit);
        }
      },
      () => {},
    );
  }, []);

  const changeLanguage = useCallback(
    async (value: UiLanguage) => {
      clearBanner();
      const previous = latest.current.languageChoice;
      setLanguageChoice(value);
      try {
        await setLanguagePreference(value);
        await refreshSystemLanguage();
        setDetectedLanguage(getDetectedLanguage());
      } catch (failure) {
        setLanguageChoice(previous);
        showFailure(failure);
      }
    },
    [clearBanner, showFailure],
  );

  const changeTheme = useCallback(
    async (value: UiTheme) => {
      clearBanner();
      const previous = latest.current.themeChoice;
      setThemeChoice(value);
      try {
        await setTheme(value);
      } catch (failure) {
        setThemeChoice(previous);
        showFailure(failure);
      }
    },
    [clearBanner, showFailure],
  );

  const changeDisplayFields = useCallback(
    async (fields: string[]) => {
      const ticket = counters.displayFields.take();
      userChanged.current.displayFields = true;
      clearBanner();
      setDisplayFields(fields);
      try {
        await updatePreferences({ display_fields: fields });
        savedDisplayFields.current = fields;
      } catch (failure) {
        if (counters.displayFields.isCurrent(ticket)) {
          setDisplayFields(savedDisplayFields.current);
          showFailure(failure);
        }
      }
    },
    [counters, clearBanner, showFailure],
  );

  const fetchRecentFilters = useCallback(
    async (limit: number, counter: RequestCounter, ticket: number) => {
      try {
        const recent = await api.listSidebarRecentFilters(limit);
        if (counter.isCurrent(ticket)) setRecentFilters(recent);
      } catch (failure) {
        if (counter.isCurrent(ticket)) showFailure(failure);
      }
    },
    [showFailure],
  );

  const changeRecentMode = useCallback(
    async (mode: SidebarRecentMode) => {
      const ticket = counters.recentMode.take();
      userChanged.current.recentMode = true;
      clearBanner();
      setRecentMode(mode);
      try {
        await updatePreferences({ sidebar_recent_mode: mode });
        savedRecentMode.current = mode;
        if (desktop && mode !== 'none' && !latest.current.recentFilters) {
          await fetchRecentFilters(latest.current.recentLimit, counters.recentMode, ticket);
        }
      } catch (failure) {
        if (counters.recentMode.isCurrent(ticket)) {
          setRecentMode(savedRecentMode.current);
          showFailure(failure);
        }
      }
    },
    [counters, desktop, clearBanner, fetchRecentFilters, showFailure],
  );

  const changeRecentLimit = useCallback(
    async (limit: number) => {
      const ticket = counters.recentLimit.take();
      userChanged.current.recentLimit = true;
      clearBanner();
      setRecentLimit(limit);
      try {
        await updatePreferences({ sidebar_recent_limit: limit });
        savedRecentLimit.current = limit;
        if (desktop && latest.current.recentMode !== 'none') {
          await fetchRecentFilters(limit, counters.recentLimit, ticket);
        }
      } catch (failure) {
        if (counters.recentLimit.isCurrent(ticket)) {
          setRecentLimit(savedRecentLimit.current);
          showFailure(failure);
        }
      }
    },
    [counters, desktop, clearBanner, fetchRecentFilters, showFailure],
  );

  // The system language is read again when the window comes back to the front
  // and when the browser says its languages changed.
  useEffect(() => {
    const refresh = () => {
      void refreshSystemLanguage().then(() => setDetectedLanguage(getDetectedLanguage()));
    };
    window.addEventListener('focus', refresh);
    window.addEventListener('languagechange', refresh);
    return () => {
      window.removeEventListener('focus', refresh);
      window.removeEventListener('languagechange', refresh);
    };
  }, []);

  // ---- navigation -------------------------------------------------------------

  // New lists even when the filters were empty: the library and favourites
  // entries load the list again from its first page.
  const clearFilters = useCallback(() => {
    setSelectedSources([]);
    setSelectedDirectories([]);
    setUntilDate('');
  }, []);

  const navigate = useCallback(
    (target: PageName) => {
      if (target === 'library') {
        clearFilters();
      } else if (target === 'favorites') {
        clearFilters();
        const open = latest.current.view;
        if (open && !latest.current.selectedIsFavorite) closeViewer();
      }
      setPage(target);
    },
    [clearFilters, closeViewer],
  );

  const showRecentAgent = useCallback(
    (productId: string) => {
      const open = latest.current.view;
      if (open && open.session.source_product?.product_id !== productId) closeViewer();
      setSelectedSources([productId]);
      setSelectedDirectories([]);
      setUntilDate('');
      setPage('library');
    },
    [closeViewer],
  );

  const showRecentDirectory = useCallback(
    (directory: string) => {
      const open = latest.current.view;
      if (open && open.session.working_directory !== directory) closeViewer();
      setSelectedSources([]);
      setSelectedDirectories([directory]);
      setUntilDate('');
      setPage('library');
    },
    [closeViewer],
  );

  const scanAll = useCallback(() => requestScan('all'), [requestScan]);

  const receiptRun = activeRun ?? runs[0] ?? null;
  const catalogTotal = Object.values(productCounts).reduce((sum, count) => sum + count, 0);
  const preparing = startupPending || indexPreparing;
  const libraryShown = page === 'library' || page === 'favorites';

  return (
    <div className="app-shell">
      <Sidebar
        page={page}
        favoriteCount={favoriteCount}
        recentMode={recentMode}
        recentLimit={recentLimit}
        recentFilters={recentFilters}
        selectedSources={selectedSources}
        selectedDirectories={selectedDirectories}
        untilDate={untilDate}
        onNavigate={navigate}
        onRecentAgent={showRecentAgent}
        onRecentDirectory={showRecentDirectory}
      />
      <div className="workspace">
        <TopBar
          receiptEnabled={receiptRun !== null}
          onReceipt={() => setReceiptOpen(true)}
          badge={<UpdateBadge controller={updates} />}
        />
        {errorMessage && connected ? <ErrorBanner message={errorMessage} onClose={clearBanner} /> : null}
        <main className="page-area">
          {connection !== 'connected' ? (
            <ConnectionNotice state={connection} newAddressHint={newAddressHint} onRetry={() => monitor.retry()} />
          ) : null}
          <SearchPage
            shown={page === 'search' && connected}
            desktop={desktop}
            catalogTotal={catalogTotal}
            favoriteUpdates={favoriteUpdates}
            favoriteChanges={favoriteChanges}
            displayFields={displayFields}
            onDisplayFieldsChange={changeDisplayFields}
            toggleFavorite={toggleFavorite}
            onScan={scanAll}
          />
          {connected && libraryShown ? (
            <LibraryPage
              favorites={page === 'favorites'}
              sessionPage={sessionPage}
              listOfFavorites={listOfFavorites}
              productCounts={productCounts}
              directories={directories}
              selectedSources={selectedSources}
              selectedDirectories={selectedDirectories}
              untilDate={untilDate}
              onSourcesChange={setSelectedSources}
              onDirectoriesChange={setSelectedDirectories}
              onUntilDateChange={setUntilDate}
              view={view}
              selectedSessionId={selectedSessionId}
              selectedMessageId={selectedMessageId}
              selectedIsFavorite={selectedIsFavorite}
              favoriteUpdates={favoriteUpdates}
              viewerLoading={viewerLoading}
              desktop={desktop}
              preparing={preparing}
              displayFields={displayFields}
              onOpen={openConversation}
              toggleFavorite={toggleFavorite}
              onScan={scanAll}
              onDisplayFieldsChange={changeDisplayFields}
              onPage={(offset) => loadLibrary(offset)}
            />
          ) : null}
          {connected && page === 'export' ? (
            <ExportPage desktop={desktop} displayFields={displayFields} onDisplayFieldsChange={changeDisplayFields} />
          ) : null}
          {connected && page === 'sources' ? (
            <SourcesPage
              productCounts={productCounts}
              runs={runs}
              activeRun={activeRun}
              desktop={desktop}
              cancelRequestedRunId={cancelRequestedRunId}
              onStartScan={() => startScan('all')}
              onCancelScan={cancelScan}
            />
          ) : null}
          {connected && page === 'settings' ? (
            <SettingsPage
              language={languageChoice}
              detectedLanguage={detectedLanguage}
              theme={themeChoice}
              displayFields={displayFields}
              recentMode={recentMode}
              recentLimit={recentLimit}
              onLanguageChange={changeLanguage}
              onThemeChange={changeTheme}
              onDisplayFieldsChange={changeDisplayFields}
              onRecentModeChange={changeRecentMode}
              onRecentLimitChange={changeRecentLimit}
              updates={<UpdateCard controller={updates} />}
            />
          ) : null}
        </main>
      </div>
      {receiptOpen ? <ReceiptPanel run={receiptRun} onClose={() => setReceiptOpen(false)} /> : null}
    </div>
  );
}
