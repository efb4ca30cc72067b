// Search across the local index while typing; open a hit in the viewer.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';

import { getSessionView, isSessionFavorite, searchSessions } from '../../api/commands';
import type { ExportScope, PagedList, SearchHit, SessionView } from '../../api/types';
import { errorText } from '../../i18n/errors';
import { currentLanguage } from '../../i18n/i18n';
import { formatRelativeDay, roleLabel } from '../../format/formatters';
import { BusyButton, dropKeyRepeat } from '../../widgets/BusyButton';
import { ConversationRow } from '../../widgets/ConversationRow';
import { Icon } from '../../widgets/Icon';
import { SplitView } from '../../widgets/SplitView';
import { SteadyLabel } from '../../widgets/SteadyLabel';
import { favoriteAfter, type FavoriteChanges } from '../../shell/favoriteChanges';
import { RequestCounter } from '../../shell/requestCounter';
import { markTiming } from '../../shell/timing';
import { saveMarkdownExport, saveWordExport } from '../export/singleExport';
import { ConversationViewer } from '../viewer/ConversationViewer';
import { useExportMarks } from '../viewer/useExportMarks';
import { useProgressiveCount } from '../viewer/useProgressiveCount';
import { ViewerPlaceholder } from '../viewer/ViewerPlaceholder';
import { copyToClipboard } from './clipboard';
import {
  canCopyPair,
  copyKey,
  copyText,
  highlightPieces,
  hitExportKey,
  isSearchable,
  snippetAround,
} from './searchRules';

const PAGE_LIMIT = 40;
// The hits drawn at once when a page of them comes: as many as the window
// has room for (a hit row is this tall at least, about); the rest follow
// between frames. Each row drawn at once delays the first of them.
const HIT_ROW_PX = 180;
const firstHits = () => Math.max(3, Math.ceil(window.innerHeight / HIT_ROW_PX));
const DEBOUNCE_MS = 120;
const COPIED_MARK_MS = 1400;

const emptyResults = (): PagedList<SearchHit> => ({ items: [], offset: 0, limit: PAGE_LIMIT, total: 0 });

interface SearchPageProps {
  shown: boolean;
  desktop: boolean;
  catalogTotal: number;
  favoriteUpdates: ReadonlySet<string>;
  // The favourites changed on any page: the open conversation's flag, read
  // when it was opened, gives way to a later change.
  favoriteChanges: FavoriteChanges;
  displayFields: string[];
  onDisplayFieldsChange: (fields: string[]) => void;
  toggleFavorite: (sessionId: string, value: boolean) => Promise<boolean>;
  onScan: () => void;
}

// Drawn again only when its text, the query or the language changes.
export const HighlightedText = memo(function HighlightedText(props: {
  text: string;
  query: string;
  language: string;
}) {
  const { text, query, language } = props;
  const pieces = highlightPieces(snippetAround(text, query, 600, language), query, language);
  return (
    <>
      {pieces.map((piece, index) =>
        piece.marked ? (
          <mark key={index} className="search-mark">
            {piece.text}
          </mark>
        ) : (
          <span key={index}>{piece.text}</span>
        ),
      )}
    </>
  );
});

// The texts of every hit row, looked up once per language.
const hitLabels = (t: TFunction) => ({
  question: t('search.myQuestion'),
  answer: t('search.aiAnswer'),
  mine: t('search.myMessage'),
  copied: t('search.copied'),
  copyMessage: t('search.copyMessage'),
  copyPair: t('search.copyPair'),
  message: t('export.message'),
  messageWord: t('export.messageWord'),
  pair: t('export.pair'),
  pairWord: t('export.pairWord'),
  open: t('search.openOriginal'),
  unnamed: t('library.unnamed'),
  saving: t('export.saving'),
  saved: t('export.saved'),
});

type HitLabels = ReturnType<typeof hitLabels>;

// The exports a hit offers, by scope and whether for Word.
const HIT_EXPORTS: readonly [ExportScope, boolean][] = [
  ['full_conversation', false],
  ['full_conversation', true],
  ['question_answer_pairs', false],
  ['question_answer_pairs', true],
];

interface HitRowProps {
  hit: SearchHit;
  query: string;
  language: string;
  labels: HitLabels;
  selected: boolean;
  /** Which of the row's copies was just made, if one was. */
  copied: 'message' | 'pair' | null;
  /** The row's export in progress and the one just finished, by key. */
  exportRunning: string | null;
  exportSaved: string | null;
  /** Whether any export of the page runs. */
  exporting: boolean;
  desktop: boolean;
  onOpen: (hit: SearchHit) => unknown;
  onCopy: (hit: SearchHit, pair: boolean) => unknown;
  onExport: (hit: SearchHit, scope: ExportScope, word: boolean) => unknown;
}

