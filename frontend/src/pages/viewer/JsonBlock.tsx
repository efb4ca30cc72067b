// The JSON a folded block holds, drawn once the block is opened. A long one
// (a tool's output of a megabyte, often on one line) is drawn in pieces, each
// laid out only when it comes into the block's view: laid out whole, a line of
// 500 KB held the page for a third of a second and more, for the few rows the
// block shows. Its lines wrap, and the pieces of a line read on as one text
// (cutLineJoin); the browser's find and a selection still reach all of it,
// and a copy across pieces gives the JSON itself (copySource), not a line
// break at each cut.
import { useEffect, useMemo, useRef } from 'react';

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

export function JsonBlock({ text }: { text: string }) {
  const pieces = useMemo(() => (text.length > PLAIN_PIECE_CHARACTERS ? plainPieces(text) : null), [text]);
  const box = useRef<HTMLDivElement>(null);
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
  if (!pieces) return <pre className="json-block">{text}</pre>;
  return (
    <div ref={box} className="json-block json-pieces">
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
