import preact from '@preact/preset-vite';
import { defineConfig } from 'vite';
import { shippedFiles } from './tooling/shipped-files';

// Every URL in the built page is rooted at "/": the native host serves dist/ under its own
// scheme, and nothing is loaded from the network.
export default defineConfig({
  base: '/',
  plugins: [preact({ prerender: { enabled: false } }), shippedFiles()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
});
