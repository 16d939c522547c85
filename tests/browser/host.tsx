// A page that plays the host's part for the data source's module.js: it
// loads the module with an AMD loader that hands it the packages the host
// shares with plugins (React, ReactDOM, the three host packages, emotion and
// rxjs), then shows the module's configuration or query editor the way the
// host's settings page and query row do, in the host's theme and fonts; the
// query row can show the module's query help under it, as Explore does.
//
// What the editors hand back (onOptionsChange, onChange, onRunQuery) is kept
// in window.quarnixHost.calls for the test driver to read.
import * as emotionCss from '@emotion/css';
import * as grafanaData from '@grafana/data';
import {
  CoreApp,
  DataQuery,
  DataSourceApi,
  DataSourceInstanceSettings,
  DataSourcePlugin,
  DataSourceSettings,
  GrafanaTheme2,
  ThemeContext,
  createTheme,
} from '@grafana/data';
import * as grafanaRuntime from '@grafana/runtime';
import * as grafanaUi from '@grafana/ui';
import { Button, GlobalStyles, useStyles2 } from '@grafana/ui';
import React, { useState } from 'react';
import ReactDOM from 'react-dom';
import { Root, createRoot } from 'react-dom/client';
import * as rxjs from 'rxjs';
import * as rxjsOperators from 'rxjs/operators';

import { dataSourceSettings } from '../../src/test/settings';

const { css } = emotionCss;

// The packages a plugin may name as dependencies, by the names it uses.
const shared: Record<string, unknown> = {
  react: React,
  'react-dom': ReactDOM,
  '@grafana/data': grafanaData,
  '@grafana/ui': grafanaUi,
  '@grafana/runtime': grafanaRuntime,
  '@emotion/css': emotionCss,
  rxjs,
  'rxjs/operators': rxjsOperators,
};

interface LoadedModule {
  dependencies: string[];
  exports: Record<string, unknown>;
}

// Loads one AMD module by a script element, the way the host's loader
// evaluates a plugin's module.js: define([deps], factory), with `exports`
// standing for the module's own exports object.
function loadAmdModule(url: string): Promise<LoadedModule> {
  return new Promise((resolve, reject) => {
    const define = (...args: unknown[]) => {
      const factory = args[args.length - 1] as (...deps: unknown[]) => unknown;
      const dependencies = (Array.isArray(args[args.length - 2]) ? args[args.length - 2] : []) as string[];
      const exports: Record<string, unknown> = {};
      const missing = dependencies.filter((d) => d !== 'exports' && !(d in shared));
      if (missing.length) {
        reject(new Error(`module.js asks for packages the host does not share: ${missing.join(', ')}`));
        return;
      }
      try {
        const result = factory(...dependencies.map((d) => (d === 'exports' ? exports : shared[d])));
        resolve({ dependencies, exports: (result as Record<string, unknown>) ?? exports });
      } catch (e) {
        reject(e);
      }
    };
    define.amd = {};
    (window as unknown as { define: unknown }).define = define;
    const script = document.createElement('script');
    script.src = url;
    script.onerror = () => reject(new Error(`could not load ${url}`));
    document.head.appendChild(script);
  });
}

interface Calls {
  options: DataSourceSettings[];
  queries: DataQuery[];
  runs: DataQuery[];
}

interface HostApi {
  ready: boolean;
  error?: string;
  pluginId?: string;
  dependencies?: string[];
  calls: Calls;
  showConfigEditor(settings: Partial<DataSourceSettings>, themeMode?: 'dark' | 'light'): void;
  showQueryEditor(
    query: DataQuery,
    jsonData?: object,
    themeMode?: 'dark' | 'light',
    options?: { app?: CoreApp; help?: boolean }
  ): void;
}

declare global {
  interface Window {
    quarnixHost: HostApi;
  }
}

const clone = <T,>(value: T): T => JSON.parse(JSON.stringify(value));

function Page({ themeMode, children }: { themeMode: 'dark' | 'light'; children: React.ReactNode }) {
  const theme = createTheme({ colors: { mode: themeMode } });
  return (
    <ThemeContext.Provider value={theme}>
      <GlobalStyles />
      {children}
    </ThemeContext.Provider>
  );
}

// The settings page: the plugin's logo and name, the editor, and the host's
// buttons under it.
interface SettingsPageProps {
  plugin: DataSourcePlugin<DataSourceApi>;
  initial: DataSourceSettings;
  logo: string;
}

function SettingsPage({ plugin, initial, logo }: SettingsPageProps) {
  const styles = useStyles2(getPageStyles);
  const [options, setOptions] = useState(initial);
  const Editor = plugin.components.ConfigEditor!;
  return (
    <div className={styles.page} id="config-page">
      <div className={styles.title}>
        <img src={logo} alt="" width={32} height={32} />
        <h1>{options.name}</h1>
      </div>
      <Editor
        options={options}
        onOptionsChange={(next) => {
          window.quarnixHost.calls.options.push(clone(next));
          setOptions(next);
        }}
      />
      <div className={styles.buttons}>
        <Button variant="destructive">Delete</Button>
        <Button variant="primary">Save &amp; test</Button>
      </div>
    </div>
  );
}

// A query row: the row's header with its letter and data source, the editor
// below.
interface QueryRowProps {
  datasource: DataSourceApi;
  plugin: DataSourcePlugin<DataSourceApi>;
  initial: DataQuery;
  app?: CoreApp;
  // Whether the module's query help shows under the row.
  help?: boolean;
}

