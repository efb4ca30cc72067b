// How tall the pieces of a long text stand. A piece out of sight is not
// laid out: until it has been once, it stands at an estimate, and the
// nearer that is to its drawn height, the less the message grows or shrinks
// as pieces come into view (and the less a drag of the scroll bar has to
// make up for, see steadyDrag). The pieces shown as they stand are laid out
// ahead of the reader, one after the other between frames, so out of sight
// too they stand at the height they are drawn at, whatever the script.
//
// A Markdown piece is estimated from its blocks at the width of the
// column: a code block's lines never wrap, a table's cells wrap within
// their columns, prose wraps at the column's edge. (Counted by characters
// alone, a long listing stood at half again its height, and a table in a
// narrow window at a fifth of it.) The width follows the window, so the
// estimates are made again when it changes.
import { placeBeside } from './cutLineJoin';
import { requestAheadDraw } from './drawQueue';
import { scrollBarHeld, whenScrollBarFree } from './thumbHold';
import { DEFINITION, FENCE, TABLE_DELIMITER, fenceAfter, isBlank, type MarkdownPiece } from './textSplit';

const ROW_CHARACTERS = 90;
const ROW_PX = 22;

/** From the characters alone: rows of 90 characters, 22 px each. */
export function roughPieceHeight(text: string): number {
  let lines = 0;
  let start = 0;
  while (start <= text.length) {
    const end = text.indexOf('\n', start);
    const length = (end < 0 ? text.length : end) - start;
    lines += Math.max(1, Math.ceil(length / ROW_CHARACTERS));
    if (end < 0) break;
    start = end + 1;
  }
  return lines * ROW_PX;
}

// The characters measured for their width: a few samples spread over the
// pieces shown as they stand (measuring every piece of a megabyte cost the
// expanding click more than the rest of it).
const SAMPLE_CHARACTERS = 256;
const SAMPLES = 12;

// Rows of `text`, shown as it stands and wrapped at `width`, with characters
// `perCharacter` wide on average. A row of words ends at a blank, leaving
// about half a word's room; a tab reaches on to the next stop, `tab` apart,
// half of that on average.
function rowsOf(text: string, perCharacter: number, tab: number, width: number): number {
  let rows = 0;
  const lines = text.split('\n');
  // A line break at the very end starts no row of its own.
  if (lines.length > 1 && lines.at(-1) === '') lines.pop();
  for (const line of lines) {
    const tabs = line.length - line.replaceAll('\t', '').length;
    const usable = tabs > 0 || line.includes(' ') ? width - 4 * perCharacter : width;
    const length = line.length * perCharacter + tabs * Math.max(0, tab / 2 - perCharacter);
    rows += Math.max(1, Math.ceil(length / Math.max(usable, perCharacter)));
  }
  return rows;
}

/** What the blocks of Markdown are drawn at in one column, in px (see measureBlocks). */
export interface BlockMetrics {
  /** The width the blocks have. */
  room: number;
  /** Prose: a character's width on average, a line's height. */
  character: number;
  line: number;
  /** The room between two blocks. */
  gap: number;
  /** A code block's line, and what its box adds to its lines. */
  codeLine: number;
  codeFrame: number;
  /** A table's row of one line, and what the table adds to its rows. */
  row: number;
  tableFrame: number;
  /** What a cell's padding and border take across. */
  cellSides: number;
  /** The width of a "0", the unit a cut table's width is given in. */
  zero: number;
}

// The rows of `characters` characters `character` px wide on average,
// wrapped at `room`: a row of words ends at a blank, leaving about half a
// word's room.
function wrappedRows(characters: number, words: boolean, room: number, character: number): number {
  return Math.max(1, Math.ceil((characters * character) / Math.max(words ? room - 4 * character : room, character)));
}

// A cell of a table row as drawn: how many characters it shows (trimmed,
// without the marks of inline code and the escapes of bars), and whether
// they are words apart.
interface Cell {
  length: number;
  words: boolean;
}

const BAR = 0x7c;
const BACKSLASH = 0x5c;
const BACKTICK = 0x60;

