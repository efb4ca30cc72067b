// Copying a selection across the pieces of a long text gives the text itself.
//
// The browser copies what it drew: a line break after every piece (each is a
// block of its own), and beside the Markdown of the pieces drawn the source
// of those not parsed yet. A selection that reaches across pieces is copied
// from the message's own text instead, from the place its start stands at
// to the place its end stands at (see sourceMap): the text, with nothing
// added, and one kind of text throughout (the source, Markdown marks and
// all). A selection inside one piece drawn as Markdown is the browser's own:
// the text as drawn.
// What a selection holds outside the long text (the card's header, other
// messages) is copied as the browser gives it, and so is what it holds of
// the notes drawn after the text's last piece when it starts among them
// (no place of the text is theirs: a selection ending there reaches the
// text's end).
import type { MarkdownPiece } from './textSplit';
import { isDrawnMarkdown, sourceOffset } from './sourceMap';

interface CutText {
  text: string;
  pieces: readonly MarkdownPiece[];
}

// The long texts on the page, by the element holding their pieces; each
// piece's element carries its index (data-piece).
const cutTexts = new Map<Element, CutText>();
let listening = false;

/** Copies selections across the pieces inside `container` from `text`; answers the cleanup. */
export function copyFromSource(container: Element, text: string, pieces: readonly MarkdownPiece[]): () => void {
  if (!listening && typeof document !== 'undefined') {
    document.addEventListener('copy', onCopy);
    listening = true;
  }
  cutTexts.set(container, { text, pieces });
  return () => {
    if (cutTexts.get(container)?.pieces === pieces) cutTexts.delete(container);
  };
}

const pieceOf = (node: Node) => (node instanceof Element ? node : node.parentElement)?.closest('[data-piece]') ?? null;

const inDocumentOrder = (a: Element, b: Element) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1);

interface Point {
  node: Node;
  offset: number;
}

// Where a point inside the container stands in its text. Between pieces
// (in the container itself, or in the box of a cut block) a start stands at
// the next piece's start and an end at the last piece's end.
function offsetIn(container: Element, cut: CutText, point: Point, side: 'start' | 'end'): number {
  const piece = pieceOf(point.node);
  if (piece && container.contains(piece)) {
    const source = cut.pieces[Number(piece.getAttribute('data-piece'))];
    if (source) return sourceOffset(piece, source, point.node, point.offset, side);
  }
  const probe = document.createRange();
  probe.setStart(point.node, point.offset);
  const elements = [...container.querySelectorAll('[data-piece]')];
  const next = elements.findIndex((element) => probe.comparePoint(element, 0) > 0);
  if (next < 0) return cut.text.length;
  const after = cut.pieces[Number(elements[next]!.getAttribute('data-piece'))];
  const before = next > 0 ? cut.pieces[Number(elements[next - 1]!.getAttribute('data-piece'))] : undefined;
  if (side === 'start') return after?.start ?? 0;
  return before?.end ?? 0;
}

// What the browser copies of the part of the selection between two points:
// the selection is set to that part for a moment, and read.
function browserText(selection: Selection, from: Point, to: Point): string {
  const range = document.createRange();
  range.setStart(from.node, from.offset);
  range.setEnd(to.node, to.offset);
  if (range.collapsed) return '';
  selection.removeAllRanges();
  selection.addRange(range);
  return selection.toString();
}

const before = (element: Element): Point => ({ node: element.parentNode!, offset: [...element.parentNode!.childNodes].indexOf(element) });
const after = (element: Element): Point => ({ node: element.parentNode!, offset: [...element.parentNode!.childNodes].indexOf(element) + 1 });

function copiedText(selection: Selection, range: Range): string | null {
  const touched = [...cutTexts.keys()].filter((container) => container.isConnected && range.intersectsNode(container));
  if (touched.length === 0) return null;
  // Inside one piece drawn as Markdown: the text as drawn, which the
  // browser copies. (Inside one piece shown as it stands, the text is what
  // it shows; the browser, though, copies nothing of a piece it has not
  // laid out yet.)
  const first = pieceOf(range.startContainer);
  if (first && first === pieceOf(range.endContainer) && isDrawnMarkdown(first)) return null;
  touched.sort(inDocumentOrder);
  const start: Point = { node: range.startContainer, offset: range.startOffset };
  const end: Point = { node: range.endContainer, offset: range.endOffset };
  const kept = { anchor: selection.anchorNode, anchorOffset: selection.anchorOffset, focus: selection.focusNode, focusOffset: selection.focusOffset };
  const parts: string[] = [];
  // A long text and what the browser gives around it are set apart by a
  // line break, as the browser sets blocks apart.
  const add = (text: string) => {
    if (text === '') return;
    if (parts.length > 0 && !parts.at(-1)!.endsWith('\n') && !text.startsWith('\n')) parts.push('\n');
    parts.push(text);
  };
  let cursor: Point = start;
  let inside = false;
  try {
    for (const container of touched) {
      const cut = cutTexts.get(container)!;
      const startsInside = container.contains(range.startContainer) && container !== range.startContainer;
      const endsInside = container.contains(range.endContainer) && container !== range.endContainer;
      const startPiece = startsInside ? pieceOf(range.startContainer) : null;
      if (startPiece && cut.pieces[Number(startPiece.getAttribute('data-piece'))]?.notes) {
        // (The notes come last: a selection starting there ends past the text.)
        add(browserText(selection, start, after(container)));
        cursor = after(container);
        inside = false;
        continue;
      }
      if (!startsInside) add(browserText(selection, cursor, before(container)));
      const from = startsInside ? offsetIn(container, cut, start, 'start') : 0;
      const to = endsInside ? offsetIn(container, cut, end, 'end') : cut.text.length;
      add(cut.text.slice(from, Math.max(from, to)));
      cursor = after(container);
      inside = endsInside;
    }
    if (!inside) add(browserText(selection, cursor, end));
  } finally {
    if (kept.anchor && kept.focus) selection.setBaseAndExtent(kept.anchor, kept.anchorOffset, kept.focus, kept.focusOffset);
  }
  return parts.join('');
}

function onCopy(event: ClipboardEvent): void {
  if (!event.clipboardData || cutTexts.size === 0) return;
  // A text field's own selection (the search page copies through one).
  const active = document.activeElement;
  if (active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement) return;
  const selection = document.getSelection();
  if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return;
  const text = copiedText(selection, selection.getRangeAt(0));
  if (text === null) return;
  event.clipboardData.setData('text/plain', text);
  event.preventDefault();
}