function QueryRow({ datasource, plugin, initial, app, help }: QueryRowProps) {
  const styles = useStyles2(getPageStyles);
  const [query, setQuery] = useState(initial);
  const Editor = plugin.components.QueryEditor!;
  const Help = plugin.components.QueryEditorHelp;
  const change = (next: DataQuery) => {
    window.quarnixHost.calls.queries.push(clone(next));
    latest.query = next;
    setQuery(next);
  };
  const run = () => {
    window.quarnixHost.calls.runs.push(clone(latest.query));
  };
  return (
    <div className={styles.queries}>
      <div className={styles.row} id="query-row">
        <div className={styles.rowHeader}>
          <span className={styles.refId}>{query.refId}</span>
          <span className={styles.dsName}>({datasource.name})</span>
        </div>
        <div className={styles.rowBody}>
          <Editor datasource={datasource} query={query} app={app} onChange={change} onRunQuery={run} />
        </div>
      </div>
      {help && Help && (
        <div className={styles.help} id="query-help">
          {/* An example replaces the row's query and runs it. */}
          <Help
            datasource={datasource}
            query={query}
            onClickExample={(example) => {
              change(example);
              run();
            }}
          />
        </div>
      )}
      <button id="elsewhere" className={styles.elsewhere}>
        elsewhere
      </button>
    </div>
  );
}
// The query as the row last showed it, for onRunQuery to record.
const latest: { query: DataQuery } = { query: { refId: 'A' } };

const getPageStyles = (theme: GrafanaTheme2) => ({
  page: css({ padding: theme.spacing(3, 4), maxWidth: 900 }),
  title: css({
    display: 'flex',
    alignItems: 'center',
    gap: theme.spacing(2),
    marginBottom: theme.spacing(3),
    h1: { margin: 0, ...theme.typography.h2 },
  }),
  buttons: css({ display: 'flex', gap: theme.spacing(1), marginTop: theme.spacing(3) }),
  queries: css({ padding: theme.spacing(2), maxWidth: 1000 }),
  row: css({
    background: theme.colors.background.primary,
    border: `1px solid ${theme.colors.border.weak}`,
    borderRadius: theme.shape.radius.default,
  }),
  rowHeader: css({
    display: 'flex',
    alignItems: 'center',
    gap: theme.spacing(1),
    padding: theme.spacing(0.5),
    minHeight: theme.spacing(4),
    background: theme.colors.background.secondary,
    borderBottom: `1px solid ${theme.colors.border.weak}`,
  }),
  refId: css({
    fontWeight: theme.typography.fontWeightMedium,
    color: theme.colors.primary.text,
    marginLeft: theme.spacing(0.5),
  }),
  dsName: css({ color: theme.colors.text.secondary, fontStyle: 'italic' }),
  rowBody: css({ padding: theme.spacing(1) }),
  help: css({
    marginTop: theme.spacing(2),
    padding: theme.spacing(2),
    background: theme.colors.background.primary,
    border: `1px solid ${theme.colors.border.weak}`,
    borderRadius: theme.shape.radius.default,
  }),
  elsewhere: css({ marginTop: theme.spacing(2), opacity: 0 }),
});

let root: Root | undefined;
function show(element: React.ReactElement) {
  root?.unmount();
  document.body.innerHTML = '<div id="root"></div>';
  root = createRoot(document.getElementById('root')!);
  root.render(element);
}

async function main() {
  const api: HostApi = (window.quarnixHost = {
    ready: false,
    calls: { options: [], queries: [], runs: [] },
    showConfigEditor: () => {},
    showQueryEditor: () => {},
  });
  const meta = await (await fetch('plugin/plugin.json')).json();
  const loaded = await loadAmdModule('plugin/module.js');
  const plugin = loaded.exports.plugin as DataSourcePlugin<DataSourceApi>;
  if (!(plugin instanceof DataSourcePlugin)) {
    throw new Error('module.js does not export a data source plugin named "plugin"');
  }
  const logo = `plugin/${meta.info.logos.small}`;
  api.pluginId = meta.id;
  api.dependencies = loaded.dependencies;

  api.showConfigEditor = (settings, themeMode = 'dark') => {
    api.calls = { options: [], queries: [], runs: [] };
    const initial = {
      ...dataSourceSettings({ type: meta.id, typeName: meta.name, typeLogoUrl: logo }),
      ...settings,
    } as DataSourceSettings;
    show(
      <Page themeMode={themeMode}>
        <SettingsPage plugin={plugin} initial={initial} logo={logo} />
      </Page>
    );
  };

  api.showQueryEditor = (query, jsonData = {}, themeMode = 'dark', { app, help } = {}) => {
    api.calls = { options: [], queries: [], runs: [] };
    const instanceSettings = {
      id: 1,
      uid: 'quarnix',
      type: meta.id,
      name: 'Quarnix',
      access: 'proxy',
      readOnly: false,
      jsonData,
      meta: { ...meta, info: meta.info },
    } as unknown as DataSourceInstanceSettings;
    const datasource = new plugin.DataSourceClass(instanceSettings);
    latest.query = query;
    const Row = () => <QueryRow datasource={datasource} plugin={plugin} initial={query} app={app} help={help} />;
    show(
      <Page themeMode={themeMode}>
        <Row />
      </Page>
    );
  };
  api.ready = true;
}

main().catch((e) => {
  window.quarnixHost = { ...(window.quarnixHost ?? {}), error: String(e?.stack ?? e) } as HostApi;
});