// The cells of a table row, in one pass over it without copies: a megabyte
// of tables is tens of thousands of rows.
function drawnCells(row: string): Cell[] {
  let start = 0;
  let end = row.length;
  while (start < end && row.charCodeAt(start) <= 0x20) start += 1;
  while (end > start && row.charCodeAt(end - 1) <= 0x20) end -= 1;
  if (row.charCodeAt(start) === BAR) start += 1;
  if (end > start && row.charCodeAt(end - 1) === BAR && row.charCodeAt(end - 2) !== BACKSLASH) end -= 1;
  const found: Cell[] = [];
  let length = 0;
  let blanks = 0;
  let words = false;
  for (let i = start; i <= end; i += 1) {
    const code = i < end ? row.charCodeAt(i) : BAR;
    if (code === BAR && (i === end || row.charCodeAt(i - 1) !== BACKSLASH)) {
      found.push({ length, words });
      length = 0;
      blanks = 0;
      words = false;
    } else if (code === 0x20 || code === 0x09) {
      if (length > 0) blanks += 1;
    } else if (code !== BACKTICK && !(code === BACKSLASH && row.charCodeAt(i + 1) === BAR)) {
      if (blanks > 0) words = true;
      length += blanks + 1;
      blanks = 0;
    }
  }
  return found;
}

// The height of a table of `rows` (head, delimiter, body rows). A cut
// table's columns are given (see textSplit); another's share the room as
// the browser shares it among cells that break anywhere: each column as
// wide as its widest cell when they all fit, else in proportion to them.
function tableHeight(rows: readonly string[], piece: MarkdownPiece, metrics: BlockMetrics): number {
  const count = drawnCells(rows[1]!).length;
  const drawn = [rows[0]!, ...rows.slice(2)].map((row) => drawnCells(row).slice(0, count));
  const cut = piece.cut?.kind === 'table' ? piece.cut : undefined;
  let widths: number[];
  if (cut?.columns) {
    const width = Math.min(metrics.room, (cut.characters ?? 0) * metrics.zero);
    widths = cut.columns.map((share) => (share / 100) * width);
  } else {
    const widest: number[] = Array.from({ length: count }, () => metrics.cellSides);
    for (const row of drawn) {
      row.forEach((cell, column) => {
        widest[column] = Math.max(widest[column]!, cell.length * metrics.character + metrics.cellSides);
      });
    }
    const total = widest.reduce((sum, width) => sum + width, 0);
    widths = total <= metrics.room ? widest : widest.map((width) => (width / total) * metrics.room);
  }
  // A piece that goes on with the table of the piece before draws no head.
  const shown = cut && piece.joins ? drawn.slice(1) : drawn;
  let height = metrics.tableFrame;
  for (const row of shown) {
    let lines = 1;
    row.forEach((cell, column) => {
      lines = Math.max(lines, wrappedRows(cell.length, cell.words, (widths[column] ?? 0) - metrics.cellSides, metrics.character));
    });
    height += metrics.row + (lines - 1) * metrics.line;
  }
  return height;
}

// Whether a line of code may close its block (starts with a backtick or a tilde).
function mayFence(line: string): boolean {
  let at = 0;
  while (line.charCodeAt(at) === 0x20) at += 1;
  const code = line.charCodeAt(at);
  return code === BACKTICK || code === 0x7e;
}

/**
 * The estimated height of a Markdown piece, from its blocks: code blocks
 * (their lines, unwrapped), tables (their rows, each as tall as its
 * fullest cell wrapped in its column) and the rest (lines of prose wrapped
 * at the column's width), with the room between blocks.
 */
export function markdownPieceHeight(piece: MarkdownPiece, metrics: BlockMetrics): number {
  const lines = piece.text.split('\n');
  let height = 0;
  let blocks = 0;
  const add = (block: number) => {
    height += block + (blocks > 0 ? metrics.gap : 0);
    blocks += 1;
  };
  for (let i = 0; i < lines.length; ) {
    const line = lines[i]!;
    if (isBlank(line) || DEFINITION.test(line)) {
      i += 1;
      continue;
    }
    if (FENCE.test(line)) {
      let open = fenceAfter(line, null);
      let end = i + 1;
      for (; end < lines.length && open !== null; end += 1) if (mayFence(lines[end]!)) open = fenceAfter(lines[end]!, open);
      // The closing fence, when there is one, is no line of the code.
      const code = end - i - 1 - (open === null ? 1 : 0);
      // The lines of a code block cut across pieces stand in one box around them all.
      add(Math.max(0, code) * metrics.codeLine + (piece.cut?.kind === 'code' ? 0 : metrics.codeFrame));
      i = end;
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && TABLE_DELIMITER.test(lines[i + 1]!)) {
      let end = i + 2;
      while (end < lines.length && !isBlank(lines[end]!) && lines[end]!.includes('|')) end += 1;
      add(tableHeight(lines.slice(i, end), piece, metrics));
      i = end;
      continue;
    }
    let rows = 0;
    let end = i;
    for (; end < lines.length && !isBlank(lines[end]!) && !FENCE.test(lines[end]!); end += 1) {
      const text = lines[end]!;
      rows += wrappedRows(text.length, text.includes(' '), metrics.room, metrics.character);
    }
    add(rows * metrics.line);
    i = end;
  }
  return height;
}

