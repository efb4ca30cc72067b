// How a text too costly to parse in one go is drawn: cut into pieces, each
// parsed and drawn on its own between two frames. The Markdown parser takes
// a few microseconds a character for prose, but far more for some marks
// (table rows, brackets, nested quotes and lists, some of them in time that
// grows with the square of their number), so one long line or a pasted
// document held the page up for seconds. A piece is cut where parsing the
// pieces apart gives the same blocks as parsing the whole: between blocks,
// else between the rows of a table or the lines of a code block. A line too
// costly on its own is shown as it stands, wrapped, not parsed.

export interface MarkdownPiece {
  text: string;
  /** Shown as it stands (a line too costly to parse), not as Markdown. */
  plain: boolean;
  /** Goes on from the piece before it, with no room between: a cut inside a text shown as it stands. */
  continued: boolean;
}

/** What a text parsed whole may cost: about 20 ms of prose in a fast browser. */
export const WHOLE_COST = 8000;
/** What one piece of a costlier text may cost. */
export const PIECE_COST = 4000;
/** A single line costing more than this is shown as it stands. */
export const LINE_COST = 3 * PIECE_COST;
/** The characters of a piece of a text shown as it stands. */
export const PLAIN_PIECE_CHARACTERS = 10000;
/** Reference definitions are repeated in every piece up to this length. */
const DEFINITIONS_LIMIT = 4000;

// A character costs 1; a mark that may start an inline construct or a
// container costs more: emphasis marks and quote marks, which the parser
// matches against each other, and a table cell's bar most.
const MARK_COSTS = new Uint8Array(128);
for (const mark of '!&().[\\]`<') MARK_COSTS[mark.charCodeAt(0)] = 6;
for (const mark of '*_~>') MARK_COSTS[mark.charCodeAt(0)] = 15;
MARK_COSTS['|'.charCodeAt(0)] = 20;
// Containers opened at the start of one line (quotes, list items): the parser
// and the page's renderer both nest once for each, so a line of thousands of
// them ran out of stack. Deeper than this, the line is shown as it stands.
const NESTING_LIMIT = 32;
const CONTAINER_MARK = /^ {0,3}(?:>|[*+-](?=[ \t]|$)|\d{1,9}[.)](?=[ \t]|$))[ \t]*/;

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const DEFINITION = /^ {0,3}\[\^?[^\]\n]+\]:/;
const TABLE_DELIMITER = /^ {0,3}\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

/** About what parsing `text` as Markdown costs, in characters of prose. */
export function markdownCost(text: string): number {
  let cost = text.length;
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (code < 128) cost += MARK_COSTS[code]!;
  }
  return cost;
}

// How many containers a line opens at its start.
function nesting(line: string): number {
  let depth = 0;
  let rest = line;
  for (let found = CONTAINER_MARK.exec(rest); found && depth <= NESTING_LIMIT; found = CONTAINER_MARK.exec(rest)) {
    depth += 1;
    rest = rest.slice(found[0].length);
    if (found[0].length === 0) break;
  }
  return depth;
}

const isBlank = (line: string) => line.trim() === '';

interface Fence {
  mark: string;
  size: number;
}

// The fence a line opens or closes, given the one open before it.
function fenceAfter(line: string, open: Fence | null): Fence | null {
  const marker = FENCE.exec(line);
  if (!marker) return open;
  const run = marker[1]!;
  if (open === null) return { mark: run[0]!, size: run.length };
  if (run[0] === open.mark && run.length >= open.size && line.trim() === run) return null;
  return open;
}

// Blocks of lines: a block starts after a blank line, outside code fences,
// with a line that is not indented (an indented one may go on with a list
// item or a code block above it). Also the reference definitions.
function blocksOf(lines: readonly string[]): { blocks: string[][]; definitions: string[] } {
  const blocks: string[][] = [];
  const definitions: string[] = [];
  let open: Fence | null = null;
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i]!;
    const starts = open === null && (i === 0 || isBlank(lines[i - 1]!)) && !isBlank(line) && !/^[ \t]/.test(line);
    if (starts || blocks.length === 0) blocks.push([]);
    blocks.at(-1)!.push(line);
    if (open === null && DEFINITION.test(line)) definitions.push(line);
    open = fenceAfter(line, open);
  }
  return { blocks, definitions };
}

const lineCost = (line: string) => (nesting(line) > NESTING_LIMIT ? Infinity : markdownCost(line) + 1);

/**
 * A text shown as it stands, in pieces of at most PLAIN_PIECE_CHARACTERS:
 * each cut after a line break near the end of the piece when there is one,
 * else after a blank, else anywhere but inside a surrogate pair. Every piece
 * after the first goes on with the one before it.
 */
