#!/usr/bin/env node
// How fast the page is in headless Chromium against `quendrel --serve`, each
// figure printed beside the goal or limit it is held against (where a part
// runs a case several times, the median of the runs with the worst beside it):
//
//   view     opening a conversation of 5,000 messages (~20 MiB): from the
//            answer to the first card painted with its content (goal 300
//            ms) and to a usable page, scrolling at 50 frames per second or
//            more (goal 1 s); and a conversation holding a tool result of
//            500 KB on one line: from the answer to its first card painted
//            (goal 300 ms) and from the click on the folded result to it
//            painted (goal 200 ms)
//   fields   changing the display fields on it: from the change to the new
//            cards painted, beside the longest main-thread task meanwhile
//   search   keystroke to drawn results over 100,000 messages, for two rare
//            words, a common one and "the": from the last keystroke to the
//            first hits painted and to the whole page of 40 painted (goal
//            200 ms each), from the answer to the first (goal 50 ms), with
//            the back end's own search time beside them
//   rich     wheel flicks through a conversation of 5,000 long, rich messages
//            (long Markdown with code blocks and tables, tool calls and
//            results): the longest main-thread task while scrolling (limit
//            50 ms), beside the longest gap between frames
//   expand   "Show full message" on messages with very long lines (a run of
//            one character without blanks, a line of mixed characters, a
//            line of words, Arabic letters, cells apart by tabs, a long
//            Markdown document): from the click to the whole text drawn
//            (goal 1 s), beside the longest main-thread task
//            meanwhile (limit 200 ms); then moving inside the message, to
//            3/6, 4/6 and 5/6 of its height, and reading it through: the
//            longest task of each (limit 200 ms), with its CPU time
//   jump     in the rich conversation with every display field shown: a fast
//            wheel spin, 20 × PageDown, the End key, the scroll bar dragged to
//            the middle and to the end; from the scroll's stop to the
//            messages in view drawn (limit 300 ms), beside the longest
//            main-thread task (limit 50 ms), and for the scroll bar where the
//            view stands once the thumb is let go (within 3 % of the thumb)
//   scan     the longest main-thread task while the page polls a scan of a
//            generated home of --scan-gib GiB (limit 50 ms)
//   load     the page's load to the listed library, beside the bundle's transfer
//
// Run by hand from frontend/ after building the executable:
//   node bench/viewer-bench.mjs [--scan-gib 0.125] [--messages 5000]
//        [--corpus 100000] [--runs 5]
//        [--parts view,fields,rich,expand,jump,search,scan,load]
//        [--expand-cases x,A,bracket,base64,mixed,words,arabic,cells,markdown]
//        [--dir /tmp] [--keep]
// QUENDREL_BIN names the executable (default ../build/default/quendrel).
// Times are wall times; where "CPU" stands beside one, it is the CPU time the
// page's main thread spent on tasks in the same span (from a trace): on a
// busy machine the wall time grows with the wait for a core, the CPU time
// much less.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { launchBrowser, openPage, startApp } from '../e2e/support/app.mjs';
import { emptyHome } from '../e2e/support/home.mjs';
import { sessionTitled } from '../e2e/support/library.mjs';
import { random } from '../e2e/support/texts.mjs';
import { multiSelect, navItem, searchInput } from '../e2e/support/ui.mjs';
import { benchPage, median, timedInvoke, withPageTrace, withTaskTrace } from './page-timing.mjs';

const { values: options } = parseArgs({
  options: {
    'scan-gib': { type: 'string', default: '0.125' },
    messages: { type: 'string', default: '5000' },
    corpus: { type: 'string', default: '100000' },
    runs: { type: 'string', default: '5' },
    parts: { type: 'string', default: 'view,fields,rich,expand,jump,search,scan,load' },
    'expand-cases': { type: 'string', default: '' },
    dir: { type: 'string', default: os.tmpdir() },
    keep: { type: 'boolean', default: false },
  },
});
const VIEW_MESSAGES = Number(options.messages);
const CORPUS_MESSAGES = Number(options.corpus);
const SCAN_BYTES = Math.round(Number(options['scan-gib']) * 2 ** 30);
const RUNS = Number(options.runs);
const PARTS = new Set(options.parts.split(','));
const BIG_TITLE = `Benchmark conversation of ${VIEW_MESSAGES} messages`;
const RICH_TITLE = `Rich conversation of ${VIEW_MESSAGES} messages`;
const LONG_LINES_TITLE = 'Conversation of very long lines';
const TOOL_RESULT_TITLE = 'Conversation with a tool result of 500 KB on one line';
const RARE_WORD = 'pangolin';
// Rarer still: half as many hits, still more than a page.
const RARER_WORD = 'narwhal';
const COMMON_WORD = 'shard';

// ------------------------------------------------------------------ text

// A fixed pseudo-random sequence, so every run reads the same files.
const rand = random(7);
const pick = (list) => list[Math.floor(rand() * list.length)];
const SYLLABLES = 'ka lo mi ner tas vu qen dor pil sa rem ot ux bel fin gra hol jet mar no'.split(' ');
const WORDS = Array.from({ length: 3000 }, () =>
  Array.from({ length: 2 + Math.floor(rand() * 3) }, () => pick(SYLLABLES)).join(''),
);
const SENTENCES = Array.from({ length: 4000 }, () => {
  const words = Array.from({ length: 8 + Math.floor(rand() * 10) }, () => pick(WORDS));
  words[0] = words[0][0].toUpperCase() + words[0].slice(1);
  return `${words.join(' ')}.`;
});
const prose = (bytes) => {
  let out = '';
  while (out.length < bytes) out += `${pick(SENTENCES)} `;
  return out.trim();
};
// Markdown of about `bytes` bytes: headings, lists, a table, a code block.
function markdown(bytes) {
  const parts = [];
  let size = 0;
  while (size < bytes) {
    const piece = [
      `## ${pick(SENTENCES).slice(0, 40)}`,
      prose(400),
      `- ${prose(60)}\n- ${prose(60)}\n- [x] ${prose(40)}`,
      `| ${pick(WORDS)} | ${pick(WORDS)} |\n| --- | --- |\n| ${pick(WORDS)} | ${pick(WORDS)} |`,
      `\`\`\`js\nconst ${pick(WORDS)} = ${JSON.stringify(pick(SENTENCES))};\n\`\`\``,
      prose(300),
    ].join('\n\n');
    parts.push(piece);
    size += piece.length;
  }
  return parts.join('\n\n');
}

// Markdown as long answers come: sections of prose with inline code, links
// and emphasis, a table of a dozen rows, a code block of forty lines, nested
// and task lists, a quote; about `bytes` bytes.
function richMarkdown(bytes) {
  const parts = [];
  let size = 0;
  const code = () =>
    Array.from({ length: 40 }, (_, i) => `  ${'  '.repeat(i % 3)}const ${pick(WORDS)}_${i} = ${pick(WORDS)}(${JSON.stringify(pick(WORDS))}, ${i});`).join('\n');
  const table = () => {
    const head = `| ${Array.from({ length: 5 }, () => pick(WORDS)).join(' | ')} |`;
    const rule = `| ${Array.from({ length: 5 }, () => '---').join(' | ')} |`;
    const rows = Array.from({ length: 12 }, () => `| ${Array.from({ length: 5 }, () => `${pick(WORDS)} \`${pick(WORDS)}\``).join(' | ')} |`);
    return [head, rule, ...rows].join('\n');
  };
  while (size < bytes) {
    const piece = [
      `### ${pick(SENTENCES).slice(0, 50)}`,
      `${prose(300)} See \`${pick(WORDS)}.${pick(WORDS)}()\` and [the notes](https://example.com/${pick(WORDS)}); **${pick(WORDS)}** matters, _${pick(WORDS)}_ less.`,
      table(),
      `\`\`\`ts\n${code()}\n\`\`\``,
      `1. ${prose(80)}\n   - ${prose(50)}\n   - ${prose(50)}\n2. ${prose(80)}\n- [x] ${prose(40)}\n- [ ] ${prose(40)}`,
      `> ${prose(200)}`,
    ].join('\n\n');
    parts.push(piece);
    size += piece.length;
  }
  return parts.join('\n\n');
}

