// Long Markdown answers written from a seed, so every run writes the same
// texts: for the tests of the viewer at scale and its benchmarks.
import { random } from './texts.mjs';

// Code blocks and tables alone, of every size: a table's cells wrap the
// narrower the column, a code block's lines never do, so the heights they
// are drawn at depart from their estimates differently at every width.
export function blocksReport(seed, characters) {
  const next = random(seed);
  const syllables = 'ka lo mi ner tas vu qen dor pil sa rem ot ux bel fin gra hol jet mar no'.split(' ');
  const word = () => Array.from({ length: 2 + Math.floor(next() * 3) }, () => syllables[Math.floor(next() * syllables.length)]).join('');
  const words = (count) => Array.from({ length: count }, word).join(' ');
  const blocks = [];
  let size = 0;
  for (let i = 0; size < characters; i += 1) {
    const block =
      i % 2 === 0
        ? [
            '| Name | Kind | Note |',
            '| --- | --- | --- |',
            ...Array.from({ length: 3 + ((i * 7) % 90) }, () => `| ${word()} \`${word()}\` | ${word()} | ${words(4 + Math.floor(next() * 24))} |`),
          ].join('\n')
        : `\`\`\`ts\n${Array.from({ length: 5 + ((i * 13) % 220) }, (_, l) => `${'  '.repeat(l % 4)}const ${word()}_${l} = ${word()}(${words(1 + (l % 9)).replaceAll(' ', ', ')});`).join('\n')}\n\`\`\``;
    blocks.push(block);
    size += block.length + 2;
  }
  return blocks.join('\n\n');
}

// Markdown as an answer writes it, of other shapes than the reports above:
// headings of every level, prose with links, marks and code, lists (some
// nested), quotes, code blocks of a few lines to 400 (a few lines too long
// for the column) and tables of two to six columns and up to 150 rows, with
// numbers, dates, links and sentences in their cells, in an order and of
// sizes drawn from the seed.
export function mixedReport(seed, characters) {
  const next = random(seed);
  const pick = (list) => list[Math.floor(next() * list.length)];
  const between = (low, high) => low + Math.floor(next() * (high - low + 1));
  const vocabulary = (
    'the a of shard archive index moves keeps reads writes every each table column window thumb scroll height ' +
    'width layout parser block piece number 42 3.14 2024-06-01 v1.2.3 release checksum migration rollback'
  ).split(' ');
  const word = () => pick(vocabulary);
  const link = () => `[${word()} ${word()}](https://example.com/${word()}/${between(1, 999)})`;
  const sentence = () => {
    const parts = Array.from({ length: between(6, 22) }, () => {
      const roll = next();
      if (roll < 0.04) return link();
      if (roll < 0.07) return `**${word()}**`;
      if (roll < 0.1) return `\`${word()}-${between(1, 99)}\``;
      if (roll < 0.12) return `_${word()}_`;
      return word();
    });
    const text = parts.join(' ');
    return `${text[0].toUpperCase()}${text.slice(1)}.`;
  };
  const prose = (sentences) => Array.from({ length: sentences }, sentence).join(' ');
  const cell = () => {
    const roll = next();
    if (roll < 0.15) return link();
    if (roll < 0.35) return String(between(1, 99999));
    if (roll < 0.5) return `${between(1, 12)}/${between(1, 28)}/2024`;
    if (roll < 0.6) return prose(1);
    return Array.from({ length: between(1, 4) }, word).join(' ');
  };
  const blocks = [];
  let size = 0;
  for (let i = 0; size < characters; i += 1) {
    const roll = next();
    let block;
    if (i % 9 === 0) block = `${'#'.repeat(between(1, 4))} ${prose(1).slice(0, between(20, 90))}`;
    else if (roll < 0.4) block = prose(between(1, 14));
    else if (roll < 0.55) {
      const ordered = next() < 0.5;
      block = Array.from({ length: between(2, 12) }, (_, n) => {
        const item = `${ordered ? `${n + 1}.` : '-'} ${prose(between(1, 3))}`;
        return next() < 0.2 ? `${item}\n   ${ordered ? '-' : '  -'} ${prose(1)}` : item;
      }).join('\n');
    } else if (roll < 0.72) {
      const lines = next() < 0.3 ? between(150, 400) : between(3, 60);
      const line = (l) => `${'    '.repeat(l % 5)}${Array.from({ length: between(1, next() < 0.05 ? 30 : 9) }, word).join('_')}(${l}, "${word()}");`;
      block = `\`\`\`${pick(['ts', 'py', 'sh', 'json', ''])}\n${Array.from({ length: lines }, (_, l) => line(l)).join('\n')}\n\`\`\``;
    } else if (roll < 0.9) {
      const columns = between(2, 6);
      const rows = next() < 0.3 ? between(60, 150) : between(2, 20);
      block = [
        `| ${Array.from({ length: columns }, (_, c) => `Column ${c + 1}`).join(' | ')} |`,
        `|${' --- |'.repeat(columns)}`,
        ...Array.from({ length: rows }, () => `| ${Array.from({ length: columns }, cell).join(' | ')} |`),
      ].join('\n');
    } else block = `> ${prose(between(1, 6))}`;
    blocks.push(block);
    size += block.length + 2;
  }
  return blocks.join('\n\n');
}
