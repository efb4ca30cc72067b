// Which messages and parts a conversation shows under the chosen display
// fields, and the counts beside each field.
import type { ContentPart, DisplayField, Message } from '../../api/types';
import { leadDefinitions } from './textReferences';

export const DISPLAY_FIELDS: readonly DisplayField[] = [
  'user',
  'assistant',
  'tool_call',
  'tool_result',
  'system',
  'evidence',
  'unknown',
];

export const DISPLAY_FIELD_LABEL_KEYS: Readonly<Record<DisplayField, string>> = {
  user: 'settings.fieldUser',
  assistant: 'settings.fieldAssistant',
  tool_call: 'settings.fieldToolCall',
  tool_result: 'settings.fieldToolResult',
  system: 'settings.fieldSystem',
  evidence: 'settings.fieldEvidence',
  unknown: 'settings.fieldUnknown',
};

export type DisplayFieldCounts = Record<DisplayField, number>;

// The field a message's own content needs (text, quotes, references).
function roleField(role: string): DisplayField {
  switch (role) {
    case 'user':
      return 'user';
    case 'assistant':
      return 'assistant';
    case 'system':
      return 'system';
    case 'tool':
      return 'tool_result';
    default:
      return 'unknown';
  }
}

function partField(part: ContentPart, role: string): DisplayField {
  switch (part.type) {
    case 'tool_call':
      return 'tool_call';
    case 'tool_result':
      return 'tool_result';
    case 'unknown':
      return 'unknown';
    case 'text':
    case 'quoted_content':
    case 'file_reference':
    case 'image_reference':
      return roleField(role);
    default:
      return 'unknown';
  }
}

export function displayFieldCounts(messages: readonly Message[]): DisplayFieldCounts {
  const counts: DisplayFieldCounts = {
    user: 0,
    assistant: 0,
    tool_call: 0,
    tool_result: 0,
    system: 0,
    evidence: 0,
    unknown: 0,
  };
  for (const message of messages) {
    const parts = message.content ?? [];
    const role = message.role;
    if (role === 'user') counts.user++;
    else if (role === 'system') counts.system++;
    else if (role === 'assistant') {
      const ownContent = parts.some((part) => part.type !== 'tool_call' && part.type !== 'tool_result');
      if (ownContent || parts.length === 0) counts.assistant++;
    } else if (role === 'tool') {
      if (!parts.some((part) => part.type === 'tool_call' || part.type === 'tool_result')) counts.tool_result++;
    } else {
      counts.unknown++;
    }
    for (const part of parts) {
      if (part.type === 'tool_call') counts.tool_call++;
      else if (part.type === 'tool_result') counts.tool_result++;
      else if (part.type === 'unknown' && roleField(role) !== 'unknown') counts.unknown++;
    }
    counts.evidence += message.evidence?.length ?? 0;
  }
  return counts;
}

// The messages that stay, each with only its passing parts. A message keeps
// its identity (the same object) when every part passes, so views built from
// it are not rebuilt.
export function filterMessages(messages: readonly Message[], fields: readonly string[]): Message[] {
  const selected = new Set(fields);
  const out: Message[] = [];
  for (const message of messages) {
    const parts = message.content ?? [];
    // Counted first, and copied only when a part is left out: a conversation
    // of thousands of messages is filtered as it opens.
    let passingCount = 0;
    for (const part of parts) if (selected.has(partField(part, message.role))) passingCount += 1;
    const hasEvidence = (message.evidence?.length ?? 0) > 0;
    const keep =
      passingCount > 0 ||
      (selected.has('evidence') && hasEvidence) ||
      (parts.length === 0 && selected.has(roleField(message.role)));
    if (!keep) continue;
    if (passingCount === parts.length) out.push(message);
    else out.push({ ...message, content: parts.filter((part) => selected.has(partField(part, message.role))) });
  }
  return out;
}

/**
 * The field that hides the text of a search hit in `message`, or null when
 * the text is shown. A hit is found in a message's own text, which passes
 * by its role's field alone.
 */
export function hidingField(message: Message, fields: readonly string[]): DisplayField | null {
  const field = roleField(message.role);
  return fields.includes(field) ? null : field;
}

/** The fields with `field` added, in their fixed order. */
export const withField = (fields: readonly string[], field: DisplayField): DisplayField[] =>
  DISPLAY_FIELDS.filter((known) => known === field || fields.includes(known));

export const LONG_MESSAGE_LIMIT = 900;

// Text of more than 900 UTF-16 code units starts collapsed.
export function isLongMessage(message: Message): boolean {
  let length = 0;
  for (const part of message.content ?? []) {
    if (part.type === 'text' || part.type === 'quoted_content') {
      length += typeof part.text === 'string' ? part.text.length : 0;
      if (length > LONG_MESSAGE_LIMIT) return true;
    }
  }
  return false;
}

export const LEAD_CHARACTERS = 1000;

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

// The start of a long Markdown text, enough to fill a collapsed card, so a
// collapsed message is parsed, drawn and laid out for what can be seen, not
// for all of it. Past `characters` (several times what the card shows of any
// kind of text) it ends at the next line; a code block open there is closed.
// The link and footnote definitions of the rest that the lead uses are kept
// (the notes whole), so references in the lead still resolve.
export function markdownLead(text: string, characters = LEAD_CHARACTERS): string {
  if (text.length <= characters) return text;
  const lines = text.split('\n');
  let length = 0;
  let fence: { mark: string; size: number } | null = null;
  let cut = lines.length;
  let closing = '';
  for (let i = 0; i < lines.length; i += 1) {
    if (length >= characters) {
      cut = i;
      if (fence) closing = `\n${fence.mark.repeat(fence.size)}`;
      break;
    }
    const line = lines[i]!;
    const marker = FENCE.exec(line);
    if (marker) {
      const run = marker[1]!;
      if (fence === null) fence = { mark: run[0]!, size: run.length };
      else if (run[0] === fence.mark && run.length >= fence.size && line.trim() === run) fence = null;
    }
    length += line.length + 1;
  }
  let lead = cut >= lines.length ? text : lines.slice(0, cut).join('\n');
  // One enormous line (a minified file) has no place to cut: take characters.
  if (lead.length > 2 * characters) {
    let end = 2 * characters;
    const code = lead.charCodeAt(end - 1);
    if (code >= 0xd800 && code <= 0xdbff) end -= 1;
    lead = lead.slice(0, end);
  }
  if (lead === text) return text;
  return `${lead}${closing}${leadDefinitions(lead, lines.slice(cut))}`;
}
