// Reference links and footnotes in a message long enough to be drawn in
// pieces, whose definitions all stand at its end: every `[text][ref]`, every
// shortcut `[term]` and every footnote reference is drawn as the whole
// message would draw it, the notes once, after the last piece, numbered in
// the message's order, each back link leading to its reference; the keyboard
// reaches them in order and follows them both ways, in English and in
// Chinese; a copy gives the message's source once.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, expectVisible, startEnvironment, withPage } from './support/app.mjs';
import { hitMarks, inBothThemes, keyWalk, navItem, searchInput, searchList, viewerColumn } from './support/ui.mjs';

const TITLE = 'Read the referenced survey';
const SHORT_TITLE = 'Read the short survey';
const STAGES = 60;
// Stages 1 to 50 read three terms each.
const TERM_STAGES = 50;
// The footnotes each stage refers to, in order; the deep note is referred
// to from the long note only.
const NOTE_AT = (stage) => [stage % 10 === 1 ? 'why' : null, stage === 30 || stage === 59 ? 'long' : null, stage === 45 ? 'how' : null].filter(Boolean);
const UNSAFE_STAGE = 20;
// After stage 10, a code block (a stop of its own) only quotes a term and a note.
const CODE_STAGE = 10;
const CODE = 'A code block only quotes [term 1] and a note[^why].';
// A word of a note's text alone, to search for.
const NOTE_WORD = 'quokka';
const NOTE_TEXTS = {
  why: 'Why the survey was taken, told once.',
  long: 'The long note, its first paragraph; see [the stage 2 notes][stage-2].\n\n    Its second paragraph, with a deeper note.[^deep]',
  how: `How each stage was read, the ${NOTE_WORD} way.`,
  deep: 'The deeper note.',
};

const stageLink = (i) => `the stage ${i} notes`;
const termsOf = (i) => (i <= TERM_STAGES ? [3 * i - 2, 3 * i - 1, 3 * i] : []);

// The survey of `stages` stages: a paragraph each, with its links, terms and
// notes, one code block that only quotes them, and every definition at the end.
function survey(stages) {
  const paragraphs = ['# The survey, with its references'];
  for (let i = 1; i <= stages; i += 1) {
    const terms = termsOf(i).map((n) => `[term ${n}]`);
    const read = terms.length > 0 ? ` It reads the terms ${terms.join(', ')}.` : '';
    const unsafe = i === UNSAFE_STAGE ? ' It skips [the unsafe step][unsafe].' : '';
    const notes = NOTE_AT(i).map((name) => `[^${name}]`).join('');
    paragraphs.push(
      `Stage ${i} is told in [${stageLink(i)}][stage-${i}].${read}${unsafe} It was read twice.${notes} ${'The survey logs each step twice and keeps both copies of it. '.repeat(4)}`,
    );
    if (i === CODE_STAGE) paragraphs.push(`\`\`\`md\n${CODE}\n\`\`\``);
  }
  const definitions = [
    ...Array.from({ length: stages }, (_, i) => `[stage-${i + 1}]: https://example.com/stages/${i + 1} "Stage ${i + 1}"`),
    ...Array.from({ length: Math.min(stages, TERM_STAGES) * 3 }, (_, i) => `[term ${i + 1}]: https://example.com/terms/${i + 1}`),
    '[unsafe]: javascript:alert(1)',
  ];
  const notes = Object.entries(NOTE_TEXTS).map(([name, text]) => `[^${name}]: ${text}`);
  return [...paragraphs, definitions.join('\n'), notes.join('\n')].join('\n\n');
}
const SURVEY = survey(STAGES);
// The same constructs in a message short enough to be drawn whole.
const SHORT_SURVEY = survey(1).replace('It was read twice.[^why]', 'It was read twice.[^why][^long][^how]');

