// What the search page sends and marks, apart from its DOM.
import type { SearchHit } from '../../api/types';

export function searchTerms(query: string): string[] {
  const trimmed = query.trim();
  return trimmed === '' ? [] : trimmed.split(/\s+/u);
}

// Every word needs two characters, counted as code points (one emoji or one
// CJK character alone is too short).
export function isSearchable(query: string): boolean {
  const terms = searchTerms(query);
  return terms.length > 0 && terms.every((term) => Array.from(term).length >= 2);
}

export interface HighlightPiece {
  text: string;
  marked: boolean;
}

function escapePattern(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The distinct words of a query, longest first, and one case-insensitive
// pattern matching any of them (so "ab abc" matches "abc" whole).
function queryPattern(query: string, locale?: string): { seen: Map<string, number>; pattern: RegExp } | null {
  const seen = new Map<string, number>();
  const words: string[] = [];
  for (const word of query.split(/\s+/u)) {
    if (word === '') continue;
    const lower = word.toLocaleLowerCase(locale);
    if (seen.has(lower)) continue;
    seen.set(lower, seen.size);
    words.push(word);
  }
  if (words.length === 0) return null;
  words.sort((a, b) => b.length - a.length);
  return { seen, pattern: new RegExp(`(${words.map(escapePattern).join('|')})`, 'giu') };
}

// The text split at every word of the query, longer words tried first so
// "ab abc" marks "abc" whole; a piece is marked when it equals a word,
// ignoring case.
export function highlightPieces(text: string, query: string, locale?: string): HighlightPiece[] {
  const words = queryPattern(query, locale);
  if (!words) return [{ text, marked: false }];
  const pieces: HighlightPiece[] = [];
  for (const piece of text.split(words.pattern)) {
    if (piece === '') continue;
    pieces.push({ text: piece, marked: words.seen.has(piece.toLocaleLowerCase(locale)) });
  }
  return pieces;
}

// Where the words of the query stand closest together: the start of the
// shortest stretch of the text that holds every word found in it (a hit for
// "Paragraph 45" is about paragraph 45, not the first "Paragraph"). -1 when
// no word is found.
export function closestMatch(text: string, query: string, locale?: string): number {
  const words = queryPattern(query, locale);
  if (!words) return -1;
  const found: { at: number; end: number; word: number }[] = [];
  for (const match of text.matchAll(words.pattern)) {
    const word = words.seen.get(match[0].toLocaleLowerCase(locale));
    if (word === undefined) continue;
    // One word: its first place is the answer (a common word is found
    // thousands of times in a long text).
    if (words.seen.size === 1) return match.index;
    found.push({ at: match.index, end: match.index + match[0].length, word });
  }
  if (found.length === 0) return -1;
  const wanted = new Set(found.map((match) => match.word)).size;
  // A window over the matches in text order, shrunk from the left while it
  // still holds every word.
  const inWindow = new Map<number, number>();
  let best = { at: found[0]!.at, length: Infinity };
  let left = 0;
  for (const match of found) {
    inWindow.set(match.word, (inWindow.get(match.word) ?? 0) + 1);
    while (inWindow.size === wanted) {
      const first = found[left]!;
      const length = match.end - first.at;
      if (length < best.length) best = { at: first.at, length };
      const leftCount = inWindow.get(first.word)! - 1;
      if (leftCount === 0) inWindow.delete(first.word);
      else inWindow.set(first.word, leftCount);
      left += 1;
    }
  }
  return best.at;
}

export function copyKey(hit: Pick<SearchHit, 'session_id' | 'message_id'>, pair: boolean): string {
  return `${hit.session_id}:${hit.message_id}:${pair ? 'true' : 'false'}`;
}

export function hitExportKey(hit: Pick<SearchHit, 'session_id' | 'message_id'>, scope: string, word: boolean): string {
  return `${hit.session_id}:${hit.message_id}:${scope}${word ? ':word' : ''}`;
}

export function canCopyPair(hit: Pick<SearchHit, 'role' | 'question'>): boolean {
  return hit.role === 'assistant' && typeof hit.question === 'string' && hit.question !== '';
}

export function copyText(
  hit: Pick<SearchHit, 'body' | 'question'>,
  pair: boolean,
  labels: { question: string; answer: string },
): string {
  if (!pair) return hit.body;
  return `${labels.question}\n${hit.question ?? ''}\n\n${labels.answer}\n${hit.body}`;
}

// The part of a long text a hit shows: about `length` characters from a little
// before where the words of the query stand closest together, so the match
// is in sight; "…" marks what was left out.
export function snippetAround(text: string, query: string, length = 600, locale?: string): string {
  if (text.length <= length) return text;
  const first = closestMatch(text, query, locale);
  let start = first > 120 ? first - 120 : 0;
  if (start > 0) {
    const blank = text.lastIndexOf(' ', start + 20);
    if (blank > start - 40 && blank < start + 20) start = blank + 1;
    // Never start inside a surrogate pair.
    const code = text.charCodeAt(start);
    if (code >= 0xdc00 && code <= 0xdfff) start += 1;
  }
  let end = Math.min(text.length, start + length);
  const code = text.charCodeAt(end - 1);
  if (end < text.length && code >= 0xd800 && code <= 0xdbff) end -= 1;
  return `${start > 0 ? '…' : ''}${text.slice(start, end)}${end < text.length ? '…' : ''}`;
}
