// Builds the data source's browser module: src/module.ts into one AMD module
// (module.js and its source map), the format the host loads plugins in. The
// packages the host provides at run time are left out of the bundle and named
// as the module's dependencies; the host hands them over when it loads the
// module. An import of anything else fails the build rather than being left
// for a host that would not have it.
//
//   npx rollup --config rollup.config.mjs [--file OUT/module.js]
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import esbuild from 'rollup-plugin-esbuild';

const root = path.dirname(fileURLToPath(import.meta.url));

// The shared packages this module uses. The host shares these (and more)
// with every plugin; its own copies are the ones that run.
const hostPackages = ['react', 'react-dom', '@grafana/data', '@grafana/ui', '@grafana/runtime', '@emotion/css', 'rxjs'];

export default {
  input: 'src/module.ts',
  external: hostPackages,
  output: {
    file: 'build/frontend/module.js',
    format: 'amd',
    sourcemap: true,
    // Sources by their place in this repository (src/...), wherever the
    // module is written.
    sourcemapPathTransform: (source, map) => path.relative(root, path.resolve(path.dirname(map), source)),
    exports: 'named',
  },
  plugins: [
    esbuild({
      // React.createElement rather than react/jsx-runtime: every host version
      // shares `react`, and createElement is the same in React 18 and 19.
      jsx: 'transform',
      target: 'es2020',
      minify: true,
      tsconfig: 'tsconfig.json',
    }),
  ],
  onwarn(warning) {
    if (warning.code === 'UNRESOLVED_IMPORT') {
      throw new Error(
        `module.js may import only files of src/ and the packages the host shares (${hostPackages.join(', ')}); ` +
          `"${warning.exporter}" is neither`
      );
    }
    throw new Error(`module.js: ${warning.message}`);
  },
};
