// The link and footnote definitions of a text drawn in pieces, and what each
// piece needs of them. Each piece is parsed on its own, and a reference in it
// (`[text][ref]`, a shortcut `[ref]`, a note's `[^n]`) is a link only when
// the text parsed holds its definition, which may stand anywhere in the
// message, most often at its end. So the definitions and the references are
// read once, and each piece is given, after its own lines, the definitions
// of the references it holds: what it costs to parse grows with what it
// uses, never with all that a long message defines.
//
// The notes are drawn once for the whole text, after its last piece, from a
// text of their own: the references of the whole text in their order (so the
// notes are numbered as the whole text numbers them), then the notes
// referred to, with the definitions their own references use. A piece is
// given its notes' definitions empty, only so its references parse as
// references: each then carries its note's number and its place among the
// references to that note, which the note's back links name (see
// MarkdownView).

/** A footnote reference of a piece, as the whole text numbers it. */
export interface NoteReference {
  /** Where the reference (its `[`) stands in the piece's text (in the whole text, from `notesIn`). */
  at: number;
  /** Its note's number in the whole text, from 1. */
  number: number;
  /** Which reference to that note it is, in the whole text, from 1. */
  again: number;
}

/** A place in the text and the definition named there. */
interface Use {
  at: number;
  key: string;
  note: boolean;
}

export interface TextReferences {
  /** Whether the text defines notes: its pieces' references are drawn apart from their notes. */
  readonly notesApart: boolean;
  /**
   * The definitions of the references standing in the ranges of the text, to
   * go after a piece's own lines ('' when there are none).
   */
  definitionsFor(ranges: readonly (readonly [number, number])[]): string;
  /** What parsing the definitions of the references in [from, to) costs, about. */
  definitionsCost(from: number, to: number): number;
  /** The footnote references standing in [from, to), with where they stand in the whole text. */
  notesIn(from: number, to: number): NoteReference[];
  /** The text the notes are drawn from, or null when no note is referred to. */
  readonly notes: string | null;
  /** Where the notes drawn there stand in the text, as [start, end) stretches. */
  readonly noteSpans: readonly (readonly [number, number])[];
}

// The label a reference and a definition are matched by: case and runs of
// blanks do not count.
const labelKey = (label: string) => label.replace(/[\t\n\r ]+/g, ' ').trim().toLowerCase().toUpperCase();

