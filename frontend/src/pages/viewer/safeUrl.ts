// Which link addresses of transcript text stay links: the web, chat and mail
// schemes and addresses relative to the page. The scheme is read from the
// address as a browser parses it, so letter case, tabs, line breaks and
// character references cannot smuggle another scheme past the check.
const ALLOWED_SCHEMES: ReadonlySet<string> = new Set(['http:', 'https:', 'irc:', 'ircs:', 'mailto:', 'xmpp:']);

export function safeLinkAddress(address: string | null | undefined): string {
  if (typeof address !== 'string') return '';
  // What a browser drops before it reads a scheme: leading controls and
  // blanks, and tabs and line breaks anywhere.
  const compact = address.replace(/^[\u0000-\u0020]+/, '').replace(/[\t\n\r]/g, '');
  const colon = compact.indexOf(':');
  const boundary = compact.search(/[/?#]/);
  if (colon < 0 || (boundary >= 0 && boundary < colon)) {
    // No scheme: relative to the page. "//host" would leave it, so it needs
    // an allowed scheme of its own.
    return compact.startsWith('//') || compact.startsWith('\\\\') ? '' : address;
  }
  // A colon before any slash, question mark or hash names a scheme (a
  // relative address may not look like that), and the scheme must be one of ours.
  let protocol: string;
  try {
    protocol = new URL(compact).protocol;
  } catch {
    return '';
  }
  return ALLOWED_SCHEMES.has(protocol.toLowerCase()) ? address : '';
}

export function isInPageAddress(address: string): boolean {
  return address.startsWith('#');
}