// ------------------------------------------------------------- the homes

function makeHome(label) {
  const home = emptyHome(path.join(options.dir, `quendrel-viewer-bench-${label}-`));
  return {
    ...home,
    remove() {
      if (!options.keep) fs.rmSync(home.root, { recursive: true, force: true });
    },
  };
}

const iso = (ms) => new Date(ms).toISOString();

// One Claude Code transcript of `messages` messages in groups of four: a
// prompt, an answer with a tool call, the tool's result, a closing answer;
// the first prompt is the title. `texts` gives each kind's content.
function writeTranscript(home, { sessionId, project, title, messages, texts }) {
  const cwd = `/home/bench/${project}`;
  const folder = path.join(home.root, `.claude/projects/-home-bench-${project}`);
  fs.mkdirSync(folder, { recursive: true });
  const file = path.join(folder, `${sessionId}.jsonl`);
  const out = fs.openSync(file, 'w');
  const start = Date.now() - messages * 1000;
  for (let i = 0; i < messages; i += 1) {
    const record = { sessionId, uuid: `${project}-${i}`, cwd, timestamp: iso(start + i * 1000) };
    const kind = i % 4;
    if (kind === 0) {
      Object.assign(record, { type: 'user', message: { role: 'user', content: i === 0 ? title : texts.prompt() } });
    } else if (kind === 1) {
      const content = [{ type: 'text', text: texts.answer() }, { type: 'tool_use', id: `toolu_${i}`, ...texts.call() }];
      Object.assign(record, { type: 'assistant', message: { role: 'assistant', content } });
    } else if (kind === 2) {
      const content = [{ type: 'tool_result', tool_use_id: `toolu_${i - 1}`, content: texts.result() }];
      Object.assign(record, { type: 'user', message: { role: 'user', content } });
    } else {
      Object.assign(record, { type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text: texts.closing() }] } });
    }
    fs.writeSync(out, `${JSON.stringify(record)}\n`);
  }
  fs.closeSync(out);
  return fs.statSync(file).size;
}

// About 4 KiB a message: Markdown answers, a short command.
const writeBigTranscript = (home, messages) =>
  writeTranscript(home, {
    sessionId: '11111111-2222-4333-8444-555555555555',
    project: 'project',
    title: BIG_TITLE,
    messages,
    texts: {
      prompt: () => prose(600),
      answer: () => markdown(6000),
      call: () => ({ name: 'Bash', input: { command: `grep -rn ${pick(WORDS)} src` } }),
      result: () => prose(2500),
      closing: () => markdown(4500),
    },
  });

// About 8 KiB a message: long, rich answers, an edit of a whole file, a long
// result with code and a table.
const writeRichTranscript = (home, messages) =>
  writeTranscript(home, {
    sessionId: '11111111-2222-4333-8444-666666666666',
    project: 'rich',
    title: RICH_TITLE,
    messages,
    texts: {
      prompt: () => prose(900),
      answer: () => richMarkdown(9000),
      call: () => ({ name: 'Edit', input: { path: `src/${pick(WORDS)}.ts`, content: richMarkdown(1500), replace_all: false } }),
      result: () => `${prose(2000)}\n${richMarkdown(1500)}`,
      closing: () => richMarkdown(7000),
    },
  });

// Messages with very long lines, each a user message that starts collapsed
// and ends with its own closing line, so the page can tell when all of it is
// drawn. `markdown`: the text is Markdown whose drawn text is shorter than
// its source. Each text is made once: the transcript and the check that
// the whole text is drawn must see the same one (the prose comes from a
// running random sequence).
const madeOnce = (make) => {
  let text;
  return () => (text ??= make());
};
// A run of 300,000 characters drawn from `alphabet`, without blanks.
const randomRun = (alphabet, seed) => {
  const next = random(seed);
  let out = '';
  while (out.length < 300_000) out += alphabet[Math.floor(next() * alphabet.length)];
  return out;
};
const BASE64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const LONG_LINE_CASES = [
  { key: 'x', label: 'one character x 300,000, no blanks', text: madeOnce(() => 'x'.repeat(300_000)) },
  // A wider glyph than x: more rows to a piece.
  { key: 'A', label: 'one character A 300,000, no blanks', text: madeOnce(() => 'A'.repeat(300_000)) },
  // A mark the parser takes time growing with the square of their number for.
  { key: 'bracket', label: 'one bracket x 300,000, no blanks', text: madeOnce(() => '['.repeat(300_000)) },
  {
    key: 'base64',
    label: 'base64 of 225,000 bytes, one line',
    text: madeOnce(() => {
      const next = random(13);
      return Buffer.from(Array.from({ length: 225_000 }, () => Math.floor(next() * 256))).toString('base64');
    }),
  },
  { key: 'mixed', label: '300,000 mixed characters, no blanks', text: madeOnce(() => randomRun(BASE64, 11)) },
  { key: 'words', label: '1 MB of words on one line', text: madeOnce(() => prose(1_000_000).replace(/\n/g, ' ')) },
  // Shaped and joined, right to left: cut between letters that do not join.
  { key: 'arabic', label: '300,000 Arabic letters, no blanks', text: madeOnce(() => randomRun('ابتثجحخدذرزسشصضطظعغفقكلمنهوي', 17)) },
  // Each cell reaches on to the next tab stop.
  { key: 'cells', label: '60,000 cells apart by tabs, one line', text: madeOnce(() => Array.from({ length: 60_000 }, (_, i) => `value-${i}`).join('\t')) },
  { key: 'markdown', label: '1 MB Markdown document', text: madeOnce(() => richMarkdown(1_000_000)), markdown: true },
];
const caseEnd = (index) => `End of long case ${index + 1}.`;

function writeLongLinesTranscript(home) {
  const sessionId = '11111111-2222-4333-8444-777777777777';
  const cwd = '/home/bench/long-lines';
  const folder = path.join(home.root, '.claude/projects/-home-bench-long-lines');
  fs.mkdirSync(folder, { recursive: true });
  const start = Date.now() - 1_000_000;
  const records = [{ type: 'user', message: { role: 'user', content: LONG_LINES_TITLE } }];
  LONG_LINE_CASES.forEach((entry, index) => {
    records.push({ type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text: `Send case ${index + 1}.` }] } });
    records.push({ type: 'user', message: { role: 'user', content: `${entry.text()}\n\n${caseEnd(index)}` } });
  });
  const lines = records.map((record, i) =>
    JSON.stringify({ sessionId, uuid: `long-lines-${i}`, cwd, timestamp: iso(start + i * 1000), ...record }),
  );
  fs.writeFileSync(path.join(folder, `${sessionId}.jsonl`), `${lines.join('\n')}\n`);
}