// One hit. Drawn again only when its own inputs change: the hits of a page
// come a few at a time, and each slice then draws its own rows alone.
const HitRow = memo(function HitRow(props: HitRowProps) {
  const { hit, query, language, labels, selected, copied, exportRunning, exportSaved, exporting, desktop } = props;
  const { onOpen, onCopy, onExport } = props;
  const assistant = hit.role === 'assistant';
  const pair = canCopyPair(hit);
  const exportButton = (label: string, scope: ExportScope, word: boolean) => {
    const key = hitExportKey(hit, scope, word);
    const text = exportRunning === key ? labels.saving : exportSaved === key ? labels.saved : label;
    return (
      <BusyButton
        key={key}
        className="text-button"
        disabled={!desktop}
        busy={exporting}
        onClick={() => onExport(hit, scope, word)}
      >
        <SteadyLabel shown={text} others={[label, labels.saving, labels.saved]} />
      </BusyButton>
    );
  };
  const details = (
    <span className="hit-details">
      {pair ? (
        <span className="hit-block">
          <span className="hit-label">{labels.question}</span>
          <span className="hit-text">
            <HighlightedText text={hit.question ?? ''} query={query} language={language} />
          </span>
        </span>
      ) : null}
      <span className="hit-block">
        <span className="hit-label">{assistant ? labels.answer : labels.mine}</span>
        <span className="hit-text">
          <HighlightedText text={hit.body} query={query} language={language} />
        </span>
      </span>
    </span>
  );
  const actions = (
    <>
      <BusyButton className="text-button" onClick={() => onCopy(hit, false)}>
        <SteadyLabel
          shown={copied === 'message' ? labels.copied : labels.copyMessage}
          others={[labels.copyMessage, labels.copied]}
        />
      </BusyButton>
      {exportButton(labels.message, 'full_conversation', false)}
      {exportButton(labels.messageWord, 'full_conversation', true)}
      {pair ? (
        <>
          <BusyButton className="text-button" onClick={() => onCopy(hit, true)}>
            <SteadyLabel
              shown={copied === 'pair' ? labels.copied : labels.copyPair}
              others={[labels.copyPair, labels.copied]}
            />
          </BusyButton>
          {exportButton(labels.pair, 'question_answer_pairs', false)}
          {exportButton(labels.pairWord, 'question_answer_pairs', true)}
        </>
      ) : null}
      <button
        type="button"
        className="text-button open-button"
        onKeyDown={dropKeyRepeat}
        onClick={() => void onOpen(hit)}
      >
        {labels.open}
        <Icon name="chevron" size={16} />
      </button>
    </>
  );
  return (
    <ConversationRow
      productKey={hit.source_product_id || hit.source_product_name || 'codex'}
      productName={hit.source_product_name || 'Codex'}
      title={hit.session_title || labels.unnamed}
      time={formatRelativeDay(hit.created_at)}
      folder={hit.working_directory}
      selected={selected}
      onClick={() => void onOpen(hit)}
      badge={<span className={`role-chip search-role role-${hit.role}`}>{roleLabel(String(hit.role))}</span>}
      details={details}
      actions={actions}
    />
  );
});

