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

// Text that a link or a stop may be drawn from: a bracket or an angle
// bracket, an address, an e-mail, a fenced or indented code block.
const MAY_HOLD_STOPS = /[[<@]|https?:|www\.|^(?: {4}|\t)|^ {0,3}(?:```|~~~)/m;

// A piece of a code block cut across pieces draws no stop of its own (the
// block is one, around them).
const mayHoldStops = (element: Element) =>
  element.matches('.message-card') || (!element.closest('.cut-code') && MAY_HOLD_STOPS.test(element.textContent ?? ''));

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