// A question, a tool call, its result of 500 KB on one line (minified JSON
// as a command prints it), and the answer.
function writeToolResultTranscript(home) {
  const sessionId = '11111111-2222-4333-8444-888888888888';
  const cwd = '/home/bench/tool-result';
  const folder = path.join(home.root, '.claude/projects/-home-bench-tool-result');
  fs.mkdirSync(folder, { recursive: true });
  const rows = [];
  let size = 0;
  for (let i = 0; size < 500_000; i += 1) {
    const row = JSON.stringify({ id: i, name: pick(WORDS), path: `src/${pick(WORDS)}/${pick(WORDS)}.ts`, note: prose(120) });
    rows.push(row);
    size += row.length + 1;
  }
  const output = `[${rows.join(',')}]`;
  const start = Date.now() - 10_000;
  const records = [
    { type: 'user', message: { role: 'user', content: TOOL_RESULT_TITLE } },
    {
      type: 'assistant',
      message: {
        role: 'assistant',
        content: [
          { type: 'text', text: 'Listing the index.' },
          { type: 'tool_use', id: 'toolu_big', name: 'Bash', input: { command: 'cat index.json' } },
        ],
      },
    },
    { type: 'user', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_big', content: output }] } },
    { type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text: markdown(2000) }] } },
  ];
  const lines = records.map((record, i) =>
    JSON.stringify({ sessionId, uuid: `tool-result-${i}`, cwd, timestamp: iso(start + i * 1000), ...record }),
  );
  fs.writeFileSync(path.join(folder, `${sessionId}.jsonl`), `${lines.join('\n')}\n`);
}

// Codex rollouts of `perFile` messages each until `count` messages (or
// `bytes`) are written; `text(i)` gives message i's text.
function writeRollouts(home, { count = Infinity, bytes = Infinity, perFile, text }) {
  let written = 0;
  let size = 0;
  const day = new Date();
  for (let f = 0; written < count && size < bytes; f += 1) {
    const dir = path.join(home.root, '.codex/sessions', String(day.getFullYear()), '01', String(1 + (f % 28)).padStart(2, '0'));
    fs.mkdirSync(dir, { recursive: true });
    const id = `00000000-0000-4000-9000-${String(f).padStart(12, '0')}`;
    const lines = [
      JSON.stringify({ timestamp: iso(Date.now()), type: 'session_meta', payload: { id, timestamp: iso(Date.now()), cwd: `/srv/corpus/${f % 50}` } }),
    ];
    for (let m = 0; m < perFile && written < count; m += 1, written += 1) {
      const role = m % 2 === 0 ? 'user' : 'assistant';
      const type = role === 'user' ? 'input_text' : 'output_text';
      lines.push(
        JSON.stringify({
          timestamp: iso(Date.now()),
          type: 'response_item',
          payload: { type: 'message', role, content: [{ type, text: text(written) }] },
        }),
      );
    }
    const content = `${lines.join('\n')}\n`;
    fs.writeFileSync(path.join(dir, `rollout-${day.getFullYear()}-01-01T00-00-00-${id}.jsonl`), content);
    size += content.length;
  }
  return { messages: written, bytes: size };
}

// ---------------------------------------------------------- measurements

// Installed in the page before its own script, after installTiming: long
// tasks, resource timings, and a way to time the frame after a change.
function instrument() {
  performance.setResourceTimingBufferSize(1_000_000);
  const longTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  const { afterPaint, when } = window.__timing;
  const resource = (command, after = 0) =>
    performance
      .getEntriesByType('resource')
      .filter((e) => e.name.endsWith(`/invoke/${command}`) && e.startTime >= after)
      .at(-1);
  const scrollBox = (element) => {
    for (let box = element.parentElement; box; box = box.parentElement) {
      if (box.scrollHeight > box.clientHeight && /(auto|scroll)/.test(getComputedStyle(box).overflowY)) return box;
    }
    return document.scrollingElement;
  };
  // Scrolls the box one step a frame for `ms` and answers the frame times.
  const scrollFrames = (box, ms) =>
    new Promise((resolve) => {
      const frames = [];
      let direction = 1;
      const begin = performance.now();
      const step = (time) => {
        frames.push(time);
        if (box.scrollTop + box.clientHeight >= box.scrollHeight - 2) direction = -1;
        else if (box.scrollTop <= 0) direction = 1;
        box.scrollTop += direction * 60;
        if (time - begin < ms) requestAnimationFrame(step);
        else resolve(frames);
      };
      requestAnimationFrame(step);
    });
  // Records every frame from now until `stop()`: when the page began it (not
  // the time the frame was due, which a busy page reaches late), and what
  // `probe` answers then (run in the frame, before it is drawn).
  const frameLog = (probe) => {
    const frames = [];
    let going = true;
    const step = () => {
      frames.push({ time: performance.now(), ...probe() });
      if (going) requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
    return {
      frames,
      stop() {
        going = false;
      },
    };
  };
  const longestTask = (from, to = Infinity) => {
    const during = longTasks.filter((task) => task.start + task.duration >= from && task.start <= to);
    return { longest: Math.max(0, ...during.map((task) => task.duration)), over50: during.filter((t) => t.duration > 50).length };
  };
  const longestGap = (frames) => Math.max(0, ...frames.slice(1).map((frame, i) => frame.time - frames[i].time));
  // Whether every message card in the visible part of the viewer column (below
  // its sticky header) is drawn: content, not an empty box, and no text still
  // waiting for its Markdown.
  const viewDrawn = (column) => {
    const box = column.getBoundingClientRect();
    const header = column.querySelector('.viewer-header')?.getBoundingClientRect();
    const top = header ? Math.max(box.top, header.bottom) : box.top;
    const cards = column.querySelectorAll('.message-card');
    let low = 0;
    let high = cards.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (cards[middle].getBoundingClientRect().bottom <= top) low = middle + 1;
      else high = middle;
    }
    let seen = 0;
    for (let i = low; i < cards.length; i += 1) {
      const card = cards[i];
      const rect = card.getBoundingClientRect();
      if (rect.top >= box.bottom) break;
      seen += 1;
      if (card.classList.contains('is-pending') || card.querySelector('.markdown-pending')) return false;
    }
    return seen > 0;
  };
  window.__bench = { longTasks, afterPaint, when, resource, scrollBox, scrollFrames, frameLog, longestTask, longestGap, viewDrawn };
}

const ms = (value) => (Number.isFinite(value) ? `${value.toFixed(0)} ms` : 'n/a');
// The medians of the wall times and of the page's CPU times in the same spans.
const wallCpu = (walls, cpus) => `${ms(median(walls))}, CPU ${ms(median(cpus))}`;
// Every run's figure, in the order they ran.
const runs = (values) => values.map((value) => value.toFixed(0)).join(', ');
// The median of the runs, beside the worst of them.
const spread = (values, format = ms) => `${format(median(values))} (worst ${format(Math.max(...values))})`;
const rows = [];
function report(figure, ours, comparedWith) {
  rows.push([figure, ours, comparedWith]);
  console.log(`  ${figure.padEnd(58)} ${ours.padStart(12)}   vs ${comparedWith}`);
}

// The measured pages: this file's instruments, up to ten minutes a step.
const PAGE = { instrument, timeout: 600_000 };

const FRAME_BUDGET = 20; // 50 frames per second
const STEADY_FRAMES = 30;
const SCROLL_MS = 4000; // how long the viewer is scrolled after the first cards

