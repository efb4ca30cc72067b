// Folder paths as the page shows and orders them.

export function directoryLeafName(path: string): string {
  const trimmed = path.trim();
  if (trimmed === '') return '';
  if (/^\/+$/.test(trimmed)) return '/';
  const drive = /^([A-Za-z]):[\\/]*$/.exec(trimmed);
  if (drive) return `${drive[1]!.toUpperCase()}:\\`;
  const stripped = trimmed.replace(/[\\/]+$/, '');
  if (stripped === '') return '/';
  const pieces = stripped.split(/[\\/]+/).filter((piece) => piece !== '');
  return pieces.length > 0 ? pieces[pieces.length - 1]! : stripped;
}

export interface CountedOption {
  value: string;
  count?: number;
}

interface Node<T> {
  segment: string;
  option: T | null;
  children: Map<string, Node<T>>;
  total: number;
}

function segmentsOf(path: string): string[] {
  return path
    .replace(/[\\/]+$/, '')
    .split(/[\\/]+/)
    .filter((segment) => segment !== '');
}

// Folders as a tree walked depth first: a folder before the folders inside it,
// siblings with more sessions below them first, then by name.
export function directoryOrder<T extends CountedOption>(options: readonly T[], collator: Intl.Collator): T[] {
  const root: Node<T> = { segment: '', option: null, children: new Map(), total: 0 };
  for (const option of options) {
    let node = root;
    for (const segment of segmentsOf(option.value)) {
      let child = node.children.get(segment);
      if (!child) {
        child = { segment, option: null, children: new Map(), total: 0 };
        node.children.set(segment, child);
      }
      node = child;
    }
    if (!node.option || (option.count ?? 0) > (node.option.count ?? 0)) node.option = option;
  }
  const total = (node: Node<T>): number => {
    let sum = node.option?.count ?? 0;
    for (const child of node.children.values()) sum += total(child);
    node.total = sum;
    return sum;
  };
  total(root);
  const out: T[] = [];
  const walk = (node: Node<T>) => {
    if (node.option) out.push(node.option);
    const children = [...node.children.values()].sort(
      (a, b) => b.total - a.total || collator.compare(a.segment, b.segment),
    );
    children.forEach(walk);
  };
  walk(root);
  return out;
}