const LABEL_MAX = 999;
const LINK_DEFINITION = /^ {0,3}\[((?:\\.|[^\\[\]])+)\]:/;
const NOTE_DEFINITION = /^ {0,3}\[\^((?:\\\S|[^\s\\[\]])+)\]:/;
// What comes after a definition's label: its destination, then maybe a title.
const DESTINATION = /^[ \t]*(?:<(?:\\.|[^\\<>\n])*>|(?:\\.|[^\s\x00-\x1f()\\]|\((?:\\.|[^\s\x00-\x1f()\\])*\))+)/;
const TITLE = /^(?:"(?:\\.|[^\\"])*"|'(?:\\.|[^\\'])*'|\((?:\\.|[^\\()])*\))[ \t]*$/;
// Lines a paragraph ends at (a heading, a quote, a list item, a rule, a fence, a note).
const STARTS_BLOCK = /^ {0,3}(?:#{1,6}(?:[ \t]|$)|>|[-*+][ \t]|1[.)][ \t]|(?:\*[ \t]*){3,}$|(?:-[ \t]*){3,}$|(?:_[ \t]*){3,}$|`{3}|~{3}|\[\^[^\]\s]+\]:)/;
const HEADING_OR_RULE = /^ {0,3}(?:#{1,6}(?:[ \t]|$)|(?:\*[ \t]*){3,}$|(?:-[ \t]*){3,}$|(?:_[ \t]*){3,}$)/;
const LIST_ITEM = /^ {0,3}(?:[-*+]|\d{1,9}[.)])(?:[ \t]|$)/;
const CODE_INDENT = /^(?: {4}| {0,3}\t)/;

// (Looked for, not trimmed: a long line is not copied to be told blank.)
const isBlank = (line: string) => !/\S/.test(line);

// The lines a link reference definition starting at line `i` takes (the
// destination and the title may each stand on the next line), or 0 when
// the line starts none: a line that only looks like one (`[Edit]: moved
// the files`) is a paragraph's, and given to other pieces it would be drawn there.
function definitionLines(lines: readonly string[], i: number): number {
  const head = LINK_DEFINITION.exec(lines[i]!);
  if (!head || head[1]!.startsWith('^') || head[1]!.trim() === '' || head[1]!.length > LABEL_MAX) return 0;
  let count = 1;
  let rest = lines[i]!.slice(head[0].length);
  if (isBlank(rest)) {
    if (i + 1 >= lines.length || isBlank(lines[i + 1]!)) return 0;
    rest = lines[i + 1]!;
    count = 2;
  }
  const destination = DESTINATION.exec(rest);
  if (!destination) return 0;
  const after = rest.slice(destination[0].length);
  if (isBlank(after)) {
    const next = lines[i + count];
    return next !== undefined && TITLE.test(next.trimStart()) ? count + 1 : count;
  }
  return /^[ \t]/.test(after) && TITLE.test(after.trimStart()) ? count : 0;
}

// The lines a note starting at line `i` takes: it goes on over blank lines
// and indented ones, and over the lines that go on with its paragraph (not
// over the blank lines after it).
function noteLines(lines: readonly string[], i: number): number {
  let paragraph = !isBlank(lines[i]!.replace(NOTE_DEFINITION, ''));
  let end = i + 1;
  for (let next = i + 1; next < lines.length; next += 1) {
    const line = lines[next]!;
    const blank = isBlank(line);
    if (!blank && !CODE_INDENT.test(line) && !(paragraph && !STARTS_BLOCK.test(line))) break;
    if (!blank) end = next + 1;
    paragraph = !blank;
  }
  return end - i;
}

// The brackets of a stretch of text outside code spans, as places and the
// labels inside them: `[a][b]` gives both. A backtick run opens a code span
// closed by the next run of the same length. (The text is searched from one
// mark to the next, not read a character at a time: a megabyte is read for
// each long message opened.)
const MARK = /[\\`[]/g;
const LABEL = /\[((?:\\[^]|[^\\[\]]){1,999})\]/y;

function bracketsIn(text: string, base: number, found: { at: number; label: string }[]): void {
  // The backtick runs by length, in order, and how far each list was read.
  const runs = new Map<number, number[]>();
  const runEnd = (at: number) => {
    let end = at;
    while (text.charCodeAt(end) === 0x60) end += 1;
    return end;
  };
  for (let at = text.indexOf('`'); at >= 0; ) {
    const end = runEnd(at);
    const known = runs.get(end - at);
    if (known) known.push(at);
    else runs.set(end - at, [at]);
    at = text.indexOf('`', end);
  }
  const read = new Map<number, number>();
  for (MARK.lastIndex = 0; ; ) {
    const mark = MARK.exec(text);
    if (!mark) break;
    const at = mark.index;
    const code = text.charCodeAt(at);
    if (code === 0x5c) {
      MARK.lastIndex = at + 2;
    } else if (code === 0x60) {
      const end = runEnd(at);
      const size = end - at;
      const starts = runs.get(size)!;
      let next = read.get(size) ?? 0;
      while (next < starts.length && starts[next]! <= at) next += 1;
      read.set(size, next + 1);
      // Closed: on past the code; else the run is text.
      MARK.lastIndex = next < starts.length ? starts[next]! + size : end;
    } else {
      LABEL.lastIndex = at;
      const label = LABEL.exec(text);
      if (label) {
        found.push({ at: base + at, label: label[1]! });
        // On at the `]`, so a `[` right after it is read too.
        MARK.lastIndex = at + label[0].length - 1;
      }
    }
  }
}

// The lines of a note's body, taken out of the note (its first line after
// the label, the others without the indentation that keeps them in it).
const noteBody = (source: string) =>
  source
    .replace(NOTE_DEFINITION, '')
    .split('\n')
    .map((line) => line.replace(/^(?: {1,4}|\t)/, ''))
    .join('\n');

const NO_REFERENCES: TextReferences = {
  notesApart: false,
  definitionsFor: () => '',
  definitionsCost: () => 0,
  notesIn: () => [],
  notes: null,
  noteSpans: [],
};

