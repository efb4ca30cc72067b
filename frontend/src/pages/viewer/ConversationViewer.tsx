// One conversation as re-read from its source: header, display fields,
// exports, and the messages the chosen fields leave.
import { useCallback, useEffect, useId, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import type { ExportScope, Message, SessionView } from '../../api/types';
import { errorText } from '../../i18n/errors';
import { formatDate, parseStatusLabel, productName } from '../../format/formatters';
import { DEFAULT_DISPLAY_FIELDS } from '../../preferences/preferences';
import { AgentIcon } from '../../widgets/AgentIcon';
import { BusyButton } from '../../widgets/BusyButton';
import { Icon } from '../../widgets/Icon';
import { saveMarkdownExport, saveWordExport } from '../export/singleExport';
import { ExportLock, MessageCard, estimatedCardHeight, messageExportKey } from './MessageCard';
import { DisplayFieldSelect } from './DisplayFieldSelect';
import { DISPLAY_FIELD_LABEL_KEYS, displayFieldCounts, filterMessages, hidingField, withField } from './messageRules';
import { findHit } from './hitPlace';
import { keepHeaderRoom } from './headerRoom';
import { drawInTurn } from './nearViewport';
import { cardTopInSight, showCard } from './scrollPlace';
import { holdHeightWhileDragged } from './steadyDrag';
import { drawAheadOfTab } from './tabAhead';
import { useExportMarks } from './useExportMarks';
import { useProgressiveCount } from './useProgressiveCount';

interface ConversationViewerProps {
  view: SessionView;
  highlightMessageId?: string | null;
  /** The words of the search hit the highlighted message was opened for. */
  highlightWords?: string | null;
  desktop: boolean;
  isFavorite: boolean;
  favoriteBusy: boolean;
  // One toggle; a promise keeps the star resting until it settles.
  onToggleFavorite: () => unknown;
  displayFields?: readonly string[];
  onDisplayFieldsChange: (fields: string[]) => void;
}

const HIGHLIGHT_DELAY_MS = 80;

// Cards are laid out in groups of this many messages of the conversation: a
// card that is drawn or changes height then moves the groups after it, not
// thousands of cards, which cost the browser tens of milliseconds a card.
// A message keeps its group whatever the display fields, so a change of
// fields keeps the cards already drawn.
const GROUP_SIZE = 50;

// At most this many cards are drawn as the conversation opens (those that
// fill the column), before the rest are drawn in their turn.
const MAX_EAGER_CARDS = 8;

interface MessageGroup {
  key: number;
  messages: { message: Message; index: number }[];
}

// The first `count` shown messages in their groups. A shown message is the
// conversation's own, or a copy with fewer parts, in the conversation's
// order: its place is found walking the conversation alongside.
function groupMessages(messages: readonly Message[], shown: readonly Message[], count: number): MessageGroup[] {
  const groups: MessageGroup[] = [];
  let place = 0;
  for (let index = 0; index < count; index += 1) {
    const message = shown[index]!;
    while (place < messages.length && messages[place]!.message_id !== message.message_id) place += 1;
    const key = Math.floor((place < messages.length ? place : index) / GROUP_SIZE);
    if (groups.at(-1)?.key !== key) groups.push({ key, messages: [] });
    groups.at(-1)!.messages.push({ message, index });
    place += 1;
  }
  return groups;
}


export function ConversationViewer(props: ConversationViewerProps) {
  const { t } = useTranslation();
  const { view, highlightMessageId, desktop, isFavorite, favoriteBusy, onToggleFavorite, onDisplayFieldsChange } =
    props;
  const displayFields = props.displayFields ?? DEFAULT_DISPLAY_FIELDS;
  const viewerId = useId().replace(/[^a-zA-Z0-9_-]/g, '');
  const root = useRef<HTMLDivElement>(null);
  // A long message opened from a search hit is shown whole: the words found
  // may lie past the cut.
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(
    () => new Set(highlightMessageId ? [highlightMessageId] : []),
  );
  const [expandedHighlight, setExpandedHighlight] = useState(highlightMessageId);
  if (highlightMessageId !== expandedHighlight) {
    setExpandedHighlight(highlightMessageId);
    if (highlightMessageId && !expanded.has(highlightMessageId)) {
      setExpanded(new Set(expanded).add(highlightMessageId));
    }
  }
  const marks = useExportMarks();

  const session = view.session;
  const observation = view.observation;
  const messages = observation.messages ?? [];
  const product = productName(session.source_product?.product_id, session.source_product?.display_name) || 'Codex';
  const iconKey = session.source_product?.product_id || session.source_product?.display_name || 'codex';
  const title = session.title || t('library.unnamed');

  const counts = useMemo(() => displayFieldCounts(messages), [messages]);
  const shown = useMemo(() => filterMessages(messages, displayFields), [messages, displayFields]);
  const showEvidence = displayFields.includes('evidence');
  // The highlighted card and all before it are mounted at once, so it can be
  // scrolled to; the rest follow in slices.
  const highlightIndex = useMemo(
    () => (highlightMessageId ? shown.findIndex((message) => message.message_id === highlightMessageId) : -1),
    [shown, highlightMessageId],
  );
  const mounted = useProgressiveCount(shown.length, highlightIndex + 1);
  // The highlighted card marks the hit's words and scrolls to them itself,
  // when its text holds them.
  const hitWords = useMemo(() => {
    const message = highlightIndex >= 0 ? shown[highlightIndex] : undefined;
    const words = props.highlightWords;
    return message && words && findHit(message, words) ? words : null;
  }, [shown, highlightIndex, props.highlightWords]);
  // A hit in a kind of message the display fields hide: the page says so,
  // and offers to show that kind (the card then shows the hit's words).
  const hiddenBy = useMemo(() => {
    if (!highlightMessageId || !props.highlightWords) return null;
    const message = messages.find((candidate) => candidate.message_id === highlightMessageId);
    return message ? hidingField(message, displayFields) : null;
  }, [messages, highlightMessageId, props.highlightWords, displayFields]);
  // Pressed, the note goes: the focus moves on to the card it showed.
  const revealing = useRef(false);
  const showHiddenHit = () => {
    if (!hiddenBy) return;
    revealing.current = root.current?.contains(document.activeElement) ?? false;
    onDisplayFieldsChange(withField(displayFields, hiddenBy));
  };
  useEffect(() => {
    if (hiddenBy || !revealing.current || !highlightMessageId) return;
    const card = root.current?.querySelector<HTMLElement>(`[id="${CSS.escape(`message-${highlightMessageId}`)}"]`);
    if (!card) return;
    revealing.current = false;
    card.focus({ preventScroll: true });
  }, [hiddenBy, highlightMessageId, mounted]);
  const groups = useMemo(() => groupMessages(messages, shown, mounted), [messages, shown, mounted]);
  // The cards the column shows as the conversation opens, about: drawn as
  // they mount, so the first frame shows them with their content. (Opened at
  // a search hit, the column shows the hit instead, drawn as it mounts.)
  const [eagerCount] = useState(() => {
    if (highlightIndex >= 0) return 0;
    const room = typeof window === 'undefined' ? 0 : window.innerHeight;
    let height = 0;
    let count = 0;
    while (count < Math.min(shown.length, MAX_EAGER_CARDS) && height < room) {
      height += estimatedCardHeight(shown[count]!, expanded.has(shown[count]!.message_id));
      count += 1;
    }
    return count;
  });

  const onToggleExpanded = useCallback((messageId: string) => {
    setExpanded((set) => {
      const next = new Set(set);
      if (next.has(messageId)) next.delete(messageId);
      else next.add(messageId);
      return next;
    });
  }, []);

  // The export callbacks stay the same across renders (so cards are not drawn
  // again) and read the session and fields of the latest render.
  const exportContext = useRef({ session, displayFields });
  exportContext.current = { session, displayFields };
  const runMarked = marks.run;
  const runExport = useCallback(
    (key: string, messageId: string | null, scope: ExportScope, word: boolean) => {
      const { session: current, displayFields: fields } = exportContext.current;
      const request = {
        sessionId: current.session_id,
        messageId,
        scope,
        title: current.title,
        displayFields: [...fields],
      };
      return runMarked(key, () => (word ? saveWordExport(request) : saveMarkdownExport(request)));
    },
    [runMarked],
  );

  const onMessageExport = useCallback(
    (message: Message, scope: ExportScope, word: boolean) =>
      runExport(messageExportKey(message.message_id, scope, word), message.message_id, scope, word),
    [runExport],
  );

  // Show the highlighted card once the view is drawn, in the part of the
  // column below the sticky header (centred, or from its top when it is
  // taller than that). Cards above it may change height as they are drawn,
  // so look again while the scroll settles and put it back if its top went
  // out of sight.
  useEffect(() => {
    if (!highlightMessageId || hitWords) return undefined;
    const find = () => root.current?.querySelector(`[id="${CSS.escape(`message-${highlightMessageId}`)}"]`);
    const timers: number[] = [];
    const settle = (left: number) => {
      const card = find();
      if (!card) return;
      if (!cardTopInSight(card)) showCard(card, false);
      if (left > 1) timers.push(window.setTimeout(() => settle(left - 1), 350));
    };
    timers.push(
      window.setTimeout(() => {
        const card = find();
        if (card) showCard(card, true);
        timers.push(window.setTimeout(() => settle(3), 700));
      }, HIGHLIGHT_DELAY_MS),
    );
    return () => timers.forEach((timer) => window.clearTimeout(timer));
  }, [highlightMessageId, hitWords, observation.session_observation_id]);

  // A drag of the column's scroll bar moves the view with the thumb while
  // cards are drawn at their real heights (see steadyDrag). The height held
  // is the whole viewer's: the header's lines wrap anew when the window
  // changes width.
  useEffect(() => {
    const viewer = root.current;
    const column = viewer?.closest('.split-viewer');
    if (!viewer || !(column instanceof HTMLElement)) return undefined;
    return holdHeightWhileDragged(column, viewer);
  }, []);

  // What the browser scrolls into view stands clear of the sticky header (see headerRoom).
  useEffect(() => {
    const header = root.current?.querySelector('.viewer-header');
    const column = root.current?.closest('.split-viewer');
    if (!(header instanceof HTMLElement) || !(column instanceof HTMLElement)) return undefined;
    return keepHeaderRoom(header, column);
  }, []);
  // Every card is drawn in its turn, ahead of the reader, those nearest the
  // view first (see drawInTurn): a card not drawn yet stands at an estimate
  // of its height, so the scroll bar tells where the view is only once the
  // column stands at the height of its real layout.
  useEffect(() => {
    const cards = root.current?.querySelector<HTMLElement>('.viewer-messages');
    return cards ? drawInTurn(cards, '.message-card.is-pending') : undefined;
  }, [groups]);

  // Tab reaches the links of pieces and cards not drawn yet (see tabAhead).
  useEffect(() => {
    const element = root.current;
    return element ? drawAheadOfTab(element) : undefined;
  }, []);

  const anyRunning = marks.running !== null;
  const ownMark = (mark: string | null, messageId: string) => (mark?.startsWith(`${messageId}:`) ? mark : null);

  const countText =
    shown.length === messages.length
      ? t('library.messageCount', { count: messages.length })
      : `${shown.length} / ${t('library.messageCount', { count: messages.length })}`;

  const conversationButton = (label: string, word: boolean) => {
    const key = `full_conversation${word ? ':word' : ''}`;
    const text = marks.running === key ? t('export.saving') : marks.saved === key ? t('export.saved') : label;
    return (
      <BusyButton
        className="secondary-button"
        disabled={!desktop}
        busy={anyRunning}
        onClick={() => runExport(key, null, 'full_conversation', word)}
      >
        <Icon name="export" size={16} />
        {text}
      </BusyButton>
    );
  };

  return (
    <div className="conversation-viewer" ref={root}>
      <header className="viewer-header">
        <div className="viewer-title-row">
          <AgentIcon name={iconKey} className="viewer-agent-icon" />
          <h2 className="viewer-title" title={title}>
            {title}
          </h2>
          <span className={`status-chip parse-status status-${observation.parse_status}`}>
            {parseStatusLabel(observation.parse_status)}
          </span>
          <BusyButton
            className={['favorite-button', isFavorite ? 'is-favorite' : null].filter(Boolean).join(' ')}
            aria-pressed={isFavorite}
            aria-label={isFavorite ? t('library.removeFavorite') : t('library.addFavorite')}
            title={isFavorite ? t('library.removeFavorite') : t('library.addFavorite')}
            disabled={!desktop}
            busy={favoriteBusy}
            onClick={onToggleFavorite}
          >
            <Icon name="star" />
          </BusyButton>
        </div>
        <div className="viewer-meta">
          <span>{product}</span>
          <span aria-hidden="true">·</span>
          <span>{formatDate(session.updated_at)}</span>
          {session.working_directory ? (
            <>
              <span aria-hidden="true">·</span>
              <span className="viewer-folder" title={session.working_directory}>
                {session.working_directory}
              </span>
            </>
          ) : null}
          <span aria-hidden="true">·</span>
          <span className="viewer-count">{countText}</span>
        </div>
        <div className="viewer-controls">
          <DisplayFieldSelect
            className="display-field-select"
            counts={counts}
            selected={displayFields}
            onChange={onDisplayFieldsChange}
          />
          {conversationButton(t('export.conversation'), false)}
          {conversationButton(t('export.conversationWord'), true)}
        </div>
        {marks.error ? (
          <p className="inline-error" role="alert">
            {errorText(marks.error)}
          </p>
        ) : null}
        {hiddenBy ? (
          <p className="hidden-hit-note" role="status">
            <Icon name="search" size={16} />
            <span>{t('library.hitHidden', { field: t(DISPLAY_FIELD_LABEL_KEYS[hiddenBy]) })}</span>
            <button type="button" className="secondary-button" onClick={showHiddenHit}>
              {t('library.showHitField', { field: t(DISPLAY_FIELD_LABEL_KEYS[hiddenBy]) })}
            </button>
          </p>
        ) : null}
      </header>
      {observation.parse_status !== 'complete' ? (
        <p className="compatibility-warning">
          <Icon name="warning" />
          {t('library.compatibilityWarning')}
        </p>
      ) : null}
      <ExportLock.Provider value={!desktop || anyRunning}>
        <div className="viewer-messages">
          {shown.length === 0 ? (
            <div className="viewer-empty">
              <p className="empty-title">{t('library.filteredEmptyTitle')}</p>
              <p>{t('settings.displayFieldsEmptyHint')}</p>
            </div>
          ) : (
            groups.map((group) => (
              <div className="message-group" key={group.key}>
                {group.messages.map(({ message, index }) => (
                  <MessageCard
                    key={message.message_id}
                    message={message}
                    prefix={`${viewerId}-m${message.sequence ?? index}-`}
                    highlighted={message.message_id === highlightMessageId}
                    eager={index < eagerCount}
                    hitWords={message.message_id === highlightMessageId ? hitWords : null}
                    expanded={expanded.has(message.message_id)}
                    showEvidence={showEvidence}
                    exportRunning={ownMark(marks.running, message.message_id)}
                    exportSaved={ownMark(marks.saved, message.message_id)}
                    onToggleExpanded={onToggleExpanded}
                    onExport={onMessageExport}
                  />
                ))}
              </div>
            ))
          )}
        </div>
      </ExportLock.Provider>
      <footer className="viewer-footer">
        <Icon name="shield" size={16} />
        {t('library.parsedBy', {
          adapter: observation.adapter_id,
          adapterVersion: observation.adapter_version,
          ruleVersion: observation.rule_version,
        })}
      </footer>
    </div>
  );
}
