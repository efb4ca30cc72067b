// The conversations of the local catalogue, 30 a page, with the date, source
// and folder filters, beside the viewer of the open one.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import type { PagedList, SessionSummary, SessionView, WorkingDirectoryCount } from '../../api/types';
import { directoryOrder } from '../../format/directories';
import { currentLanguage } from '../../i18n/i18n';
import { formatRelativeDay, productName } from '../../format/formatters';
import { BusyButton } from '../../widgets/BusyButton';
import { ConversationRow } from '../../widgets/ConversationRow';
import { Icon } from '../../widgets/Icon';
import { MultiSelect } from '../../widgets/MultiSelect';
import type { MultiSelectOption } from '../../widgets/multiSelectRules';
import { ConversationViewer } from '../viewer/ConversationViewer';
import { SplitView } from '../../widgets/SplitView';
import { ViewerPlaceholder } from '../viewer/ViewerPlaceholder';
import { pageNumbers } from './paging';

interface LibraryPageProps {
  favorites: boolean;
  sessionPage: PagedList<SessionSummary>;
  // Whether `sessionPage` is the favourites' list: on entering or leaving the
  // favourites page the other list shows until the page's own comes.
  listOfFavorites: boolean;
  productCounts: Record<string, number>;
  directories: WorkingDirectoryCount[];
  selectedSources: string[];
  selectedDirectories: string[];
  untilDate: string;
  onSourcesChange: (values: string[]) => void;
  onDirectoriesChange: (values: string[]) => void;
  onUntilDateChange: (value: string) => void;
  view: SessionView | null;
  selectedSessionId: string | null;
  selectedMessageId: string | null;
  selectedIsFavorite: boolean;
  favoriteUpdates: ReadonlySet<string>;
  viewerLoading: boolean;
  desktop: boolean;
  preparing: boolean;
  displayFields: string[];
  onOpen: (sessionId: string) => void;
  toggleFavorite: (sessionId: string, value: boolean) => Promise<boolean>;
  onScan: () => void;
  onDisplayFieldsChange: (fields: string[]) => void;
  // Answers when the page has loaded: its button rests until then.
  onPage: (offset: number) => unknown;
}

