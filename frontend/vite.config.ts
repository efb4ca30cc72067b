/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// One script and one style sheet with fixed names: the shell embeds exactly
// these files and the page document names them.
const SCRIPT = 'assets/index-Dj5B0qVm.js';
const STYLES = 'assets/index-DsBSXO6B.css';

export default defineConfig({
  plugins: [react()],
  publicDir: 'generated/public',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    target: 'es2020',
    reportCompressedSize: false,
    chunkSizeWarningLimit: 1024,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: SCRIPT,
        chunkFileNames: SCRIPT,
        assetFileNames: (asset) => (asset.names.some((name) => name.endsWith('.css')) ? STYLES : 'assets/[name][extname]'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/testing/setup.ts'],
    // A test that draws the whole shell in jsdom takes a few hundred
    // milliseconds on a quiet machine and several seconds beside a build on
    // two cores; the bound is for a test that hangs, not for a slow one.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
