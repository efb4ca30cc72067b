// Long texts written from a fixed seed, so every run of a test reads the same.

/** A pseudo-random sequence in [0, 1) from `seed`. */
export function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** `length` characters drawn from `alphabet`, without a blank. */
export function randomRun(alphabet, seed, length = 300_000) {
  const next = random(seed);
  let out = '';
  while (out.length < length) out += alphabet[Math.floor(next() * alphabet.length)];
  return out;
}

export const ARABIC_LETTERS = 'ابتثجحخدذرزسشصضطظعغفقكلمنهوي';

const ARABIC_WORDS = ['مرحبا', 'العالم', 'الملف', 'الخادم', 'تحديث', 'النسخة', 'البيانات', 'السجل', 'الطلب', 'المستخدم', 'الصفحة', 'الرابط', 'في', 'من', 'إلى'];
const ENGLISH_WORDS = ['GitHub', 'API', 'JSON', 'the server', 'release notes'];

/**
 * One line of Arabic notes of about `length` characters: Arabic words, and
 * among them numbers (written with European digits, some with a point or a
 * percent sign) and English words and phrases, as a note on software reads.
 */
export function arabicNotes(seed, length) {
  const next = random(seed);
  const pick = (list) => list[Math.floor(next() * list.length)];
  const words = [];
  let size = 0;
  while (size < length) {
    const roll = next();
    let word;
    if (roll < 0.1) word = [`${Math.floor(next() * 3000)}`, `${Math.floor(next() * 100)}.${Math.floor(next() * 10)}`, `${Math.floor(next() * 100)}%`][Math.floor(next() * 3)];
    else if (roll < 0.18) word = pick(ENGLISH_WORDS);
    else word = pick(ARABIC_WORDS);
    words.push(word);
    size += word.length + 1;
  }
  return words.join(' ');
}
