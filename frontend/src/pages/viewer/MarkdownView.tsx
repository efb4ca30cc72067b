// Transcript Markdown as a React tree: CommonMark with the GitHub extensions
// (tables, strikethrough, task lists, autolinks, footnotes), parsed by
// markdown-it into tokens that are drawn here as elements, never as HTML;
// raw HTML stays text, images are never loaded, links are checked.
import {
  createContext,
  createElement,
  forwardRef,
  useContext,
  type ComponentProps,
  type MouseEvent,
  type ReactElement,
  type ReactNode,
} from 'react';
import { useTranslation } from 'react-i18next';
import MarkdownIt, { type Token } from 'markdown-it';
import footnote from 'markdown-it-footnote';

import { cutTableWidths } from './cutTable';
import { followHit } from './hitPlace';
import { isInPageAddress, safeLinkAddress } from './safeUrl';
import type { NoteReference } from './textReferences';
import { LONG_CELL, SHORT_CELL, type CutBlock } from './textSplit';

/**
 * The code block or table cut across pieces that the Markdown drawn here is
 * part of: its pieces draw as one block (see TextPart).
 */
export const CutBlockContext = createContext<CutBlock | null>(null);

// What draws the element of an in-page address not drawn yet (a note, or a
// reference to it, in a piece of a long text still waiting), by the element
// it is drawn in.
const laterTargets = new Map<Element, (id: string) => void>();

/** Lets a link inside `container` lead to an element drawn later: `draw` draws the one of an id now. */
export function drawTargetsWhenFollowed(container: Element, draw: (id: string) => void): () => void {
  laterTargets.set(container, draw);
  return () => {
    if (laterTargets.get(container) === draw) laterTargets.delete(container);
  };
}

// A footnote reference leads to its note and a note's back link to its
// reference: brought into view, with the focus, so Tab goes on from there.
function followInPage(event: MouseEvent<HTMLAnchorElement>) {
  const target = event.currentTarget.getAttribute('href')?.slice(1);
  event.preventDefault();
  if (!target) return;
  // Footnote ids carry the message's own prefix; look inside the card only.
  const card = event.currentTarget.closest('.message-card') ?? event.currentTarget.closest('.markdown-content');
  if (!card) return;
  const find = () => card.querySelector<HTMLElement>(`[id="${CSS.escape(target)}"]`);
  let found = find();
  if (!found) {
    for (const [container, draw] of laterTargets) if (card.contains(container)) draw(target);
    found = find();
  }
  if (!found) return;
  if (!found.matches('a[href], [tabindex]')) found.tabIndex = -1;
  found.focus({ preventScroll: true });
  found.scrollIntoView({ block: 'center' });
  // Kept in view while what is drawn above it settles at its drawn height.
  const place = document.createRange();
  place.selectNodeContents(found);
  followHit(place, card);
}

function SafeLink({ href, children, ...rest }: ComponentProps<'a'> & { 'data-at'?: string }) {
  if (!href) {
    return (
      <span className="markdown-link-text" data-at={rest['data-at']}>
        {children}
      </span>
    );
  }
  if (isInPageAddress(href)) {
    return (
      <a {...rest} href={href} onClick={followInPage}>
        {children}
      </a>
    );
  }
  return (
    <a {...rest} href={href} target="_blank" rel="noreferrer noopener">
      {children}
    </a>
  );
}

function ImagePlaceholder({ label, at }: { label: string; at: string | undefined }) {
  return (
    <span className="image-placeholder" data-at={at} data-atom={at ? '' : undefined}>
      {label}
    </span>
  );
}

// A task-list item's box is a read-only mark: named for a screen reader,
// which would otherwise meet an unlabelled check box.
function TaskBox({ checked, at }: { checked: boolean; at: string | undefined }) {
  const { t } = useTranslation();
  return (
    <input
      type="checkbox"
      disabled
      checked={checked}
      aria-label={checked ? t('library.taskDone') : t('library.taskNotDone')}
      data-at={at}
      data-atom={at ? '' : undefined}
    />
  );
}

// A code block scrolls sideways; the keyboard reaches it to scroll it. The
// pieces of one cut across pieces scroll together in one box, which the
// keyboard reaches once.
function CodeBlock(props: ComponentProps<'pre'>) {
  const cut = useContext(CutBlockContext);
  return <pre {...props} tabIndex={cut?.kind === 'code' ? undefined : 0} />;
}

