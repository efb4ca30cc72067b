// @vitest-environment node
import { beforeAll, describe, expect, it } from 'vitest';
import { AGENT_ICONS } from './agentIconTable';

// Node's own modules, loaded by a computed name so that the page's type check
// needs no Node typings; only the few calls used here are typed.
interface NodeFs {
  readFileSync(path: URL): Uint8Array;
}
interface NodeChildProcess {
  execFileSync(file: string, args: string[]): unknown;
}
interface NodeProcess {
  execPath: string;
}
interface NodeUrl {
  fileURLToPath(url: URL): string;
}
const load = <T>(name: string): Promise<T> => import(/* @vite-ignore */ name) as Promise<T>;

const SCRIPT = new URL('../../scripts/draw-icons.mjs', import.meta.url);
const ICONS = new URL('../../generated/public/agent-icons/', import.meta.url);
const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

let fs: NodeFs;
let drawIcons: () => void;

beforeAll(async () => {
  fs = await load<NodeFs>('node:fs');
  const { execFileSync } = await load<NodeChildProcess>('node:child_process');
  const { default: process } = await load<{ default: NodeProcess }>('node:process');
  const { fileURLToPath } = await load<NodeUrl>('node:url');
  drawIcons = () => execFileSync(process.execPath, [fileURLToPath(SCRIPT)]);
  drawIcons();
});

const files = [...new Set(Object.values(AGENT_ICONS))];
const read = (file: string) => fs.readFileSync(new URL(file, ICONS));

describe('AGENT_ICONS', () => {
  it('maps 50 names to 49 files, chatgpt sharing the codex icon', () => {
    expect(Object.keys(AGENT_ICONS)).toHaveLength(50);
    expect(files).toHaveLength(49);
    expect(AGENT_ICONS.chatgpt).toBe(AGENT_ICONS.codex);
    expect(AGENT_ICONS.omp_agent).toBe('oh_my_pi.svg');
  });

  it('has every file drawn, PNGs as 64 by 64 RGBA images and SVGs as drawings', () => {
    for (const file of files) {
      const bytes = read(file);
      if (file.endsWith('.png')) {
        expect([...bytes.subarray(0, 8)], file).toEqual(PNG_SIGNATURE);
        const header = new DataView(bytes.buffer, bytes.byteOffset + 16, 10);
        expect([header.getUint32(0), header.getUint32(4), header.getUint8(8), header.getUint8(9)], file).toEqual([64, 64, 8, 6]);
      } else {
        expect(new TextDecoder().decode(bytes), file).toMatch(/^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg"[^>]*>[\s\S]*<\/svg>\n$/);
      }
    }
  });

  it('draws the same bytes on every run', () => {
    const first = files.map(read);
    drawIcons();
    expect(files.map(read)).toEqual(first);
  });
});
