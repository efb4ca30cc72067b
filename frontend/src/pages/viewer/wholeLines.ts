// A triple click selects the paragraph under the pointer, in a text shown as
// it stands the line (up to and with its line break). The browser stops it
// where the piece it was pressed in ends, so on a line cut across pieces it
// took a piece of the line only: here, once the hand is let go, each end of
// the selection that stands on a line cut across pieces is taken on to that
// end of the line, across as many pieces as the line runs over. The line
// then reads as the browser selects it in a message drawn whole, and a copy
// of it gives the line (see copySource).
//
// The browser keeps a selection it made by paragraphs going on by
// paragraphs: a drag of the third press, or a Shift+click after it, reaches
// whole paragraphs. The same is done here for the ends that land on a cut
// line; and once the selection was set from here (which the browser takes
// as one made by characters), a Shift+click on text drawn whole is taken
// on to its paragraph's end too, as the browser would have.
//
// Anywhere else what the browser does is left as it is.

const PLAIN = '.markdown-piece.is-plain';
const CONTINUED = '.markdown-piece.is-plain.is-continued';

interface Place {
  text: Text;
  offset: number;
}

// A plain piece's text: its one text node.
function textOf(piece: Element | null | undefined): Text | null {
  if (!piece?.matches(PLAIN) || piece.childNodes.length !== 1) return null;
  const text = piece.firstChild;
  return text?.nodeType === Node.TEXT_NODE ? (text as Text) : null;
}

const pieceOf = (text: Text) => text.parentElement!;

// The text of the piece the line goes on in after `text`'s piece, or before it.
function nextOnLine(text: Text): Text | null {
  const next = pieceOf(text).nextElementSibling;
  return next?.matches(CONTINUED) ? textOf(next) : null;
}

function previousOnLine(text: Text): Text | null {
  const piece = pieceOf(text);
  return piece.matches(CONTINUED) ? textOf(piece.previousElementSibling) : null;
}

// Where the line holding `place` starts, and whether it starts in another piece.
function lineStart({ text, offset }: Place): Place & { crossed: boolean } {
  for (let crossed = false; ; crossed = true) {
    const lineBreak = offset > 0 ? text.data.lastIndexOf('\n', offset - 1) : -1;
    if (lineBreak >= 0) return { text, offset: lineBreak + 1, crossed };
    const previous = previousOnLine(text);
    if (!previous || previous.data.endsWith('\n')) return { text, offset: 0, crossed };
    [text, offset] = [previous, previous.length];
  }
}

// Where the line holding the character before `place` ends, after its line
// break; and whether it ends in another piece.
function lineEnd({ text, offset }: Place): Place & { crossed: boolean } {
  if (offset > 0 && text.data[offset - 1] === '\n') return { text, offset, crossed: false };
  for (let crossed = false; ; crossed = true) {
    const lineBreak = text.data.indexOf('\n', offset);
    if (lineBreak >= 0) return { text, offset: lineBreak + 1, crossed };
    const next = nextOnLine(text);
    if (!next) return { text, offset: text.length, crossed };
    [text, offset] = [next, 0];
  }
}

// The place in a plain piece's text a selection's start stands at: in the
// text, or just before it.
function startPlace(node: Node, offset: number): Place | null {
  if (node.nodeType === Node.TEXT_NODE) return textOf(node.parentElement) === node ? { text: node as Text, offset } : null;
  const text = textOf(node as Element);
  if (text && offset === 0) return { text, offset: 0 };
  const child = node.childNodes[offset];
  const inChild = child instanceof Element ? textOf(child) : null;
  return inChild ? { text: inChild, offset: 0 } : null;
}

// The text node just before a point, in document order (the last one a
// selection ending there reaches into).
function textBefore(node: Node, offset: number): Text | null {
  let current: Node | null = node;
  if (node.nodeType === Node.TEXT_NODE) {
    if (offset > 0) return node as Text;
  } else if (offset > 0) {
    current = node.childNodes[offset - 1] ?? null;
    while (current?.lastChild) current = current.lastChild;
    if (current?.nodeType === Node.TEXT_NODE) return current as Text;
  }
  while (current) {
    while (current && !current.previousSibling) current = current.parentNode;
    if (!current) return null;
    current = current.previousSibling;
    while (current?.lastChild) current = current.lastChild;
    if (current?.nodeType === Node.TEXT_NODE) return current as Text;
  }
  return null;
}

