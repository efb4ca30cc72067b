// What the exports left on disk: folder listings and the parts of a Word
// package, read without any library so a damaged file fails loudly.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

/** The file names of a folder, sorted; temporary files included. */
export const listFolder = (folder) => (fs.existsSync(folder) ? fs.readdirSync(folder).sort() : []);

/** Every file of a folder with its bytes. */
export function readFolder(folder) {
  return Object.fromEntries(listFolder(folder).map((name) => [name, fs.readFileSync(path.join(folder, name))]));
}

/**
 * The parts of a ZIP package by name, each inflated: read from the central
 * directory at the end of the file, the way an office program opens it.
 */
export function zipParts(bytes) {
  const buffer = Buffer.from(bytes);
  const END = 0x06054b50;
  let end = -1;
  for (let at = buffer.length - 22; at >= Math.max(0, buffer.length - 22 - 0xffff); at -= 1) {
    if (buffer.readUInt32LE(at) === END) {
      end = at;
      break;
    }
  }
  assert.ok(end >= 0, 'no end of central directory: not a ZIP package');
  const count = buffer.readUInt16LE(end + 10);
  let at = buffer.readUInt32LE(end + 16);
  const parts = {};
  for (let i = 0; i < count; i += 1) {
    assert.equal(buffer.readUInt32LE(at), 0x02014b50, `central directory entry ${i} is damaged`);
    const method = buffer.readUInt16LE(at + 10);
    const compressedSize = buffer.readUInt32LE(at + 20);
    const nameLength = buffer.readUInt16LE(at + 28);
    const extraLength = buffer.readUInt16LE(at + 30);
    const commentLength = buffer.readUInt16LE(at + 32);
    const local = buffer.readUInt32LE(at + 42);
    const name = buffer.toString('utf8', at + 46, at + 46 + nameLength);
    assert.equal(buffer.readUInt32LE(local), 0x04034b50, `local header of ${name} is damaged`);
    const dataAt = local + 30 + buffer.readUInt16LE(local + 26) + buffer.readUInt16LE(local + 28);
    const data = buffer.subarray(dataAt, dataAt + compressedSize);
    assert.ok(method === 0 || method === 8, `${name}: compression method ${method}`);
    parts[name] = method === 8 ? zlib.inflateRawSync(data) : Buffer.from(data);
    at += 46 + nameLength + extraLength + commentLength;
  }
  return parts;
}

/** Asserts the bytes are a Word document and answers its main part's text. */
export function wordDocumentXml(bytes) {
  const parts = zipParts(bytes);
  assert.ok(parts['[Content_Types].xml'], 'no [Content_Types].xml');
  assert.match(parts['[Content_Types].xml'].toString('utf8'), /wordprocessingml\.document\.main\+xml/);
  assert.ok(parts['word/document.xml'], 'no word/document.xml');
  const xml = parts['word/document.xml'].toString('utf8');
  assert.match(xml, /<w:document[\s>]/);
  return xml;
}

/**
 * Makes files unwritable even for root and even through descriptors already
 * open (the immutable attribute), as a read-only database is to the program
 * that has it open. Answers the function that makes them writable again, or
 * null when the file system or the user may not set the attribute.
 */
export function makeImmutable(files) {
  const present = files.filter((file) => fs.existsSync(file));
  const set = spawnSync('chattr', ['+i', ...present], { encoding: 'utf8' });
  if (set.error || set.status !== 0) {
    spawnSync('chattr', ['-i', ...present]);
    return null;
  }
  return () => {
    const cleared = spawnSync('chattr', ['-i', ...present], { encoding: 'utf8' });
    assert.equal(cleared.status, 0, cleared.stderr);
  };
}

/**
 * Holds the write lock of an SQLite database from another process until the
 * returned function is called: every write of the program waits out its busy
 * time and fails. Answers null without python3.
 */
export async function holdWriteLock(database) {
  const script = [
    'import sqlite3, sys',
    'db = sqlite3.connect(sys.argv[1], isolation_level=None)',
    "db.execute('BEGIN IMMEDIATE')",
    "print('locked', flush=True)",
    'sys.stdin.read()',
    "db.execute('ROLLBACK')",
  ].join('\n');
  const child = spawn('python3', ['-c', script, database], { stdio: ['pipe', 'pipe', 'inherit'] });
  const locked = await new Promise((resolve) => {
    child.once('error', () => resolve(false));
    child.stdout.once('data', (chunk) => resolve(String(chunk).startsWith('locked')));
    child.once('exit', () => resolve(false));
  });
  if (!locked) return null;
  return async () => {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.stdin.end();
    await exited;
  };
}
