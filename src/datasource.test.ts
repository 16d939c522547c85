import {
  CoreApp,
  DataQueryRequest,
  DataSourceInstanceSettings,
  ScopedVars,
  ToggleFilterAction,
  dateTime,
} from '@grafana/data';
import { BackendSrv, BackendSrvRequest, TemplateSrv, setBackendSrv, setTemplateSrv } from '@grafana/runtime';
import { lastValueFrom, of } from 'rxjs';

import { DataSource, formatVariableValue } from './datasource';
import filterQueries from './test/filter-queries.json';
import { QuarnixOptions, QuarnixQuery } from './types';

const from = dateTime('2025-01-23T10:00:00Z');
const to = dateTime('2025-01-23T11:00:00Z');

// The host's template service as a plugin sees it: dashboard variables,
// scoped variables of the request, the dashboard's time range as $__from and
// $__to, an explicit format after a colon, and otherwise the caller's format
// function, which receives one value as text and several as a list.
class FakeTemplateSrv implements TemplateSrv {
  constructor(private variables: Record<string, string | string[]>) {}
  getVariables() {
    return [];
  }
  containsTemplate(target?: string) {
    return /\$|\[\[/.test(target ?? '');
  }
  updateTimeRange() {}
  replace(target = '', scopedVars: ScopedVars = {}, format?: string | Function): string {
    return target.replace(/\$(\w+)|\$\{(\w+)(?::([^}]+))?\}|\[\[(\w+)\]\]/g, (match, a, b, explicit, c) => {
      const name = a ?? b ?? c;
      let value: unknown;
      if (name in scopedVars) {
        value = scopedVars[name]!.value;
      } else if (name === '__from') {
        value = from.valueOf();
      } else if (name === '__to') {
        value = to.valueOf();
      } else if (name in this.variables) {
        value = this.variables[name];
      } else {
        return match;
      }
      if (explicit === 'csv') {
        return Array.isArray(value) ? value.join(',') : String(value);
      }
      return typeof format === 'function' ? format(value) : String(value);
    });
  }
}

function instanceSettings(jsonData: QuarnixOptions = {}): DataSourceInstanceSettings<QuarnixOptions> {
  return {
    id: 7,
    uid: 'quarnix',
    type: 'quarnix-datasource',
    name: 'Quarnix',
    access: 'proxy',
    readOnly: false,
    jsonData,
    meta: { id: 'quarnix-datasource' } as DataSourceInstanceSettings['meta'],
  } as DataSourceInstanceSettings<QuarnixOptions>;
}

// The host's HTTP service: remembers each request and answers with `answer`.
function fakeBackend(answer: (request: BackendSrvRequest) => object) {
  const requests: BackendSrvRequest[] = [];
  setBackendSrv({
    fetch: (request: BackendSrvRequest) => {
      requests.push(request);
      return of({ data: answer(request), status: 200, ok: true, config: request });
    },
  } as unknown as BackendSrv);
  return requests;
}

function request(targets: QuarnixQuery[], scopedVars: ScopedVars = {}): DataQueryRequest<QuarnixQuery> {
  return {
    requestId: 'r1',
    app: 'dashboard',
    targets,
    range: { from, to, raw: { from: 'now-1h', to: 'now' } },
    scopedVars,
    interval: '1m',
    intervalMs: 60000,
    timezone: 'utc',
    startTime: 0,
  } as DataQueryRequest<QuarnixQuery>;
}

beforeEach(() => {
  setTemplateSrv(new FakeTemplateSrv({ host: 'web-1', hosts: ['web-1', "o'neil"], app: 'shop' }));
});

describe('formatVariableValue', () => {
  it.each([
    ['web-1', 'web-1'],
    [['web-1'], "'web-1'"],
    [['web-1', 'web-2'], "'web-1','web-2'"],
    [["o'neil", 'a,b'], "'o''neil','a,b'"],
    [[], ''],
    [60000, '60000'],
    [undefined, ''],
  ])('writes %j as %s', (value, text) => {
    expect(formatVariableValue(value)).toBe(text);
  });
});

describe('DataSource', () => {
  it('takes its default component name from the settings, whatever the key letter case', () => {
    expect(new DataSource(instanceSettings({ pragma: 'dash' })).defaultPragma).toBe('dash');
    expect(new DataSource(instanceSettings({ Pragma: 'dash' } as QuarnixOptions)).defaultPragma).toBe('dash');
    expect(new DataSource(instanceSettings()).defaultPragma).toBe('');
  });

  it.each([
    [{ refId: 'A', queryText: 'from t' }, true],
    [{ refId: 'A', queryText: '' }, false],
    [{ refId: 'A', queryText: '  \n ' }, false],
    [{ refId: 'A' } as QuarnixQuery, false],
    [{ refId: 'A', queryText: 'from t', hide: true }, false],
  ])('filterQuery(%j) is %s', (query, kept) => {
    expect(new DataSource(instanceSettings()).filterQuery(query)).toBe(kept);
  });

  it.each([
    [CoreApp.Explore, { queryText: '', format: 'logs' }],
    [CoreApp.Dashboard, { queryText: '' }],
    [CoreApp.PanelEditor, { queryText: '' }],
    [CoreApp.UnifiedAlerting, { queryText: '' }],
  ])('offers a new query row in %s an empty query of format %j', (app, query) => {
    expect(new DataSource(instanceSettings()).getDefaultQuery(app)).toEqual(query);
  });

  it.each([
    [{ queryText: 'from t limit 5' }, 'from t limit 5'],
    [{ queryText: 'from t limit 5', format: 'table' }, 'from t limit 5'],
    [{ queryText: 'from t limit 5', format: 'logs' }, 'from t limit 5 (Logs)'],
    [{ queryText: 'from t limit 5', format: 'time_series' }, 'from t limit 5 (Time series)'],
  ] as Array<[Partial<QuarnixQuery>, string]>)('shows %j in the query history as %s', (query, text) => {
    expect(new DataSource(instanceSettings()).getQueryDisplayText({ refId: 'A', ...query } as QuarnixQuery)).toBe(text);
  });

  describe('filters from a log line', () => {
    const datasource = new DataSource(instanceSettings());
    const query = (queryText: string): QuarnixQuery => ({ refId: 'A', queryText, format: 'logs' });

    it('offers to filter for and filter out a value', () => {
      expect(datasource.getSupportedQueryModifications()).toEqual(['ADD_FILTER', 'ADD_FILTER_OUT']);
    });

    // Each case's result is a query the stand-in service runs (see the
    // backend's tests, which send them all).
    it.each(filterQueries)('$action $key=$value on $query', ({ query: text, action, key, value, result }) => {
      const before = query(text);
      const options = { key, value };
      const after = action.startsWith('ADD_')
        ? datasource.modifyQuery(before, { type: action, options })
        : datasource.toggleQueryFilter(before, { type: action as ToggleFilterAction['type'], options });
      expect(after).toEqual(query(result));
    });

    it('takes out with a toggle the condition that a filter action added', () => {
      const untouched = (text: string, key: string, value: string) =>
        !datasource.queryHasFilter(query(text), { key, value }) &&
        !datasource.queryHasFilter(query(text), { key, value, type: 'FILTER_OUT' });
      const added = filterQueries.filter(
        (c) => c.action.startsWith('ADD_') && c.result !== c.query && untouched(c.query, c.key, c.value)
      );
      expect(added.length).toBeGreaterThan(3);
      for (const { query: text, action, key, value, result } of added) {
        const type = action === 'ADD_FILTER' ? 'FILTER_FOR' : 'FILTER_OUT';
        expect(datasource.toggleQueryFilter(query(result), { type, options: { key, value } })).toEqual(query(text));
      }
    });

    it.each([
      ["from t where host = 'a' limit 1", { key: 'host', value: 'a' }, true],
      ["from t where host = 'a' limit 1", { key: 'host', value: 'a', type: 'FILTER_OUT' }, false],
      ["from t where host != 'a'", { key: 'host', value: 'a', type: 'FILTER_OUT' }, true],
      ["from t where host <> 'a'", { key: 'host', value: 'a', type: 'FILTER_OUT' }, true],
      ["from t where HOST = 'a'", { key: 'host', value: 'a' }, true],
      ["from t where status > 1 and host = 'it''s'", { key: 'host', value: "it's" }, true],
      ['from t where status = 404', { key: 'status', value: '404' }, true],
      ["from t where host = 'ab'", { key: 'host', value: 'a' }, false],
      ["from t select host limit 1 pragma comment.component='a'", { key: 'host', value: 'a' }, false],
      ["from t where path = 'x and host = ''a'''", { key: 'host', value: 'a' }, false],
    ])('finds in %s the filter %j: %s', (text, options, found) => {
      expect(datasource.queryHasFilter(query(text), options)).toBe(found);
    });
  });

  describe('applyTemplateVariables', () => {
    const ds = () => new DataSource(instanceSettings());
    it.each([
      ["where host = '$host'", "where host = 'web-1'"],
      ["where host = '${host}' and app = '[[app]]'", "where host = 'web-1' and app = 'shop'"],
      ['where host in ($hosts)', "where host in ('web-1','o''neil')"],
      ['where host in (${hosts:csv})', "where host in (web-1,o'neil)"],
      ['where t >= $__from and t < ${__to}', `where t >= ${from.valueOf()} and t < ${to.valueOf()}`],
      ['limit $__interval_ms', 'limit 60000'],
    ])('replaces %j in the query text', (text, replaced) => {
      const scoped = { __interval_ms: { text: '60000', value: 60000 }, __interval: { text: '1m', value: '1m' } };
      expect(ds().applyTemplateVariables({ refId: 'A', queryText: text }, scoped).queryText).toBe(replaced);
    });

    it('replaces variables in the component name and keeps the rest of the query', () => {
      const query = { refId: 'B', queryText: 'from t', pragma: '$app-$__interval', hide: false };
      expect(ds().applyTemplateVariables(query, { __interval: { text: '1m', value: '1m' } })).toEqual({
        refId: 'B',
        queryText: 'from t',
        pragma: 'shop-1m',
        hide: false,
      });
    });

    it('adds no component name to a query without one', () => {
      expect(ds().applyTemplateVariables({ refId: 'A', queryText: 'from t' }, {})).toEqual({
        refId: 'A',
        queryText: 'from t',
      });
    });
  });

  it('sends each query with its variables replaced to the host, in the model the backend reads', async () => {
    const sent = fakeBackend(() => ({ results: { A: { frames: [] } } }));
    const ds = new DataSource(instanceSettings());
    await lastValueFrom(
      ds.query(request([{ refId: 'A', queryText: "from t where host = '$host' limit 10", pragma: '$app' }]))
    );
    expect(sent).toHaveLength(1);
    expect(sent[0].url).toContain('/api/ds/query');
    const body = sent[0].data as { queries: Array<Record<string, unknown>>; from: string; to: string };
    expect(body.from).toBe(String(from.valueOf()));
    expect(body.to).toBe(String(to.valueOf()));
    expect(body.queries).toHaveLength(1);
    expect(body.queries[0]).toMatchObject({
      refId: 'A',
      queryText: "from t where host = 'web-1' limit 10",
      pragma: 'shop',
      datasource: { type: 'quarnix-datasource', uid: 'quarnix' },
    });
  });

  describe('metricFindQuery', () => {
    const frame = {
      schema: {
        name: 'metrics',
        fields: [
          { name: 'eventdate', type: 'time' },
          { name: 'status', type: 'number' },
          { name: 'host', type: 'string' },
          { name: 'path', type: 'string' },
        ],
      },
      data: {
        values: [
          [1, 2, 3, 4],
          [200, 404, 200, 500],
          ['web-1', 'web-2', 'web-1', null],
          ['/a', '/b', '/c', '/d'],
        ],
      },
    };

    it('gives the values of the first text column, each once, in the order they came', async () => {
      const sent = fakeBackend(() => ({ results: { variable: { frames: [frame] } } }));
      const ds = new DataSource(instanceSettings());
      const values = await ds.metricFindQuery(
        { refId: 'variable', queryText: "from t select host where app = '$app'" },
        { range: { from, to, raw: { from: 'now-1h', to: 'now' } } }
      );
      expect(values).toEqual([{ text: 'web-1' }, { text: 'web-2' }]);
      const body = sent[0].data as { queries: Array<Record<string, unknown>>; from: string };
      expect(body.queries[0]).toMatchObject({ refId: 'variable', queryText: "from t select host where app = 'shop'" });
      expect(body.from).toBe(String(from.valueOf()));
    });

    it('accepts the plain text that older dashboards kept as a variable query', async () => {
      const sent = fakeBackend(() => ({ results: { variable: { frames: [frame] } } }));
      const values = await new DataSource(instanceSettings()).metricFindQuery('from t select host');
      expect(values).toHaveLength(2);
      expect((sent[0].data as { queries: Array<Record<string, unknown>> }).queries[0].queryText).toBe(
        'from t select host'
      );
    });

    it('gives no values for an answer without a text column, and asks nothing for an empty query', async () => {
      const numbers = { schema: { fields: [{ name: 'n', type: 'number' }] }, data: { values: [[1, 2]] } };
      const sent = fakeBackend(() => ({ results: { variable: { frames: [numbers] } } }));
      const ds = new DataSource(instanceSettings());
      expect(await ds.metricFindQuery({ refId: 'variable', queryText: 'from t select n' })).toEqual([]);
      expect(await ds.metricFindQuery({ refId: 'variable', queryText: ' ' })).toEqual([]);
      expect(sent).toHaveLength(1);
    });

    it('runs the variables of a dashboard side by side: no request replaces another', async () => {
      const sent = fakeBackend(() => ({ results: { variable: { frames: [frame] } } }));
      const ds = new DataSource(instanceSettings());
      await Promise.all([ds.metricFindQuery('from t select host'), ds.metricFindQuery('from t select path')]);
      expect(sent).toHaveLength(2);
      expect(sent[0].requestId).toBeTruthy();
      expect(sent[0].requestId).not.toBe(sent[1].requestId);
    });

    it("fails with the search's error", async () => {
      fakeBackend(() => ({ results: { variable: { error: 'search failed: unknown table t', status: 500 } } }));
      await expect(
        new DataSource(instanceSettings()).metricFindQuery({ refId: 'variable', queryText: 'from t' })
      ).rejects.toThrow('search failed: unknown table t');
    });
  });

  it('asks the backend for the health check', async () => {
    const sent = fakeBackend(() => ({ status: 'OK', message: 'Data source is working' }));
    await expect(new DataSource(instanceSettings()).testDatasource()).resolves.toMatchObject({ status: 'success' });
    expect(sent[0].url).toBe('/api/datasources/uid/quarnix/health');
  });
});