async function measureView(browser, app) {
  console.log(`\nOpening the conversation of ${VIEW_MESSAGES} messages`);
  const summary = await sessionTitled(app, BIG_TITLE);
  const alone = [];
  for (let i = 0; i < Math.min(RUNS, 3); i += 1) {
    alone.push(await timedInvoke(app, 'get_session_view', { sessionId: summary.session_id }));
  }
  const answerBytes = alone[0].bytes;

  const firstCards = [];
  const firstCardsCpu = [];
  const viewFull = [];
  const viewFullCpu = [];
  const clickToCards = [];
  const usable = [];
  const steadyFps = [];
  const requestToAnswer = [];
  const fields = [];
  const fieldTasks = [];
  for (let run = 0; run < RUNS; run += 1) {
    const session = await benchPage(browser, app, PAGE);
    const { page } = session;
    const opened = await openTraced(browser, page, BIG_TITLE);
    firstCards.push(opened.cards - opened.answerEnd);
    firstCardsCpu.push(opened.cpuBetween(opened.answerEnd, opened.cards));
    clickToCards.push(opened.cards - opened.clickAt);
    viewFull.push(opened.full - opened.answerEnd);
    viewFullCpu.push(opened.cpuBetween(opened.answerEnd, opened.full));
    const result = await page.evaluate(
      async ({ frameBudget, steady, scrollMs }) => {
        const bench = window.__bench;
        const answer = bench.resource('get_session_view');
        const box = bench.scrollBox(document.querySelector('[id^="message-"]'));
        const frames = await bench.scrollFrames(box, scrollMs);
        let usableAt = null;
        for (let i = 0; i + steady - 1 < frames.length; i += 1) {
          if ((frames[i + steady - 1] - frames[i]) / (steady - 1) <= frameBudget) {
            usableAt = frames[i];
            break;
          }
        }
        const tail = frames.filter((t) => t >= frames.at(-1) - 2000);
        const fps = ((tail.length - 1) * 1000) / (tail.at(-1) - tail[0]);
        return { answerEnd: answer.responseEnd, requestStart: answer.requestStart, usableAt, fps };
      },
      { frameBudget: FRAME_BUDGET, steady: STEADY_FRAMES, scrollMs: SCROLL_MS },
    );
    usable.push(result.usableAt === null ? Infinity : result.usableAt - result.answerEnd);
    steadyFps.push(result.fps);
    requestToAnswer.push(result.answerEnd - result.requestStart);

    if (PARTS.has('fields') && run < 3) {
      // Tool calls on and off again, each timed from the change to its frame.
      await multiSelect(page, 'Display fields').click();
      const box = page.getByRole('checkbox', { name: /Work process \(tool calls\)/ });
      for (let i = 0; i < 2; i += 1) {
        await box.focus();
        await page.evaluate(() => window.__bench.afterPaint());
        // From the key press to the frame that shows the cards it added or removed.
        await page.evaluate(() => {
          const bench = window.__bench;
          const before = document.querySelectorAll('details.tool-call').length;
          bench.change = new Promise((resolve) => {
            document.addEventListener(
              'keydown',
              (event) => {
                const changedAt = event.timeStamp;
                bench
                  .when(() => document.querySelectorAll('details.tool-call').length !== before)
                  .then(() => bench.afterPaint())
                  .then((paintedAt) => resolve({ changedAt, paintedAt }));
              },
              { capture: true, once: true },
            );
          });
        });
        await box.press(' ');
        const change = await page.evaluate(async () => {
          const result = await window.__bench.change;
          // Long-task entries arrive a little after their task.
          await new Promise((r) => setTimeout(r, 100));
          const during = window.__bench.longTasks.filter(
            (task) => task.start + task.duration >= result.changedAt && task.start <= result.paintedAt,
          );
          return { ...result, longest: Math.max(0, ...during.map((task) => task.duration)) };
        });
        fields.push(change.paintedAt - change.changedAt);
        fieldTasks.push(change.longest);
      }
    }
    await session.close();
  }
  report('view answer size', `${(answerBytes / 2 ** 20).toFixed(1)} MiB`, 'the transcript file, ~20 MiB');
  report('back end: get_session_view alone (no compression)', ms(median(alone.map((a) => a.ms))), 'the request to answer below');
  report('page: request to answer', ms(median(requestToAnswer)), 'the back end alone above');
  report('answer to first card painted', wallCpu(firstCards, firstCardsCpu), 'goal 300 ms');
  report('answer to every card in view drawn', wallCpu(viewFull, viewFullCpu), 'the first card above');
  report('click to first card painted', ms(median(clickToCards)), 'the back end above and the figure above');
  const usableMs = median(usable.map((u) => (Number.isFinite(u) ? u : Number.MAX_VALUE)));
  report(
    `answer to usable page (${STEADY_FRAMES} frames at >= 50 fps)`,
    usableMs === Number.MAX_VALUE ? `not in ${SCROLL_MS / 1000} s` : ms(usableMs),
    'goal 1000 ms',
  );
  report('scrolling once usable', `${median(steadyFps).toFixed(0)} fps`, 'goal 50 fps');
  if (fields.length) {
    report('display fields: key press to new cards painted', ms(median(fields)), 'first-cards goal 300 ms');
    report('display fields: longest main-thread task meanwhile', ms(Math.max(...fieldTasks)), 'limit 50 ms');
  }
}

// Clicks the row of the conversation titled `title` under a trace and waits
// for its first card painted with its content, then for every card in view
// drawn; answers the click's time, the answer's end, the two paints and
// `cpuBetween` (withPageTrace).
async function openTraced(browser, page, title) {
  const rowButton = page.getByRole('button', { name: new RegExp(title) });
  await rowButton.waitFor();
  await page.evaluate(() => {
    const bench = window.__bench;
    // A card with its content, not an empty box waiting to be drawn.
    bench.view = bench.when(() => document.querySelector('.message-card:not(.is-pending)')).then(() => bench.afterPaint());
    // Every card in view drawn, Markdown and all (checked each frame).
    bench.viewFull = bench.view.then(
      () =>
        new Promise((resolve) => {
          const column = document.querySelector('.library-split-view .split-viewer');
          const look = () => (bench.viewDrawn(column) ? bench.afterPaint().then(resolve) : requestAnimationFrame(look));
          look();
        }),
    );
    document.addEventListener(
      'click',
      (event) => {
        bench.clickAt = event.timeStamp;
      },
      { capture: true, once: true },
    );
  });
  return withPageTrace(browser, page, async () => {
    await rowButton.click();
    return page.evaluate(async () => {
      const bench = window.__bench;
      const cards = await bench.view;
      const full = await bench.viewFull;
      return { cards, full, answerEnd: bench.resource('get_session_view').responseEnd, clickAt: bench.clickAt };
    });
  });
}

// The conversation with a tool result of 500 KB on one line, tool results
// shown: opening it, then opening the folded result.
async function measureToolResult(browser, app) {
  console.log('\nOpening a tool result of 500 KB on one line');
  const preferences = await app.invoke('get_ui_preferences');
  await app.invoke('update_ui_preferences', { preferences: { ...preferences, display_fields: ALL_FIELDS } });
  const firstCards = [];
  const firstCardsCpu = [];
  const opens = [];
  const opensCpu = [];
  try {
    for (let run = 0; run < RUNS; run += 1) {
      const session = await benchPage(browser, app, PAGE);
      const { page } = session;
      const opened = await openTraced(browser, page, TOOL_RESULT_TITLE);
      firstCards.push(opened.cards - opened.answerEnd);
      firstCardsCpu.push(opened.cpuBetween(opened.answerEnd, opened.cards));
      const summary = page.locator('details.tool-result > summary').first();
      await summary.waitFor();
      await page.evaluate(() => window.__bench.afterPaint());
      await page.evaluate(() => {
        const bench = window.__bench;
        bench.fold = new Promise((resolve) => {
          document.addEventListener(
            'click',
            (event) => {
              const clickAt = event.timeStamp;
              bench
                .when(() => document.querySelector('details.tool-result[open] .json-block'))
                .then(() => bench.afterPaint())
                .then((paintedAt) => resolve({ clickAt, paintedAt }));
            },
            { capture: true, once: true },
          );
        });
      });
      const fold = await withPageTrace(browser, page, async () => {
        await summary.click();
        return page.evaluate(() => window.__bench.fold);
      });
      opens.push(fold.paintedAt - fold.clickAt);
      opensCpu.push(fold.cpuBetween(fold.clickAt, fold.paintedAt));
      await session.close();
    }
  } finally {
    await app.invoke('update_ui_preferences', { preferences });
  }
  report('500 KB tool result: answer to first card painted', wallCpu(firstCards, firstCardsCpu), 'goal 300 ms');
  report('500 KB tool result: click on the fold to it painted', wallCpu(opens, opensCpu), 'goal 200 ms');
}