// What the survey draws, as the whole message would: the stops in order
// (links by their text, note references by their number, back links by
// their names), the notes in order with their back links.
function expected(stages) {
  const numbers = new Map();
  const uses = new Map();
  const stops = [];
  const number = (name) => {
    if (!numbers.has(name)) numbers.set(name, numbers.size + 1);
    return numbers.get(name);
  };
  for (let i = 1; i <= stages; i += 1) {
    stops.push(stageLink(i), ...termsOf(i).map((n) => `term ${n}`));
    for (const name of NOTE_AT(i)) {
      stops.push(String(number(name)));
      uses.set(name, (uses.get(name) ?? 0) + 1);
    }
    if (i === CODE_STAGE) stops.push(CODE);
  }
  const references = stops.filter((stop) => /^\d+$/.test(stop)).length;
  // The deep note is referred to from the long note only: numbered last.
  number('deep');
  uses.set('deep', 1);
  const backs = (name, names) =>
    Array.from({ length: uses.get(name) }, (_, k) => names(`${numbers.get(name)}${k > 0 ? `-${k + 1}` : ''}`));
  const notes = (names) =>
    [...numbers.keys()].map((name) => ({ number: numbers.get(name), backs: backs(name, names) }));
  const noteStops = [...numbers.keys()].flatMap((name) => [
    ...(name === 'long' ? [stageLink(2), String(numbers.get('deep'))] : []),
    ...backs(name, (reference) => `Back to reference ${reference}`),
  ]);
  return { stops: [...stops, ...noteStops], references, notes };
}

let env;
before(async () => {
  env = await startEnvironment({ scan: false });
  const start = Date.now() - 3_600_000;
  [
    ['bbbbbbbb-2222-4222-8222-000000000001', TITLE, SURVEY],
    ['bbbbbbbb-2222-4222-8222-000000000002', SHORT_TITLE, SHORT_SURVEY],
  ].forEach(([id, title, text], n) => {
    const folder = path.join(env.home.root, `.claude/projects/-home-dev-survey-${n}`);
    fs.mkdirSync(folder, { recursive: true });
    const records = [
      { type: 'user', message: { role: 'user', content: title } },
      { type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text }] } },
    ];
    const lines = records.map((record, i) =>
      JSON.stringify({ sessionId: id, uuid: `${id}-${i}`, cwd: `/home/dev/survey-${n}`, timestamp: new Date(start + n * 60_000 + i * 1000).toISOString(), ...record }),
    );
    fs.writeFileSync(path.join(folder, `${id}.jsonl`), `${lines.join('\n')}\n`);
  });
  await env.app.scanAll();
});
after(async () => {
  await env?.stop();
});

const surveyCard = (viewer) => viewer.locator('.message-card', { hasText: 'Stage 1 is told' });

// Opens the survey and shows it in full (the row and the button are found
// by their places: their names are in the page's language).
async function openSurvey(page, title = TITLE) {
  await page.locator('.library-split-view .split-list .conversation-row-main', { hasText: title }).click();
  const viewer = page.locator('.library-split-view .split-viewer');
  await expectVisible(viewer.getByRole('heading', { name: title, exact: true }));
  const card = surveyCard(viewer);
  const expand = card.locator('.expand-button');
  if ((await expand.count()) > 0) {
    const name = await expand.innerText();
    await expand.click();
    await eventually(async () => assert.notEqual(await expand.innerText(), name));
  }
  return card;
}

// Every piece of the card drawn: each one waiting is brought into view
// until none waits.
async function drawAll(card) {
  await eventually(
    async () =>
      assert.equal(
        await card.evaluate(async (element) => {
          for (const piece of element.querySelectorAll('.markdown-pending')) {
            piece.scrollIntoView({ block: 'center' });
            for (let i = 0; i < 3; i += 1) await new Promise((done) => requestAnimationFrame(done));
          }
          return element.querySelectorAll('.markdown-pending').length;
        }),
        0,
      ),
    30_000,
  );
}

