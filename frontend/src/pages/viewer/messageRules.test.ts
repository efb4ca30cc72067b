import { describe, expect, it } from 'vitest';

import type { ContentPart, Message } from '../../api/types';
import { displayFieldCounts, filterMessages, hidingField, isLongMessage, markdownLead, withField } from './messageRules';

let next = 0;
function message(role: string, content: ContentPart[], evidence = 0): Message {
  next += 1;
  return {
    message_id: `m${next}`,
    role,
    branch_id: null,
    created_at: null,
    content,
    evidence: Array.from({ length: evidence }, () => ({
      session_observation_id: 'o',
      source_artifact_id: 'a',
      source_artifact_hash: 'sha256:00',
      locator: { type: 'jsonl_line', line: 1 },
    })),
  };
}

const text = (value: string): ContentPart => ({ type: 'text', text: value });
const call: ContentPart = { type: 'tool_call', name: 'shell', arguments: {} };
const result: ContentPart = { type: 'tool_result', result: 'ok' };
const unknown: ContentPart = { type: 'unknown', source_type: 'x', value: 1 };

const user = message('user', [text('hi')], 1);
const assistantText = message('assistant', [text('yes'), call], 1);
const assistantToolsOnly = message('assistant', [call]);
const assistantEmpty = message('assistant', []);
const toolBare = message('tool', [text('output')]);
const toolResult = message('tool', [result]);
const system = message('system', [text('rules')]);
const odd = message('narrator', [text('?')]);
const userWithUnknown = message('user', [unknown]);
const userEmpty = message('user', []);
const all = [user, assistantText, assistantToolsOnly, assistantEmpty, toolBare, toolResult, system, odd, userWithUnknown, userEmpty];

describe('displayFieldCounts', () => {
  it('counts each field as the viewer offers it', () => {
    expect(displayFieldCounts(all)).toEqual({
      user: 3,
      assistant: 2, // text, and no parts at all; tool calls alone do not count
      tool_call: 2,
      tool_result: 2, // the bare tool message and the result part
      system: 1,
      evidence: 2,
      unknown: 2, // the message of another role, and the unknown part of a user message
    });
  });
});

describe('filterMessages', () => {
  const ids = (messages: Message[]) => messages.map((m) => m.message_id);
  const cases: Array<[string, string[], Message[]]> = [
    ['assistant only: tool-only and tool messages go', ['assistant'], [assistantText, assistantEmpty]],
    ['evidence only: messages with evidence stay, with no parts', ['evidence'], [user, assistantText]],
    ['user: a user message with no parts stays', ['user'], [user, userEmpty]],
    ['tool results: bare tool messages and result parts', ['tool_result'], [toolBare, toolResult]],
    ['unknown: other roles and unknown parts', ['unknown'], [odd, userWithUnknown]],
    ['nothing selected', [], []],
  ];
  it.each(cases)('%s', (_name, fields, expected) => {
    expect(ids(filterMessages(all, fields))).toEqual(ids(expected));
  });

  it('keeps only the passing parts, and a message whose parts all pass unchanged', () => {
    const [kept] = filterMessages([assistantText], ['assistant']);
    expect(kept!.content).toEqual([text('yes')]);
    const [whole] = filterMessages([assistantText], ['assistant', 'tool_call']);
    expect(whole).toBe(assistantText);
    const [bare] = filterMessages([user], ['evidence']);
    expect(bare!.content).toEqual([]);
  });
});

describe('a search hit under the display fields', () => {
  it.each([
    ['an AI reply with AI replies unticked', assistantText, ['user', 'tool_call', 'evidence'], 'assistant'],
    ['an AI reply shown by its tool call alone', assistantText, ['tool_call'], 'assistant'],
    ['a user message with user messages unticked', user, ['assistant', 'evidence'], 'user'],
    ['a user message shown', user, ['user'], null],
  ])('%s', (_name, hit, fields, hiding) => expect(hidingField(hit, fields)).toBe(hiding));

  it('shows the hiding field among the others, in their fixed order', () => {
    expect(withField(['evidence', 'user'], 'assistant')).toEqual(['user', 'assistant', 'evidence']);
    expect(withField(['assistant'], 'assistant')).toEqual(['assistant']);
  });
});

describe('the long-message rule', () => {
  it.each([
    [[text('a'.repeat(900))], false],
    [[text('a'.repeat(901))], true],
    [[text('a'.repeat(450)), { type: 'quoted_content', text: 'b'.repeat(451) } as ContentPart], true],
    [[text('a'.repeat(899)), call], false],
    [[text('😀'.repeat(451))], true], // 902 code units
  ])('%#', (content, long) => expect(isLongMessage(message('user', content))).toBe(long));
});

describe('markdownLead', () => {
  const para = (word: string) => `${word} ${'x'.repeat(14)}`; // 16 characters and more
  it.each([
    ['a short text whole', 'short', 'short'],
    ['cut at the first line past the limit', [para('a'), '', para('b'), para('c'), '', para('d')].join('\n'), [para('a'), '', para('b')].join('\n')],
    [
      'a code block open at the cut is closed',
      ['~~~~', para('a'), para('b'), '', para('c'), '~~~~', '', para('d')].join('\n'),
      ['~~~~', para('a'), '~~~~'].join('\n'),
    ],
    [
      'a shorter fence does not close a longer one',
      ['````', '```', 'x', para('a'), para('b'), '````', '', para('d')].join('\n'),
      ['````', '```', 'x', para('a'), '````'].join('\n'),
    ],
    [
      'a code block closed before the cut stays as it is',
      ['```', 'x', '```', para('a'), para('b'), para('c')].join('\n'),
      ['```', 'x', '```', para('a')].join('\n'),
    ],
    [
      'the definitions of the rest are kept',
      [`${para('a')}[^n] [x][y]`, para('b'), '', para('c'), '[^n]: The note.', '[y]: https://example.com'].join('\n'),
      [`${para('a')}[^n] [x][y]`, '', '[^n]: The note.', '[y]: https://example.com'].join('\n'),
    ],
    [
      'only the definitions the lead uses are kept, a note whole',
      [`${para('a')}[^n] [x][y]`, para('b'), '', para('c'), '', '[z]: https://example.com/z', '[y]: https://example.com', '', '[^n]: The note,', 'in two lines.', '', '    And more.', '[^m]: Another.'].join('\n'),
      [`${para('a')}[^n] [x][y]`, '', '[y]: https://example.com', '', '[^n]: The note,', 'in two lines.', '', '    And more.'].join('\n'),
    ],
    ['one enormous line is cut by characters', 'y'.repeat(200), 'y'.repeat(40)],
  ])('%s', (_name, text, lead) => expect(markdownLead(text, 20)).toBe(lead));
});
