// Files the page refers to by fixed paths that do not live in public/: the Inter variable font
// and its licence from the inter-ui package, and the logo once more as the page icon.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';

const require = createRequire(import.meta.url);
const interDir = dirname(require.resolve('inter-ui/package.json'));
const uiDir = dirname(dirname(fileURLToPath(import.meta.url)));

export const kShippedFiles: Record<string, string> = {
  'fonts/Inter-Variable.woff2': join(interDir, 'variable', 'InterVariable.woff2'),
  'fonts/Inter-LICENSE.txt': join(interDir, 'LICENSE.txt'),
  'favicon.svg': join(uiDir, 'public', 'logo.svg'),
};

const kContentTypes: Record<string, string> = {
  woff2: 'font/woff2',
  txt: 'text/plain; charset=utf-8',
  svg: 'image/svg+xml',
};

export function shippedFiles(): Plugin {
  return {
    name: 'kestrova-shipped-files',
    // The page's own references to these files stay as they are: they exist only in dist/.
    config() {
      return { build: { rollupOptions: { external: Object.keys(kShippedFiles).map((name) => `/${name}`) } } };
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const name = (req.url ?? '').split('?')[0]?.replace(/^\//, '') ?? '';
        const file = kShippedFiles[name];
        if (!file) return next();
        res.setHeader('Content-Type', kContentTypes[name.split('.').pop() ?? ''] ?? 'application/octet-stream');
        res.end(readFileSync(file));
      });
    },
    generateBundle() {
      for (const [fileName, file] of Object.entries(kShippedFiles)) {
        this.emitFile({ type: 'asset', fileName, source: readFileSync(file) });
      }
    },
  };
}
