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
  },
});
