// One message of a conversation. Cards far from the viewport are empty boxes
// of about their height, their Markdown unparsed, until they come near it or
// their turn comes (see ConversationViewer); tool payloads are turned into JSON only when their block is opened; a
// text too costly to draw at once is drawn in pieces: those near the view
// first, then all the others, ahead of the reader, so that once drawn the
// message stands at the height of its real layout.
import {
  createContext,
  memo,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
  type RefObject,
} from 'react';
import { flushSync } from 'react-dom';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';

import type { ContentPart, ExportScope, Message } from '../../api/types';
import { formatDate, formatDateTime, roleLabel } from '../../format/formatters';
import { currentLanguage, i18n } from '../../i18n/i18n';
import { BusyButton } from '../../widgets/BusyButton';
import { Icon } from '../../widgets/Icon';
import { JsonBlock } from './JsonBlock';
import {
  CutBlockContext,
  MarkdownView,
  drawTargetsWhenFollowed,
  isMarkdownReady,
  renderMarkdown,
  type FootnoteTexts,
  type NotesApart,
} from './MarkdownView';
import { copyFromSource } from './copySource';
import { requestDraw } from './drawQueue';
import { drawnRange, findHit, followHit, markRanges, type HitRange, type MessageHit } from './hitPlace';
import {
  PLAIN_PIECE_CHARACTERS,
  isUnbroken,
  markdownPieces,
  plainPieces,
  roughPieceHeight,
  type CutBlock,
  type MarkdownPiece,
} from './textSplit';
import { LEAD_CHARACTERS, isLongMessage, markdownLead } from './messageRules';
import { drawInTurn, drawNow, nearViewport } from './nearViewport';
import { joinPieces, placeBeside } from './cutLineJoin';
import { drawKeepingSelection } from './keptSelection';
import { revealCardTop } from './scrollPlace';
import type { PieceSource } from './sourceMap';

// The export of this card in progress or just finished, by its key (plain
// values, so an unchanged card is not drawn again).
interface CardExport {
  exportRunning: string | null;
  exportSaved: string | null;
}

// Whether the cards' export buttons are shut: while any export runs, and
// outside the desktop. Read by the buttons alone, so a change draws them and
// not every card again.
export const ExportLock = createContext(false);

interface MessageCardProps extends CardExport {
  message: Message;
  prefix: string;
  highlighted: boolean;
  /** Drawn as it mounts, not when its turn comes: a card in view as the conversation opens. */
  eager?: boolean;
  /** The words of the search hit this card was opened for: marked and scrolled to. */
  hitWords?: string | null;
  expanded: boolean;
  showEvidence: boolean;
  onToggleExpanded: (messageId: string) => void;
  onExport: (message: Message, scope: ExportScope, word: boolean) => unknown;
}

const ROLE_BADGES: Record<string, string> = { assistant: 'AI', system: 'S', tool: 'T' };

export function messageExportKey(messageId: string, scope: ExportScope, word: boolean): string {
  return `${messageId}:${scope}${word ? ':word' : ''}`;
}

function jsonText(value: unknown): string | null {
  try {
    const text = JSON.stringify(value, null, 2);
    return typeof text === 'string' ? text : null;
  } catch {
    return null;
  }
}