// A table wider than its column scrolls sideways in a block of its own,
// which the keyboard reaches to scroll it. The pieces of a table cut across
// pieces are laid out apart: each gets the same columns (see cutTable), so
// they line up as one table, in one box that scrolls them together (see
// TextPart).
function Table({ children, ...rest }: ComponentProps<'table'>) {
  const { t } = useTranslation();
  const cut = useContext(CutBlockContext);
  if (cut?.kind === 'table' && cut.columns) {
    const widths = cutTableWidths(cut);
    // (With the border the cells share on the table's edge.)
    const width = widths.reduce((total, column) => total + column, 1);
    return (
      <table {...rest} className="cut-table" style={{ width: `${width}px` }}>
        <colgroup>
          {widths.map((column, index) => (
            <col key={index} style={{ width: `${column}px` }} />
          ))}
        </colgroup>
        {children}
      </table>
    );
  }
  return (
    <div className="table-block" tabIndex={0} role="group" aria-label={t('library.table')}>
      <table {...rest}>{children}</table>
    </div>
  );
}

/**
 * How a piece of a text whose notes are drawn apart draws its footnotes:
 * the ids of its references and notes carry the whole text's prefix and the
 * whole text's numbers, so each leads to the other across pieces.
 */
export interface NotesApart {
  prefix: string;
  /** The piece holds the notes (drawn from their own text: the references in order, then the notes). */
  notes: boolean;
  /** A piece of the text: its references, by where they stand in its text. */
  references: readonly NoteReference[];
}

// The words the footnotes section adds around a text: the heading read out
// before the notes and the name of each note's link back to its reference.
export interface FootnoteTexts {
  heading: string;
  backTo: (reference: string) => string;
}

const ENGLISH_FOOTNOTES: FootnoteTexts = {
  heading: 'Footnotes',
  backTo: (reference) => `Back to reference ${reference}`,
};

// CommonMark with GitHub's tables and strikethrough (the parser's own),
// footnotes (its plugin, without the inline notes GitHub has not), task
// lists (drawn here) and autolinks; raw HTML is text; every address is
// kept for the drawing to check (see safeLinkAddress).
const parser = new MarkdownIt('default', { html: false, linkify: true, typographer: false }).use(footnote);
parser.inline.ruler.disable(['footnote_inline']);
parser.validateLink = () => true;
parser.linkify.set({ fuzzyLink: true, fuzzyIP: false });

// Where the marks drawn otherwise than they are written (a link, drawn
// without its address; an image, drawn as a placeholder; a footnote
// reference, drawn as its number) stand in the inline text of their block,
// from their first character to past their last: the drawing gives their
// elements these places in the text, so that a place in the drawn text is
// found in the text past them (see sourceMap).
const inlinePlaces = new WeakMap<Token, readonly [number, number]>();
const PLACED = new Set(['link_open', 'image', 'footnote_ref']);
for (const name of ['link', 'image', 'footnote_ref']) {
  const rule = parser.inline.ruler.__rules__.find((known) => known.name === name);
  if (!rule) continue;
  const read = rule.fn;
  parser.inline.ruler.at(
    name,
    (state, silent) => {
      const start = state.pos;
      const count = state.tokens.length;
      if (!read(state, silent)) return false;
      // (Text read before the mark is pushed ahead of it.)
      const token = silent ? undefined : state.tokens.slice(count).find((made) => PLACED.has(made.type));
      if (token) inlinePlaces.set(token, [start, state.pos]);
      return true;
    },
    { alt: rule.alt },
  );
}

// GitHub links a bare address only when it starts with www. or a scheme, or
// is an e-mail address.
const AUTOLINK = /^(?:[a-z][a-z0-9+.-]*:\/\/|www\.)|@/i;

const FOOTNOTE_LABEL = 'footnote-label';
const TASK_MARK = /^\[([ xX])\](?=[ \t]|$)[ \t]?/;

const referenceId = (prefix: string, number: number, again: number) => `${prefix}fnref-${number}${again > 1 ? `-${again}` : ''}`;