const FLICKS = 20;
const FLICK_PX = 1200;
const FLICK_GAP_MS = 120;

// Wheel flicks through the rich conversation once every card is mounted:
// each flick brings cards near the viewport that draw their content.
async function measureRich(browser, app) {
  console.log(`\nFlicking through the rich conversation of ${VIEW_MESSAGES} messages`);
  const longest = [];
  const over = [];
  const gaps = [];
  const took = [];
  for (let run = 0; run < Math.min(RUNS, 3); run += 1) {
    const session = await benchPage(browser, app, PAGE);
    const { page } = session;
    await page.getByRole('button', { name: new RegExp(RICH_TITLE) }).click();
    await page.locator('[id^="message-"]').first().waitFor();
    await waitForAllCards(page);
    const box = await page.locator('.library-split-view .split-viewer').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.evaluate(() => {
      const bench = window.__bench;
      bench.flickFrom = performance.now();
      bench.frameGaps = [];
      let last = performance.now();
      const frame = (time) => {
        bench.frameGaps.push(time - last);
        last = time;
        if (!bench.flicksDone) requestAnimationFrame(frame);
      };
      bench.flicksDone = false;
      requestAnimationFrame(frame);
    });
    const begin = performance.now();
    for (let i = 0; i < FLICKS; i += 1) {
      await page.mouse.wheel(0, FLICK_PX);
      await page.waitForTimeout(FLICK_GAP_MS);
    }
    took.push(performance.now() - begin);
    const result = await page.evaluate(async () => {
      const bench = window.__bench;
      // What the last flick brought in, and the long-task entries, which
      // arrive a little after their task.
      await new Promise((r) => setTimeout(r, 500));
      bench.flicksDone = true;
      const during = bench.longTasks.filter((task) => task.start + task.duration >= bench.flickFrom);
      return {
        longest: Math.max(0, ...during.map((task) => task.duration)),
        over: during.filter((task) => task.duration > 50).length,
        gap: Math.max(0, ...bench.frameGaps.slice(1)),
        scrolled: bench.scrollBox(document.querySelector('[id^="message-"]')).scrollTop,
      };
    });
    assert(result.scrolled > FLICKS * FLICK_PX * 0.5, `the flicks scrolled only ${result.scrolled} px`);
    longest.push(result.longest);
    over.push(result.over);
    gaps.push(result.gap);
    await session.close();
  }
  report(`rich: ${FLICKS} wheel flicks of ${FLICK_PX} px, ${FLICK_GAP_MS} ms apart`, ms(median(took)), `the pauses alone, ${ms(FLICKS * FLICK_GAP_MS)}`);
  report('rich: longest main-thread task while scrolling', longest.every((v) => v === 0) ? 'none over 50 ms' : ms(Math.max(...longest)), 'limit 50 ms');
  report('rich: main-thread tasks over 50 ms while scrolling', String(Math.max(...over)), 'limit 0');
  report('rich: longest gap between frames while scrolling', ms(Math.max(...gaps)), 'the 50 ms limit above');
}

// "Show full message" on each very long message, each in a fresh page: from
// the click to the frame that shows the whole text, and to the frame that
// shows the Markdown of what is in view; then the view is moved inside the
// message, to the card's top plus 3/6, 4/6 and 5/6 of its height, each time
// until the card stops growing (pieces come into view at an estimated height
// and are laid out at their own); then the message is read through, a screen
// a frame, to its end. Each step is traced, for the CPU time of its longest
// task beside the wall time of that step's longest task.
const MOVES = [3, 4, 5];

