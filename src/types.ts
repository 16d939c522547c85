// The documents this data source keeps in the host, exactly as the plugin's
// backend reads them.
import { DataQuery, DataSourceJsonData } from '@grafana/data';

// One query. The backend reads `queryText` and `pragma`; every other key the
// host adds (datasource, hide, key ...) is carried along unread.
export interface QuarnixQuery extends DataQuery {
  // The query in the search service's language.
  queryText: string;
  // A component name for this query alone; wins over the data source's.
  pragma?: string;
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

// Whether two queries send the same search: the same text and component name.
export function sameSearch(a: QuarnixQuery, b: QuarnixQuery): boolean {
  return (a.queryText ?? '') === (b.queryText ?? '') && (a.pragma ?? '') === (b.pragma ?? '');
}
