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

// Prose in Chinese as an answer writes it: paragraphs of hanzi with emoji
// (some of several code points joined), bold runs and the ideographic
// comma, a heading now and then and short lists. A line of hanzi breaks
// between any two of them, so its height departs from an estimate made for
// words with blanks between them, and at every width differently.
const HANZI =
  '的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该铁价严';
const EMOJI = ['😀', '🚀', '👍🏽', '👩‍💻', '🇯🇵', '❤️', '✅', '🐉', '🎉', '🔥'];

export function cjkReport(seed, characters) {
  const next = random(seed);
  const between = (low, high) => low + Math.floor(next() * (high - low + 1));
  const hanzi = () => Array.from({ length: between(2, 12) }, () => HANZI[Math.floor(next() * HANZI.length)]).join('');
  const sentence = () => {
    const parts = Array.from({ length: between(3, 25) }, () => {
      const roll = next();
      if (roll < 0.12) return EMOJI[Math.floor(next() * EMOJI.length)];
      if (roll < 0.17) return `**${hanzi()}**`;
      if (roll < 0.2) return '、';
      return hanzi();
    });
    return `${parts.join('')}。`;
  };
  const blocks = [];
  let size = 0;
  for (let i = 0; size < characters; i += 1) {
    let block;
    if (i % 17 === 0) block = `## ${hanzi()}${hanzi()}`;
    else if (i % 11 === 0) block = Array.from({ length: between(2, 6) }, () => `- ${sentence()}`).join('\n');
    else block = Array.from({ length: between(1, 4) }, sentence).join('');
    blocks.push(block);
    size += block.length + 2;
  }
  return blocks.join('\n\n');
}

// Lists nested up to eight deep, ordered and not, and quotes up to six deep
// with lists inside them: each level indents the text and narrows it.
export function nestedReport(seed, characters) {
  const next = random(seed);
  const between = (low, high) => low + Math.floor(next() * (high - low + 1));
  const words = 'the shard archive index moves keeps reads each table window layout parser block piece release migration'.split(' ');
  const sentence = () => {
    const text = Array.from({ length: between(5, 16) }, () => words[Math.floor(next() * words.length)]).join(' ');
    return `${text[0].toUpperCase()}${text.slice(1)}.`;
  };
  const blocks = [];
  let size = 0;
  for (let i = 0; size < characters; i += 1) {
    const lines = [];
    if (next() < 0.5) {
      // Each item's marker and indent as CommonMark nests it under the one before.
      const indents = [];
      for (let n = between(4, 20); n > 0; n -= 1) {
        const level = Math.min(indents.length, between(0, 7));
        indents.length = level;
        const ordered = level % 2 === 1;
        const indent = level === 0 ? 0 : indents[level - 1];
        const marker = ordered ? '1. ' : '- ';
        indents.push(indent + marker.length);
        lines.push(`${' '.repeat(indent)}${marker}${sentence()}${next() < 0.3 ? ` ${sentence()}` : ''}`);
      }
    } else {
      const deepest = between(1, 6);
      for (let depth = 1; depth <= deepest; depth += 1) {
        const quote = '> '.repeat(depth);
        lines.push(`${quote}${Array.from({ length: between(1, 3) }, sentence).join(' ')}`);
        if (next() < 0.3) lines.push(`${quote}- ${sentence()}`, `${quote}  - ${sentence()}`);
        lines.push(quote.trim());
      }
    }
    const block = lines.join('\n');
    blocks.push(block);
    size += block.length + 2;
  }
  return blocks.join('\n\n');
}