async function measureExpand(browser, app) {
  console.log('\nExpanding messages with very long lines');
  const runs = Math.min(RUNS, 3);
  const cases = options['expand-cases']
    ? LONG_LINE_CASES.filter((entry) => options['expand-cases'].split(',').includes(entry.key))
    : LONG_LINE_CASES;
  for (const entry of cases) {
    const index = LONG_LINE_CASES.indexOf(entry);
    const figures = { drawn: [], markdown: [], longest: [], cpu: [], gaps: [], reading: [], readingCpu: [] };
    const moves = MOVES.map(() => ({ longest: [], cpu: [], grown: [] }));
    for (let run = 0; run < runs; run += 1) {
      const session = await benchPage(browser, app, PAGE);
      const { page } = session;
      await page.getByRole('button', { name: new RegExp(LONG_LINES_TITLE) }).click();
      const ask = `Send case ${index + 1}.`;
      // A card is drawn as it comes near the view: go down to it.
      await page.evaluate(async (text) => {
        const viewer = document.querySelector('.library-split-view .split-viewer');
        const cards = () => [...viewer.querySelectorAll('.message-card')];
        const near = () => {
          const at = cards().find((card) => card.textContent.includes(text));
          return at && at.nextElementSibling && !at.nextElementSibling.matches('.is-pending');
        };
        for (let step = 0; !near() && step < 400; step += 1) {
          if (cards().length > 0) viewer.scrollTop += viewer.clientHeight / 2;
          await new Promise((done) => setTimeout(done, 50));
        }
      }, ask);
      const card = page.locator('.message-card', { hasText: ask }).locator('xpath=following-sibling::article[1]');
      const button = card.getByRole('button', { name: 'Show full message', exact: true });
      await button.scrollIntoViewIfNeeded();
      await page.waitForTimeout(500);
      await page.evaluate(
        ({ ask, end, minLength }) => {
          const bench = window.__bench;
          const card = [...document.querySelectorAll('.message-card')].find((c) =>
            c.previousElementSibling?.textContent.includes(ask),
          );
          const viewer = card.closest('.split-viewer');
          const button = card.querySelector('.expand-button');
          bench.card = card;
          // Checked in each frame, before it is drawn, until they pass. (The
          // text is measured node by node: reading a megabyte of textContent
          // takes the browser longer than drawing it.)
          const once = (test) => {
            let passed = false;
            return () => (passed ||= test());
          };
          const whole = once(() => {
            const parts = card.querySelector('.message-parts');
            if (!parts) return false;
            const walker = document.createTreeWalker(parts, NodeFilter.SHOW_TEXT);
            let length = 0;
            let last = [];
            for (let node = walker.nextNode(); node; node = walker.nextNode()) {
              length += node.length;
              last = [...last.slice(-2), node];
            }
            return length >= minLength && last.some((node) => node.data.includes(end));
          });
          const markdownInView = once(() => {
            const box = viewer.getBoundingClientRect();
            return ![...card.querySelectorAll('.markdown-pending')].some((pending) => {
              const rect = pending.getBoundingClientRect();
              return rect.bottom > box.top && rect.top < box.bottom;
            });
          });
          bench.expand = new Promise((resolve) => {
            button.addEventListener(
              'click',
              (event) => {
                const clickedAt = event.timeStamp;
                const log = bench.frameLog(() => ({ whole: whole(), markdown: markdownInView() }));
                const first = (key) => log.frames.find((frame) => frame[key])?.time;
                const waitFor = (key) =>
                  new Promise((done) => {
                    const poll = () => (first(key) !== undefined ? done() : setTimeout(poll, 20));
                    poll();
                  });
                Promise.all([waitFor('whole'), waitFor('markdown')]).then(async () => {
                  await new Promise((r) => setTimeout(r, 1000));
                  log.stop();
                  // Long-task entries arrive a little after their task.
                  await new Promise((r) => setTimeout(r, 100));
                  resolve({
                    // The frame in which the check passed is drawn just after it.
                    drawn: first('whole') - clickedAt,
                    markdown: first('markdown') - clickedAt,
                    longest: bench.longestTask(clickedAt).longest,
                    gap: bench.longestGap(log.frames),
                  });
                });
              },
              { capture: true, once: true },
            );
          });
          // Moves the view to the card's top plus `share` of its height, then
          // waits until its height has held for half a second.
          bench.moveInside = async (share) => {
            const from = performance.now();
            const before = card.getBoundingClientRect().height;
            const top = viewer.scrollTop + card.getBoundingClientRect().top - viewer.getBoundingClientRect().top;
            viewer.scrollTop = top + share * before;
            let height = -1;
            let since = performance.now();
            for (;;) {
              await new Promise((done) => requestAnimationFrame(done));
              const now = card.getBoundingClientRect().height;
              if (now !== height) {
                height = now;
                since = performance.now();
              } else if (performance.now() - since > 500) break;
            }
            await new Promise((r) => setTimeout(r, 100));
            return { longest: bench.longestTask(from).longest, grown: height - before };
          };
          bench.readThrough = async () => {
            const from = performance.now();
            await new Promise((done) => {
              const step = () => {
                const bottom = card.getBoundingClientRect().bottom;
                if (bottom <= viewer.getBoundingClientRect().bottom) return done();
                viewer.scrollTop += viewer.clientHeight;
                requestAnimationFrame(step);
              };
              requestAnimationFrame(step);
            });
            await new Promise((r) => setTimeout(r, 1100));
            return { longest: bench.longestTask(from).longest };
          };
        },
        { ask, end: caseEnd(index), minLength: entry.markdown ? 0 : entry.text().length },
      );
      const result = await withTaskTrace(browser, page, async () => {
        await button.click();
        return page.evaluate(() => window.__bench.expand);
      });
      figures.drawn.push(result.drawn);
      figures.markdown.push(result.markdown);
      figures.longest.push(result.longest);
      figures.gaps.push(result.gap);
      figures.cpu.push(result.cpu);
      for (const [at, sixths] of MOVES.entries()) {
        const moved = await withTaskTrace(browser, page, () =>
          page.evaluate((share) => window.__bench.moveInside(share), sixths / 6),
        );
        moves[at].longest.push(moved.longest);
        moves[at].cpu.push(moved.cpu);
        moves[at].grown.push(moved.grown);
      }
      const read = await withTaskTrace(browser, page, () => page.evaluate(() => window.__bench.readThrough()));
      figures.reading.push(read.longest);
      figures.readingCpu.push(read.cpu);
      await session.close();
    }
    const px = (value) => `${Math.round(value)} px`;
    // Long-task entries start at 50 ms: none is a task under that.
    const task = (value) => (value === 0 ? '<50 ms' : ms(value));
    const label = `expand ${entry.label}`;
    report(`${label}: click to whole text drawn`, ms(median(figures.drawn)), 'goal 1000 ms');
    report(`${label}: click to the Markdown in view drawn`, ms(median(figures.markdown)), 'the whole text above');
    report(`${label}: longest main-thread task expanding`, spread(figures.longest, task), 'limit 200 ms');
    report(`${label}: that task's CPU time`, spread(figures.cpu), 'the wall time above');
    report(`${label}: longest gap between frames expanding`, spread(figures.gaps), 'the 200 ms limit above');
    for (const [at, sixths] of MOVES.entries()) {
      report(`${label}: longest task moving to ${sixths}/6`, spread(moves[at].longest, task), 'limit 200 ms');
      report(`${label}: that task's CPU time`, spread(moves[at].cpu), 'the wall time above');
      report(`${label}: the card grew meanwhile by`, spread(moves[at].grown, px), '0 px with exact estimates');
    }
    report(`${label}: longest task reading it through`, spread(figures.reading, task), 'limit 200 ms');
    report(`${label}: that task's CPU time`, spread(figures.readingCpu), 'the wall time above');
  }
}

const SPIN_MS = 2000;
const SPIN_STEP_PX = 400;
const SPIN_GAP_MS = 16;
const PAGE_DOWNS = 20;
const KEY_REPEAT_MS = 33;

// Input sent straight to the browser, at the pace of a hand or a key's
// repeat, without waiting for the page to answer each event (a busy page
// does not slow a real wheel or keyboard down).
async function sendPaced(client, events, gapMs) {
  const sent = [];
  for (const [method, params] of events) {
    sent.push(client.send(method, params));
    await new Promise((r) => setTimeout(r, gapMs));
  }
  await Promise.all(sent);
}

const key = (name, code) => [
  ['Input.dispatchKeyEvent', { type: 'rawKeyDown', key: name, code: name, windowsVirtualKeyCode: code }],
  ['Input.dispatchKeyEvent', { type: 'keyUp', key: name, code: name, windowsVirtualKeyCode: code }],
];

// The ways of moving far through the rich conversation, every display field
// shown; each starts at the top of a fresh page with every card mounted.
const JUMPS = [
  {
    label: `fast wheel spin of ${SPIN_MS / 1000} s`,
    async move(page, client, column) {
      const x = column.x + column.width / 2;
      const y = column.y + column.height / 2;
      await page.mouse.move(x, y);
      const wheel = ['Input.dispatchMouseEvent', { type: 'mouseWheel', x, y, deltaX: 0, deltaY: SPIN_STEP_PX }];
      await sendPaced(client, Array.from({ length: SPIN_MS / SPIN_GAP_MS }, () => wheel), SPIN_GAP_MS);
    },
  },
  {
    label: `${PAGE_DOWNS} x PageDown`,
    async move(page, client) {
      const events = Array.from({ length: PAGE_DOWNS }, () => key('PageDown', 34)).flat();
      await sendPaced(client, events, KEY_REPEAT_MS / 2);
    },
  },
  {
    label: 'the End key',
    async move(page, client) {
      await sendPaced(client, key('End', 35), KEY_REPEAT_MS / 2);
    },
  },
  { label: 'scroll bar dragged to the middle', share: 0.5, move: (page, client, column) => dragScrollBar(page, column, 0.5) },
  { label: 'scroll bar dragged to the end', share: 1, move: (page, client, column) => dragScrollBar(page, column, 1) },
];

// Drags the viewer column's scroll bar thumb from the top to `share` of the
// way down, in small steps as a hand does.
async function dragScrollBar(page, column, share) {
  const bar = await page.evaluate(() => {
    const viewer = document.querySelector('.library-split-view .split-viewer');
    return { width: viewer.offsetWidth - viewer.clientWidth };
  });
  assert(bar.width > 0, 'the viewer column shows no scroll bar');
  const x = column.x + column.width - bar.width / 2;
  // The thumb sits at the top of the track, just below the arrow button; it
  // travels the track less its own length, about the bar's width.
  const from = column.y + bar.width + 3;
  const to = from + share * (column.height - 3 * bar.width);
  await page.mouse.move(x, from);
  await page.mouse.down();
  const steps = 30;
  for (let i = 1; i <= steps; i += 1) {
    await page.mouse.move(x, from + ((to - from) * i) / steps);
    await page.waitForTimeout(16);
  }
  await page.mouse.up();
}

