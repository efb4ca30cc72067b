// One line of text for any failure: a plain text as it is, a coded error by its
// dictionary text, a bare message as sent, anything else the generic text.
import { hasText, text } from './i18n';

export function errorCode(value: unknown): string | null {
  if (value !== null && typeof value === 'object' && typeof (value as { code?: unknown }).code === 'string') {
    return (value as { code: string }).code;
  }
  return null;
}

export function errorTextForCode(code: string): string {
  const key = `errors.${code}`;
  // Only a text counts: a code that names a family of the dictionary
  // ("application") is as unknown as one the dictionary lacks.
  if (code !== '' && hasText(key)) return text(key);
  return text('errors.unknownWithCode', { code });
}

// The reason a coded error's details give, when the dictionary has a text for it.
function reasonText(value: object): string | null {
  const details = (value as { details?: unknown }).details;
  if (details === null || typeof details !== 'object') return null;
  const reason = (details as { reason?: unknown }).reason;
  if (typeof reason !== 'string' || !/^[a-z_]+$/.test(reason)) return null;
  const key = `errors.reasons.${reason}`;
  return hasText(key) ? text(key) : null;
}

export function errorText(value: unknown): string {
  if (typeof value === 'string') return value;
  const code = errorCode(value);
  if (code !== null) return reasonText(value as object) ?? errorTextForCode(code);
  if (value !== null && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string') {
    return (value as { message: string }).message;
  }
  return text('errors.generic');
}
