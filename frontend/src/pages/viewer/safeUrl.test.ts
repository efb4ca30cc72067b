import { describe, expect, it } from 'vitest';

import { safeLinkAddress } from './safeUrl';

describe('link addresses of transcript text', () => {
  const kept = [
    'https://example.com/a?b#c',
    'http://example.com',
    'HTTPS://EXAMPLE.COM',
    'mailto:someone@example.com',
    'irc://irc.example.net/chan',
    'ircs://irc.example.net/chan',
    'xmpp:someone@example.com',
    'docs/readme.md',
    '#fn-1',
    '?page=2',
  ];
  it.each(kept)('keeps %j', (address) => expect(safeLinkAddress(address)).toBe(address));

  const blanked = [
    'javascript:alert(1)',
    'JaVaScript:alert(1)',
    'java\tscript:alert(1)',
    'java\nscript:alert(1)',
    ' javascript:alert(1)',
    '\u0001javascript:alert(1)',
    'vbscript:msgbox(1)',
    'data:text/html,<script>alert(1)</script>',
    'file:///etc/passwd',
    '//evil.example/x',
    'ftp://example.com',
  ];
  it.each(blanked)('blanks %j', (address) => expect(safeLinkAddress(address)).toBe(''));
});