async function measureJump(app) {
  console.log(`\nJumping through the rich conversation of ${VIEW_MESSAGES} messages, every field shown`);
  // Headless Chromium hides scroll bars; these pages drag one.
  const browser = await launchBrowser({ scrollBars: true });
  const runs = Math.min(RUNS, 3);
  const preferences = await app.invoke('get_ui_preferences');
  await app.invoke('update_ui_preferences', { preferences: { ...preferences, display_fields: ALL_FIELDS } });
  try {
    for (const jump of JUMPS) {
      const settle = [];
      const longest = [];
      const over = [];
      const blank = [];
      const travelled = [];
      const cpu = [];
      const standing = [];
      for (let run = 0; run < runs; run += 1) {
        const session = await benchPage(browser, app, PAGE);
        const { page } = session;
        await page.getByRole('button', { name: new RegExp(RICH_TITLE) }).click();
        await page.locator('[id^="message-"]').first().waitFor();
        await waitForAllCards(page);
        const column = await page.locator('.library-split-view .split-viewer').boundingBox();
        // The keys go to the column: a click on the first card's text.
        await page.locator('.message-card .message-parts').first().click({ position: { x: 5, y: 5 } });
        const client = await page.context().newCDPSession(page);
        await page.evaluate(() => {
          const bench = window.__bench;
          const viewer = document.querySelector('.library-split-view .split-viewer');
          bench.jumpFrom = performance.now();
          // The gesture's last input: the scroll stops with it (the bench's
          // pages ask for reduced motion, so nothing glides on).
          bench.lastInput = 0;
          const onInput = (event) => {
            bench.lastInput = Math.max(bench.lastInput, event.timeStamp);
          };
          for (const type of ['wheel', 'keydown', 'pointermove', 'pointerup']) {
            window.addEventListener(type, onInput, { capture: true, passive: true });
          }
          bench.jump = bench.frameLog(() => ({ top: viewer.scrollTop, drawn: bench.viewDrawn(viewer) }));
        });
        const result = await withTaskTrace(browser, page, async () => {
          await jump.move(page, client, column);
          return page.evaluate(async () => {
          const bench = window.__bench;
          const viewer = document.querySelector('.library-split-view .split-viewer');
          const { frames } = bench.jump;
          // Until the view has been drawn for a second after the last input.
          const drawnSince = () => {
            let at = null;
            for (let i = frames.length - 1; i >= 0 && frames[i].drawn && frames[i].time >= bench.lastInput; i -= 1) at = frames[i].time;
            return at;
          };
          for (;;) {
            await new Promise((r) => setTimeout(r, 100));
            const at = drawnSince();
            if (at !== null && frames.at(-1).time - at > 1000) break;
            if (frames.at(-1).time - bench.jumpFrom > 60_000) break;
          }
          bench.jump.stop();
          // Long-task entries arrive a little after their task.
          await new Promise((r) => setTimeout(r, 100));
          const stoppedAt = bench.lastInput;
          const drawnAt = drawnSince() ?? Infinity;
          const during = frames.filter((frame) => frame.time <= stoppedAt);
          const tasks = bench.longestTask(bench.jumpFrom);
          return {
            settle: Math.max(0, drawnAt - stoppedAt),
            blankShare: during.length ? during.filter((frame) => !frame.drawn).length / during.length : 0,
            longest: tasks.longest,
            over: tasks.over50,
            travelled: frames.at(-1).top - frames[0].top,
            drawn: Number.isFinite(drawnAt),
            standing: viewer.scrollTop / (viewer.scrollHeight - viewer.clientHeight),
          };
          });
        });
        await client.detach();
        assert(result.travelled > 5000, `${jump.label} scrolled only ${result.travelled} px`);
        assert(result.drawn, `${jump.label}: the view was still not drawn a minute later`);
        cpu.push(result.cpu);
        settle.push(result.settle);
        blank.push(result.blankShare);
        longest.push(result.longest);
        over.push(result.over);
        travelled.push(result.travelled);
        standing.push(result.standing);
        await session.close();
      }
      report(`jump ${jump.label}: scroll stop to view drawn`, spread(settle), `limit 300 ms (${(median(travelled) / 1000).toFixed(0)}k px)`);
      report(`jump ${jump.label}: frames with blank cards in view meanwhile`, spread(blank, (v) => `${(100 * v).toFixed(0)} %`), 'while the input lasted');
      report(`jump ${jump.label}: longest main-thread task`, spread(longest), 'limit 50 ms');
      report(`jump ${jump.label}: longest task, its thread's CPU time`, spread(cpu), 'the wall time above');
      report(`jump ${jump.label}: main-thread tasks over 50 ms`, spread(over, String), 'limit 0');
      if (jump.share !== undefined) {
        const percent = (v) => `${(100 * v).toFixed(1)} %`;
        const worst = Math.max(...standing.map((v) => Math.abs(v - jump.share)));
        report(
          `jump ${jump.label}: where the view stands once let go`,
          `${percent(median(standing))} (worst off ${percent(worst)})`,
          `the thumb at ${percent(jump.share)}, within 3 %`,
        );
      }
    }
  } finally {
    await app.invoke('update_ui_preferences', { preferences });
    await browser.close();
  }
}

const ALL_FIELDS = ['user', 'assistant', 'tool_call', 'tool_result', 'system', 'evidence', 'unknown'];

// Every card of the open conversation mounted (their number stays the same
// for a second), the page idle.
async function waitForAllCards(page) {
  let cards = -1;
  for (;;) {
    await page.waitForTimeout(1000);
    const now = await page.locator('[id^="message-"]').count();
    if (now === cards) return;
    cards = now;
  }
}

