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

// The text split at every word of the query, longer words tried first so
// "ab abc" marks "abc" whole; a piece is marked when it equals a word,
// ignoring case.
export function highlightPieces(text: string, query: string, locale?: string): HighlightPiece[] {
  const seen = new Set<string>();
  const words: string[] = [];
  for (const word of query.split(/\s+/u)) {
    if (word === '') continue;
    const lower = word.toLocaleLowerCase(locale);
    if (seen.has(lower)) continue;
    seen.add(lower);
    words.push(word);
  }
  if (words.length === 0) return [{ text, marked: false }];
  words.sort((a, b) => b.length - a.length);
  const pattern = new RegExp(`(${words.map(escapePattern).join('|')})`, 'giu');
  const pieces: HighlightPiece[] = [];
  for (const piece of text.split(pattern)) {
    if (piece === '') continue;
    pieces.push({ text: piece, marked: seen.has(piece.toLocaleLowerCase(locale)) });
  }
  return pieces;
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
// before the first word of the query, so the match is in sight; "…" marks what
// was left out.
export function snippetAround(text: string, query: string, length = 600): string {
  if (text.length <= length) return text;
  const lower = text.toLowerCase();
  let first = -1;
  for (const word of query.split(/\s+/u)) {
    if (word === '') continue;
    const at = lower.indexOf(word.toLowerCase());
    if (at >= 0 && (first < 0 || at < first)) first = at;
  }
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