// The characters of a Markdown text measured for their width: its prose
// and cells, without the marks.
const proseSample = (text: string) =>
  text
    .slice(0, 4 * SAMPLE_CHARACTERS)
    .replace(/^ *(```|~~~).*$|[|`*_#>\n\t]|-{3,}/gm, ' ')
    .replace(/ {2,}/g, ' ')
    .trim()
    .slice(0, SAMPLE_CHARACTERS);

const made = (tag: string, text?: string) => {
  const element = document.createElement(tag);
  if (text !== undefined) element.textContent = text;
  return element;
};

// A table of `rows` rows of one line, a code block of `lines` lines.
function probeTable(rows: number): HTMLElement {
  const body = made('tbody');
  for (let i = 0; i < rows; i += 1) {
    const row = made('tr');
    row.append(made('td', '0'));
    body.append(row);
  }
  const table = made('table');
  table.append(body);
  return table;
}

function probeCode(lines: number): HTMLElement {
  const pre = made('pre');
  pre.append(made('code', Array.from({ length: lines }, () => '0').join('\n')));
  return pre;
}

/**
 * What the blocks of Markdown inside `container` are drawn at: probes of a
 * code block, a table and prose (a sample of `texts`), measured in one
 * layout beside the pieces. Null when nothing can be measured.
 */
function measureBlocks(container: HTMLElement, texts: readonly string[]): BlockMetrics | null {
  const holder = made('div');
  holder.className = 'markdown-content';
  holder.style.cssText = 'position:absolute;visibility:hidden;height:0;overflow:hidden;contain:strict';
  const codes = [probeCode(1), probeCode(3)];
  const tables = [probeTable(1), probeTable(2)];
  const paragraph = made('p');
  paragraph.style.whiteSpace = 'pre';
  const prose = texts.map((text) => made('span', proseSample(text)));
  for (const span of prose) paragraph.append(span, made('br'));
  const zeros = made('span', '0'.repeat(20));
  paragraph.append(zeros);
  holder.append(...codes, ...tables, paragraph);
  container.append(holder);
  try {
    const height = (probe: Element) => probe.getBoundingClientRect().height;
    const codeLine = (height(codes[1]!) - height(codes[0]!)) / 2;
    const row = height(tables[1]!) - height(tables[0]!);
    let width = 0;
    let characters = 0;
    for (const span of prose) {
      width += span.getBoundingClientRect().width;
      characters += span.textContent!.length;
    }
    const zero = zeros.getBoundingClientRect().width / 20;
    const style = getComputedStyle(paragraph);
    const cell = getComputedStyle(tables[0]!.querySelector('td')!);
    const metrics: BlockMetrics = {
      room: container.clientWidth - padding(getComputedStyle(container)),
      character: characters > 0 ? width / characters : zero,
      line: parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2,
      gap: parseFloat(style.marginBottom) || 0,
      codeLine,
      codeFrame: height(codes[0]!) - codeLine,
      row,
      tableFrame: height(tables[0]!) - row,
      cellSides: padding(cell) + (parseFloat(cell.borderLeftWidth) || 0),
      zero,
    };
    return [metrics.room, metrics.character, metrics.line, codeLine, row].every((size) => size > 0) ? metrics : null;
  } finally {
    holder.remove();
  }
}

interface Column {
  /** The pieces shown as they stand in this element, by index. */
  pieces: { index: number; element: HTMLElement }[];
  holder: HTMLElement;
  probes: HTMLElement[];
  /** A tab alone, as wide as a tab stop. */
  tab: HTMLElement;
}

// The heights of the pieces shown as they stand inside `container`, by
// index: their rows at the width of the column they stand in, each as wide
// as the characters of a few samples of them are on average in the font
// they are drawn in, each row a line high.
function plainPieceHeights(container: HTMLElement, pieces: readonly MarkdownPiece[]): Map<number, number> | null {
  const columns = new Map<Element, Column>();
  pieces.forEach((piece, index) => {
    if (!piece.plain) return;
    const element = container.querySelector<HTMLElement>(`[data-piece="${index}"]`);
    const parent = element?.parentElement;
    if (!element || !parent) return;
    let column = columns.get(parent);
    if (!column) {
      const holder = document.createElement('div');
      holder.style.cssText = 'position:absolute;visibility:hidden;height:0;overflow:hidden;white-space:pre;contain:strict';
      const tab = document.createElement('span');
      tab.textContent = '\t';
      holder.append(tab, document.createElement('br'));
      column = { pieces: [], holder, probes: [], tab };
      columns.set(parent, column);
    }
    column.pieces.push({ index, element });
  });
  if (columns.size === 0) return null;
  for (const [parent, column] of columns) {
    const step = Math.max(1, Math.floor(column.pieces.length / SAMPLES));
    for (let at = 0; at < column.pieces.length; at += step) {
      const piece = pieces[column.pieces[at]!.index]!;
      const probe = document.createElement('span');
      probe.style.fontKerning = piece.unbroken ? 'none' : '';
      probe.textContent = piece.text.slice(0, SAMPLE_CHARACTERS).replace(/[\n\t]/g, ' ');
      column.holder.append(probe, document.createElement('br'));
      column.probes.push(probe);
    }
    parent.append(column.holder);
  }
  const heights = new Map<number, number>();
  try {
    for (const [parent, column] of columns) {
      let width = 0;
      let characters = 0;
      for (const probe of column.probes) {
        width += probe.getBoundingClientRect().width;
        characters += probe.textContent!.length;
      }
      const style = getComputedStyle(column.pieces[0]!.element);
      const lineHeight = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2;
      const room = parent.clientWidth - padding(getComputedStyle(parent));
      const perCharacter = characters > 0 ? width / characters : 0;
      if (!(perCharacter > 0) || !(room > 0) || !(lineHeight > 0)) continue;
      const tab = column.tab.getBoundingClientRect().width;
      for (const { index } of column.pieces) heights.set(index, rowsOf(pieces[index]!.text, perCharacter, tab, room) * lineHeight);
    }
  } finally {
    for (const column of columns.values()) column.holder.remove();
  }
  return heights.size > 0 ? heights : null;
}

const padding = (style: CSSStyleDeclaration) => (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0);

/**
 * The estimated heights of the pieces inside `container`, by index: those
 * shown as they stand from their rows (see plainPieceHeights), the Markdown
 * ones from their blocks (see markdownPieceHeight), at the width they have
 * now. Null when nothing can be measured (a document that lays nothing out).
 */
export function pieceHeights(container: HTMLElement, pieces: readonly MarkdownPiece[]): Map<number, number> | null {
  const heights = plainPieceHeights(container, pieces) ?? new Map<number, number>();
  const markdown = pieces.flatMap((piece, index) => (piece.plain ? [] : [index]));
  if (markdown.length > 0) {
    const step = Math.max(1, Math.floor(markdown.length / SAMPLES));
    const samples = markdown.filter((_, at) => at % step === 0).map((index) => pieces[index]!.text);
    const metrics = measureBlocks(container, samples);
    if (metrics) for (const index of markdown) heights.set(index, markdownPieceHeight(pieces[index]!, metrics));
  }
  return heights.size > 0 ? heights : null;
}

// The first of `pieces` (in document order) whose bottom is below `edge`.
function firstBelow(pieces: ArrayLike<Element>, edge: number): number {
  let low = 0;
  let high = pieces.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (pieces[middle]!.getBoundingClientRect().bottom > edge) high = middle;
    else low = middle + 1;
  }
  return low;
}

// A window resized by hand changes its width every frame: the pieces are
// estimated again once it has kept one width this long.
const WIDTH_SETTLES_MS = 150;

/**
 * Gives the estimated heights of the pieces inside `container` (see
 * pieceHeights) to `apply` now, and to `applyNow` (which draws them before
 * it returns) whenever the container's width changes and settles; while a
 * scroll bar thumb is held, once it is let go (the drag keeps the column's
 * height meanwhile, see steadyDrag). What is in view stays where it is: the
 * browser keeps it in place as boxes above it change height, but not
 * among pieces that skip their layout. Answers the cleanup.
 */
export function keepPieceHeights(
  container: HTMLElement,
  pieces: readonly MarkdownPiece[],
  apply: (heights: Map<number, number>) => void,
  applyNow: (heights: Map<number, number>) => void,
): () => void {
  const first = pieceHeights(container, pieces);
  if (first) apply(first);
  if (typeof ResizeObserver === 'undefined') return () => {};
  const again = () => {
    const heights = pieceHeights(container, pieces);
    if (!heights) return;
    const column = container.closest('.split-viewer');
    if (!column) {
      applyNow(heights);
      return;
    }
    // What stays in place: the first piece that reaches into the view, or
    // the end of the text when all of it stands above the view.
    const boxes = container.querySelectorAll('.markdown-piece');
    const anchor = boxes[firstBelow(boxes, column.getBoundingClientRect().top)];
    const edge = () => (anchor ? anchor.getBoundingClientRect().top : container.getBoundingClientRect().bottom);
    const before = edge();
    applyNow(heights);
    column.scrollTop += edge() - before;
  };
  let width = container.clientWidth;
  let cancel = () => {};
  let timer = 0;
  const sizes = new ResizeObserver(() => {
    const now = container.clientWidth;
    if (now === width) return;
    width = now;
    cancel();
    window.clearTimeout(timer);
    timer = window.setTimeout(() => {
      cancel = whenScrollBarFree(again);
    }, WIDTH_SETTLES_MS);
  });
  sizes.observe(container);
  return () => {
    cancel();
    window.clearTimeout(timer);
    sizes.disconnect();
  };
}

// The pieces laid out at least once: out of sight they keep the height they
// were drawn at (the browser remembers it), where the others stand at an
// estimate.
const drawnPieces = new WeakSet<Element>();
let watchingDrawn = false;

/** Whether the piece has been laid out (in view, or ahead of the reader). */
export const wasDrawn = (piece: Element) => drawnPieces.has(piece);

/** Notes a piece laid out by the page itself. */
export const markDrawn = (piece: Element) => {
  drawnPieces.add(piece);
};

/** Notes the pieces as the browser lays them out on coming near the view. */
export function watchPiecesDrawn(): void {
  if (watchingDrawn || typeof document === 'undefined') return;
  watchingDrawn = true;
  document.addEventListener(
    'contentvisibilityautostatechange',
    (event) => {
      const target = event.target;
      if (!(event as Event & { skipped?: boolean }).skipped && target instanceof Element && target.matches('.markdown-piece')) {
        drawnPieces.add(target);
      }
    },
    true,
  );
}

const PLAIN = '.markdown-piece.is-plain';
const DRAWN = '--piece-drawn';

/**
 * Lays out the pieces shown as they stand inside `container` one after the
 * other, in their order, between frames once what is in view is drawn:
 * each placed beside the one before it (see cutLineJoin), and out of sight
 * after that at the height it was drawn at. A piece stays laid out through
 * one frame, so the browser remembers that height; the one before the next
 * to lay out stays until that one is placed beside it. Laid out again when
 * the width of the column changes. Answers the cleanup.
 */
export function layOutInTurn(container: HTMLElement): () => void {
  if (typeof ResizeObserver === 'undefined' || typeof requestAnimationFrame === 'undefined') return () => {};
  let pieces: HTMLElement[] = [];
  let next = 0;
  let width = -1;
  let cancel = () => {};
  let frame = 0;
  // Laid out by hand, to go back out of sight once a frame has drawn them.
  const shown = new Set<HTMLElement>();
  const release = (keep: HTMLElement | undefined) => {
    for (const piece of shown) {
      if (piece === keep) continue;
      piece.style.contentVisibility = '';
      shown.delete(piece);
    }
  };
  const afterFrame = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        frame = 0;
        release(next < pieces.length ? pieces[next - 1] : undefined);
      });
    });
  };
  const step = () => {
    const piece = pieces[next];
    if (!piece?.isConnected) return;
    // Out of a drag of the scroll bar's way, which lays out the pieces it
    // passes (see steadyDrag).
    if (scrollBarHeld()) {
      cancel = whenScrollBarFree(() => (cancel = requestAheadDraw(step)));
      return;
    }
    piece.style.contentVisibility = 'visible';
    shown.add(piece);
    placeBeside(piece);
    piece.style.setProperty(DRAWN, `${piece.getBoundingClientRect().height}px`);
    markDrawn(piece);
    next += 1;
    afterFrame();
    if (next < pieces.length) cancel = requestAheadDraw(step);
  };
  const start = () => {
    cancel();
    pieces = [...container.querySelectorAll<HTMLElement>(PLAIN)];
    next = 0;
    if (pieces.length > 0) cancel = requestAheadDraw(step);
  };
  const sizes = new ResizeObserver(() => {
    const now = container.clientWidth;
    if (now === width) return;
    width = now;
    start();
  });
  sizes.observe(container);
  return () => {
    cancel();
    sizes.disconnect();
    cancelAnimationFrame(frame);
    release(undefined);
  };
}
