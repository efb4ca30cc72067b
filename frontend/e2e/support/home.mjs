// A generated home folder for the end-to-end tests: Claude Code transcripts
// under .claude/projects, Codex rollouts under .codex/sessions, and, when
// asked and present, copies of the shared real transcripts. Every generated
// session is described in the returned list, so a test can say what the page
// must show without reading the files again.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SAMPLES_DIR = path.resolve(here, '../../../../shared/samples');
export const DATA_FOLDER_NAME = 'com.quendrel.desktop';

const MINUTE = 60_000;
const DAY = 86_400_000;

// A fixed word that occurs in two messages of every filler session, so a
// search for it has more hits than one page of 40.
export const MANY_HITS_WORD = 'lattice';
// Occurs in one assistant answer (with its question) only.
export const SINGLE_HIT_WORD = 'quokka';
// A two-character term that occurs in one conversation only.
export const TWO_CHARACTER_TERM = 'ZX';
// Occurs once, in the last answer of the longest conversation.
export const DEEP_HIT_WORD = 'pangolin';

export const HOSTILE_MARK = '__quendrelPwned';

// One more than a page of the list.
export const GENERATED_SESSION_COUNT = 31;

// Local noon `days` calendar days before today; today's sessions are a few
// minutes old instead, so none lies in the future.
function localDay(days, minutesBack = 0) {
  if (days === 0) return Date.now() - (minutesBack + 2) * MINUTE;
  const d = new Date();
  d.setHours(12, 0, 0, 0);
  d.setDate(d.getDate() - days);
  return d.getTime() - minutesBack * MINUTE;
}

// The last millisecond of the local calendar day of a date text YYYY-MM-DD,
// as the page's date filter sends it.
export function endOfLocalDay(dateText) {
  const [y, m, d] = dateText.split('-').map(Number);
  return new Date(y, m - 1, d + 1, 0, 0, 0, 0).getTime() - 1;
}

