// The data source as the browser sees it. Queries, annotations and health
// checks all go through the host to the plugin's backend; this class only
// prepares queries before they leave the browser (template variables are
// replaced and empty queries are dropped), changes a query's conditions when
// a person filters for or filters out a value of a log line, and gives the
// query's text for the host's query history.
import {
  CoreApp,
  DataFrame,
  DataQueryRequest,
  DataSourceInstanceSettings,
  DataSourceWithQueryModificationSupport,
  DataSourceWithToggleableQueryFiltersSupport,
  FieldType,
  LegacyMetricFindQueryOptions,
  MetricFindValue,
  QueryFilterOptions,
  QueryFixAction,
  ScopedVars,
  ToggleFilterAction,
  dateTime,
} from '@grafana/data';
import { DataSourceWithBackend, getTemplateSrv } from '@grafana/runtime';
import { lastValueFrom } from 'rxjs';

import { Filter, FilterOperator, addFilter, hasFilter, toggleFilter } from './filters';
import { QuarnixOptions, QuarnixQuery, formatOf, queryFormats, readSetting } from './types';

// The refId of the query that a dashboard variable runs.
export const variableRefId = 'variable';

// Numbers the variable queries of this page. The host cancels a request when
// another one with the same request ID starts, and the variables of a
// dashboard are refreshed at the same time.
let variableRequests = 0;

// The host's actions on a log line's value that modifyQuery carries out, with
// the operator of the condition each adds.
const filterActions: Record<string, FilterOperator> = { ADD_FILTER: '=', ADD_FILTER_OUT: '!=' };

export class DataSource
  extends DataSourceWithBackend<QuarnixQuery, QuarnixOptions>
  implements
    DataSourceWithQueryModificationSupport<QuarnixQuery>,
    DataSourceWithToggleableQueryFiltersSupport<QuarnixQuery>
{
  // The data source's own component name, shown where a query has none.
  readonly defaultPragma: string;

  constructor(instanceSettings: DataSourceInstanceSettings<QuarnixOptions>) {
    super(instanceSettings);
    this.defaultPragma = readSetting(instanceSettings.jsonData ?? {}, 'pragma') ?? '';
    // Annotations use the query editor and turn the rows of the answer into
    // events the standard way (a time field, a text field, tags).
    this.annotations = {};
  }

  // Explore shows log lines; panels, alert rules and the rest start with a table.
  getDefaultQuery(app: CoreApp): Partial<QuarnixQuery> {
    return app === CoreApp.Explore ? { queryText: '', format: 'logs' } : { queryText: '' };
  }

  // The query history's line: the text, and the format unless it is a table.
  getQueryDisplayText(query: QuarnixQuery): string {
    const format = formatOf(query);
    const text = query.queryText ?? '';
    return format === 'table' ? text : `${text} (${queryFormats.find((f) => f.value === format)!.label})`;
  }

  getSupportedQueryModifications(): string[] {
    return Object.keys(filterActions);
  }

  // "Filter for value" and "filter out value" of a log line's details: a
  // condition on the value's column, added to the query's `where` clause.
  // Other actions, and a value without a column name, leave the query as it was.
  modifyQuery(query: QuarnixQuery, action: QueryFixAction): QuarnixQuery {
    const operator = filterActions[action.type];
    const filter = operator && filterOf(action.options, operator);
    return filter ? { ...query, queryText: addFilter(query.queryText ?? '', filter) } : query;
  }

  // The same from the details of a line in later hosts: a second click on the
  // same action takes the condition out again.
  toggleQueryFilter(query: QuarnixQuery, action: ToggleFilterAction): QuarnixQuery {
    const filter = filterOf(action.options, action.type === 'FILTER_OUT' ? '!=' : '=');
    return filter ? { ...query, queryText: toggleFilter(query.queryText ?? '', filter) } : query;
  }

  // Whether the query keeps only lines with this value (or, for an option
  // `type` of FILTER_OUT, leaves them out): the host marks the action active.
  queryHasFilter(query: QuarnixQuery, options: QueryFilterOptions): boolean {
    const filter = filterOf(options, options.type === 'FILTER_OUT' ? '!=' : '=');
    return filter ? hasFilter(query.queryText ?? '', filter) : false;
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

function filterOf(options: QueryFilterOptions | undefined, operator: FilterOperator): Filter | undefined {
  const key = options?.key;
  const value = options?.value;
  return typeof key === 'string' && typeof value === 'string' ? { key, value, operator } : undefined;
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