export function LibraryPage(props: LibraryPageProps) {
  const { t } = useTranslation();
  const { favorites, sessionPage, productCounts, directories, desktop, preparing } = props;
  const language = currentLanguage();

  const sourceOptions = useMemo<MultiSelectOption[]>(
    () =>
      Object.entries(productCounts).map(([id, count]) => ({
        value: id,
        label: productName(id),
        count,
        icon: id,
      })),
    [productCounts],
  );
  const collator = useMemo(() => new Intl.Collator(language), [language]);
  const directoryOptions = useMemo<MultiSelectOption[]>(
    () =>
      directories.map((entry) => ({
        value: entry.working_directory,
        label: entry.working_directory,
        count: entry.session_count,
      })),
    [directories],
  );
  const orderDirectories = useMemo(
    () => (options: MultiSelectOption[]) => directoryOrder(options, collator),
    [collator],
  );

  // Another page of the list starts at its top, not where the pager was.
  const listTop = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const list = listTop.current?.closest('.split-list');
    if (list) list.scrollTop = 0;
  }, [sessionPage.offset]);

  // Whether the user opened a row and has not gone back to the list: a
  // narrow window then shows the conversation alone.
  const [reading, setReading] = useState(false);

  // The open conversation closed under the focus (its star pressed on the
  // favourites page takes it off the list): the list takes the focus, at its
  // first row or else its heading, instead of the page's body. So does a new
  // list that no longer holds the row or button that had the focus (the
  // list read again after the change, in whatever order the answers came).
  const viewShown = props.view !== null;
  const wasShown = useRef(viewShown);
  const heading = useRef<HTMLHeadingElement>(null);
  const focusedInList = useRef<HTMLElement | null>(null);
  const focusList = () => {
    const first = listTop.current?.querySelector<HTMLElement>('.conversation-row-main');
    (first ?? heading.current)?.focus();
  };
  const focusLost = () => {
    const active = document.activeElement;
    return active === null || active === document.body;
  };
  useEffect(() => {
    const closed = wasShown.current && !viewShown;
    wasShown.current = viewShown;
    if (closed && focusLost()) focusList();
  }, [viewShown]);
  useEffect(() => {
    const held = focusedInList.current;
    if (held === null || held.isConnected || !focusLost()) return;
    focusedInList.current = null;
    focusList();
  }, [sessionPage]);
  // What had the focus in the list, forgotten once the focus goes elsewhere.
  useEffect(() => {
    const follow = (event: FocusEvent) => {
      const target = event.target instanceof HTMLElement ? event.target : null;
      focusedInList.current = target !== null && listTop.current?.contains(target) ? target : null;
    };
    document.addEventListener('focusin', follow);
    return () => document.removeEventListener('focusin', follow);
  }, []);

  const filtered =
    favorites || props.selectedSources.length > 0 || props.selectedDirectories.length > 0 || props.untilDate !== '';
  const paging = pageNumbers(sessionPage);

  const list = (
    <div className="library-list" ref={listTop}>
      <header className="list-header">
        <h1 ref={heading} tabIndex={-1}>
          {favorites ? t('library.favoritesTitle') : t('library.title')}
        </h1>
        {/* A count of the other page's list would be a false one. */}
        <p className="list-count">
          {favorites !== props.listOfFavorites
            ? null
            : favorites
              ? t('library.favoriteConversationCount', { count: sessionPage.total })
              : t('library.localConversationCount', { count: sessionPage.total })}
        </p>
        <div className="library-filters">
          <div className="filter-row">
            <label className="date-filter">
              <span>{t('library.filterToLabel')}</span>
              <input
                type="date"
                value={props.untilDate}
                onChange={(event) => props.onUntilDateChange(event.target.value)}
              />
            </label>
            <MultiSelect
              label={t('library.filterSourceLabel')}
              all={t('library.allSources')}
              many={(count) => t('library.selectedSourceCount', { count })}
              options={sourceOptions}
              selected={props.selectedSources}
              onChange={props.onSourcesChange}
            />
          </div>
          <div className="filter-row">
            <MultiSelect
              className="directory-filter"
              label={t('library.filterDirectoryLabel')}
              all={t('library.allDirectories')}
              many={(count) => t('library.selectedDirectoryCount', { count })}
              options={directoryOptions}
              order={orderDirectories}
              selected={props.selectedDirectories}
              onChange={props.onDirectoriesChange}
            />
          </div>
        </div>
      </header>
      {sessionPage.items.length === 0 ? (
        filtered ? (
          <div className="empty-state">
            <p className="empty-title">{t('library.filteredEmptyTitle')}</p>
            <p>{t('library.filteredEmptyDescription')}</p>
          </div>
        ) : (
          <div className="empty-state">
            <Icon name="library" size={28} />
            {preparing ? (
              <>
                <p className="empty-title">{t('library.preparingTitle')}</p>
                <p>{t('library.preparingDescription')}</p>
              </>
            ) : (
              <>
                <p className="empty-title">{t('library.emptyTitle')}</p>
                <p>{t('library.emptyDescription')}</p>
                <BusyButton className="primary-button" disabled={!desktop} onClick={props.onScan}>
                  {t('library.scanThisComputer')}
                </BusyButton>
              </>
            )}
          </div>
        )
      ) : (
        <div className="conversation-list" aria-busy={favorites !== props.listOfFavorites || undefined}>
          {sessionPage.items.map((item) => {
            const attachments =
              typeof item.attachment_count === 'number' && item.attachment_count > 0
                ? t('library.attachmentCount', { count: item.attachment_count })
                : null;
            return (
              <ConversationRow
                key={item.session_id}
                productKey={item.source_product_id || item.source_product_name || 'codex'}
                productName={item.source_product_name || 'Codex'}
                title={item.title || t('library.unnamed')}
                time={formatRelativeDay(item.updated_at || item.created_at)}
                folder={item.working_directory}
                selected={item.session_id === props.selectedSessionId}
                onClick={() => {
                  setReading(true);
                  props.onOpen(item.session_id);
                }}
                afterFolder={attachments ? <span>{attachments}</span> : null}
              />
            );
          })}
        </div>
      )}
      {paging ? (
        <div className="pager">
          {/* At the first or last page the button rests but keeps the focus
              it had when it brought the user there. */}
          <BusyButton
            className="secondary-button"
            busy={paging.previous === null}
            onClick={() => (paging.previous === null ? undefined : props.onPage(paging.previous))}
          >
            {t('common.previous')}
          </BusyButton>
          <span className="pager-text">{`${paging.page} / ${paging.pages}`}</span>
          <BusyButton
            className="secondary-button"
            busy={paging.next === null}
            onClick={() => (paging.next === null ? undefined : props.onPage(paging.next))}
          >
            {t('common.next')}
          </BusyButton>
        </div>
      ) : null}
    </div>
  );

  let viewer;
  if (props.viewerLoading) {
    viewer = <ViewerPlaceholder loading />;
  } else if (props.view) {
    const sessionId = props.view.session.session_id;
    viewer = (
      <ConversationViewer
        key={props.view.observation.session_observation_id}
        view={props.view}
        highlightMessageId={props.selectedMessageId}
        desktop={desktop}
        isFavorite={props.selectedIsFavorite}
        favoriteBusy={props.favoriteUpdates.has(sessionId)}
        onToggleFavorite={() => props.toggleFavorite(sessionId, !props.selectedIsFavorite)}
        displayFields={props.displayFields}
        onDisplayFieldsChange={props.onDisplayFieldsChange}
      />
    );
  } else {
    viewer = <ViewerPlaceholder />;
  }

  return (
    <SplitView
      className="library-split-view"
      listLabel={t('library.listLabel')}
      list={list}
      viewerLabel={t('library.viewerLabel')}
      viewer={viewer}
      viewerOpen={reading && (props.viewerLoading || props.view !== null)}
      backLabel={t('library.backToList')}
      onBack={() => setReading(false)}
    />
  );
}