/**
 * Reads the definitions and references of a text, in `lines` that start at
 * `offsets`. `code`: the lines of fenced code; `asItStands`: whether a line
 * (by its index) is shown as it stands, not parsed (its references are
 * none); `cost`: what parsing a text costs.
 */
export function readReferences(
  text: string,
  lines: readonly string[],
  offsets: readonly number[],
  code: Uint8Array,
  asItStands: (index: number) => boolean,
  cost: (text: string) => number,
): TextReferences {
  const links = new Map<string, string>();
  const notes = new Map<string, { label: string; source: string; span: [number, number] }>();
  // The lines whose references count: outside code, definitions and notes.
  const counted = new Uint8Array(lines.length);
  let previous: 'blank' | 'paragraph' | 'code' | 'other' = 'blank';
  let list = false;
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i]!;
    const blank = isBlank(line);
    if (code[i]) {
      previous = 'other';
      continue;
    }
    if (blank) {
      previous = previous === 'code' ? 'code' : 'blank';
      continue;
    }
    const noteHead = NOTE_DEFINITION.exec(line);
    if (noteHead && noteHead[1]!.length <= LABEL_MAX) {
      const count = noteLines(lines, i);
      const key = labelKey(noteHead[1]!);
      const span: [number, number] = [offsets[i]!, offsets[i + count - 1]! + lines[i + count - 1]!.length];
      if (!notes.has(key)) notes.set(key, { label: noteHead[1]!, source: text.slice(...span), span });
      i += count - 1;
      previous = 'other';
      continue;
    }
    if (previous !== 'paragraph') {
      const count = definitionLines(lines, i);
      if (count > 0) {
        const key = labelKey(LINK_DEFINITION.exec(line)![1]!);
        if (!links.has(key)) links.set(key, lines.slice(i, i + count).join('\n'));
        i += count - 1;
        previous = 'other';
        continue;
      }
    }
    // Indented after a blank (outside a list) or after indented code: code.
    if (CODE_INDENT.test(line) && (previous === 'code' || (previous === 'blank' && !list))) {
      previous = 'code';
      continue;
    }
    if (LIST_ITEM.test(line)) list = true;
    else if (previous === 'blank' && !/^[ \t]/.test(line)) list = false;
    counted[i] = asItStands(i) ? 0 : 1;
    previous = HEADING_OR_RULE.test(line) ? 'other' : 'paragraph';
  }
  if (links.size === 0 && notes.size === 0) return NO_REFERENCES;

  // The brackets of each run of counted lines.
  const brackets: { at: number; label: string }[] = [];
  for (let i = 0; i < lines.length; i += 1) {
    if (!counted[i] || isBlank(lines[i]!)) continue;
    let end = i;
    while (end < lines.length && counted[end] && !isBlank(lines[end]!)) end += 1;
    bracketsIn(text.slice(offsets[i]!, offsets[end - 1]! + lines[end - 1]!.length), offsets[i]!, brackets);
    i = end - 1;
  }
  const useOf = (label: string): { key: string; note: boolean } | null => {
    if (label.startsWith('^') && !/\s/.test(label)) {
      const key = labelKey(label.slice(1));
      if (notes.has(key)) return { key, note: true };
    }
    const key = labelKey(label);
    return links.has(key) ? { key, note: false } : null;
  };
  const uses: Use[] = [];
  for (const { at, label } of brackets) {
    const use = useOf(label);
    if (use) uses.push({ at, ...use });
  }

  // The notes, numbered by their first references; then the ones only
  // other notes refer to, as they are met.
  const numbers = new Map<string, number>();
  const again = new Map<string, number>();
  const placeOf = new Map<number, NoteReference>();
  const references: string[] = [];
  for (const use of uses) {
    if (!use.note) continue;
    if (!numbers.has(use.key)) numbers.set(use.key, numbers.size + 1);
    const count = (again.get(use.key) ?? 0) + 1;
    again.set(use.key, count);
    placeOf.set(use.at, { at: use.at, number: numbers.get(use.key)!, again: count });
    references.push(`[^${notes.get(use.key)!.label}]`);
  }
  let notesText: string | null = null;
  const noteSpans: [number, number][] = [];
  if (numbers.size > 0) {
    // (Sets keep their order: the notes as they are met, the links too.)
    const drawn = new Set(numbers.keys());
    const linked = new Set<string>();
    for (const key of drawn) {
      const inside: { at: number; label: string }[] = [];
      bracketsIn(noteBody(notes.get(key)!.source), 0, inside);
      for (const { label } of inside) {
        const use = useOf(label);
        if (use?.note) drawn.add(use.key);
        else if (use) linked.add(use.key);
      }
    }
    for (const key of drawn) noteSpans.push(notes.get(key)!.span);
    notesText = [
      references.join(' '),
      ...[...drawn].map((key) => notes.get(key)!.source),
      ...(linked.size > 0 ? [[...linked].map((key) => links.get(key)!).join('\n')] : []),
    ].join('\n\n');
  }

  const costs = new Map<string, number>();
  const definitionOf = (use: Use) => (use.note ? `[^${notes.get(use.key)!.label}]:` : links.get(use.key)!);
  const costOf = (use: Use) => {
    const id = `${use.note ? '^' : ''}${use.key}`;
    let known = costs.get(id);
    if (known === undefined) {
      known = cost(definitionOf(use)) + 1;
      costs.set(id, known);
    }
    return known;
  };
  // The uses in [from, to), by bisection (they are in the text's order).
  const usesIn = (from: number, to: number): Use[] => {
    let low = 0;
    let high = uses.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (uses[middle]!.at < from) low = middle + 1;
      else high = middle;
    }
    const found: Use[] = [];
    for (let i = low; i < uses.length && uses[i]!.at < to; i += 1) found.push(uses[i]!);
    return found;
  };
  const distinct = (found: Use[]) => {
    const seen = new Map<string, Use>();
    for (const use of found) seen.set(`${use.note ? '^' : ''}${use.key}`, use);
    return [...seen.values()];
  };
  return {
    notesApart: notes.size > 0,
    definitionsFor(ranges) {
      const used = distinct(ranges.flatMap(([from, to]) => usesIn(from, to)));
      if (used.length === 0) return '';
      // The links' first: a link's definition after a note's would go on with the note.
      const ordered = [...used.filter((use) => !use.note), ...used.filter((use) => use.note)];
      return `\n\n${ordered.map(definitionOf).join('\n')}`;
    },
    definitionsCost: (from, to) => distinct(usesIn(from, to)).reduce((total, use) => total + costOf(use), 0),
    notesIn: (from, to) =>
      usesIn(from, to)
        .filter((use) => use.note)
        .map((use) => placeOf.get(use.at)!),
    notes: notesText,
    noteSpans,
  };
}