// The local date text YYYY-MM-DD of `days` calendar days before today.
export function localDateText(days) {
  const d = new Date();
  d.setHours(12, 0, 0, 0);
  d.setDate(d.getDate() - days);
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

const iso = (ms) => new Date(ms).toISOString();
const uuidOf = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

// ----------------------------------------------------------------- records

function claudeRecord(session, type, uuid, timestamp, content) {
  return {
    type,
    sessionId: session.nativeId,
    uuid,
    cwd: session.cwd,
    timestamp: iso(timestamp),
    message: { role: type, content },
  };
}

// One JSON line per message of the session; `line` is the 1-based line each
// message lands on, which its evidence names.
function claudeLines(session) {
  const lines = [];
  session.messages.forEach((m, i) => {
    const uuid = `${session.nativeId.slice(0, 8)}-m${i}`;
    let record;
    if (m.role === 'user') record = claudeRecord(session, 'user', uuid, m.at, m.text);
    else if (m.role === 'assistant') {
      const blocks = [];
      if (m.text !== undefined) blocks.push({ type: 'text', text: m.text });
      if (m.toolCall) {
        blocks.push({ type: 'tool_use', id: m.toolCall.id, name: m.toolCall.name, input: m.toolCall.arguments });
      }
      record = claudeRecord(session, 'assistant', uuid, m.at, blocks);
    } else if (m.role === 'tool') {
      record = claudeRecord(session, 'user', uuid, m.at, [
        { type: 'tool_result', tool_use_id: m.toolResult.id, content: m.toolResult.output },
      ]);
    } else throw new Error(`no Claude Code record for role ${m.role}`);
    m.line = lines.length + 1;
    lines.push(JSON.stringify(record));
  });
  return lines;
}

function codexLines(session) {
  const lines = [
    JSON.stringify({
      timestamp: iso(session.createdAt),
      type: 'session_meta',
      payload: { id: session.nativeId, timestamp: iso(session.createdAt), cwd: session.cwd, originator: 'codex_cli_rs' },
    }),
  ];
  for (const m of session.messages) {
    let payload;
    if (m.role === 'user' || m.role === 'assistant') {
      const type = m.role === 'user' ? 'input_text' : 'output_text';
      payload = { type: 'message', role: m.role, content: [{ type, text: m.text }] };
    } else if (m.role === 'tool' && m.toolCall) {
      payload = {
        type: 'function_call',
        name: m.toolCall.name,
        arguments: JSON.stringify(m.toolCall.arguments),
        call_id: m.toolCall.id,
      };
    } else if (m.role === 'tool' && m.toolResult) {
      payload = { type: 'function_call_output', call_id: m.toolResult.id, output: m.toolResult.output };
    } else throw new Error(`no Codex record for role ${m.role}`);
    m.line = lines.length + 1;
    lines.push(JSON.stringify({ timestamp: iso(m.at), type: 'response_item', payload }));
  }
  return lines;
}

// ------------------------------------------------------------ the sessions

const MARKDOWN_ANSWER = [
  'Here is the release checklist.',
  '',
  '| Step | Owner | State |',
  '| --- | --- | --- |',
  '| Tag the build | Mira | done |',
  '| Publish notes | Ravi | open |',
  '',
  '- [x] Freeze the branch',
  '- [ ] Announce the release',
  '',
  'The notes follow the usual template.[^tpl]',
  '',
  '```bash',
  'git tag -s v1.4.0 -m "release 1.4.0"',
  '```',
  '',
  '[^tpl]: The template lives in docs/release.md.',
].join('\n');

export const LONG_ANSWER_PARAGRAPH =
  'The zebra migration moved every shard of the archive to the new layout in four passes. ';
const LONG_ANSWER = `${'The migration log, summarised. '}${LONG_ANSWER_PARAGRAPH.repeat(14)}The last line of the summary.`;

// Each payload, were it ever run or loaded, would leave a mark the tests look
// for: the global HOSTILE_MARK, a changed document title, or a request.
export const HOSTILE_PROMPT = `Show <img src=x onerror="window.${HOSTILE_MARK}=1">`;
export const HOSTILE_ANSWER = [
  `A script tag: <script>window.${HOSTILE_MARK}='script';document.title='pwned'</script>`,
  '',
  `An image tag: <img src=x onerror="window.${HOSTILE_MARK}='onerror'">`,
  '',
  `A link [x](javascript:window.${HOSTILE_MARK}='link') and [y](JaVaScript:window.${HOSTILE_MARK}='mixed').`,
  '',
  `An entity link [z](java&#x09;script:window.${HOSTILE_MARK}='tab') and [w](jav&#x61;script:window.${HOSTILE_MARK}='entity').`,
  '',
  `A tab link [t](<java\tscript:window.${HOSTILE_MARK}='raw-tab'>).`,
  '',
  'A tracking image: ![alt](http://127.0.0.1:1/track.png)',
  '',
  'A fine link [docs](https://example.com/docs).',
].join('\n');

// The 31 generated sessions: eight with something particular to show, and
// filler sessions that give the list its second page and the search its
// second page of hits.
function describeSessions() {
  const sessions = [];
  const add = (s) => {
    const n = sessions.length + 1;
    const nativeId = uuidOf(n);
    const updatedAt = localDay(s.days, s.minutesBack ?? n);
    const createdAt = updatedAt - (s.messages.length + 1) * MINUTE;
    const messages = s.messages.map((m, i) => ({ ...m, at: createdAt + (i + 1) * MINUTE }));
    sessions.push({ ...s, n, nativeId, updatedAt, createdAt, messages });
  };

  add({
    key: 'markdown',
    product: 'claude_code',
    cwd: '/home/dev/alpha',
    days: 1,
    title: 'Show the release checklist as a table',
    messages: [
      { role: 'user', text: 'Show the release checklist as a table' },
      { role: 'assistant', text: MARKDOWN_ANSWER },
    ],
  });
  add({
    key: 'long',
    product: 'codex',
    cwd: '/srv/gamma',
    days: 2,
    title: 'Summarise the zebra migration log',
    messages: [
      { role: 'user', text: 'Summarise the zebra migration log' },
      { role: 'assistant', text: LONG_ANSWER },
    ],
  });
  add({
    key: 'claude-tools',
    product: 'claude_code',
    cwd: '/home/dev/beta',
    days: 3,
    title: 'List the files in the repository',
    messages: [
      { role: 'user', text: 'List the files in the repository' },
      {
        role: 'assistant',
        text: 'Listing the files now.',
        toolCall: { id: 'toolu_01', name: 'Bash', arguments: { command: 'ls -la' } },
      },
      { role: 'tool', toolResult: { id: 'toolu_01', output: 'total 8\nREADME.md\nsrc' } },
      { role: 'assistant', text: 'The repository holds README.md and src.' },
    ],
  });
  add({
    key: 'codex-tools',
    product: 'codex',
    cwd: '/home/dev/beta',
    days: 4,
    title: 'Run the unit tests',
    messages: [
      { role: 'user', text: 'Run the unit tests' },
      { role: 'tool', toolCall: { id: 'call_01', name: 'shell', arguments: { command: ['npm', 'test'] } } },
      { role: 'tool', toolResult: { id: 'call_01', output: '12 passing' } },
      { role: 'assistant', text: 'All 12 tests pass.' },
    ],
  });
  add({
    key: 'hostile',
    product: 'claude_code',
    cwd: '/home/dev/alpha',
    days: 5,
    title: HOSTILE_PROMPT,
    messages: [
      { role: 'user', text: HOSTILE_PROMPT },
      { role: 'assistant', text: HOSTILE_ANSWER },
    ],
  });
  add({
    key: 'quokka',
    product: 'claude_code',
    cwd: '/home/dev/delta-docs',
    days: 6,
    title: `Where do ${SINGLE_HIT_WORD}s live`,
    messages: [
      { role: 'user', text: `Where do ${SINGLE_HIT_WORD}s live` },
      { role: 'assistant', text: `Most ${SINGLE_HIT_WORD}s live on Rottnest Island, off Perth.` },
    ],
  });
  add({
    key: 'two-characters',
    product: 'codex',
    cwd: '/srv/gamma',
    days: 8,
    title: `Was the ${TWO_CHARACTER_TERM} Spectrum popular`,
    messages: [
      { role: 'user', text: `Was the ${TWO_CHARACTER_TERM} Spectrum popular` },
      { role: 'assistant', text: 'It sold more than five million units.' },
    ],
  });

  // Twenty questions and answers; the word found by search is in the last.
  const rounds = [];
  for (let i = 1; i <= 20; i += 1) {
    rounds.push({ role: 'user', text: `Question ${i} about the migration plan` });
    const last = i === 20 ? ` The ${DEEP_HIT_WORD} step comes last.` : '';
    rounds.push({ role: 'assistant', text: `Answer ${i}: step ${i} moves shard ${i}.${last}` });
  }
  add({
    key: 'many-messages',
    product: 'codex',
    cwd: '/home/dev/delta-docs',
    days: 10,
    title: 'Question 1 about the migration plan',
    messages: rounds,
  });

  // Filler: alternating products, four folders, ages from today to a year.
  const folders = ['/home/dev/alpha', '/home/dev/beta', '/srv/gamma', '/home/dev/delta-docs'];
  const ages = [0, 0, 1, 2, 7, 9, 12, 15, 20, 25, 31, 33, 40, 45, 52, 60, 75, 90, 120, 150, 200, 330, 400];
  ages.forEach((days, i) => {
    const k = i + 1;
    add({
      key: `filler-${k}`,
      product: i % 2 === 0 ? 'codex' : 'claude_code',
      cwd: folders[i % folders.length],
      days,
      title: `Filler ${k}: tune the ${MANY_HITS_WORD} cache`,
      messages: [
        { role: 'user', text: `Filler ${k}: tune the ${MANY_HITS_WORD} cache` },
        { role: 'assistant', text: `Entry ${k} of the ${MANY_HITS_WORD} cache now expires after ${k} minutes.` },
      ],
    });
  });
  return sessions;
}

// -------------------------------------------------------------- the folder

function writeSession(root, session) {
  let file;
  let lines;
  if (session.product === 'claude_code') {
    const folder = session.cwd.replace(/[/.]/g, '-');
    file = path.join(root, '.claude/projects', folder, `${session.nativeId}.jsonl`);
    lines = claudeLines(session);
  } else {
    const d = new Date(session.createdAt);
    const pad = (n) => String(n).padStart(2, '0');
    const day = [String(d.getUTCFullYear()), pad(d.getUTCMonth() + 1), pad(d.getUTCDate())];
    const stamp = `${day.join('-')}T${pad(d.getUTCHours())}-${pad(d.getUTCMinutes())}-${pad(d.getUTCSeconds())}`;
    file = path.join(root, '.codex/sessions', ...day, `rollout-${stamp}-${session.nativeId}.jsonl`);
    lines = codexLines(session);
  }
  const content = `${lines.join('\n')}\n`;
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
  // The list's time is the source file's modification time.
  const seconds = session.updatedAt / 1000;
  fs.utimesSync(file, seconds, seconds);
  session.file = file;
  session.contentHash = `sha256:${createHash('sha256').update(content).digest('hex')}`;
}

function copySamples(root) {
  const copies = [
    ['claude_code', '.claude/projects'],
    ['codex/sessions', '.codex/sessions'],
    ['antigravity', '.gemini/antigravity-cli'],
  ];
  const targets = [];
  for (const [from, to] of copies) {
    const source = path.join(SAMPLES_DIR, from);
    if (!fs.existsSync(source)) continue;
    const target = path.join(root, to);
    // The generated sessions may already be in the same folders; only the
    // copied entries are touched below.
    for (const entry of fs.readdirSync(source)) targets.push(path.join(target, entry));
    fs.cpSync(source, target, { recursive: true, force: false, errorOnExist: false });
  }
  // The shared copies are read-only; ours behave like any user's files.
  // Their times would be whenever the machine put them there, minutes or
  // months ago, and a transcript's time orders the library and the sidebar's
  // recent entries: the copies get a fixed age instead, five days (below
  // today's generated sessions, on the list's first page), a minute apart in
  // the order of their paths.
  const files = [];
  const visit = (full) => {
    const stat = fs.statSync(full);
    fs.chmodSync(full, stat.isDirectory() ? 0o755 : 0o644);
    if (stat.isDirectory()) for (const entry of fs.readdirSync(full)) visit(path.join(full, entry));
    else files.push(full);
  };
  targets.forEach(visit);
  files.sort().forEach((full, i) => {
    const at = new Date(localDay(5, i));
    fs.utimesSync(full, at, at);
  });
  return targets.length > 0;
}

// `count` more Claude Code sessions of a few messages each, in one project
// folder of their own, for work that must take a while (a batch export to
// cancel half-way).
function writeBulkSessions(root, count) {
  const bulk = [];
  for (let i = 1; i <= count; i += 1) {
    const updatedAt = localDay(3, i);
    const messages = [];
    for (let m = 0; m < 6; m += 1) {
      const role = m % 2 === 0 ? 'user' : 'assistant';
      messages.push({ role, text: `Bulk ${i}, message ${m + 1}: ${LONG_ANSWER_PARAGRAPH}`, at: updatedAt - (6 - m) * MINUTE });
    }
    const session = {
      key: `bulk-${i}`,
      product: 'claude_code',
      cwd: '/home/dev/bulk',
      nativeId: `00000000-0000-4000-9000-${String(i).padStart(12, '0')}`,
      title: `Bulk ${i}, message 1`,
      updatedAt,
      createdAt: updatedAt - 7 * MINUTE,
      messages,
    };
    writeSession(root, session);
    bulk.push(session);
  }
  return bulk;
}

/**
 * Makes a new, empty home folder under the name `prefix` (and a few random
 * characters) with the application's data folder in it.
 */
export function emptyHome(prefix) {
  const root = fs.mkdtempSync(prefix);
  const dataHome = path.join(root, '.local/share');
  const dataDir = path.join(dataHome, DATA_FOLDER_NAME);
  fs.mkdirSync(dataDir, { recursive: true });
  return { root, dataHome, dataDir };
}

/**
 * Writes a fresh home folder.
 * - `samples`: also copy the shared real transcripts (when present).
 * - `scanAuthorized`: the user scanned before, so the page's start-up scan runs.
 * - `staleIndex`: an index file the application cannot read, so it is rebuilt
 *   at start and the start-up scan counts as preparing the index.
 * - `bulk`: that many more sessions, listed apart as `bulk`.
 */
export function createHome({ samples = false, scanAuthorized = false, staleIndex = false, bulk = 0 } = {}) {
  const { root, dataHome, dataDir } = emptyHome(path.join(os.tmpdir(), 'quendrel-e2e-home-'));
  const sessions = describeSessions();
  if (sessions.length !== GENERATED_SESSION_COUNT) throw new Error(`${sessions.length} sessions generated`);
  // Longer prompts would be cut short to make the title.
  for (const s of sessions) if ([...s.title].length > 60) throw new Error(`title too long: ${s.title}`);
  for (const session of sessions) writeSession(root, session);
  const samplesCopied = samples ? copySamples(root) : false;
  const bulkSessions = writeBulkSessions(root, bulk);
  if (scanAuthorized) fs.writeFileSync(path.join(dataDir, 'scan-authorized'), '');
  if (staleIndex) fs.writeFileSync(path.join(dataDir, 'index.sqlite3'), 'not a database, left by an older build\n');
  const byKey = Object.fromEntries(sessions.map((s) => [s.key, s]));
  return {
    root,
    dataHome,
    dataDir,
    sessions,
    byKey,
    samplesCopied,
    bulk: bulkSessions,
    remove() {
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

export { DAY };

/**
 * Adds `count` small sessions (a question and an answer each, Codex and
 * Claude Code in turn, ages spread over two years) to a home folder, for
 * scans that take a while and pages over a large library. Their native ids
 * are apart from the generated sessions' ids; `first` starts the numbering.
 * Answers the number of bytes written.
 */
export function addBulkSessions(root, count, { first = 1 } = {}) {
  const folders = ['/srv/bulk/alpha', '/srv/bulk/beta', '/srv/bulk/gamma', '/srv/bulk/delta'];
  const now = Date.now();
  let bytes = 0;
  for (let i = 0; i < count; i += 1) {
    const n = first + i;
    const updatedAt = now - ((n * 7919) % 730) * DAY - (n % 1440) * MINUTE;
    const createdAt = updatedAt - 3 * MINUTE;
    const session = {
      product: n % 2 === 0 ? 'codex' : 'claude_code',
      cwd: folders[n % folders.length],
      nativeId: `00000000-0000-4000-a000-${String(n).padStart(12, '0')}`,
      createdAt,
      updatedAt,
      messages: [
        { role: 'user', text: `Bulk question ${n}: how is shard ${n % 97} balanced`, at: createdAt + MINUTE },
        { role: 'assistant', text: `Shard ${n % 97} takes ${n % 13} replicas; session ${n} checked it.`, at: createdAt + 2 * MINUTE },
      ],
    };
    writeSession(root, session);
    bytes += fs.statSync(session.file).size;
  }
  return bytes;
}