// What drawing one text needs besides its tokens.
interface Drawing {
  text: string;
  prefix: string;
  footnotes: FootnoteTexts;
  apart: NotesApart | undefined;
  /** The elements carry where they stand in the text (data-at). */
  positions: boolean;
  /** Where each line of the text starts (when the places are wanted). */
  lines: number[] | null;
  /** A piece's references by place, and how far the text was searched for them. */
  byPlace: Map<number, NoteReference> | null;
  cursor: number;
  /** Where the inline text being drawn stands in the text, for a place in it (see inlineIn). */
  inline: InlinePlace | null;
}

// Where a stretch [from, to) of a block's inline text stands in the text.
type InlinePlace = (from: number, to: number) => readonly [number, number] | null;

const placeText = (place: readonly [number, number] | null | undefined) => (place ? `${place[0]}:${place[1]}` : undefined);

// Where a mark stands in the text, when its place was kept.
const markAt = (drawing: Drawing, token: Token) => {
  const place = inlinePlaces.get(token);
  return place && drawing.inline ? drawing.inline(place[0], place[1]) : null;
};

const attr = (token: Token, name: string): string | null => {
  const value = token.attrGet(name);
  return value === null ? null : String(value);
};

// Where each line starts.
function lineStarts(text: string): number[] {
  const starts = [0];
  for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) starts.push(at + 1);
  return starts;
}

// Where lines [from, to) stand in the text, as "start:end".
function linesAt(drawing: Drawing, map: [number, number] | null): string | undefined {
  const lines = drawing.lines;
  if (!drawing.positions || !lines || !map) return undefined;
  const [from, to] = map;
  const start = lines[from];
  if (start === undefined) return undefined;
  const next = lines[to];
  const end = next === undefined ? drawing.text.length : next - 1;
  return `${start}:${Math.max(start, end)}`;
}

// Where the cells of a table row stand in the text, trimmed: the row's line
// split at its bars, a bar after a backslash being the cell's own.
function cellsAt(drawing: Drawing, map: [number, number] | null): string[] {
  const lines = drawing.lines;
  if (!drawing.positions || !lines || !map) return [];
  const start = lines[map[0]]!;
  const end = lines[map[0] + 1] === undefined ? drawing.text.length : lines[map[0] + 1]! - 1;
  const row = drawing.text.slice(start, end);
  const cells: string[] = [];
  let from = 0;
  while (from < row.length && /\s/.test(row[from]!)) from += 1;
  if (row[from] === '|') from += 1;
  let to = row.length;
  while (to > from && /\s/.test(row[to - 1]!)) to -= 1;
  if (to > from && row[to - 1] === '|' && row[to - 2] !== '\\') to -= 1;
  let cell = from;
  for (let i = from; i <= to; i += 1) {
    if (i < to && (row[i] !== '|' || row[i - 1] === '\\')) continue;
    let a = cell;
    let b = i;
    while (a < b && /\s/.test(row[a]!)) a += 1;
    while (b > a && /\s/.test(row[b - 1]!)) b -= 1;
    cells.push(`${start + a}:${start + b}`);
    cell = i + 1;
  }
  return cells;
}

// Where the inline text of a block stands in the text: in a table, the
// cell's own stretch (`cell`, the cell's text as it is written there);
// elsewhere, each line of it is the end of a line of the block, past the
// marks of the containers it is in and its indent (and, on a heading's
// line, before its closing marks). A stretch is placed only where the text
// holds it as it stands (one over lines, where it starts and ends with the
// same characters); null when the block's lines are not found, or a cell's
// place is not known.
function inlineIn(drawing: Drawing, token: Token, cell: string | null | undefined): InlinePlace | null {
  const { text, lines } = drawing;
  const content = token.content;
  // (A stretch over lines holds the marks of their containers in the text.)
  const check = (place: readonly [number, number], from: number, to: number) => {
    const own = content.slice(from, to);
    const found = text.slice(place[0], place[1]);
    const same = own.includes('\n') ? found[0] === own[0] && found.at(-1) === own.at(-1) : found === own;
    return to > from && same ? place : null;
  };
  if (cell === null) return null;
  if (cell !== undefined) {
    const [start, end] = cell.split(':').map(Number) as [number, number];
    if (text.slice(start, end) !== content) return null;
    return (from, to) => check([start + from, start + to], from, to);
  }
  if (!lines || !token.map) return null;
  const starts: number[] = [];
  const offsets: number[] = [];
  let offset = 0;
  for (const [k, own] of content.split('\n').entries()) {
    const lineStart = lines[token.map[0] + k];
    if (lineStart === undefined) return null;
    const next = lines[token.map[0] + k + 1];
    const at = text.slice(lineStart, next === undefined ? text.length : next - 1).lastIndexOf(own);
    if (at < 0) return null;
    starts.push(lineStart + at);
    offsets.push(offset);
    offset += own.length + 1;
  }
  const toText = (at: number) => {
    let k = offsets.length - 1;
    while (k > 0 && offsets[k]! > at) k -= 1;
    return starts[k]! + at - offsets[k]!;
  };
  return (from, to) => check([toText(from), toText(to - 1) + 1], from, to);
}