/**
 * The definitions of the references in `lead`, the start of a text shown on
 * its own, from the lines after it (`rest`): the links', then the notes'
 * whole. The rest is only looked at for the labels the lead uses.
 */
export function leadDefinitions(lead: string, rest: readonly string[]): string {
  const brackets: { at: number; label: string }[] = [];
  bracketsIn(lead, 0, brackets);
  const used = new Set(brackets.map(({ label }) => (label.startsWith('^') ? `^${labelKey(label.slice(1))}` : labelKey(label))));
  if (used.size === 0) return '';
  const links: string[] = [];
  const notes: string[] = [];
  for (let i = 0; i < rest.length; i += 1) {
    const noteHead = NOTE_DEFINITION.exec(rest[i]!);
    if (noteHead) {
      const count = noteLines(rest, i);
      if (used.delete(`^${labelKey(noteHead[1]!)}`)) notes.push(rest.slice(i, i + count).join('\n'));
      i += count - 1;
      continue;
    }
    const head = LINK_DEFINITION.exec(rest[i]!);
    const count = head && used.has(labelKey(head[1]!)) ? definitionLines(rest, i) : 0;
    if (count === 0) continue;
    used.delete(labelKey(head![1]!));
    links.push(rest.slice(i, i + count).join('\n'));
    i += count - 1;
  }
  const given = [...(links.length > 0 ? [links.join('\n')] : []), ...notes];
  return given.length > 0 ? `\n\n${given.join('\n\n')}` : '';
}
