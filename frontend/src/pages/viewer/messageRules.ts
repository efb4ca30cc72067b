// Which messages and parts a conversation shows under the chosen display
// fields, and the counts beside each field.
import type { ContentPart, DisplayField, Message } from '../../api/types';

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
    const passing = parts.filter((part) => selected.has(partField(part, message.role)));
    const hasEvidence = (message.evidence?.length ?? 0) > 0;
    const keep =
      passing.length > 0 ||
      (selected.has('evidence') && hasEvidence) ||
      (parts.length === 0 && selected.has(roleField(message.role)));
    if (!keep) continue;
    out.push(passing.length === parts.length ? message : { ...message, content: passing });
  }
  return out;
}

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
