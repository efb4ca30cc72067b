// The keyboard reaches every link and control of a long message in order,
// drawn or not. The pieces of a long text are drawn as they come near the
// view, and a piece not drawn yet is its text alone, with no link in it:
// Tab, looking for the next stop after a tall code block, found none in
// the pieces after it and went on past them. So before Tab (or Shift+Tab)
// moves the focus, what waits to be drawn between the focus and the next
// stop in that direction (pieces and cards) is drawn, until one holds a
// stop: the browser then moves the focus there, in order.
import { drawNow } from './nearViewport';

const STOP = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'summary',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');
const WAITING = '.markdown-piece.markdown-pending, .message-card.is-pending';

// Text that a link or a stop may be drawn from: a link or a reference to a
// note, an address or an e-mail, a fenced or indented code block; or any
// bracket, where the text defines links (a bracket alone then makes one).
const MAY_HOLD_STOPS = /\]\(|\]\[|\[\^|<[a-z][\w+.-]*:|https?:|www\.|@|^(?: {4}|\t)|^ {0,3}(?:```|~~~)/im;
const DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m;

// A card not drawn yet may; a piece of a code block cut across pieces does
// not (the block is one stop, around them).
function mayHoldStops(element: Element): boolean {
  if (element.matches('.message-card')) return true;
  if (element.closest('.cut-code')) return false;
  const text = element.textContent ?? '';
  return MAY_HOLD_STOPS.test(text) || (DEFINITION.test(text) && text.includes('['));
}

const isStop = (element: Element) =>
  element.matches(STOP) && !element.closest('[inert], [hidden]') && (element.checkVisibility?.() ?? true);

/**
 * Draws what waits between the focus and the next stop before Tab moves the
 * focus inside `root`; answers the function that stops.
 */
export function drawAheadOfTab(root: HTMLElement): () => void {
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey || event.defaultPrevented) return;
    const from = document.activeElement;
    if (!from || !root.contains(from)) return;
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT);
    walker.currentNode = from;
    const step = event.shiftKey ? () => walker.previousNode() : () => walker.nextNode();
    for (let node = step(); node instanceof Element; node = step()) {
      if (node.matches(WAITING)) {
        if (!mayHoldStops(node) || !drawNow(node)) continue;
        // Drawn: its stops, if any, are the next ones.
        if (node.querySelector(STOP)) return;
        walker.currentNode = node;
        continue;
      }
      if (isStop(node)) return;
    }
  };
  root.addEventListener('keydown', onKey, true);
  return () => root.removeEventListener('keydown', onKey, true);
}
