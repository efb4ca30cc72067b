// The icon of an AI tool by its name.
import { AGENT_ICONS } from './agentIconTable';

export const INVERT_ON_DARK: ReadonlySet<string> = new Set(['chatgpt', 'codex']);

// "Claude Code" and "claude-code" both become claude_code.
export function normaliseToolName(name: string): string {
  return name.trim().toLowerCase().replace(/[\s-]+/g, '_');
}

export function agentIconPath(name: string | null | undefined): string | null {
  if (!name) return null;
  const key = normaliseToolName(name);
  if (!Object.hasOwn(AGENT_ICONS, key)) return null;
  return `/agent-icons/${AGENT_ICONS[key as keyof typeof AGENT_ICONS]}`;
}

// The first character (a whole code point, never half of a surrogate pair)
// in upper case.
export function fallbackLetter(name: string | null | undefined, given?: string): string {
  if (given) return given;
  const first = name ? Array.from(name.trim())[0] : undefined;
  return first ? first.toUpperCase() : 'A';
}