function Folded({ title, value, className }: { title: string; value: unknown; className: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  return (
    <details className={`folded-block ${className}`} onToggle={(event) => setOpen(event.currentTarget.open)}>
      <summary>{title}</summary>
      {open ? <JsonBlock text={jsonText(value) ?? t('common.displayFailed')} label={title} /> : null}
    </details>
  );
}

// Until its Markdown is parsed (a few at a time, between frames) a text stands
// as plain text, cut short.
const PREVIEW_CHARACTERS = 1500;

const footnoteTexts = (t: TFunction): FootnoteTexts => ({
  heading: t('library.footnotes'),
  backTo: (reference) => t('library.footnoteBack', { reference }),
});

function useFootnoteTexts(): FootnoteTexts {
  const { t } = useTranslation();
  return useMemo(() => footnoteTexts(t), [t]);
}

// A collapsed message shows its start only: that is all it parses and draws.
const shownText = (text: unknown, collapsed: boolean) => {
  const whole = typeof text === 'string' ? text : '';
  return collapsed ? markdownLead(whole) : whole;
};

const partPrefix = (prefix: string, index: number) => `${prefix}${index}-`;
const piecePrefix = (prefix: string, index: number) => `${prefix}p${index}-`;

// The pieces of a part's text, lead or whole, kept with the part: finding
// them reads all of a long text.
const piecesByPart = new WeakMap<object, Map<string, MarkdownPiece[]>>();

function piecesOf(part: object, text: string): MarkdownPiece[] {
  let known = piecesByPart.get(part);
  if (!known) {
    known = new Map();
    piecesByPart.set(part, known);
  }
  let pieces = known.get(text);
  if (!pieces) {
    pieces = markdownPieces(text);
    known.set(text, pieces);
  }
  return pieces;
}

const wholeText = (pieces: readonly MarkdownPiece[]) => pieces.length === 1 && !pieces[0]!.plain;

// Parses a card's Markdown before the card is drawn, so it is drawn once,
// with its Markdown, instead of as plain text first. A text in pieces is
// parsed piece by piece as they come near the viewport.
function parseCard(message: Message, prefix: string, collapsed: boolean, footnotes: FootnoteTexts): void {
  (message.content ?? []).forEach((part, index) => {
    if (part.type !== 'text') return;
    const text = shownText(part.text, collapsed);
    if (wholeText(piecesOf(part, text))) renderMarkdown(part, text, partPrefix(prefix, index), footnotes);
  });
}

// Marks the words of a search hit inside `box` once it is drawn, and, for
// the first of them, brings it into view (see hitPlace).
function useHitMarks(
  box: RefObject<HTMLElement | null>,
  source: PieceSource,
  drawn: boolean,
  words: readonly HitRange[] | null,
  whole: string,
  follow: boolean,
) {
  useEffect(() => {
    const element = box.current;
    if (!element || !drawn || !words || words.length === 0) return undefined;
    const ranges = words.map((word) => drawnRange(element, source, word, whole)).filter((range) => range !== null);
    const unmark = markRanges(ranges);
    const card = element.closest('.message-card');
    const unfollow = follow && ranges[0] && card ? followHit(ranges[0], card) : () => {};
    return () => {
      unmark();
      unfollow();
    };
  }, [box, source, drawn, words, whole, follow]);
}

// The words of a hit that stand inside a piece, and whether the first word
// of the hit is among them.
interface PieceHit {
  words: readonly HitRange[];
  first: boolean;
}

// The hit's words by the piece each stands in (one between two pieces goes
// with the later one), or is drawn in (a word of a note, in the notes).
function hitsByPiece(pieces: readonly MarkdownPiece[], words: readonly HitRange[] | null | undefined): Map<number, PieceHit> {
  const byPiece = new Map<number, PieceHit>();
  const notes = pieces.findIndex((piece) => piece.notes);
  words?.forEach((word, order) => {
    const inNote = pieces[notes]?.notes?.some(([start, end]) => word.start >= start && word.start < end);
    let index = inNote ? notes : pieces.findIndex((piece) => word.start < piece.end);
    if (index < 0) index = pieces.length - 1;
    const known = byPiece.get(index);
    byPiece.set(index, { words: [...(known?.words ?? []), word], first: (known?.first ?? false) || order === 0 });
  });
  return byPiece;
}

const pieceClass = (piece: MarkdownPiece, state: string | null, drawn: boolean) =>
  [
    'markdown-piece',
    state,
    drawn ? null : WAITING,
    piece.continued ? 'is-continued' : null,
    piece.unbroken ? 'is-unbroken' : null,
    piece.joins ? 'joins-block' : null,
  ]
    .filter(Boolean)
    .join(' ');

// A piece not drawn yet: it stands as its text, out of sight not laid out,
// at an estimated height (see app.css).
const WAITING = 'is-waiting';

// The piece of a text in pieces that draws the element of a footnote id:
// the notes draw the notes (and the references inside them), a piece the
// references standing in it. -1 for an id not of these notes.
function pieceDrawing(pieces: readonly MarkdownPiece[], notesPrefix: string, id: string): number {
  if (!id.startsWith(notesPrefix)) return -1;
  const notes = pieces.findIndex((piece) => piece.notes);
  const reference = /^fnref-(\d+)(?:-(\d+))?$/.exec(id.slice(notesPrefix.length));
  if (!reference) return notes;
  const [number, again] = [Number(reference[1]), Number(reference[2] ?? 1)];
  const holding = pieces.findIndex((piece) => piece.references?.some((known) => known.number === number && known.again === again));
  return holding >= 0 ? holding : notes;
}

// Draws a piece when it comes near the view, when the rest of its text is
// drawn in turn (see drawInTurn), or at once when `now`; `draw` does it.
function useDrawnWhenNear(box: RefObject<HTMLElement | null>, drawn: boolean, now: boolean, draw: () => void) {
  const latest = useRef(draw);
  latest.current = draw;
  useEffect(() => {
    const element = box.current;
    if (drawn || !element) return undefined;
    const run = () => latest.current();
    if (now) return requestDraw(run);
    return nearViewport(element, run, element.closest('.split-viewer'));
  }, [box, drawn, now]);
}

// One piece of a text drawn in pieces: as it stands until its Markdown is
// parsed (a piece shown as it stands, until it is laid out), which happens
// when it comes near the view, in its turn after that, or at once when it
// holds a search hit.
function TextPiece(props: {
  owner: object;
  piece: MarkdownPiece;
  index: number;
  prefix: string;
  /** The prefix of the ids of the whole text's notes and references. */
  notesPrefix: string;
  footnotes: FootnoteTexts;
  hit: PieceHit | undefined;
  whole: string;
}) {
  const { owner, piece, index, prefix, notesPrefix, footnotes, hit, whole } = props;
  const box = useRef<HTMLDivElement>(null);
  const apart = useMemo<NotesApart | undefined>(
    () =>
      piece.notes || piece.references
        ? { prefix: notesPrefix, notes: piece.notes !== undefined, references: piece.references ?? [] }
        : undefined,
    [piece, notesPrefix],
  );
  const [laidOut, setLaidOut] = useState(false);
  const ready = piece.plain ? laidOut : isMarkdownReady(owner, piece.text, prefix, footnotes, true, apart);
  const [, setParsed] = useState(0);
  useDrawnWhenNear(box, ready, hit !== undefined, () => {
    const draw = () => {
      if (piece.plain) flushSync(() => setLaidOut(true));
      else {
        renderMarkdown(owner, piece.text, prefix, footnotes, true, apart);
        flushSync(() => setParsed((count) => count + 1));
      }
    };
    if (box.current) drawKeepingSelection(box.current, piece, draw);
    else draw();
  });
  useHitMarks(box, piece, piece.plain || ready, hit?.words ?? null, whole, hit?.first ?? false);
  const state = piece.plain ? 'is-plain' : ready ? 'markdown-content' : 'markdown-pending';
  const height = useMemo(() => roughPieceHeight(piece.text), [piece.text]);
  return (
    <div
      ref={box}
      data-piece={index}
      className={pieceClass(piece, state, ready)}
      style={ready ? undefined : { ['--piece-height' as string]: `${height}px` }}
    >
      <CutBlockContext.Provider value={piece.cut ?? null}>
        {ready && !piece.plain ? renderMarkdown(owner, piece.text, prefix, footnotes, true, apart) : piece.text}
      </CutBlockContext.Provider>
    </div>
  );
}

// Pieces in their order, those of one cut code block or table together.
interface PieceGroup {
  cut: CutBlock | null;
  items: { piece: MarkdownPiece; index: number }[];
}

function groupPieces(pieces: readonly MarkdownPiece[]): PieceGroup[] {
  const groups: PieceGroup[] = [];
  pieces.forEach((piece, index) => {
    const cut = piece.cut ?? null;
    const last = groups.at(-1);
    if (cut && last?.cut === cut) last.items.push({ piece, index });
    else groups.push({ cut, items: [{ piece, index }] });
  });
  return groups;
}

// A cut code block's pieces in one box that scrolls sideways as one (the
// keyboard reaches it once); a cut table's pieces together, one table to
// the eye, in one box that scrolls sideways as one too.
function CutBlockBox({ cut, children }: { cut: CutBlock; children: ReactNode }) {
  const { t } = useTranslation();
  const label = t('library.table');
  if (cut.kind === 'code') {
    return (
      <div className="cut-block cut-code" tabIndex={0}>
        {children}
      </div>
    );
  }
  return (
    <div className="cut-block cut-table-block" tabIndex={0} role="group" aria-label={label}>
      {children}
    </div>
  );
}

// The pieces of a text in pieces: kept joined (see cutLineJoin), copied from
// the text (see copySource), and all drawn in their turn (see drawInTurn),
// each piece shown as it stands placed beside the one before it as it is
// laid out.
function usePieces<T extends HTMLElement>(text: string, pieces: readonly MarkdownPiece[] | null) {
  const container = useRef<T>(null);
  useEffect(() => {
    const element = container.current;
    if (!element || !pieces?.some((piece) => piece.continued)) return undefined;
    return joinPieces(element);
  }, [pieces]);
  useEffect(() => {
    const element = container.current;
    if (!element || !pieces || pieces.length < 2) return undefined;
    return drawInTurn(element, `.markdown-piece.${WAITING}`, (piece) => {
      if (piece instanceof HTMLElement) {
        placeBeside(piece);
        const next = piece.nextElementSibling;
        if (next instanceof HTMLElement && !next.matches(`.${WAITING}`)) placeBeside(next);
      }
    });
  }, [pieces]);
  useEffect(() => {
    const element = container.current;
    if (!element || !pieces || pieces.length < 2) return undefined;
    return copyFromSource(element, text, pieces);
  }, [text, pieces]);
  return container;
}

const hitIn = (hit: MessageHit | null, index: number) => (hit?.part === index ? hit.ranges : null);

function TextPart(props: { part: object; text: string; prefix: string; collapsed: boolean; hit: readonly HitRange[] | null }) {
  const { part, prefix, collapsed, hit } = props;
  const text = useMemo(() => shownText(props.text, collapsed), [collapsed, props.text]);
  const pieces = piecesOf(part, text);
  const whole = wholeText(pieces);
  const container = usePieces<HTMLDivElement>(text, whole ? null : pieces);
  const footnotes = useFootnoteTexts();
  // A text holding a hit is drawn at once (it is one message, and cheap
  // enough to parse whole), with the places of its elements to find the
  // words in.
  const positions = hit !== null;
  // Parsed for this prefix and language (a change of language parses it again).
  const ready = whole && (positions || isMarkdownReady(part, text, prefix, footnotes));
  const [, setParsed] = useState(0);
  useEffect(() => {
    if (!whole || ready) return undefined;
    return requestDraw(() => {
      renderMarkdown(part, text, prefix, footnotes, positions);
      // Drawn inside the job, so the queue's budget counts the drawing too.
      flushSync(() => setParsed((count) => count + 1));
    });
  }, [whole, ready, part, text, prefix, footnotes, positions]);
  const byPiece = useMemo(() => hitsByPiece(pieces, hit), [pieces, hit]);
  const groups = useMemo(() => groupPieces(pieces), [pieces]);
  // A note, or a reference to it, followed from another piece is drawn at once.
  useEffect(() => {
    const element = container.current;
    if (!element || whole || !pieces.some((piece) => piece.notes)) return undefined;
    return drawTargetsWhenFollowed(element, (id) => {
      const index = pieceDrawing(pieces, prefix, id);
      const drawing = index >= 0 ? element.querySelector(`[data-piece="${index}"]`) : null;
      if (drawing) drawNow(drawing);
    });
  }, [container, whole, pieces, prefix]);
  const view = useRef<HTMLDivElement>(null);
  useHitMarks(view, pieces[0]!, ready, whole ? hit : null, text, true);
  if (!whole) {
    const draw = ({ piece, index }: { piece: MarkdownPiece; index: number }) => (
      <TextPiece
        key={index}
        owner={part}
        piece={piece}
        index={index}
        prefix={piecePrefix(prefix, index)}
        notesPrefix={prefix}
        footnotes={footnotes}
        hit={byPiece.get(index)}
        whole={text}
      />
    );
    return (
      <div ref={container} className="markdown-pieces">
        {groups.map((group) =>
          group.cut ? (
            <CutBlockBox key={`b${group.items[0]!.index}`} cut={group.cut}>
              {group.items.map(draw)}
            </CutBlockBox>
          ) : (
            draw(group.items[0]!)
          ),
        )}
      </div>
    );
  }
  const unbroken = pieces[0]!.unbroken ? 'is-unbroken' : undefined;
  if (ready) {
    return (
      <MarkdownView
        ref={view}
        owner={part}
        text={text}
        prefix={prefix}
        footnotes={footnotes}
        positions={positions}
        className={unbroken}
      />
    );
  }
  return (
    <div className={['markdown-content', 'markdown-pending', unbroken].filter(Boolean).join(' ')}>
      {text.length > PREVIEW_CHARACTERS ? `${text.slice(0, PREVIEW_CHARACTERS)}…` : text}
    </div>
  );
}

// A quoted text, shown as it stands: its start only while its message is
// collapsed, and a long one in pieces, so that out of sight it is not laid
// out.
function QuotedPart({ text: whole, collapsed, hit }: { text: unknown; collapsed: boolean; hit: readonly HitRange[] | null }) {
  const text = useMemo(() => {
    const full = typeof whole === 'string' ? whole : '';
    if (!collapsed || full.length <= 2 * LEAD_CHARACTERS) return full;
    const end = 2 * LEAD_CHARACTERS;
    const code = full.charCodeAt(end - 1);
    return full.slice(0, code >= 0xd800 && code <= 0xdbff ? end - 1 : end);
  }, [whole, collapsed]);
  const pieces = useMemo(() => (text.length > PLAIN_PIECE_CHARACTERS ? plainPieces(text) : null), [text]);
  const container = usePieces<HTMLQuoteElement>(text, pieces);
  const source = useMemo(() => ({ text, start: 0, end: text.length, lead: 0 }), [text]);
  const byPiece = useMemo(() => hitsByPiece(pieces ?? [], hit), [pieces, hit]);
  useHitMarks(container, source, true, pieces ? null : hit, text, true);
  const unbroken = useMemo(() => !pieces && isUnbroken(text), [pieces, text]);
  if (!pieces) {
    return (
      <blockquote ref={container} className={unbroken ? 'quoted-content is-unbroken' : 'quoted-content'}>
        {text}
      </blockquote>
    );
  }
  return (
    <blockquote ref={container} className="quoted-content">
      {pieces.map((piece, index) => (
        <PlainPiece key={index} piece={piece} index={index} hit={byPiece.get(index)} whole={text} />
      ))}
    </blockquote>
  );
}

function PlainPiece(props: { piece: MarkdownPiece; index: number; hit: PieceHit | undefined; whole: string }) {
  const { piece, index, hit, whole } = props;
  const box = useRef<HTMLDivElement>(null);
  const [laidOut, setLaidOut] = useState(false);
  useDrawnWhenNear(box, laidOut, hit !== undefined, () => flushSync(() => setLaidOut(true)));
  useHitMarks(box, piece, true, hit?.words ?? null, whole, hit?.first ?? false);
  const height = useMemo(() => roughPieceHeight(piece.text), [piece.text]);
  return (
    <div
      ref={box}
      data-piece={index}
      className={pieceClass(piece, 'is-plain', laidOut)}
      style={laidOut ? undefined : { ['--piece-height' as string]: `${height}px` }}
    >
      {piece.text}
    </div>
  );
}

function PartView(props: { part: ContentPart; prefix: string; collapsed: boolean; hit: readonly HitRange[] | null }) {
  const { part, prefix, collapsed, hit } = props;
  const { t } = useTranslation();
  switch (part.type) {
    case 'text':
      return <TextPart part={part} text={part.text} prefix={prefix} collapsed={collapsed} hit={hit} />;
    case 'quoted_content':
      return <QuotedPart text={part.text} collapsed={collapsed} hit={hit} />;
    case 'file_reference':
    case 'image_reference':
      return (
        <p className="attachment-reference">
          <Icon name="paperclip" size={16} />
          {t('library.attachmentReference', { id: part.attachment_id })}
        </p>
      );
    case 'tool_call':
      return <Folded className="tool-call" title={t('library.toolCall', { name: part.name })} value={part.arguments} />;
    case 'tool_result':
      return <Folded className="tool-result" title={t('library.toolResult')} value={part.result} />;
    default: {
      const unknown = part as { source_type?: unknown; value?: unknown };
      const type = typeof unknown.source_type === 'string' && unknown.source_type ? unknown.source_type : null;
      return (
        <Folded
          className="unknown-content"
          title={t('library.unknownContent', { type: type ?? t('common.unknownType') })}
          value={unknown.value}
        />
      );
    }
  }
}

function evidenceLine(message: Message, t: (key: string, values?: Record<string, unknown>) => string): string | null {
  const first = message.evidence?.[0];
  if (!first) return null;
  const hash = (first.source_artifact_hash ?? '').slice(0, 12);
  const locator = first.locator ?? { type: '' };
  if (locator.type === 'jsonl_line') return t('evidence.jsonlLine', { line: locator.line, hash });
  return t('evidence.generic', { type: locator.type, hash });
}

// Markdown with the constructs answers hold, parsed once before the first
// conversation is drawn: the parser's first run costs several times the runs
// after it, and the first cards are drawn as the conversation opens.
const PREPARATION_SAMPLE = [
  '## Steps',
  'Run `make test` and read [the notes](https://example.com/notes); **bold**, _emphasis_, ~~gone~~.',
  '1. First\n   - nested\n2. Second\n- [x] done\n- [ ] open',
  '| Step | Owner |\n| --- | --- |\n| build | team |',
  '```ts\nconst answer = 42;\n```',
  '> A quote with a footnote.[^1]\n\n[^1]: The note.',
].join('\n\n');

/**
 * Readies what drawing the first cards takes (the Markdown parser, the date
 * formats), while the page has nothing else to do.
 */
export function prepareToDrawCards(): void {
  renderMarkdown({}, PREPARATION_SAMPLE, 'prepare-', footnoteTexts(i18n.t.bind(i18n)));
  formatDateTime(Date.now());
  formatDate(Date.now());
}

/** About how tall a card is drawn, until it has been drawn. */
export function estimatedCardHeight(message: Message, expanded: boolean): number {
  return estimatedHeight(message, isLongMessage(message), expanded);
}

function estimatedHeight(message: Message, long: boolean, expanded: boolean): number {
  if (long && !expanded) return 300;
  let characters = 0;
  for (const part of message.content ?? []) {
    if (part.type === 'text' || part.type === 'quoted_content') characters += part.text?.length ?? 0;
    else characters += 60;
  }
  return Math.min(4000, 90 + Math.ceil(characters / 90) * 22);
}

function ExportButton(props: {
  label: string;
  exportKey: string;
  state: CardExport;
  onClick: () => unknown;
}) {
  const { t } = useTranslation();
  const locked = useContext(ExportLock);
  const { label, exportKey, state, onClick } = props;
  const text =
    state.exportRunning === exportKey ? t('export.saving') : state.exportSaved === exportKey ? t('export.saved') : label;
  return (
    <BusyButton className="text-button export-button" busy={locked} onClick={onClick}>
      {text}
    </BusyButton>
  );
}

// A card far from the viewport is an empty box of about its height: a
// conversation of thousands of messages mounts at once, and each card draws its
// content when it comes within a few screens of the viewport, or in its turn
// ahead of the reader, then keeps it.
function MessageCardView(props: MessageCardProps) {
  const { message, prefix, highlighted, expanded, eager = false } = props;
  const role = typeof message.role === 'string' ? message.role : 'unknown';
  const long = isLongMessage(message);
  const box = useRef<HTMLElement>(null);
  const [near, setNear] = useState(() => {
    // Parsed now, so the first frame shows the card with its Markdown.
    if (eager && !highlighted) parseCard(message, prefix, long && !expanded, footnoteTexts(i18n.t.bind(i18n)));
    return eager || highlighted;
  });
  // What the job that draws the card parses: the latest values when it runs.
  // (No translation hook here: thousands of cards mount at once, and each
  // hook would listen to the language on its own; the job reads it.)
  const toParse = useRef({ message, prefix, collapsed: long && !expanded });
  toParse.current = { message, prefix, collapsed: long && !expanded };
  useEffect(() => {
    const element = box.current;
    if (near || !element) return undefined;
    // Drawn among the other drawing work, a few cards between two frames: a
    // flick brings many cards near at once, and drawing them all in one go
    // held the page up for longer than a frame.
    return nearViewport(
      element,
      () => {
        const { message: shown, prefix: ids, collapsed } = toParse.current;
        parseCard(shown, ids, collapsed, footnoteTexts(i18n.t.bind(i18n)));
        flushSync(() => setNear(true));
      },
      element.closest('.split-viewer'),
    );
  }, [near]);
  useEffect(() => {
    if (highlighted) setNear(true);
  }, [highlighted]);
  const height = estimatedHeight(message, long, expanded);
  return (
    <article
      ref={box}
      id={`message-${message.message_id}`}
      className={['message-card', `role-${role}`, highlighted ? 'is-highlighted' : null, near ? null : 'is-pending']
        .filter(Boolean)
        .join(' ')}
      style={{ ['--card-height' as string]: `${height}px` }}
      aria-current={highlighted || undefined}
      // The focus may be handed to the card of a hit (see ConversationViewer).
      tabIndex={highlighted ? -1 : undefined}
    >
      {near ? <CardContent {...props} role={role} long={long} /> : null}
    </article>
  );
}

function CardContent(props: MessageCardProps & { role: string; long: boolean }) {
  const { t } = useTranslation();
  const { message, prefix, expanded, showEvidence, onToggleExpanded, onExport, role, long, hitWords } = props;
  const collapsed = long && !expanded;
  // (A collapsed message shows its start only; the words are looked for once it is shown whole.)
  const hit = useMemo(
    () => (hitWords && !collapsed ? findHit(message, hitWords, currentLanguage()) : null),
    [hitWords, collapsed, message],
  );
  const badge = role === 'user' ? t('status.role.user') : ROLE_BADGES[role] ?? '?';
  const evidence = showEvidence ? evidenceLine(message, t) : null;
  const exportable = role === 'user' || role === 'assistant';
  // Collapsing a message read to its end leaves the place above the card:
  // bring the card's top back into sight before the frame is drawn.
  const collapsing = useRef<Element | null>(null);
  useLayoutEffect(() => {
    const card = collapsing.current;
    collapsing.current = null;
    if (card && !expanded) revealCardTop(card);
  }, [expanded]);
  const onExpandButton = (event: { currentTarget: Element }) => {
    if (expanded) collapsing.current = event.currentTarget.closest('.message-card');
    onToggleExpanded(message.message_id);
  };

  let exports: ReactNode = null;
  if (exportable) {
    const button = (label: string, scope: ExportScope, word: boolean) => (
      <ExportButton
        key={`${scope}${word}`}
        label={label}
        exportKey={messageExportKey(message.message_id, scope, word)}
        state={props}
        onClick={() => onExport(message, scope, word)}
      />
    );
    exports = (
      <span className="message-exports">
        {button(t('export.message'), 'full_conversation', false)}
        {button(t('export.messageWord'), 'full_conversation', true)}
        {role === 'assistant' ? button(t('export.pair'), 'question_answer_pairs', false) : null}
        {role === 'assistant' ? button(t('export.pairWord'), 'question_answer_pairs', true) : null}
      </span>
    );
  }

  return (
    <>
      <header className="message-meta">
        <span className={`role-badge role-badge-${role}`} aria-hidden="true">
          {badge}
        </span>
        <span className="message-role">{roleLabel(role)}</span>
        {message.branch_id ? <span className="message-branch">{t('library.branch', { branch: message.branch_id })}</span> : null}
        {exports}
        <time className="message-time">{formatDateTime(message.created_at)}</time>
      </header>
      <div className={['message-parts', collapsed ? 'is-collapsed' : null].filter(Boolean).join(' ')}>
        {(message.content ?? []).map((part, index) => (
          <PartView key={index} part={part} prefix={partPrefix(prefix, index)} collapsed={collapsed} hit={hitIn(hit, index)} />
        ))}
      </div>
      {long ? (
        <button type="button" className="text-button expand-button" onClick={onExpandButton}>
          {expanded ? t('library.collapseLongMessage') : t('library.expandLongMessage')}
        </button>
      ) : null}
      {evidence ? (
        <details className="evidence-block">
          <summary>
            <Icon name="link" size={15} />
            {t('library.originalEvidence')}
          </summary>
          <code>{evidence}</code>
        </details>
      ) : null}
    </>
  );
}

export const MessageCard = memo(MessageCardView);
