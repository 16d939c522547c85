// The data source's module.js in a real browser: Debian's headless Chromium
// loads a packaged plugin folder's module.js into a page that plays the
// host's part (tests/browser/host.tsx), shows both editors, types into them
// as a person would and checks what the editors hand back to the host.
// Screenshots of the editors are written for a person to look at.
//
//   node tests/browser/editors.test.mjs PLUGIN_DIR OUT_DIR
//
// PLUGIN_DIR holds plugin.json and module.js (a folder made by
// tools/package.sh); OUT_DIR receives the page's bundle and the screenshots.
// CHROMIUM names the browser (default /usr/bin/chromium). Every request of
// the page goes to a server of this process on 127.0.0.1; the page may
// reach nothing else. Every wait is bounded.
import assert from 'node:assert/strict';
import { readFile, mkdir } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import * as esbuild from 'esbuild';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const pluginDir = path.resolve(process.argv[2] ?? path.join(root, 'dist/quarnix-datasource'));
const outDir = path.resolve(process.argv[3] ?? path.join(root, 'build/browser-test'));
const screenshots = path.join(outDir, 'screenshots');
const executablePath = process.env.CHROMIUM || '/usr/bin/chromium';

const launchTimeoutMs = 60_000;
const waitTimeoutMs = 15_000;
// The whole run, whatever hangs: past this the process ends itself.
setTimeout(() => {
  console.error('editors.test: gave up after 300 s');
  process.exit(1);
}, 300_000).unref();