// An element being drawn: what opened it, its children so far, and what
// its parent list learns from it.
interface Frame {
  token: Token | null;
  children: ReactNode[];
  taskList?: boolean;
  task?: boolean;
  cells?: string[];
  cell?: number;
  // A cell of a sentence or more, kept from being squeezed to a word a line
  // when its table is wider than its column (the table scrolls instead), or
  // one of a word or two (a number, a date, a name), kept on one line.
  size?: 'long-cell' | 'short-cell';
}

const add = (frame: Frame, node: ReactNode) => {
  if (node !== null && node !== undefined && node !== '') frame.children.push(node);
};

// An element with its children, keyed by its place among its parent's.
function element(type: Parameters<typeof createElement>[0], props: Record<string, unknown>, parent: Frame, children: ReactNode[]) {
  return createElement(type, { ...props, key: parent.children.length }, ...(children.length > 0 ? [children] : []));
}

// A note's reference, numbered as the whole text numbers it.
function noteReference(drawing: Drawing, number: number, again: number, key: number, at: string | undefined): ReactElement {
  const prefix = drawing.apart?.prefix ?? drawing.prefix;
  return (
    <sup key={key} data-at={at} data-atom={at ? '' : undefined}>
      <SafeLink
        href={`#${prefix}fn-${number}`}
        id={referenceId(prefix, number, again)}
        data-footnote-ref=""
        aria-describedby={`${prefix}${FOOTNOTE_LABEL}`}
      >
        {String(number)}
      </SafeLink>
    </sup>
  );
}

// A footnote reference: in a piece of a text whose notes are drawn apart,
// found by its place in the text among the references the text's reading
// numbered (one it did not, in a table's head the piece repeats, leads
// nowhere).
function footnoteReference(drawing: Drawing, token: Token, key: number): ReactElement {
  const meta = token.meta as { id: number; subId?: number; label?: string };
  const place = markAt(drawing, token);
  if (!drawing.byPlace) return noteReference(drawing, meta.id + 1, (meta.subId ?? 0) + 1, key, placeText(place));
  const at = place?.[0] ?? drawing.text.indexOf(`[^${meta.label ?? ''}]`, drawing.cursor);
  if (at >= 0) drawing.cursor = at + 1;
  const known = at >= 0 ? drawing.byPlace.get(at) : undefined;
  if (known) return noteReference(drawing, known.number, known.again, key, placeText(place));
  return (
    <sup key={key} data-at={placeText(place)} data-atom={place ? '' : undefined}>
      <a data-footnote-ref="">{String(meta.id + 1)}</a>
    </sup>
  );
}