export function plainPieces(text: string): MarkdownPiece[] {
  const pieces: MarkdownPiece[] = [];
  let start = 0;
  while (start < text.length) {
    let end = Math.min(text.length, start + PLAIN_PIECE_CHARACTERS);
    if (end < text.length) {
      const near = start + PLAIN_PIECE_CHARACTERS * 0.9;
      const lineBreak = text.lastIndexOf('\n', end - 1);
      const blank = text.lastIndexOf(' ', end - 1);
      if (lineBreak >= near) end = lineBreak + 1;
      else if (blank >= near) end = blank + 1;
      else {
        const code = text.charCodeAt(end - 1);
        if (code >= 0xd800 && code <= 0xdbff) end -= 1;
      }
    }
    pieces.push({ text: text.slice(start, end), plain: true, continued: start > 0 });
    start = end;
  }
  return pieces;
}

// A block too costly for one piece, cut between its lines, before a line
// that is not indented where it can. A piece cut inside a code block closes
// it, and the next one opens it again; a table repeats its head rows in
// every piece.
function splitBlock(lines: readonly string[], definitions: string): MarkdownPiece[] {
  const table = lines.length > 2 && lines[0]!.includes('|') && TABLE_DELIMITER.test(lines[1]!);
  const pieces: MarkdownPiece[] = [];
  let open: Fence | null = null;
  let opener = '';
  // The lines the piece being gathered repeats from before it, then its own.
  let repeated: string[] = [];
  let own: string[] = [];
  let cost = 0;
  const begin = () => {
    repeated = [...(table && pieces.length > 0 ? lines.slice(0, 2) : []), ...(open ? [opener] : [])];
    own = [];
    cost = markdownCost(definitions) + repeated.reduce((total, line) => total + lineCost(line), 0);
  };
  const flush = () => {
    if (!own.every(isBlank)) {
      const closing = open ? [open.mark.repeat(open.size)] : [];
      pieces.push({ text: [...repeated, ...own, ...closing].join('\n') + definitions, plain: false, continued: false });
    }
    begin();
  };
  begin();
  for (const line of lines) {
    const costs = lineCost(line);
    if (costs > LINE_COST) {
      flush();
      pieces.push(...plainPieces(line));
      begin();
      continue;
    }
    // An indented line may go on with a list item above it: cut before it
    // only inside a code block, or when the piece would grow far too big.
    const cuttable = open !== null || !/^[ \t]/.test(line) || cost + costs > LINE_COST;
    if (own.length > 0 && cost + costs > PIECE_COST && cuttable) flush();
    const before = open;
    open = fenceAfter(line, open);
    if (before === null && open !== null) opener = line;
    // The closing fence of a code block the last piece already closed.
    if (before !== null && open === null && own.length === 0 && repeated.includes(opener)) {
      begin();
      continue;
    }
    own.push(line);
    cost += costs;
  }
  flush();
  return pieces;
}

/**
 * `text` in pieces to parse apart: the whole text as one piece when it costs
 * no more than WHOLE_COST (nearly every message), else blocks gathered into
 * pieces of about PIECE_COST, big blocks cut between their lines, and lines costlier
 * than LINE_COST shown as they stand. The link and footnote definitions are
 * repeated in every piece, so references still resolve.
 */
export function markdownPieces(text: string): MarkdownPiece[] {
  if (markdownCost(text) <= WHOLE_COST && !text.split('\n').some((line) => nesting(line) > NESTING_LIMIT)) {
    return [{ text, plain: false, continued: false }];
  }
  const { blocks, definitions } = blocksOf(text.split('\n'));
  const repeated = definitions.join('\n');
  const suffix = repeated.length > 0 && repeated.length <= DEFINITIONS_LIMIT ? `\n\n${repeated}` : '';
  const pieces: MarkdownPiece[] = [];
  let gathered: string[] = [];
  const suffixCost = markdownCost(suffix);
  let cost = suffixCost;
  const flush = () => {
    if (gathered.every(isBlank)) {
      gathered = [];
      return;
    }
    pieces.push({ text: gathered.join('\n') + suffix, plain: false, continued: false });
    gathered = [];
    cost = suffixCost;
  };
  for (const block of blocks) {
    const blockCost = block.reduce((total, line) => total + lineCost(line), 0);
    if (blockCost + suffixCost > PIECE_COST) {
      flush();
      pieces.push(...splitBlock(block, suffix));
      continue;
    }
    if (gathered.length > 0 && cost + blockCost > PIECE_COST) flush();
    gathered.push(...block);
    cost += blockCost;
  }
  flush();
  return pieces;
}
