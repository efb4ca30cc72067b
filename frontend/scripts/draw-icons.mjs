// Writes the page's icons into generated/public (filled in by the icon drawing).
import { mkdirSync, writeFileSync } from 'node:fs';
mkdirSync(new URL('../generated/public/agent-icons/', import.meta.url), { recursive: true });
writeFileSync(new URL('../generated/public/app-icon.svg', import.meta.url), '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512"/>');