const page_html = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quarnix editors</title>
<link rel="stylesheet" href="host/host.css">
<script>
window.grafanaBootData = { settings: { featureToggles: {}, buildInfo: { version: '11.6.0' } }, user: {}, navTree: [] };
</script>
<script src="host/host.js"></script>
</head>
<body><div id="root"></div></body>
</html>`;

// The files the host itself would serve: its icons and fonts.
const hostFiles = [
  ['/public/img/icons/', 'node_modules/@grafana/ui/dist/public/img/icons/'],
  ['/public/fonts/inter/Inter-Regular.woff2', 'node_modules/@fontsource/inter/files/inter-latin-400-normal.woff2'],
  ['/public/fonts/inter/Inter-Medium.woff2', 'node_modules/@fontsource/inter/files/inter-latin-500-normal.woff2'],
  ['/public/fonts/roboto/', 'node_modules/@fontsource/roboto-mono/files/roboto-mono-latin-400-normal.woff2'],
];

const types = {
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.map': 'application/json',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
};

// The file under `dir` that `rest` names, or undefined when it would leave `dir`.
function inside(dir, rest) {
  const file = path.resolve(dir, '.' + path.posix.normalize('/' + decodeURIComponent(rest)));
  return file.startsWith(path.resolve(dir) + path.sep) ? file : undefined;
}

function fileFor(urlPath) {
  if (urlPath.startsWith('/plugin/')) return inside(pluginDir, urlPath.slice('/plugin'.length));
  if (urlPath.startsWith('/host/')) return inside(path.join(outDir, 'host'), urlPath.slice('/host'.length));
  for (const [prefix, target] of hostFiles) {
    if (urlPath === prefix) return path.join(root, target);
    if (prefix.endsWith('/') && urlPath.startsWith(prefix)) {
      const base = path.join(root, target);
      return target.endsWith('/') ? inside(base, urlPath.slice(prefix.length - 1)) : base;
    }
  }
  return undefined;
}

function serve() {
  const server = http.createServer(async (req, res) => {
    const urlPath = new URL(req.url, 'http://127.0.0.1').pathname;
    if (urlPath === '/') {
      res.writeHead(200, { 'content-type': 'text/html' }).end(page_html);
      return;
    }
    const file = fileFor(urlPath);
    try {
      if (!file) throw new Error('not served');
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  server.keepAliveTimeout = 1000;
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// The host packages' CommonJS builds. Their ES builds (.mjs) import the
// default of CommonJS modules that mark themselves as transpiled ES modules
// (react-use/lib/*, rc-picker/lib/*), which a bundler must then read with
// Node's rules, where the default is the whole exports object.
const commonJsBuilds = {
  name: 'host-packages-as-commonjs',
  setup(build) {
    build.onResolve({ filter: /^@grafana\/(data|ui|runtime)$/ }, (args) => ({
      path: path.join(root, 'node_modules', args.path, 'dist/cjs/index.cjs'),
    }));
  },
};

async function bundleHost() {
  await esbuild.build({
    plugins: [commonJsBuilds],
    entryPoints: [path.join(here, 'host.tsx')],
    bundle: true,
    format: 'iife',
    platform: 'browser',
    target: 'chrome110',
    outfile: path.join(outDir, 'host', 'host.js'),
    define: { 'process.env.NODE_ENV': '"production"', global: 'globalThis' },
    loader: {
      '.css': 'css',
      ...Object.fromEntries(['.svg', '.woff2', '.woff', '.ttf', '.png', '.gif'].map((ext) => [ext, 'file'])),
    },
    jsx: 'transform',
    logLevel: 'error',
  });
}

let server;
let browser;
let page;
let baseUrl;
// What went wrong inside the page: uncaught errors and console errors.
const pageProblems = [];

before(async () => {
  await mkdir(screenshots, { recursive: true });
  await bundleHost();
  server = await serve();
  baseUrl = `http://127.0.0.1:${server.address().port}/`;
  browser = await chromium.launch({
    executablePath,
    headless: true,
    timeout: launchTimeoutMs,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 }, deviceScaleFactor: 1 });
  context.setDefaultTimeout(waitTimeoutMs);
  context.setDefaultNavigationTimeout(waitTimeoutMs);
  // Loopback only: anything else the page asks for is refused.
  await context.route('**/*', (route) =>
    new URL(route.request().url()).hostname === '127.0.0.1' ? route.continue() : route.abort()
  );
  page = await context.newPage();
  page.on('pageerror', (e) => pageProblems.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && pageProblems.push(`console: ${m.text()}`));
  await page.goto(baseUrl);
  await page.waitForFunction(() => window.quarnixHost?.ready || window.quarnixHost?.error, null, { timeout: 60_000 });
  const error = await page.evaluate(() => window.quarnixHost.error);
  assert.equal(error, undefined, `the page could not load the plugin: ${error}`);
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
});

const calls = () => page.evaluate(() => window.quarnixHost.calls);
const lastOf = (list) => list[list.length - 1];
const field = (label) => page.getByLabel(label, { exact: false });

async function shoot(selector, name) {
  // Let fonts and icons arrive before the picture is taken.
  await page.evaluate(() => document.fonts.ready);
  await page.locator(selector).screenshot({ path: path.join(screenshots, name), timeout: waitTimeoutMs });
}

describe('the packaged module', () => {
  test('is an AMD module that the host loads with the packages it shares', async () => {
    const loaded = await page.evaluate(() => ({
      id: window.quarnixHost.pluginId,
      deps: window.quarnixHost.dependencies,
    }));
    assert.equal(loaded.id, 'quarnix-datasource');
    assert.ok(loaded.deps.includes('react') && loaded.deps.includes('@grafana/runtime'), loaded.deps.join(', '));
  });
});

