// Which link addresses of transcript text stay links: the web, chat and mail
// schemes and addresses relative to the page. The scheme is read from the
// address as a browser parses it, so letter case, tabs, line breaks and
// character references cannot smuggle another scheme past the check.
const ALLOWED_SCHEMES: ReadonlySet<string> = new Set(['http:', 'https:', 'irc:', 'ircs:', 'mailto:', 'xmpp:']);

export function safeLinkAddress(address: string | null | undefined): string {
  if (typeof address !== 'string') return '';
  // What a browser strips before it reads a scheme.
  const cleaned = address.replace(/[\u0000-\u0020]+/g, (run, offset: number) => (offset === 0 ? '' : run));
  const compact = cleaned.replace(/[\t\n\r]/g, '');
  const scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(compact);
  if (!scheme) {
    // No scheme: relative to the page. "//host" would leave it, so it needs
    // an allowed scheme of its own.
    return compact.startsWith('//') || compact.startsWith('\\\\') ? '' : address;
  }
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
