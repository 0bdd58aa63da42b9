// The page's folders form layers: bridge/ at the bottom, then ui/ and state/, stores/, the shell,
// and the screens on top. A module imports only from its own layer or below, and no chain of
// imports comes back to where it started.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, normalize, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

type Graph = Map<string, string[]>;

/** What each top folder may import; a screen reaches the shell only through its two entry points. */
const kMayImport: Record<string, readonly string[]> = {
  bridge: ['bridge/'],
  ui: ['bridge/', 'ui/'],
  state: ['bridge/', 'state/'],
  stores: ['bridge/', 'state/', 'stores/'],
  shell: ['bridge/', 'state/', 'stores/', 'ui/', 'shell/'],
  screens: ['bridge/', 'state/', 'stores/', 'ui/', 'screens/', 'shell/shell-context.ts', 'shell/mounts.tsx'],
};

const kImport = /(?:^|[^\w$.])(?:import|export)\s+(?:type\s+)?(?:[\w$*{}\s,]+?\s+from\s*)?['"]([^'"]+)['"]|\bimport\(\s*['"]([^'"]+)['"]\s*\)/g;

/** The relative module names a source imports, re-exports or loads later. */
function importsOf(source: string): string[] {
  return [...source.matchAll(kImport)].map((m) => (m[1] ?? m[2])!).filter((name) => name.startsWith('.'));
}

/** Every chain of imports that returns to its start, as the files along it. */
function cyclesOf(graph: Graph): string[][] {
  const cycles: string[][] = [];
  const done = new Set<string>();
  const path: string[] = [];
  const visit = (file: string) => {
    if (done.has(file)) return;
    const back = path.indexOf(file);
    if (back >= 0) return void cycles.push([...path.slice(back), file]);
    path.push(file);
    for (const next of graph.get(file) ?? []) visit(next);
    path.pop();
    done.add(file);
  };
  for (const file of graph.keys()) visit(file);
  return cycles;
}

/** Imports that point upwards, as "from -> to". */
function forbiddenOf(graph: Graph): string[] {
  const wrong: string[] = [];
  for (const [from, targets] of graph) {
    const allowed = kMayImport[from.split('/')[0]!];
    if (!allowed) continue;
    for (const to of targets) if (!allowed.some((p) => (p.endsWith('/') ? to.startsWith(p) : to === p))) wrong.push(`${from} -> ${to}`);
  }
  return wrong;
}

const kSrc = dirname(fileURLToPath(import.meta.url));
const kCode = /\.tsx?$/;
const kData = /\.json$/;

/**
 * The import graph of the page's code under src/. Tests are left out (they put whole pages
 * together, and nothing imports them); styles are left out, and data files are leaves: they
 * import nothing, but who imports them keeps to the layers.
 */
function readTree(): { graph: Graph; unresolved: string[] } {
  const entries = readdirSync(kSrc, { recursive: true, encoding: 'utf8' }).map((f) => normalize(f));
  const known = new Set(entries.filter((f) => statSync(join(kSrc, f)).isFile()));
  const graph: Graph = new Map();
  const unresolved: string[] = [];
  for (const file of [...known].filter((f) => kCode.test(f) && !/\.test\.tsx?$/.test(f)).sort()) {
    const targets: string[] = [];
    for (const name of importsOf(readFileSync(join(kSrc, file), 'utf8'))) {
      const base = relative(kSrc, join(kSrc, dirname(file), name));
      const hit = ['', '.ts', '.tsx', '/index.ts', '/index.tsx'].map((end) => normalize(base + end)).find((f) => known.has(f));
      if (hit === undefined) unresolved.push(`${file}: ${name}`);
      else if (kCode.test(hit) || kData.test(hit)) targets.push(hit);
    }
    graph.set(file, targets);
  }
  return { graph, unresolved };
}

describe('the import reader', () => {
  it.each([
    ["import { a } from './a';", ['./a']],
    ["import type { B } from '../b';", ['../b']],
    ["import {\n  c,\n  type D,\n} from './c';", ['./c']],
    ["import './styles.css';", ['./styles.css']],
    ["export { e } from './e';\nexport * from './f';", ['./e', './f']],
    ["const g = await import('./g');", ['./g']],
    ["import { h } from 'preact/hooks';", []],
    ["export const kText = 'Import from ./nowhere';", []],
  ])('%j', (source, names) => expect(importsOf(source)).toEqual(names));
});

describe('the layering rules', () => {
  it('find a circle and an import that points upwards', () => {
    const graph: Graph = new Map([
      ['shell/use-shell.ts', ['screens/sync/actions.ts', 'state/scope.ts']],
      ['screens/sync/actions.ts', ['shell/use-shell.ts']],
      ['state/scope.ts', []],
    ]);
    expect(cyclesOf(graph)).toEqual([['shell/use-shell.ts', 'screens/sync/actions.ts', 'shell/use-shell.ts']]);
    expect(forbiddenOf(graph)).toEqual(['shell/use-shell.ts -> screens/sync/actions.ts', 'screens/sync/actions.ts -> shell/use-shell.ts']);
  });
});

describe('the page', () => {
  const { graph, unresolved } = readTree();

  it('has every relative import resolved to a file', () => expect(unresolved).toEqual([]));
  it('has no import circle', () => expect(cyclesOf(graph)).toEqual([]));
  it('imports only downwards', () => expect(forbiddenOf(graph)).toEqual([]));
});