describe('the configuration editor', () => {
  test('writes each setting into the document the backend reads, with the token kept secure', async () => {
    await page.evaluate(() => window.quarnixHost.showConfigEditor({ jsonData: {} }));
    await field('Endpoint').waitFor();
    // A new data source gets the limits it needs to run queries.
    assert.deepEqual(lastOf((await calls()).options).jsonData, { maxConcurrency: 10, timeoutSeconds: 30 });

    await field('Endpoint').fill('quarn.example.com');
    await field('Default pragma').click();
    await page.getByText('Enter a complete URL such as https://quarn.example.com/api/v1/').waitFor();
    await field('Endpoint').fill('https://quarn.example.com/api/v1/');
    await page.getByText('Enter a complete URL').waitFor({ state: 'detached' });

    await field('Token').pressSequentially('s3cret-token');
    await field('Default pragma').pressSequentially('dashboards');
    await field('Max concurrent searches').fill('0');
    await page.getByText('With 0, no query of this data source ever runs. Enter 1 or more.').waitFor();
    await field('Max concurrent searches').fill('4');
    await field('Timeout').fill('2.5');
    await page.getByText('Enter a whole number, 0 or more.').waitFor();
    await field('Timeout').fill('60');

    const options = lastOf((await calls()).options);
    assert.deepEqual(options.jsonData, {
      endpoint: 'https://quarn.example.com/api/v1/',
      pragma: 'dashboards',
      maxConcurrency: 4,
      timeoutSeconds: 60,
    });
    assert.deepEqual(options.secureJsonData, { token: 's3cret-token' });
    await shoot('#config-page', 'config-editor.png');
  });

  test('shows a saved token as configured, and Reset lets a new one be typed', async () => {
    await page.evaluate(() =>
      window.quarnixHost.showConfigEditor(
        {
          jsonData: {
            endpoint: 'ftp://quarn.example.com/',
            pragma: 'dashboards',
            maxConcurrency: 0,
            timeoutSeconds: 0,
          },
          secureJsonFields: { token: true },
        },
        'light'
      )
    );
    const token = field('Token');
    await token.waitFor();
    assert.equal(await token.inputValue(), 'configured');
    assert.equal(await token.isDisabled(), true);
    await page.getByText('The URL must start with https:// or http://, not ftp://').waitFor();
    await shoot('#config-page', 'config-editor-saved-light.png');

    await page.getByRole('button', { name: 'Reset' }).click();
    assert.equal(await token.isEnabled(), true);
    await token.pressSequentially('new-token');
    const options = lastOf((await calls()).options);
    assert.deepEqual(options.secureJsonFields, { token: false });
    assert.deepEqual(options.secureJsonData, { token: 'new-token' });
  });
});