// Kept mounted while other pages show; drawn again only when its own inputs change.
export const SearchPage = memo(function SearchPage(props: SearchPageProps) {
  const { t } = useTranslation();
  const { shown, desktop, catalogTotal } = props;
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<PagedList<SearchHit>>(emptyResults);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const [selected, setSelected] = useState<SearchHit | null>(null);
  const [view, setView] = useState<SessionView | null>(null);
  // The open conversation's flag as read, and the latest favourite change
  // when the read began.
  const [viewFavorite, setViewFavorite] = useState({ read: false, since: 0 });
  const favoriteChanges = useRef(props.favoriteChanges);
  favoriteChanges.current = props.favoriteChanges;
  const [viewerLoading, setViewerLoading] = useState(false);
  // Whether the user opened a hit and has not gone back to the list: a
  // narrow window then shows the conversation alone.
  const [reading, setReading] = useState(false);
  const searches = useRef(new RequestCounter()).current;
  const opens = useRef(new RequestCounter()).current;
  const input = useRef<HTMLInputElement>(null);
  const copiedTimer = useRef<number | null>(null);
  const marks = useExportMarks();

  const trimmed = query.trim();
  const searchable = isSearchable(query);

  useEffect(() => {
    if (shown) input.current?.focus();
  }, [shown]);

  // When the text last changed: the pause before a search counts from the
  // keystroke, not from the drawing that follows it.
  const typedAt = useRef(0);
  const onType = (next: string, at = performance.now()) => {
    // A blank typed or removed at either end changes nothing that was asked.
    if (next.trim() === trimmed && isSearchable(next) === searchable) {
      setQuery(next);
      return;
    }
    // (An event's time is on the page's clock in a browser, not everywhere.)
    typedAt.current = at > 0 && at <= performance.now() ? at : performance.now();
    searches.advance();
    opens.advance();
    setQuery(next);
    setResults(emptyResults());
    setError(null);
    setSelected(null);
    setView(null);
    setViewerLoading(false);
    setLoading(desktop && isSearchable(next));
  };

  useEffect(() => {
    if (!desktop || !searchable) return undefined;
    const ticket = searches.take();
    const pause = Math.min(DEBOUNCE_MS, Math.max(0, DEBOUNCE_MS - (performance.now() - typedAt.current)));
    const timer = window.setTimeout(() => {
      searchSessions(trimmed, 0, PAGE_LIMIT).then(
        (page) => {
          if (!searches.isCurrent(ticket)) return;
          markTiming('quendrel:search-answer');
          setResults(page);
          setError(null);
          setLoading(false);
        },
        (failure: unknown) => {
          if (!searches.isCurrent(ticket)) return;
          setError(errorText(failure));
          setLoading(false);
        },
      );
    }, pause);
    return () => window.clearTimeout(timer);
  }, [desktop, trimmed, searchable, searches]);

  // The clear button goes with the text: the user goes on typing.
  const clear = () => {
    onType('');
    input.current?.focus();
  };

  // The button stays (and keeps the focus) while the next page loads; when
  // that page was the last, the button goes and its focus passes to the
  // first of the hits it brought.
  const loadMore = useRef<HTMLButtonElement>(null);
  const hitList = useRef<HTMLDivElement>(null);
  const [focusHit, setFocusHit] = useState<number | null>(null);
  const drawnHits = useProgressiveCount(
    results.items.length,
    focusHit === null ? 0 : focusHit + 1,
    firstHits(),
  );
  useEffect(() => {
    if (focusHit === null) return;
    setFocusHit(null);
    hitList.current?.querySelectorAll<HTMLElement>('.conversation-row-main')[focusHit]?.focus();
  }, [focusHit]);

  const showMore = () => {
    if (trimmed === '' || loading) return undefined;
    const ticket = searches.take();
    const shownBefore = results.items.length;
    setLoading(true);
    return searchSessions(trimmed, shownBefore, results.limit).then(
      (page) => {
        if (!searches.isCurrent(ticket)) return;
        const last = shownBefore + page.items.length >= page.total;
        if (last && page.items.length > 0 && document.activeElement === loadMore.current) setFocusHit(shownBefore);
        setResults((current) => ({ ...current, items: [...current.items, ...page.items], total: page.total }));
        setLoading(false);
      },
      (failure: unknown) => {
        if (!searches.isCurrent(ticket)) return;
        setError(errorText(failure));
        setLoading(false);
      },
    );
  };

  const openHit = useCallback(
    async (hit: SearchHit) => {
      const ticket = opens.take();
      setReading(true);
      setSelected(hit);
      setViewerLoading(true);
      setError(null);
      const since = favoriteChanges.current.last;
      try {
        const [opened, favorite] = await Promise.all([
          getSessionView(hit.session_id),
          desktop ? isSessionFavorite(hit.session_id) : Promise.resolve(false),
        ]);
        if (!opens.isCurrent(ticket)) return;
        setView(opened);
        setViewFavorite({ read: favorite, since });
      } catch (failure) {
        if (opens.isCurrent(ticket)) setError(errorText(failure));
      } finally {
        if (opens.isCurrent(ticket)) setViewerLoading(false);
      }
    },
    [desktop, opens],
  );

  const viewIsFavorite =
    view !== null && favoriteAfter(props.favoriteChanges, view.session.session_id, viewFavorite.read, viewFavorite.since);
  // The shell shows the change from the press on, and takes it back if it fails.
  const toggleViewFavorite = () => (view ? props.toggleFavorite(view.session.session_id, !viewIsFavorite) : undefined);

  // Both the same from one drawing to the next, so the rows are not drawn again.
  const copy = useCallback(
    (hit: SearchHit, pair: boolean) => {
      const key = copyKey(hit, pair);
      const textToCopy = copyText(hit, pair, { question: t('search.myQuestion'), answer: t('search.aiAnswer') });
      return copyToClipboard(textToCopy).then(
        () => {
          setCopied(key);
          if (copiedTimer.current !== null) window.clearTimeout(copiedTimer.current);
          copiedTimer.current = window.setTimeout(() => {
            setCopied((current) => (current === key ? null : current));
          }, COPIED_MARK_MS);
        },
        () => setError(t('search.copyFailed')),
      );
    },
    [t],
  );

  const runExport = marks.run;
  const exportHit = useCallback(
    (hit: SearchHit, scope: ExportScope, word: boolean) => {
      const request = { sessionId: hit.session_id, messageId: hit.message_id, scope, title: hit.session_title };
      return runExport(hitExportKey(hit, scope, word), () =>
        word ? saveWordExport(request) : saveMarkdownExport(request),
      );
    },
    [runExport],
  );

  const labels = useMemo(() => hitLabels(t), [t]);
  const language = currentLanguage();

  let body: ReactNode = null;
  if (trimmed === '') {
    body =
      catalogTotal === 0 ? (
        <div className="empty-state">
          <Icon name="library" size={28} />
          <p className="empty-title">{t('search.noIndexTitle')}</p>
          <p>{t('search.noIndexDescription')}</p>
          <BusyButton className="primary-button" disabled={!desktop} onClick={props.onScan}>
            {t('library.scanThisComputer')}
          </BusyButton>
        </div>
      ) : (
        <p className="search-hint">{t('search.description')}</p>
      );
  } else if (searchable && results.items.length === 0 && !loading && !error) {
    body = (
      <div className="empty-state">
        <p className="empty-title">{t('search.noResults')}</p>
        <p>{t('search.moreWordsHint')}</p>
      </div>
    );
  }

  const list = (
    <div className="search-list">
      <header className="list-header">
        <h1>{t('search.title')}</h1>
        <p className="list-count">
          {searchable && results.total > 0 ? t('search.resultCount', { count: results.total }) : t('search.description')}
        </p>
        <div className="search-bar">
          <Icon name="search" />
          <input
            ref={input}
            type="search"
            value={query}
            placeholder={t('search.placeholder')}
            aria-label={t('search.inputLabel')}
            onChange={(event) => onType(event.target.value, event.timeStamp)}
          />
          {loading ? <span className="spinner" role="status" aria-label={t('search.searching')} /> : null}
          {query !== '' && !loading ? (
            <button type="button" className="icon-button" aria-label={t('search.clear')} onClick={clear}>
              ×
            </button>
          ) : null}
        </div>
        {error ? (
          <p className="inline-error" role="alert">
            {error}
          </p>
        ) : null}
        {trimmed !== '' && !searchable ? <p className="search-hint">{t('search.typeOneMore')}</p> : null}
      </header>
      {body}
      {results.items.length > 0 ? (
        <div className="conversation-list search-hits" ref={hitList}>
          {results.items.slice(0, drawnHits).map((hit) => {
            // The page's export marks that are this row's (its own keys).
            const ownMark = (mark: string | null) =>
              HIT_EXPORTS.some(([scope, word]) => hitExportKey(hit, scope, word) === mark) ? mark : null;
            return (
              <HitRow
                key={`${hit.session_id}:${hit.message_id}`}
                hit={hit}
                query={trimmed}
                language={language}
                labels={labels}
                selected={selected?.session_id === hit.session_id && selected?.message_id === hit.message_id}
                copied={copied === copyKey(hit, false) ? 'message' : copied === copyKey(hit, true) ? 'pair' : null}
                exportRunning={ownMark(marks.running)}
                exportSaved={ownMark(marks.saved)}
                exporting={marks.running !== null}
                desktop={desktop}
                onOpen={openHit}
                onCopy={copy}
                onExport={exportHit}
              />
            );
          })}
        </div>
      ) : null}
      {searchable && results.items.length > 0 && results.items.length < results.total ? (
        <BusyButton className="secondary-button load-more" busy={loading} onClick={showMore} ref={loadMore}>
          {loading ? t('search.searching') : t('search.loadMore')}
        </BusyButton>
      ) : null}
    </div>
  );

  let viewer: ReactNode;
  if (viewerLoading) viewer = <ViewerPlaceholder loading />;
  else if (view) {
    viewer = (
      <ConversationViewer
        key={view.observation.session_observation_id}
        view={view}
        highlightMessageId={selected?.message_id ?? null}
        highlightWords={trimmed}
        desktop={desktop}
        isFavorite={viewIsFavorite}
        favoriteBusy={props.favoriteUpdates.has(view.session.session_id)}
        onToggleFavorite={toggleViewFavorite}
        displayFields={props.displayFields}
        onDisplayFieldsChange={props.onDisplayFieldsChange}
      />
    );
  } else viewer = <ViewerPlaceholder />;

  return (
    <div className="search-page" hidden={!shown}>
      <SplitView
        className="search-split-view"
        listLabel={t('search.title')}
        list={list}
        viewerLabel={shown ? t('library.viewerLabel') : ''}
        viewer={viewer}
        viewerOpen={reading && (viewerLoading || view !== null)}
        backLabel={t('library.backToList')}
        onBack={() => setReading(false)}
      />
    </div>
  );
});