// The inline tokens of a block, as elements.
function drawInline(drawing: Drawing, tokens: readonly Token[], into: Frame): void {
  const stack: Frame[] = [into];
  const top = () => stack[stack.length - 1]!;
  for (let i = 0; i < tokens.length; i += 1) {
    const token = tokens[i]!;
    switch (token.type) {
      case 'text':
        add(top(), token.content);
        break;
      case 'softbreak':
        add(top(), '\n');
        break;
      case 'hardbreak':
        add(top(), <br key={top().children.length} />);
        break;
      case 'code_inline':
        add(top(), <code key={top().children.length}>{token.content}</code>);
        break;
      case 'image': {
        const label = token.content || attr(token, 'src') || 'Image';
        add(top(), <ImagePlaceholder key={top().children.length} label={label} at={placeText(markAt(drawing, token))} />);
        break;
      }
      case 'footnote_ref':
        add(top(), footnoteReference(drawing, token, top().children.length));
        break;
      case 'link_open':
      case 'em_open':
      case 'strong_open':
      case 's_open':
        stack.push({ token, children: [] });
        break;
      case 'link_close':
      case 'em_close':
      case 'strong_close':
      case 's_close': {
        const frame = stack.length > 1 ? stack.pop()! : null;
        if (!frame?.token) break;
        const parent = top();
        const open = frame.token;
        if (open.type === 'link_open') {
          // A bare address GitHub would not link stays text.
          const shown = frame.children[0];
          if (open.markup === 'linkify' && !(typeof shown === 'string' && AUTOLINK.test(shown))) {
            for (const child of frame.children) add(parent, child);
            break;
          }
          const href = safeLinkAddress(attr(open, 'href'));
          const title = attr(open, 'title') ?? undefined;
          const at = placeText(markAt(drawing, open));
          add(parent, element(SafeLink, { href: href || undefined, title, 'data-at': at }, parent, frame.children));
        } else {
          const tag = open.type === 'em_open' ? 'em' : open.type === 'strong_open' ? 'strong' : 'del';
          add(parent, element(tag, {}, parent, frame.children));
        }
        break;
      }
      default:
        // (Raw HTML is off; anything else is its text.)
        add(top(), token.content);
    }
  }
  // Marks left open are drawn as they stand.
  while (stack.length > 1) {
    const frame = stack.pop()!;
    for (const child of frame.children) add(top(), child);
  }
}

const BLOCK_TAGS: Record<string, string> = {
  paragraph_open: 'p',
  heading_open: '',
  blockquote_open: 'blockquote',
  bullet_list_open: 'ul',
  ordered_list_open: 'ol',
  list_item_open: 'li',
  table_open: 'table',
  thead_open: 'thead',
  tbody_open: 'tbody',
  tr_open: 'tr',
  th_open: 'th',
  td_open: 'td',
  footnote_block_open: 'section',
  footnote_open: 'li',
};

// Whether a list item starts with a task's box: its first paragraph's text.
function taskMark(tokens: readonly Token[], at: number): RegExpExecArray | null {
  const inline = tokens[at + 2];
  if (tokens[at + 1]?.type !== 'paragraph_open' || inline?.type !== 'inline') return null;
  const first = inline.children?.[0];
  return first?.type === 'text' ? TASK_MARK.exec(first.content) : null;
}

// The props of the element a block token opens.
function blockProps(drawing: Drawing, token: Token, frame: Frame, parent: Frame): Record<string, unknown> {
  const at = linesAt(drawing, token.map);
  const props: Record<string, unknown> = at ? { 'data-at': at } : {};
  switch (token.type) {
    case 'ordered_list_open': {
      const start = attr(token, 'start');
      if (start !== null) props.start = Number(start);
      break;
    }
    case 'bullet_list_open':
      break;
    case 'th_open':
    case 'td_open': {
      const align = /text-align:(\w+)/.exec(attr(token, 'style') ?? '')?.[1];
      if (align) props.style = { textAlign: align };
      const cell = parent.cell ?? 0;
      parent.cell = cell + 1;
      const place = parent.cells?.[cell];
      if (place) props['data-at'] = place;
      if (frame.size !== undefined) props.className = frame.size;
      break;
    }
    case 'footnote_block_open':
      props['data-footnotes'] = '';
      props.className = 'footnotes';
      break;
    case 'footnote_open': {
      const id = (token.meta as { id: number }).id;
      props.id = `${drawing.apart?.prefix ?? drawing.prefix}fn-${id + 1}`;
      break;
    }
    default:
      break;
  }
  if (frame.taskList && (token.type === 'bullet_list_open' || token.type === 'ordered_list_open')) props.className = 'contains-task-list';
  if (frame.task) props.className = 'task-list-item';
  return props;
}

// A note's links back to its references.
function backLink(drawing: Drawing, token: Token, key: number): ReactElement {
  const meta = token.meta as { id: number; subId: number };
  const number = meta.id + 1;
  const again = meta.subId + 1;
  const prefix = drawing.apart?.prefix ?? drawing.prefix;
  return (
    <SafeLink
      key={key}
      href={`#${referenceId(prefix, number, again)}`}
      data-footnote-backref=""
      aria-label={drawing.footnotes.backTo(`${number}${again > 1 ? `-${again}` : ''}`)}
      className="data-footnote-backref"
    >
      ↩{again > 1 ? <sup>{again}</sup> : null}
    </SafeLink>
  );
}

