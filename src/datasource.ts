// The data source as the browser sees it. Queries, annotations and health
// checks all go through the host to the plugin's backend; this class only
// prepares queries before they leave the browser: template variables are
// replaced and empty queries are dropped.
import {
  CoreApp,
  DataFrame,
  DataQueryRequest,
  DataSourceInstanceSettings,
  FieldType,
  LegacyMetricFindQueryOptions,
  MetricFindValue,
  ScopedVars,
  dateTime,
} from '@grafana/data';
import { DataSourceWithBackend, getTemplateSrv } from '@grafana/runtime';
import { lastValueFrom } from 'rxjs';

import { QuarnixOptions, QuarnixQuery, readSetting } from './types';

// The refId of the query that a dashboard variable runs.
export const variableRefId = 'variable';

// Numbers the variable queries of this page. The host cancels a request when
// another one with the same request ID starts, and the variables of a
// dashboard are refreshed at the same time.
let variableRequests = 0;

export class DataSource extends DataSourceWithBackend<QuarnixQuery, QuarnixOptions> {
  // The data source's own component name, shown where a query has none.
  readonly defaultPragma: string;

  constructor(instanceSettings: DataSourceInstanceSettings<QuarnixOptions>) {
    super(instanceSettings);
    this.defaultPragma = readSetting(instanceSettings.jsonData ?? {}, 'pragma') ?? '';
    // Annotations use the query editor and turn the rows of the answer into
    // events the standard way (a time field, a text field, tags).
    this.annotations = {};
  }

  getDefaultQuery(_app: CoreApp): Partial<QuarnixQuery> {
    return { queryText: '' };
  }

  // A query without text would only make the service answer an error.
  filterQuery(query: QuarnixQuery): boolean {
    return !query.hide && (query.queryText ?? '').trim() !== '';
  }

  applyTemplateVariables(query: QuarnixQuery, scopedVars: ScopedVars): QuarnixQuery {
    const templateSrv = getTemplateSrv();
    const replaced: QuarnixQuery = {
      ...query,
      queryText: templateSrv.replace(query.queryText ?? '', scopedVars, formatVariableValue),
    };
    if (query.pragma) {
      replaced.pragma = templateSrv.replace(query.pragma, scopedVars, formatVariableValue);
    }
    return replaced;
  }

  // A dashboard variable's values: the query is run over the dashboard's time
  // range and the values of the first text column of the answer become the
  // variable's options, each once, in the order they came.
  async metricFindQuery(
    query: QuarnixQuery | string,
    options?: LegacyMetricFindQueryOptions
  ): Promise<MetricFindValue[]> {
    const target: QuarnixQuery =
      typeof query === 'string'
        ? { refId: variableRefId, queryText: query }
        : { ...query, refId: query.refId || variableRefId };
    if (!this.filterQuery(target)) {
      return [];
    }
    const now = dateTime();
    const range = options?.range ?? {
      from: dateTime(now).subtract(6, 'hour'),
      to: now,
      raw: { from: 'now-6h', to: 'now' },
    };
    const request = {
      app: CoreApp.Dashboard,
      requestId: `${this.uid}-variable-${++variableRequests}`,
      targets: [target],
      range,
      rangeRaw: range.raw,
      scopedVars: options?.scopedVars ?? {},
      interval: '1s',
      intervalMs: 1000,
      timezone: 'browser',
      startTime: Date.now(),
    } as DataQueryRequest<QuarnixQuery>;
    const response = await lastValueFrom(this.query(request));
    if (response.errors?.length || response.error) {
      const failure = response.errors?.[0] ?? response.error;
      throw new Error(failure?.message ?? 'the variable query failed');
    }
    return firstTextValues(response.data as DataFrame[]);
  }
}

// How a variable's value is written into query text unless the query names a
// format (`${name:csv}` and the like): one value as it is; several values, or
// "All" without a custom value, as a list of quoted texts for an `in (...)`
// condition: 'a','b'. A quote inside a value is doubled.
export function formatVariableValue(value: unknown): string {
  if (Array.isArray(value)) {
    return value.map((v) => `'${String(v).replace(/'/g, "''")}'`).join(',');
  }
  return String(value ?? '');
}

function firstTextValues(frames: DataFrame[]): MetricFindValue[] {
  for (const frame of frames ?? []) {
    const field = frame.fields.find((f) => f.type === FieldType.string);
    if (!field) {
      continue;
    }
    const seen = new Set<string>();
    const values: MetricFindValue[] = [];
    for (let i = 0; i < field.values.length; i++) {
      const value = field.values[i];
      if (value === null || value === undefined) {
        continue;
      }
      const text = String(value);
      if (!seen.has(text)) {
        seen.add(text);
        values.push({ text });
      }
    }
    return values;
  }
  return [];
}