async function measureSearch(browser, app, corpusMessages) {
  console.log(`\nSearching ${corpusMessages} messages`);
  const session = await benchPage(browser, app, PAGE);
  const { page } = session;
  await navItem(page, 'Search').click();
  const input = searchInput(page);
  await input.waitFor();
  for (const word of [RARE_WORD, RARER_WORD, COMMON_WORD, 'the']) {
    const alone = [];
    for (let i = 0; i < RUNS; i += 1) {
      alone.push((await timedInvoke(app, 'search_sessions', { query: { text: word, offset: 0, limit: 40 } })).ms);
    }
    const total = (await app.invoke('search_sessions', { query: { text: word, offset: 0, limit: 1 } })).total;
    const pageOfHits = Math.min(40, total);
    const keyToDrawn = [];
    const keyToDrawnCpu = [];
    const keyToAll = [];
    const keyToAllCpu = [];
    const answerToDrawn = [];
    const answerToDrawnCpu = [];
    const inPage = [];
    for (let run = 0; run < RUNS; run += 1) {
      await input.fill('');
      await page.waitForFunction(() => !document.querySelector('.search-hits'));
      await page.evaluate((wanted) => {
        const bench = window.__bench;
        let keyAt = 0;
        const onKey = (event) => {
          keyAt = event.timeStamp;
        };
        document.addEventListener('keydown', onKey, true);
        // The first hits drawn (the first mark), and the whole page of hits.
        const drawn = (test) => bench.when(test).then(() => bench.afterPaint());
        const first = drawn(() => document.querySelector('.search-hits mark'));
        const all = drawn(() => document.querySelectorAll('.search-hits .conversation-row').length >= wanted);
        bench.search = Promise.all([first, all]).then(([drawnAt, allAt]) => {
          document.removeEventListener('keydown', onKey, true);
          const answer = bench.resource('search_sessions', keyAt);
          return { keyAt, drawnAt, allAt, answerEnd: answer?.responseEnd, requestStart: answer?.requestStart, responseStart: answer?.responseStart };
        });
      }, pageOfHits);
      await input.focus();
      const r = await withPageTrace(browser, page, async () => {
        await page.keyboard.type(word);
        return page.evaluate(() => window.__bench.search);
      });
      keyToDrawn.push(r.drawnAt - r.keyAt);
      keyToDrawnCpu.push(r.cpuBetween(r.keyAt, r.drawnAt));
      keyToAll.push(r.allAt - r.keyAt);
      keyToAllCpu.push(r.cpuBetween(r.keyAt, r.allAt));
      answerToDrawn.push(r.drawnAt - r.answerEnd);
      answerToDrawnCpu.push(r.cpuBetween(r.answerEnd, r.drawnAt));
      inPage.push(r.responseStart - r.requestStart);
    }
    const goal = 'goal 200 ms (a 120 ms pause and the back end below in it)';
    report(`"${word}" (${total} hits): last keystroke to first hits drawn`, wallCpu(keyToDrawn, keyToDrawnCpu), `${goal}; runs ${runs(keyToDrawn)}`);
    report(`"${word}": last keystroke to all ${pageOfHits} drawn`, wallCpu(keyToAll, keyToAllCpu), `${goal}; runs ${runs(keyToAll)}`);
    report(`"${word}": answer to first hits drawn`, wallCpu(answerToDrawn, answerToDrawnCpu), 'goal 50 ms');
    report(`"${word}": back end's search, as the page waited for it`, ms(median(inPage)), 'the same call alone below');
    report(`"${word}": back end's search alone (no compression)`, ms(median(alone)), 'the figures above');
  }
  await session.close();
}

async function measureScan(browser) {
  console.log(`\nPolling a scan of ${(SCAN_BYTES / 2 ** 30).toFixed(3)} GiB`);
  const home = makeHome('scan');
  const written = writeRollouts(home, { bytes: SCAN_BYTES, perFile: 2000, text: () => prose(2000) });
  // The user scanned before: the page starts the scan itself and follows it.
  fs.writeFileSync(path.join(home.dataDir, 'scan-authorized'), '');
  const app = await startApp(home);
  try {
    const session = await benchPage(browser, app, PAGE);
    const { page } = session;
    let run = null;
    while (!run) {
      [run] = await app.invoke('list_recent_runs');
      if (!run) await new Promise((r) => setTimeout(r, 100));
    }
    const begin = Date.now();
    const ended = await app.waitForRun(run.processing_run_id, 3_600_000);
    const scanMs = Date.now() - begin;
    // One more poll and the reload it brings.
    await page.waitForTimeout(2500);
    const tasks = await page.evaluate(() => {
      const bench = window.__bench;
      const started = bench.resource('start_authorized_scan');
      const polls = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/invoke/get_core_task'));
      const during = bench.longTasks.filter((task) => task.start >= started.responseEnd);
      return {
        longest: Math.max(0, ...during.map((task) => task.duration)),
        over: during.filter((task) => task.duration > 50).length,
        polls: polls.length,
      };
    });
    await session.close();
    report(
      `scan: ${written.messages} messages, ${(written.bytes / 2 ** 20).toFixed(0)} MiB, ${ended.status}`,
      ms(scanMs),
      `${tasks.polls} polls by the page`,
    );
    report('scan: longest main-thread task while polling', ms(tasks.longest), 'limit 50 ms');
    report('scan: main-thread tasks over 50 ms', String(tasks.over), 'limit 0');
  } finally {
    await app.stop();
    home.remove();
  }
}

async function measureLoad(browser, app) {
  console.log('\nLoading the page');
  const times = [];
  for (let i = 0; i < Math.min(RUNS, 3); i += 1) {
    const begin = performance.now();
    const session = await openPage(browser, app);
    await session.page.getByText(/local conversations?$/).first().waitFor({ timeout: 120_000 });
    times.push(performance.now() - begin);
    await session.close();
  }
  const bundle = [];
  for (let i = 0; i < Math.min(RUNS, 3); i += 1) {
    const begin = performance.now();
    await (await fetch(`${app.origin}/assets/index-Dj5B0qVm.js`)).arrayBuffer();
    bundle.push(performance.now() - begin);
  }
  report('page load to the listed library', ms(median(times)), `the script bundle's transfer alone, ${ms(median(bundle))}`);
}

// ------------------------------------------------------------------- run

const browser = await launchBrowser();
const home = makeHome('view');
let app;
try {
  console.log(`Writing the transcripts under ${home.root}`);
  const needLibrary = ['view', 'fields', 'rich', 'expand', 'jump', 'search', 'load'].some((part) => PARTS.has(part));
  if (needLibrary) {
    // The long transcript is written last, so it is the newest and listed first.
    const corpus = PARTS.has('search')
      ? writeRollouts(home, {
          count: CORPUS_MESSAGES,
          perFile: 50,
          text: (i) => {
            let text = prose(250);
            if (i % 3 === 0) text += ` The ${COMMON_WORD} moved.`;
            if (i % 1000 === 7) text += ` A ${RARE_WORD} was seen.`;
            if (i % 2000 === 1503) text += ` A ${RARER_WORD} surfaced.`;
            return text;
          },
        })
      : { messages: 0, bytes: 0 };
    console.log(`  ${corpus.messages} messages in Codex rollouts: ${(corpus.bytes / 2 ** 20).toFixed(1)} MiB`);
    if (PARTS.has('expand')) writeLongLinesTranscript(home);
    if (PARTS.has('view')) writeToolResultTranscript(home);
    if (PARTS.has('rich') || PARTS.has('jump')) {
      const richBytes = writeRichTranscript(home, VIEW_MESSAGES);
      console.log(`  ${VIEW_MESSAGES} rich messages in one transcript: ${(richBytes / 2 ** 20).toFixed(1)} MiB`);
    }
    const bigBytes = writeBigTranscript(home, VIEW_MESSAGES);
    console.log(`  ${VIEW_MESSAGES} messages in one transcript: ${(bigBytes / 2 ** 20).toFixed(1)} MiB`);
    app = await startApp(home);
    const begin = Date.now();
    const run = await app.scanAll();
    console.log(`  scanned in ${((Date.now() - begin) / 1000).toFixed(1)} s (${run.status})`);
    if (PARTS.has('load')) await measureLoad(browser, app);
    if (PARTS.has('view') || PARTS.has('fields')) await measureView(browser, app);
    if (PARTS.has('view')) await measureToolResult(browser, app);
    if (PARTS.has('rich')) await measureRich(browser, app);
    if (PARTS.has('expand')) await measureExpand(browser, app);
    if (PARTS.has('jump')) await measureJump(app);
    if (PARTS.has('search')) await measureSearch(browser, app, corpus.messages + VIEW_MESSAGES);
    await app.stop();
    app = null;
  }
  if (PARTS.has('scan')) await measureScan(browser);
} finally {
  await app?.stop();
  await browser.close();
  home.remove();
}
console.log('\nSummary');
for (const [figure, ours, comparedWith] of rows) console.log(`  ${figure.padEnd(58)} ${ours.padStart(12)}   vs ${comparedWith}`);