describe('the query editor', () => {
  const text1 = 'from siem.tollmark.web.activity select eventdate, host, status';
  const text2 = "where status >= 400 and host = 'web-1' limit 20";

  test('writes the query the backend reads and runs it on Shift+Enter and on leaving a changed field', async () => {
    await page.evaluate(() =>
      window.quarnixHost.showQueryEditor({ refId: 'A', queryText: '' }, { pragma: 'dashboards' })
    );
    const text = page.getByLabel('Query text');
    await text.waitFor();
    await text.click();
    await page.keyboard.type(text1);
    await page.keyboard.press('Enter');
    await page.keyboard.type(text2);
    assert.deepEqual(lastOf((await calls()).queries), { refId: 'A', queryText: `${text1}\n${text2}` });

    await page.keyboard.press('Shift+Enter');
    let seen = await calls();
    assert.deepEqual(seen.runs, [{ refId: 'A', queryText: `${text1}\n${text2}` }]);
    assert.equal(lastOf(seen.queries).queryText, `${text1}\n${text2}`, 'Shift+Enter must not add a line');

    // Leaving the unchanged text does not run it again.
    await page.locator('#elsewhere').click();
    assert.equal((await calls()).runs.length, 1);

    const pragma = field('Pragma');
    assert.equal(await pragma.getAttribute('placeholder'), 'dashboards (data source default)');
    await pragma.pressSequentially('alerts');
    await page.locator('#elsewhere').click();
    seen = await calls();
    assert.deepEqual(lastOf(seen.runs), { refId: 'A', queryText: `${text1}\n${text2}`, pragma: 'alerts' });
    assert.equal(seen.runs.length, 2);
  });

  test("colours the service's keywords exactly under the typed text", async () => {
    await page.evaluate(
      ([a, b]) => window.quarnixHost.showQueryEditor({ refId: 'A', queryText: `${a}\n${b}` }, { pragma: 'dashboards' }),
      [text1, text2]
    );
    await page.getByLabel('Query text').waitFor();
    const look = await page.evaluate(() => {
      const pre = document.querySelector('[data-testid="query-text-highlight"]');
      const area = document.querySelector('textarea');
      const keyword = pre.querySelector('[data-token="keyword"]');
      const style = (e) => getComputedStyle(e);
      const box = (e) => e.getBoundingClientRect().toJSON();
      const layout = ['fontFamily', 'fontSize', 'lineHeight', 'paddingTop', 'paddingLeft', 'whiteSpace'];
      const metrics = (e) => layout.map((k) => style(e)[k]);
      return {
        keywords: Array.from(pre.querySelectorAll('[data-token="keyword"]'), (k) => k.textContent),
        keywordColor: style(keyword).color,
        plainColor: style(pre).color,
        textColor: style(area).color,
        preBox: box(pre),
        areaBox: box(area),
        preMetrics: metrics(pre),
        areaMetrics: metrics(area),
        monospace: style(area).fontFamily,
      };
    });
    assert.deepEqual(look.keywords, ['from', 'select', 'where', 'and', 'limit']);
    assert.notEqual(look.keywordColor, look.plainColor);
    assert.equal(look.textColor, 'rgba(0, 0, 0, 0)', 'the typed letters are transparent over the coloured copy');
    assert.deepEqual(look.areaMetrics, look.preMetrics);
    assert.deepEqual(look.areaBox, look.preBox);
    assert.match(look.monospace, /Roboto Mono|monospace/);
    await page.getByLabel('Query text').click();
    await shoot('#query-row', 'query-editor.png');

    await page.evaluate(
      ([a, b]) =>
        window.quarnixHost.showQueryEditor({ refId: 'B', queryText: `${a}\n${b}`, pragma: 'alerts' }, {}, 'light'),
      [text1, text2]
    );
    await page.getByLabel('Query text').waitFor();
    await shoot('#query-row', 'query-editor-light.png');
  });
});