// The block tokens of a text as elements. A piece of a text whose notes are
// drawn apart draws its own blocks without the notes; the notes draw only
// the notes.
function drawBlocks(drawing: Drawing, tokens: readonly Token[]): ReactNode[] {
  const root: Frame = { token: null, children: [] };
  const stack: Frame[] = [root];
  const top = () => stack[stack.length - 1]!;
  const notesOnly = drawing.apart?.notes === true;
  const notesHere = !drawing.apart || notesOnly;
  // Inside the notes section (or, drawing the notes only, outside it).
  let skipping = notesOnly;
  for (let i = 0; i < tokens.length; i += 1) {
    const token = tokens[i]!;
    if (token.type === 'footnote_block_open') skipping = !notesHere;
    if (skipping && token.type !== 'footnote_block_close') continue;
    if (token.type === 'footnote_block_close' && skipping) {
      skipping = notesOnly;
      continue;
    }
    if (token.map && drawing.byPlace && drawing.lines) {
      const start = drawing.lines[token.map[0]] ?? 0;
      if (start > drawing.cursor) drawing.cursor = start;
    }
    if (token.nesting === 1) {
      // A tight list's paragraph draws its text alone.
      if (token.type === 'paragraph_open' && token.hidden) continue;
      const frame: Frame = { token, children: [] };
      if (token.type === 'list_item_open' && taskMark(tokens, i)) {
        frame.task = true;
        top().taskList = true;
      }
      if (token.type === 'tr_open') frame.cells = cellsAt(drawing, token.map);
      if (token.type === 'td_open' || token.type === 'th_open') {
        const length = tokens[i + 1]?.content.length ?? 0;
        if (length > LONG_CELL) frame.size = 'long-cell';
        else if (length <= SHORT_CELL) frame.size = 'short-cell';
      }
      stack.push(frame);
      if (token.type === 'footnote_block_open') {
        const prefix = drawing.apart?.prefix ?? drawing.prefix;
        add(frame, <h2 key={0} className="sr-only" id={`${prefix}${FOOTNOTE_LABEL}`}>{drawing.footnotes.heading}</h2>);
      }
      continue;
    }
    if (token.nesting === -1) {
      if (token.type === 'paragraph_close' && token.hidden) continue;
      if (stack.length < 2) continue;
      const frame = stack.pop()!;
      const parent = top();
      const open = frame.token!;
      const props = blockProps(drawing, open, frame, parent);
      let children = frame.children;
      if (open.type === 'footnote_block_open') children = [children[0], element('ol', {}, { token: null, children: [children[0]] }, children.slice(1))];
      const tag = open.type === 'heading_open' ? open.tag : BLOCK_TAGS[open.type] ?? 'div';
      add(parent, element(tag === 'table' ? Table : tag, props, parent, children));
      continue;
    }
    const parent = top();
    switch (token.type) {
      case 'inline': {
        const children = token.children ?? [];
        const row = stack[stack.length - 2];
        const cell = parent.token?.type === 'td_open' || parent.token?.type === 'th_open' ? row?.cells?.[row.cell ?? 0] ?? null : undefined;
        // (Found once a mark of the block wants its place.)
        let places: InlinePlace | null | undefined;
        drawing.inline = drawing.positions
          ? (from, to) => {
              if (places === undefined) places = inlineIn(drawing, token, cell);
              return places?.(from, to) ?? null;
            }
          : null;
        const mark = parent.task && parent.children.length === 0 ? taskMark(tokens, i - 2) : null;
        if (mark) {
          add(parent, <TaskBox key={0} checked={mark[1] !== ' '} at={placeText(drawing.inline?.(0, 3))} />);
          const first = children[0]!;
          const rest = first.content.slice(mark[0].length);
          add(parent, ' ');
          if (rest) add(parent, rest);
          drawInline(drawing, children.slice(1), parent);
        } else drawInline(drawing, children, parent);
        break;
      }
      case 'fence':
      case 'code_block': {
        const language = token.type === 'fence' ? token.info.trim().split(/\s+/)[0] : '';
        const content = token.content.endsWith('\n') ? token.content.slice(0, -1) : token.content;
        const at = linesAt(drawing, token.map);
        // The code itself: the lines between the fences.
        const map = token.map;
        const closed = token.type === 'fence' && map ? /^ {0,3}(`{3,}|~{3,})\s*$/.test(drawing.text.slice(drawing.lines?.[map[1] - 1] ?? 0, (drawing.lines?.[map[1]] ?? drawing.text.length + 1) - 1)) && map[1] - map[0] > 1 : false;
        const codeMap: [number, number] | null = map ? (token.type === 'fence' ? [map[0] + 1, Math.max(map[0] + 1, map[1] - (closed ? 1 : 0))] : map) : null;
        const codeAt = codeMap && codeMap[1] > codeMap[0] ? linesAt(drawing, codeMap) : undefined;
        add(
          parent,
          <CodeBlock key={parent.children.length} data-at={at}>
            <code className={language ? `language-${language}` : undefined} data-at={codeAt}>
              {content}
            </code>
          </CodeBlock>,
        );
        break;
      }
      case 'hr':
        add(parent, <hr key={parent.children.length} data-at={linesAt(drawing, token.map)} />);
        break;
      case 'footnote_anchor':
        add(parent, ' ');
        add(parent, backLink(drawing, token, parent.children.length));
        break;
      default:
        if (token.content) add(parent, token.content);
    }
  }
  return root.children;
}

// The parsed trees of a text by prefix, language and text (a collapsed
// message is parsed for its lead only, an expanded one whole or piece by
// piece): a card that is shown again (after a display-field change, or
// scrolled back into view) is not parsed again.
const parsed = new WeakMap<object, Map<string, ReactElement>>();

const apartKey = (apart: NotesApart | undefined) =>
  apart ? `${apart.prefix}${apart.notes ? ' notes' : ''} ${apart.references.map(({ at, number, again }) => `${at}.${number}.${again}`).join(',')}` : '';

const treeKey = (text: string, prefix: string, footnotes: FootnoteTexts, positions: boolean, apart: NotesApart | undefined) =>
  `${prefix}\u0000${footnotes.heading}\u0000${positions ? 'at' : ''}\u0000${apartKey(apart)}\u0000${text}`;

// A text the parser or the drawing gives up on (nesting past what their
// stacks hold, say) is shown as it stands rather than not at all.
function parseOrPlain(
  text: string,
  prefix: string,
  footnotes: FootnoteTexts,
  positions: boolean,
  apart: NotesApart | undefined,
): ReactElement {
  try {
    const tokens = parser.parse(text, {});
    const drawing: Drawing = {
      text,
      prefix,
      footnotes,
      apart,
      positions,
      lines: positions || apart ? lineStarts(text) : null,
      byPlace: apart && !apart.notes ? new Map(apart.references.map((reference) => [reference.at, reference])) : null,
      cursor: 0,
      inline: null,
    };
    return <>{drawBlocks(drawing, tokens)}</>;
  } catch {
    return <div className="markdown-plain">{text}</div>;
  }
}

/**
 * `positions`: each element carries where it stands in the text (see
 * sourcePositions); `apart`: the text is a piece of one whose notes are
 * drawn apart (see NotesApart).
 */
export function renderMarkdown(
  owner: object,
  text: string,
  prefix: string,
  footnotes: FootnoteTexts = ENGLISH_FOOTNOTES,
  positions = false,
  apart?: NotesApart,
): ReactElement {
  const key = treeKey(text, prefix, footnotes, positions, apart);
  let trees = parsed.get(owner);
  const cached = trees?.get(key);
  if (cached) return cached;
  const tree = parseOrPlain(text, prefix, footnotes, positions, apart);
  if (!trees) {
    trees = new Map();
    parsed.set(owner, trees);
  }
  trees.set(key, tree);
  return tree;
}

export function isMarkdownReady(
  owner: object,
  text: string,
  prefix: string,
  footnotes: FootnoteTexts = ENGLISH_FOOTNOTES,
  positions = false,
  apart?: NotesApart,
): boolean {
  return parsed.get(owner)?.has(treeKey(text, prefix, footnotes, positions, apart)) ?? false;
}

export const MarkdownView = forwardRef<
  HTMLDivElement,
  { owner: object; text: string; prefix: string; footnotes?: FootnoteTexts; positions?: boolean; className?: string }
>(function MarkdownView({ owner, text, prefix, footnotes = ENGLISH_FOOTNOTES, positions = false, className }, ref) {
  return (
    <div ref={ref} className={className ? `markdown-content ${className}` : 'markdown-content'}>
      {renderMarkdown(owner, text, prefix, footnotes, positions)}
    </div>
  );
});