// What the card draws of the survey: its links, note references and notes,
// and whether each in-page address leads to an element of the card.
const drawnSurvey = (card) =>
  card.evaluate((element) => {
    const parts = element.querySelector('.message-parts');
    const sections = [...parts.querySelectorAll('section[data-footnotes]')];
    const outside = (node) => !node.closest('section[data-footnotes]');
    const links = [...parts.querySelectorAll('a[href]')].filter(outside);
    const target = (link) => {
      const id = decodeURIComponent(link.getAttribute('href').slice(1));
      const found = document.getElementById(id);
      return found && element.contains(found) ? found : null;
    };
    const references = [...parts.querySelectorAll('a[data-footnote-ref]')];
    const notes = sections.flatMap((section) => [...section.querySelectorAll('ol > li')]);
    const ids = [...document.querySelectorAll('[id]')].map((node) => node.id);
    return {
      stageLinks: links.filter((link) => link.href.startsWith('https://example.com/stages/')).length,
      termLinks: links.filter((link) => link.href.startsWith('https://example.com/terms/')).length,
      references: references.filter(outside).length,
      sections: sections.length,
      headings: sections.map((section) => section.querySelector('h2')?.textContent),
      lastInCard: sections.length === 1 && [...parts.querySelectorAll('.markdown-piece')].at(-1)?.contains(sections[0]),
      unsafe: [...parts.querySelectorAll('a')].filter((link) => link.textContent === 'the unsafe step').map((link) => link.getAttribute('href')),
      unsafeText: parts.textContent.includes('the unsafe step'),
      notes: notes.map((note, i) => ({
        number: i + 1,
        backs: [...note.querySelectorAll('a[data-footnote-backref]')].map((back) => back.getAttribute('aria-label')),
      })),
      // Each reference leads to the note of its number; each back link to
      // a reference of its note's number.
      referencesLead: references.every((link) => {
        const note = target(link);
        return note !== null && notes.indexOf(note) + 1 === Number(link.textContent);
      }),
      backsLead: notes.every((note, i) =>
        [...note.querySelectorAll('a[data-footnote-backref]')].every((back) => {
          const reference = target(back);
          return reference !== null && reference.matches('a[data-footnote-ref]') && Number(reference.textContent) === i + 1;
        }),
      ),
      repeatedIds: ids.filter((id, i) => ids.indexOf(id) !== i),
    };
  });

test('a long message links every reference link, shortcut reference and footnote, as it would whole', async (t) => {
  await withPage(env, t, async ({ page }) => {
    const want = expected(STAGES);
    const rows = [
      { title: SHORT_TITLE, stages: 1, references: 3 },
      { title: TITLE, stages: STAGES, references: want.references },
    ];
    for (const { title, stages, references } of rows) {
      const card = await openSurvey(page, title);
      await drawAll(card);
      const drawn = await drawnSurvey(card);
      const terms = Math.min(stages, TERM_STAGES) * 3;
      t.diagnostic(
        `${title}: ${drawn.stageLinks} of ${stages} reference links, ${drawn.termLinks} of ${terms} shortcut references, ` +
          `${drawn.references} of ${references} footnote references, ${drawn.sections} notes sections of ${drawn.notes.length} notes`,
      );
      assert.deepEqual(
        [drawn.stageLinks, drawn.termLinks, drawn.references, drawn.sections],
        [stages, terms, references, 1],
        `${title}: reference links, shortcut references, footnote references, notes sections`,
      );
      assert.deepEqual(drawn.headings, ['Footnotes']);
      assert.deepEqual(drawn.repeatedIds, [], `${title}: ids drawn twice`);
      assert.equal(drawn.referencesLead, true, `${title}: a reference leads elsewhere than to its note`);
      assert.equal(drawn.backsLead, true, `${title}: a back link leads elsewhere than to a reference of its note`);
      if (stages === STAGES) {
        assert.equal(drawn.lastInCard, true, 'the notes are not drawn after the last piece');
        assert.deepEqual(drawn.notes, want.notes((reference) => `Back to reference ${reference}`));
        // An unsafe address stays text.
        assert.deepEqual(drawn.unsafe, []);
        assert.equal(drawn.unsafeText, true);
      }
    }
    const card = surveyCard(page.locator('.library-split-view .split-viewer'));
    const notes = card.locator('section[data-footnotes]');
    await notes.scrollIntoViewIfNeeded();
    await inBothThemes(page, 'long-message-footnotes');
    await card.getByRole('link', { name: stageLink(31), exact: true }).scrollIntoViewIfNeeded();
    await inBothThemes(page, 'long-message-reference-links');
  });
});