describe('the format and the query help', () => {
  const text = "from siem.tollmark.app.logs where level = 'error' limit 100";
  const radio = (label) => page.getByRole('radio', { name: label, exact: true });
  // The option's radio input lies, transparent, over its label: a person's click lands on it.
  const choose = (label) => radio(label).click();

  test('starts a new query in Explore as Logs and elsewhere as Table, and runs the query when the format changes', async () => {
    await page.evaluate(() =>
      window.quarnixHost.showQueryEditor({ refId: 'A', queryText: '' }, {}, 'dark', { app: 'explore' })
    );
    await radio('Logs').waitFor({ state: 'attached' });
    assert.equal(await radio('Logs').isChecked(), true);
    assert.deepEqual((await calls()).queries, [{ refId: 'A', queryText: '', format: 'logs' }]);

    await page.getByLabel('Query text').fill(text);
    await page.keyboard.press('Shift+Enter');
    await choose('Time series');
    let seen = await calls();
    assert.deepEqual(seen.runs, [
      { refId: 'A', queryText: text, format: 'logs' },
      { refId: 'A', queryText: text, format: 'time_series' },
    ]);
    assert.equal(await radio('Time series').isChecked(), true);
    await choose('Table');
    seen = await calls();
    assert.deepEqual(lastOf(seen.runs), { refId: 'A', queryText: text }, 'a table is a query without a format');
    assert.equal(seen.runs.length, 3);

    for (const app of ['dashboard', 'panel-editor', 'unified-alerting']) {
      await page.evaluate((a) => window.quarnixHost.showQueryEditor({ refId: 'B', queryText: '' }, {}, 'dark', { app: a }), app);
      await radio('Table').waitFor({ state: 'attached' });
      assert.equal(await radio('Table').isChecked(), true, app);
      assert.deepEqual((await calls()).queries, [], app);
    }
  });

  test('puts an example of the query help into the query, with its format, and runs it', async () => {
    await page.evaluate(() =>
      window.quarnixHost.showQueryEditor({ refId: 'A', queryText: '' }, { pragma: 'dashboards' }, 'dark', {
        app: 'explore',
        help: true,
      })
    );
    const example = page.getByRole('button', { name: /^Latency of each host over time/ });
    await example.waitFor();
    await example.click();
    const latency = 'from siem.tollmark.web.activity select eventdate, host, latency limit 1000';
    let seen = await calls();
    assert.deepEqual(lastOf(seen.queries), { refId: 'A', queryText: latency, format: 'time_series' });
    assert.deepEqual(lastOf(seen.runs), lastOf(seen.queries));
    assert.equal(await page.getByLabel('Query text').inputValue(), latency);
    assert.equal(await radio('Time series').isChecked(), true);

    await page.getByRole('button', { name: /^Application log lines/ }).click();
    seen = await calls();
    assert.deepEqual(lastOf(seen.runs), { refId: 'A', queryText: 'from siem.tollmark.app.logs limit 200', format: 'logs' });
    assert.equal(await radio('Logs').isChecked(), true);
    await shoot('#root', 'query-help.png');
  });

  test('lays out the row under the text so that nothing lies over anything else, at any width', async () => {
    await page.evaluate(() =>
      window.quarnixHost.showQueryEditor(
        { refId: 'A', queryText: 'from siem.tollmark.app.logs limit 100', pragma: 'alerts', format: 'logs' },
        { pragma: 'dashboards' }
      )
    );
    const hint = page.getByText('Shift+Enter runs the query');
    await hint.waitFor();
    try {
      for (const width of [1100, 900, 760, 620, 480]) {
        await page.setViewportSize({ width, height: 900 });
        const layout = await hint.evaluate((element) => {
          // Each piece of the row as the area its drawn parts cover.
          const extent = (piece) => {
            const boxes = [piece, ...piece.querySelectorAll('*')]
              .map((e) => e.getBoundingClientRect())
              .filter((b) => b.width > 0 && b.height > 0);
            return {
              left: Math.min(...boxes.map((b) => b.left)),
              right: Math.max(...boxes.map((b) => b.right)),
              top: Math.min(...boxes.map((b) => b.top)),
              bottom: Math.max(...boxes.map((b) => b.bottom)),
            };
          };
          const row = element.parentElement;
          return {
            row: row.getBoundingClientRect().toJSON(),
            pieces: Array.from(row.children, (piece) => ({ text: piece.textContent, ...extent(piece) })),
            hintClipped: element.scrollWidth > element.clientWidth,
          };
        });
        const overlaps = (a, b) =>
          a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
        assert.equal(layout.pieces.length, 3, `at ${width}px: pragma, format and the hint`);
        for (const [i, a] of layout.pieces.entries()) {
          assert.ok(a.right <= layout.row.right + 0.5, `at ${width}px "${a.text}" reaches past the row`);
          for (const b of layout.pieces.slice(i + 1)) {
            assert.ok(!overlaps(a, b), `at ${width}px "${a.text}" and "${b.text}" overlap: ${JSON.stringify([a, b])}`);
          }
        }
        assert.equal(layout.hintClipped, false, `at ${width}px the hint is cut`);
        if (width === 620) {
          await shoot('#query-row', 'query-editor-narrow.png');
        }
      }
    } finally {
      await page.setViewportSize({ width: 1100, height: 900 });
    }
  });
});

describe('the page', () => {
  test('had no errors', () => {
    assert.deepEqual(pageProblems, []);
  });
});
