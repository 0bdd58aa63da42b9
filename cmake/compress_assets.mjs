// Prepares the page's files for embedding: text files are stored Brotli-compressed, others as
// they are. Writes <out>/manifest.json listing each file's path, stored name and coding, and
// recompresses only files whose contents changed since the last run.
//
//   node cmake/compress_assets.mjs <input folder> <output folder>
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error('usage: compress_assets.mjs <input folder> <output folder>');
  process.exit(2);
}
if (!existsSync(input) || !statSync(input).isDirectory()) {
  console.error(`compress_assets: ${input} is not a folder`);
  process.exit(1);
}

const kCompressed = new Set(['.html', '.js', '.mjs', '.css', '.svg', '.json', '.txt', '.map', '.xml', '.webmanifest']);
const kManifest = 'manifest.json';
const kFiles = 'files';

function walk(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...walk(full));
    else if (entry.isFile()) out.push(full);
  }
  return out;
}

const extension = (name) => {
  const base = name.split('/').pop();
  const dot = base.lastIndexOf('.');
  return dot < 0 ? '' : base.slice(dot).toLowerCase();
};

const manifestPath = join(output, kManifest);
let previous = {};
try {
  for (const e of JSON.parse(readFileSync(manifestPath, 'utf8')).files) previous[e.path] = e;
} catch {
  previous = {};
}

mkdirSync(join(output, kFiles), { recursive: true });
const entries = [];
const kept = new Set();
for (const file of walk(input)) {
  const rel = relative(input, file).split(sep).join('/');
  const path = `/${rel}`;
  const source = readFileSync(file);
  const sourceHash = createHash('sha256').update(source).digest('hex');
  const encoding = kCompressed.has(extension(rel)) ? 'br' : 'identity';
  const stored = encoding === 'br' ? `${rel}.br` : rel;
  const storedPath = join(output, kFiles, stored);
  const old = previous[path];
  if (!old || old.sourceHash !== sourceHash || old.stored !== stored || !existsSync(storedPath)) {
    const bytes =
      encoding === 'br'
        ? brotliCompressSync(source, {
            params: {
              [constants.BROTLI_PARAM_QUALITY]: 11,
              [constants.BROTLI_PARAM_SIZE_HINT]: source.length,
            },
          })
        : source;
    mkdirSync(dirname(storedPath), { recursive: true });
    writeFileSync(storedPath, bytes);
  }
  kept.add(stored);
  entries.push({ path, stored, encoding, sourceHash });
}

// Stored files of inputs that are gone.
for (const file of walk(join(output, kFiles))) {
  const rel = relative(join(output, kFiles), file).split(sep).join('/');
  if (!kept.has(rel)) rmSync(file);
}

const manifest = JSON.stringify({ files: entries }, null, 2) + '\n';
if (!existsSync(manifestPath) || readFileSync(manifestPath, 'utf8') !== manifest) writeFileSync(manifestPath, manifest);
