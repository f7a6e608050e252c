import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import { resolve } from 'node:path';
import { ceoOfficeTextures } from './studios/ceo_office/textures/build';

// Shared chunks. The shell embeds the build output by path, so the chunk layout stays fixed:
// "event" is the page-side shell access, "studio" the shared studio module, "x" what the control
// UI and the overlay share (framework run time, component kit, icons, class merging, the page's
// own small controls, theme styles). The command client and the guarded web storage go with the
// shell access, which every page loads.
function chunkOf(id: string): string | undefined {
  const path = id.replace(/\\/g, '/');
  if (path.includes('/src/lib/shell.') || path.includes('/src/lib/api.') || path.includes('/src/lib/storage.')) {
    return 'event';
  }
  if (path.includes('/src/studio/')) return 'studio';
  if (path.includes('/node_modules/three/')) return undefined;
  if (
    /\/node_modules\/(svelte|@lucide\/svelte|clsx|tailwind-merge|esm-env|bits-ui|svelte-toolbelt|runed|@floating-ui|tabbable|focus-trap|style-to-object|inline-style-parser|@internationalized)\//.test(path) ||
    path.includes('/src/lib/cn.') ||
    path.includes('/src/ui/controls/') ||
    path.includes('/src/styles/app.css')
  ) {
    return 'x';
  }
  return undefined;
}

export default defineConfig({
  root: __dirname,
  base: '/',
  publicDir: false,
  plugins: [svelte(), tailwindcss(), ceoOfficeTextures()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    chunkSizeWarningLimit: 2000,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(__dirname, 'index.html'),
        renderer: resolve(__dirname, 'renderer.html'),
        overlay: resolve(__dirname, 'overlay.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        manualChunks: chunkOf,
      },
    },
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          include: ['test/unit/**/*.test.ts', 'studios/*/test/unit/**/*.test.ts'],
          environment: 'node',
        },
      },
      {
        extends: true,
        test: {
          name: 'page',
          include: ['test/page/**/*.test.ts'],
          exclude: ['test/page/**/*.studio.test.ts'],
          environment: 'node',
          testTimeout: 60000,
          hookTimeout: 60000,
        },
      },
      {
        // The studio scenes' browser tests draw whole studios in software GL, which takes the
        // machine for minutes: they run after the other page tests, not beside them.
        extends: true,
        test: {
          name: 'studio-page',
          include: ['studios/*/test/page/**/*.test.ts'],
          environment: 'node',
          testTimeout: 60000,
          hookTimeout: 60000,
          sequence: { groupOrder: 1 },
          // One file at a time: two studios compiling their shaders side by side in software GL
          // starve each other past any sensible bound.
          poolOptions: { forks: { singleFork: true }, threads: { singleThread: true } },
        },
      },
      {
        // The studio renderer with the built-in studio: as heavy, so after the studio scenes' tests.
        extends: true,
        test: {
          name: 'renderer-studio-page',
          include: ['test/page/**/*.studio.test.ts'],
          environment: 'node',
          testTimeout: 60000,
          hookTimeout: 60000,
          sequence: { groupOrder: 2 },
        },
      },
      // Benchmarks in the browser run only when asked for: BRINDLECAST_BENCH=1 npx vitest run --project bench
      ...(process.env.BRINDLECAST_BENCH
        ? [
            {
              extends: true as const,
              test: {
                name: 'bench',
                include: ['bench/**/*.bench.ts'],
                environment: 'node',
                testTimeout: 900000,
                hookTimeout: 120000,
              },
            },
          ]
        : []),
    ],
  },
});
