// A style sheet that reads a custom property nobody declares falls back silently (or to nothing):
// a panel then sits over the tool rail, a border ignores the dark theme. Every name read is declared.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const kSource = dirname(dirname(fileURLToPath(import.meta.url)));

function styleSheets(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return styleSheets(path);
    return name.endsWith('.css') ? [path] : [];
  });
}

const withoutComments = (css: string) => css.replace(/\/\*[\s\S]*?\*\//g, '');

describe('the custom properties of the style sheets', () => {
  it('declares every property a sheet reads', () => {
    const sheets = styleSheets(kSource).map((path) => ({ path, css: withoutComments(readFileSync(path, 'utf8')) }));
    const declared = new Set(sheets.flatMap(({ css }) => [...css.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]!)));
    const undeclared = sheets.flatMap(({ path, css }) =>
      [...css.matchAll(/var\(\s*(--[\w-]+)/g)].map((m) => m[1]!).filter((name) => !declared.has(name)).map((name) => `${relative(kSource, path)}: ${name}`),
    );
    expect(sheets.length).toBeGreaterThan(5);
    expect([...new Set(undeclared)]).toEqual([]);
  });
});