// What holds the focus: a link by its name (a back link's is its label), a button by its text.
const focused = (page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    return active.getAttribute('aria-label') ?? active.textContent.trim();
  });

test('the keyboard reaches the links and notes of a long message in order, both ways', async (t) => {
  await withPage(env, t, async ({ page }) => {
    const card = await openSurvey(page);
    const { stops } = expected(STAGES);
    const collapse = 'Collapse long message';
    const all = [...stops, collapse];
    const walk = (key, last) => keyWalk(page, key, last, all.length, focused);
    await card.getByRole('link', { name: stageLink(1), exact: true }).focus();
    const forward = await walk('Tab', collapse);
    const reached = (seen, pattern) => seen.filter((stop) => pattern.test(stop)).length;
    t.diagnostic(
      `Tab from the first link: ${reached(forward, /^the stage \d+ notes$/)} stage links, ${reached(forward, /^term \d+$/)} terms, ` +
        `${reached(forward, /^\d+$/)} note references, ${reached(forward, /^Back to reference/)} back links of ${all.length - 1} stops, then ${forward.at(-1)}`,
    );
    assert.deepEqual(forward, all);
    const backward = await walk('Shift+Tab', stageLink(1));
    assert.deepEqual(backward, [...all].reverse());
  });
});

// The focused element, by its name, when any of it stands under the
// viewer's sticky header or below the column: how much the header covers.
const focusUnderHeader = (page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    const viewer = active.closest('.split-viewer');
    if (!viewer) return null;
    const header = viewer.querySelector('.viewer-header').getBoundingClientRect();
    const box = active.getBoundingClientRect();
    const covered = Math.round(Math.min(box.bottom, header.bottom) - box.top);
    const below = Math.round(box.bottom - viewer.getBoundingClientRect().bottom);
    if (covered <= 0 && below <= 0) return null;
    return `${active.getAttribute('aria-label') ?? active.textContent.trim().slice(0, 30)}: ${covered > 0 ? `${covered} of ${Math.round(box.height)} px under the header` : `${below} px below the column`}`;
  });

test('the focus the keyboard moves stands clear of the viewer’s sticky header, both ways, in a short window', async (t) => {
  const { stops } = expected(STAGES);
  const collapse = 'Collapse long message';
  const all = [...stops, collapse];
  const hidden = [];
  for (const viewport of [
    { width: 1000, height: 700 },
    { width: 840, height: 560 },
  ]) {
    await withPage(env, t, { viewport }, async ({ page }) => {
      const card = await openSurvey(page);
      const size = `${viewport.width}x${viewport.height}`;
      const walk = async (key, last) => {
        const seen = [];
        const name = async () => {
          const under = await focusUnderHeader(page);
          if (under) seen.push(under);
          return focused(page);
        };
        const reached = await keyWalk(page, key, last, all.length, name);
        t.diagnostic(`${size}, ${key}: ${seen.length} of ${reached.length} stops not clear of the header or the column's foot`);
        hidden.push(...seen.map((stop) => `${size}, ${key}: ${stop}`));
        return reached;
      };
      await card.getByRole('link', { name: stageLink(1), exact: true }).focus();
      assert.equal((await walk('Tab', collapse)).length, all.length);
      assert.equal((await walk('Shift+Tab', stageLink(1))).length, all.length);
      if (viewport.width === 1000) await inBothThemes(page, 'long-message-shift-tab-clear-of-header');
      // The header's own controls, in view wherever the column stands: the focus on them moves nothing.
      const column = page.locator('.library-split-view .split-viewer');
      const middle = await column.evaluate((element) => (element.scrollTop = Math.round(element.scrollHeight / 2)));
      await page.getByRole('button', { name: 'Export conversation', exact: true }).focus();
      await page.keyboard.press('Shift+Tab');
      assert.equal(await column.evaluate((element) => element.scrollTop), middle, `${size}: the focus in the header moved the column`);
    });
  }
  assert.deepEqual(hidden.slice(0, 20), [], `${hidden.length} stops not clear`);
});

