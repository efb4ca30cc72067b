// How wide the columns of a table cut across pieces are drawn. Each piece
// is laid out on its own (that is what drawing a long text in pieces buys),
// so the browser cannot size the columns by all the rows: every piece gets
// the same widths, set from the whole table's rows (see CutColumn). A column
// is as wide as the widest run of its cells that a row cannot break,
// measured in the fonts the cells draw in, so a cell's text breaks only where
// prose would, as in a table drawn whole; and as wide as its widest cells,
// up to a few words of prose. The pieces then line up, and the table, wider
// than its column, scrolls sideways in its block.
import type { CellRun, CutBlock } from './textSplit';

// The fonts of a table's cells, what a cell adds around its text (padding
// and border), and what a code span adds around its own; read from the
// style sheet once.
interface CellStyle {
  body: string;
  head: string;
  code: string;
  cellRoom: number;
  codeRoom: number;
  /** The width of a character ("0") of the cells' font. */
  character: number;
}

type Measure = (text: string, font: string) => number;

let known: { style: CellStyle; measure: Measure } | null | undefined;

const fontOf = (style: CSSStyleDeclaration) => `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
const across = (style: CSSStyleDeclaration) =>
  Number.parseFloat(style.paddingLeft) + Number.parseFloat(style.paddingRight) + Number.parseFloat(style.borderLeftWidth);

// A cell, a head cell and a code span drawn out of sight for a moment, to read
// their style; and the page's text measure. Null where the page has neither
// (tests without a browser's drawing).
function cellStyle(): { style: CellStyle; measure: Measure } | null {
  if (known !== undefined) return known;
  const context = typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(1, 1).getContext('2d') : null;
  if (!context || typeof document === 'undefined' || !document.body) return (known = null);
  const probe = document.createElement('div');
  probe.className = 'markdown-content';
  probe.setAttribute('aria-hidden', 'true');
  probe.style.cssText = 'position:absolute;visibility:hidden;contain:strict;width:0;height:0';
  const part = (tag: string, ...children: (Node | string)[]) => {
    const element = document.createElement(tag);
    element.append(...children);
    return element;
  };
  probe.append(
    part('table', part('thead', part('tr', part('th', '0'))), part('tbody', part('tr', part('td', '0', part('code', '0'))))),
  );
  // (Among the messages, where the style sheet draws their cells.)
  (document.querySelector('.message-parts') ?? document.body).append(probe);
  const cell = getComputedStyle(probe.querySelector('td')!);
  const head = getComputedStyle(probe.querySelector('th')!);
  const code = getComputedStyle(probe.querySelector('code')!);
  const measure: Measure = (text, font) => {
    context.font = font;
    return context.measureText(text).width;
  };
  const style: CellStyle = {
    body: fontOf(cell),
    head: fontOf(head),
    code: fontOf(code),
    cellRoom: across(cell),
    codeRoom: across(code),
    character: 0,
  };
  style.character = measure('0', style.body);
  probe.remove();
  return (known = { style, measure });
}

// Without a measure: characters of about half the font's size, ideographs twice that.
const ROUGH_CHARACTER = 8;
const roughly = (runs: readonly CellRun[]) => Math.max(0, ...runs.map((run) => [...run.text].length)) * ROUGH_CHARACTER * 2;

const RUN_ROOM = 1.02;

const widths = new WeakMap<CutBlock, readonly number[]>();

/** The width of each column of a cut table, in CSS pixels, the same for every piece of it. */
export function cutTableWidths(cut: CutBlock): readonly number[] {
  const found = widths.get(cut);
  if (found) return found;
  const page = cellStyle();
  const columns = (cut.columns ?? []).map((column) => {
    if (!page) return Math.ceil(Math.max(roughly(column.head), roughly(column.runs), column.characters * ROUGH_CHARACTER) + 17);
    const { style, measure } = page;
    const run = (font: string) => (item: CellRun) =>
      item.code ? measure(item.text, style.code) + style.codeRoom : measure(item.text, font);
    const widest = Math.max(0, ...column.head.map(run(style.head)), ...column.runs.map(run(style.body)));
    // (A little more than measured: the runs measured are the widest by a
    // guess of each letter's width; one nearly as wide may be a little wider.)
    return Math.ceil(Math.max(widest * RUN_ROOM + 1, column.characters * style.character) + style.cellRoom);
  });
  widths.set(cut, columns);
  return columns;
}
