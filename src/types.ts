// The documents this data source keeps in the host, exactly as the plugin's
// backend reads them.
import { DataQuery, DataSourceJsonData } from '@grafana/data';

// What the backend makes of a query's answer: a table (the frame "metrics"),
// log lines for the host's logs view, or time series for graphs and alerts.
export type QueryFormat = 'table' | 'logs' | 'time_series';

// The formats as a person chooses them, in the order the editor offers them.
export const queryFormats: ReadonlyArray<{ value: QueryFormat; label: string; description: string }> = [
  { value: 'table', label: 'Table', description: 'The rows of the answer as they come' },
  { value: 'logs', label: 'Logs', description: "Log lines with their time, level and labels, for Explore's logs view" },
  { value: 'time_series', label: 'Time series', description: 'One series per number column and set of text values' },
];

// One query. The backend reads `queryText`, `pragma` and `format`; every
// other key the host adds (datasource, hide, key ...) is carried along unread.
export interface QuarnixQuery extends DataQuery {
  // The query in the search service's language.
  queryText: string;
  // A component name for this query alone; wins over the data source's.
  pragma?: string;
  // Absent for a table, so that queries saved before formats existed, and
  // tables chosen since, are the same document.
  format?: QueryFormat;
}

// The format a query asks for; anything but logs and time series is a table.
export function formatOf(query: QuarnixQuery): QueryFormat {
  return query.format === 'logs' || query.format === 'time_series' ? query.format : 'table';
}

// `query` asking for `format`: a table drops the key.
export function withFormat(query: QuarnixQuery, format: QueryFormat): QuarnixQuery {
  const next: QuarnixQuery = { ...query, format };
  if (format === 'table') {
    delete next.format;
  }
  return next;
}

// The plain settings document (`jsonData`). The backend matches its keys
// without regard to letter case and has no defaults: an absent number is 0.
export interface QuarnixOptions extends DataSourceJsonData {
  // Base URL of the search service; the backend appends `query`.
  endpoint?: string;
  // Default component name, sent as a pragma comment with every query.
  pragma?: string;
  // Most searches the data source runs at the same time; 0 lets none run.
  maxConcurrency?: number;
  // Time limit of one HTTP exchange with the service, in seconds; 0: none.
  timeoutSeconds?: number;
  // The columns a logs-format answer takes its lines from; each absent or
  // empty: the backend's choice (the first time column; a text column named
  // message or msg, else the other columns as name=value pairs; a text
  // column named level or severity).
  logTimeField?: string;
  logMessageField?: string;
  logLevelField?: string;
}

// The secure values, write-only from the browser.
export interface QuarnixSecureOptions {
  // Bearer token of every search.
  token?: string;
}

// What a new data source gets for the numbers it has no value for, so that
// it runs queries as soon as it is saved.
export const defaultMaxConcurrency = 10;
export const defaultTimeoutSeconds = 30;

// The value under `key` in a settings document, matched the way the backend
// matches keys: without regard to letter case, a later key winning.
export function readSetting<K extends keyof QuarnixOptions>(doc: QuarnixOptions, key: K): QuarnixOptions[K] {
  let found: unknown = undefined;
  const wanted = key.toLowerCase();
  for (const [name, value] of Object.entries(doc ?? {})) {
    if (name.toLowerCase() === wanted) {
      found = value;
    }
  }
  return found as QuarnixOptions[K];
}

// A copy of `doc` with `key` set to `value` (or removed for undefined), and
// any spelling of the key in other letter case dropped so that the backend
// cannot read a stale one.
export function writeSetting<K extends keyof QuarnixOptions>(
  doc: QuarnixOptions,
  key: K,
  value: QuarnixOptions[K]
): QuarnixOptions {
  const wanted = key.toLowerCase();
  const next: Record<string, unknown> = {};
  for (const [name, old] of Object.entries(doc ?? {})) {
    if (name.toLowerCase() !== wanted) {
      next[name] = old;
    }
  }
  if (value !== undefined) {
    next[key] = value;
  }
  return next as QuarnixOptions;
}

// Whether two queries send the same search and get the same frames: the same
// text, component name and format.
export function sameSearch(a: QuarnixQuery, b: QuarnixQuery): boolean {
  return (
    (a.queryText ?? '') === (b.queryText ?? '') && (a.pragma ?? '') === (b.pragma ?? '') && formatOf(a) === formatOf(b)
  );
}