// Where an element stands: in the viewer's visible part, and whether it holds the focus.
const placeOf = (locator) =>
  locator.evaluate((element) => {
    const viewer = element.closest('.split-viewer');
    const header = viewer.querySelector('.viewer-header').getBoundingClientRect();
    const box = element.getBoundingClientRect();
    return {
      inSight: box.top >= header.bottom && box.bottom <= viewer.getBoundingClientRect().bottom && box.height > 0,
      focused: element === document.activeElement || element.contains(document.activeElement),
    };
  });

for (const { locale, heading, back } of [
  { locale: 'en-US', heading: 'Footnotes', back: (reference) => `Back to reference ${reference}` },
  { locale: 'zh-CN', heading: '脚注', back: (reference) => `返回引用 ${reference}` },
]) {
  test(`Enter follows a footnote reference to its note and its back link to the reference, far apart, in ${locale}`, async (t) => {
    await withPage(env, t, { locale }, async ({ page }) => {
      const card = await openSurvey(page);
      // Stage 1's reference: the notes, at the end, are not drawn yet.
      const first = card.locator('a[data-footnote-ref]').first();
      await first.focus();
      await page.keyboard.press('Enter');
      const notes = card.locator('section[data-footnotes]');
      await expectVisible(notes);
      const note = notes.locator('ol > li').first();
      await eventually(async () => assert.deepEqual(await placeOf(note), { inSight: true, focused: true }));
      assert.equal(await notes.locator('h2').innerText(), heading);
      await inBothThemes(page, `long-message-footnote-followed-${locale}`);
      const want = expected(STAGES).notes(back);
      const names = await note.locator('a[data-footnote-backref]').evaluateAll((links) => links.map((link) => link.getAttribute('aria-label')));
      assert.deepEqual(names, want[0].backs);
      // Tab goes on from the note, to its first back link.
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), back('1'));
      // The third reference to note 1 stands in stage 21, in a piece not drawn yet.
      const third = note.locator('a[data-footnote-backref]').nth(2);
      await third.focus();
      await page.keyboard.press('Enter');
      const reference = card.getByText('Stage 21 is told').locator('a[data-footnote-ref]');
      await eventually(async () => assert.deepEqual(await placeOf(reference), { inSight: true, focused: true }));
      assert.equal(await reference.innerText(), '1');
    });
  });
}