// The place in a plain piece's text a selection's end stands at: the
// browser ends a paragraph it selected before whatever follows it (the next
// piece, the next block), which is taken as the end of the text before.
function endPlace(node: Node, offset: number): Place | null {
  const text = textBefore(node, offset);
  if (!text || textOf(text.parentElement) !== text) return null;
  return { text, offset: text === node ? offset : text.length };
}

interface Ends {
  start: Place | null;
  end: Place | null;
}

// Sets the selection from `start` to `end`, keeping its direction; answers
// whether anything changed.
function select(selection: Selection, range: Range, { start, end }: Ends): boolean {
  const from = start ?? { text: range.startContainer, offset: range.startOffset };
  const to = end ?? { text: range.endContainer, offset: range.endOffset };
  if (from.text === range.startContainer && from.offset === range.startOffset && to.text === range.endContainer && to.offset === range.endOffset) {
    return false;
  }
  const backwards = selection.anchorNode === range.endContainer && selection.anchorOffset === range.endOffset && !range.collapsed;
  if (backwards) selection.setBaseAndExtent(to.text, to.offset, from.text, from.offset);
  else selection.setBaseAndExtent(from.text, from.offset, to.text, to.offset);
  return true;
}

// Both ends of a selection made by paragraphs, each taken to the end of its
// line where a line cut across pieces holds it.
function wholeLinesAtEnds(selection: Selection, range: Range): boolean {
  const start = startPlace(range.startContainer, range.startOffset);
  const end = endPlace(range.endContainer, range.endOffset);
  const first = start && lineStart(start);
  const last = end && lineEnd(end);
  // Only where a line cut across pieces is reached; the browser's own
  // selection stays as it made it otherwise.
  if (!first?.crossed && !last?.crossed) return false;
  return select(selection, range, { start: first, end: last });
}

// After a Shift+click on a selection made by paragraphs: the end the click
// moved taken to the end of its line or paragraph, away from the other end.
function wholeLineAtFocus(selection: Selection, range: Range, ours: boolean): boolean {
  const forwards = selection.focusNode === range.endContainer && selection.focusOffset === range.endOffset;
  // The browser's own paragraph ends before what follows it; a click taken
  // by characters is where it was pressed.
  const place =
    forwards && !ours ? endPlace(range.endContainer, range.endOffset) : startPlace(selection.focusNode!, selection.focusOffset);
  if (place) {
    const moved = forwards ? lineEnd(place) : lineStart(place);
    return select(selection, range, forwards ? { start: null, end: moved } : { start: moved, end: null });
  }
  // Text drawn whole: the browser took the click by characters only because
  // the selection had been set from here.
  if (!ours) return false;
  selection.modify('extend', forwards ? 'forward' : 'backward', 'paragraphboundary');
  return true;
}

// How the selection was last made: by paragraphs as the browser made it, by
// paragraphs set from here, or otherwise.
let made: 'browser' | 'here' | null = null;
let pending: 'paragraphs' | 'shift' | null = null;
let listening = false;

function onPress(event: MouseEvent): void {
  if (event.button !== 0) return;
  if (event.detail >= 3 && !event.shiftKey) pending = 'paragraphs';
  else if (event.detail === 1 && event.shiftKey && made) pending = 'shift';
  else {
    pending = null;
    made = null;
  }
}

function onRelease(event: MouseEvent): void {
  if (event.button !== 0 || !pending) return;
  const was = pending;
  pending = null;
  const selection = getSelection();
  if (!selection || selection.rangeCount !== 1 || selection.isCollapsed) {
    made = null;
    return;
  }
  const range = selection.getRangeAt(0);
  const changed = was === 'paragraphs' ? wholeLinesAtEnds(selection, range) : wholeLineAtFocus(selection, range, made === 'here');
  if (was === 'paragraphs') made = changed ? 'here' : 'browser';
  else if (changed) made = 'here';
}

// A key moves the selection by characters, words or lines from there on.
// (Not a key held for a click, nor a copy.)
function onKey(event: KeyboardEvent): void {
  if (['Shift', 'Control', 'Alt', 'Meta'].includes(event.key) || ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'c')) return;
  made = null;
}

/** Lets a triple click select a line cut across pieces whole, anywhere on the page. */
export function selectWholeLines(): void {
  if (listening || typeof document === 'undefined') return;
  listening = true;
  document.addEventListener('mousedown', onPress, true);
  document.addEventListener('mouseup', onRelease, true);
  document.addEventListener('keydown', onKey, true);
}
