// The JSON a folded block holds, drawn once the block is opened. A long one
// (a tool's output of a megabyte, often on one line) is drawn in pieces, each
// laid out only when it comes into the block's view: laid out whole, a line of
// 500 KB held the page for a third of a second and more, for the few rows the
// block shows. Its lines wrap, and the pieces of a line read on as one text
// (cutLineJoin); the browser's find and a selection still reach all of it,
// and a copy across pieces gives the JSON itself (copySource), not a line
// break at each cut. A block that scrolls is a stop for the keyboard, named
// by the title of its fold, so the keys reach what it holds past its edges.
import { type RefObject, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';

import { copyFromSource } from './copySource';
import { joinPieces } from './cutLineJoin';
import { PLAIN_PIECE_CHARACTERS, plainPieces } from './textSplit';

// About how a piece of JSON is drawn: rows of this many characters of the
// monospace face, this tall.
const ROW_CHARACTERS = 96;
const ROW_PX = 19;

/** About how tall a piece of JSON is drawn, until it has been drawn once. */
export function jsonPieceHeight(text: string): number {
  let rows = 0;
  let start = 0;
  for (;;) {
    const end = text.indexOf('\n', start);
    rows += Math.max(1, Math.ceil(((end < 0 ? text.length : end) - start) / ROW_CHARACTERS));
    if (end < 0) break;
    start = end + 1;
  }
  return rows * ROW_PX;
}

// Whether the element holds more than it shows, on either axis; measured
// again when its box changes size (a narrower window, the block opened).
function useScrolls(element: RefObject<HTMLElement | null>, text: string): boolean {
  const [scrolls, setScrolls] = useState(false);
  useLayoutEffect(() => {
    const block = element.current;
    if (!block) return undefined;
    const measure = () => setScrolls(block.scrollHeight > block.clientHeight || block.scrollWidth > block.clientWidth);
    measure();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const sizes = new ResizeObserver(measure);
    sizes.observe(block);
    return () => sizes.disconnect();
  }, [element, text]);
  return scrolls;
}

export function JsonBlock({ text, label }: { text: string; label: string }) {
  const pieces = useMemo(() => (text.length > PLAIN_PIECE_CHARACTERS ? plainPieces(text) : null), [text]);
  const box = useRef<HTMLDivElement>(null);
  const whole = useRef<HTMLPreElement>(null);
  const scrolls = useScrolls(pieces ? box : whole, text);
  const stop = scrolls ? { tabIndex: 0, role: 'group', 'aria-label': label } : {};
  useEffect(() => {
    const element = box.current;
    if (!element || !pieces?.some((piece) => piece.continued)) return undefined;
    return joinPieces(element);
  }, [pieces]);
  useEffect(() => {
    const element = box.current;
    if (!element || !pieces || pieces.length < 2) return undefined;
    return copyFromSource(element, text, pieces);
  }, [text, pieces]);
  if (!pieces)
    return (
      <pre ref={whole} className="json-block" {...stop}>
        {text}
      </pre>
    );
  return (
    <div ref={box} className="json-block json-pieces" {...stop}>
      {pieces.map((piece, index) => (
        <div
          key={index}
          data-piece={index}
          className={['markdown-piece', 'is-plain', piece.continued ? 'is-continued' : null].filter(Boolean).join(' ')}
          style={{ ['--piece-height' as string]: `${jsonPieceHeight(piece.text)}px` }}
        >
          {piece.text}
        </div>
      ))}
    </div>
  );
}