test('copying a long message with its references gives its source once', async (t) => {
  await withPage(env, t, { clipboard: true }, async ({ page }) => {
    const card = await openSurvey(page);
    await drawAll(card);
    const copy = async (select, arg) => {
      await page.evaluate(() => navigator.clipboard.writeText('nothing copied yet'));
      await card.evaluate(select, arg);
      await page.keyboard.press('Control+C');
      return eventually(async () => {
        const text = await page.evaluate(() => navigator.clipboard.readText());
        assert.notEqual(text, 'nothing copied yet');
        return text;
      });
    };
    const whole = await copy((element) => {
      const range = document.createRange();
      range.selectNodeContents(element.querySelector('.message-parts'));
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    assert.equal(whole.length, SURVEY.length, `${whole.length} characters copied for ${SURVEY.length}`);
    assert.ok(whole === SURVEY, 'the copy is not the source');
    // The card whole: the source once, its notes not again.
    const cardText = await copy((element) => getSelection().selectAllChildren(element));
    assert.equal(cardText.split(SURVEY).length, 2, 'the source is not in the copy once');
    assert.equal(cardText.split(NOTE_TEXTS.how).length, 2, 'a note is copied twice');
    // One note, as drawn; and from a note on, out of the card, the notes as drawn.
    const note = await copy((element) => getSelection().selectAllChildren(element.querySelector('section[data-footnotes] li:nth-child(3) p')));
    assert.ok(note.startsWith(NOTE_TEXTS.how), JSON.stringify(note));
    const onward = await copy((element) => {
      const from = element.querySelector('section[data-footnotes] li:nth-child(3) p');
      const footer = element.closest('.split-viewer').querySelector('.viewer-footer');
      getSelection().setBaseAndExtent(from, 0, footer, footer.childNodes.length);
    });
    assert.ok(onward.startsWith(NOTE_TEXTS.how) && onward.includes(NOTE_TEXTS.deep) && onward.includes('Parsed by'), JSON.stringify(onward));
    assert.ok(!onward.includes('Stage '), 'the text before the notes is copied');
    // From just after a footnote reference (its label a word, drawn as its
    // number), or a few characters after it, to the same after another one,
    // pieces apart: the source between.
    const afterReference = (stage, skip) => {
      const at = SURVEY.indexOf(`Stage ${stage} is told`);
      const label = NOTE_AT(stage)[0];
      return SURVEY.indexOf(`[^${label}]`, at) + label.length + 3 + skip;
    };
    for (const [from, to] of [
      [[1, 0], [59, 0]],
      [[21, 5], [45, 12]],
      [[30, 1], [59, 3]],
    ]) {
      const copied = await copy((element, ends) => {
        const point = ([stage, skip]) => {
          const paragraph = [...element.querySelectorAll('.markdown-piece p')].find((p) => p.textContent.startsWith(`Stage ${stage} is told`));
          return [paragraph.querySelector('a[data-footnote-ref]').closest('sup').nextSibling, skip];
        };
        const [start, end] = ends.map(point);
        if (start[0].parentElement.closest('[data-piece]') === end[0].parentElement.closest('[data-piece]')) throw new Error('one piece');
        getSelection().setBaseAndExtent(...start, ...end);
      }, [from, to]);
      const expected = SURVEY.slice(afterReference(...from), afterReference(...to));
      assert.ok(
        copied === expected,
        `from stage ${from} to stage ${to}: ${copied.length} characters for ${expected.length}, «${copied.slice(0, 40)}» … «${copied.slice(-40)}» for «${expected.slice(0, 40)}» … «${expected.slice(-40)}»`,
      );
    }
  });
});

test('a search hit in a note of a long message opens marked where the note is drawn', async (t) => {
  await withPage(env, t, async ({ page }) => {
    await navItem(page, 'Search').click();
    await searchInput(page).fill(NOTE_WORD);
    const hit = searchList(page).locator('.conversation-row', { hasText: TITLE }).first();
    await hit.getByRole('button', { name: 'View full conversation', exact: true }).click();
    await expectVisible(viewerColumn(page).getByRole('heading', { name: TITLE, exact: true }));
    await eventually(async () => assert.deepEqual(await hitMarks(page), [{ text: NOTE_WORD, inSight: true }]), 20_000);
    const marked = await page.evaluate(() => {
      const range = [...CSS.highlights.get('search-hit')][0];
      return Boolean(range.startContainer.parentElement.closest('section[data-footnotes] li'));
    });
    assert.equal(marked, true, 'the word is not marked in its note');
  });
});
