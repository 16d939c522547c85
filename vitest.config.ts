// Unit tests of the browser module: its editors and its data source class,
// rendered into a simulated DOM.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  esbuild: { jsx: 'transform' },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    testTimeout: 20000,
    // The host's packages import some files of their dependencies without
    // the extension, and react-aria ships ES modules in plain .js files that
    // Node 18 takes for CommonJS: let Vite resolve and transform those
    // packages instead of Node.
    server: { deps: { inline: [/@grafana\//, /react-aria/] } },
    // The host's UI packages are large; one worker keeps the shared machine responsive.
    pool: 'forks',
    poolOptions: { forks: { singleFork: true } },
  },
});
