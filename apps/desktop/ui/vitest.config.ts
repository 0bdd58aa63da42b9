import preact from '@preact/preset-vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [preact({ prerender: { enabled: false } })],
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'happy-dom',
    // Each file still gets its own module graph and window, in a fresh VM context of a reused
    // worker: a new worker per file spent most of the run starting workers and loading happy-dom.
    pool: 'vmThreads',
    restoreMocks: true,
  },
});
