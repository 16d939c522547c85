import { CoreApp, DataSourceInstanceSettings } from '@grafana/data';
import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import React, { useState } from 'react';

import { DataSource } from '../datasource';
import { QuarnixOptions, QuarnixQuery } from '../types';
import { QueryEditor } from './QueryEditor';
import { VariableQueryEditor } from './VariableQueryEditor';

const datasource = new DataSource({
  id: 1,
  uid: 'quarnix',
  type: 'quarnix-datasource',
  name: 'Quarnix',
  jsonData: { pragma: 'dashboards' },
} as DataSourceInstanceSettings<QuarnixOptions>);

// Renders the query row the way the host does: every change replaces the
// query it shows. Records the queries it was given and each run.
function renderQueryEditor(initial: QuarnixQuery, app?: CoreApp) {
  const changes: QuarnixQuery[] = [];
  const runs: QuarnixQuery[] = [];
  let current = initial;
  function Host() {
    const [query, setQuery] = useState(initial);
    return (
      <>
        <QueryEditor
          datasource={datasource}
          app={app}
          query={query}
          onChange={(next) => {
            changes.push(next);
            current = next;
            setQuery(next);
          }}
          onRunQuery={() => runs.push(current)}
        />
        <button>elsewhere</button>
      </>
    );
  }
  render(<Host />);
  return { changes, runs, last: () => changes[changes.length - 1], user: userEvent.setup() };
}

describe('QueryEditor', () => {
  it('writes the query text and keeps the query to refId, queryText and pragma', async () => {
    const { last, user } = renderQueryEditor({ refId: 'A', queryText: '' });
    await user.type(screen.getByLabelText('Query text'), 'from t select a{Enter}limit 5');
    expect(last()).toEqual({ refId: 'A', queryText: 'from t select a\nlimit 5' });
    await user.type(screen.getByLabelText('Pragma'), 'alerts');
    expect(last()).toEqual({ refId: 'A', queryText: 'from t select a\nlimit 5', pragma: 'alerts' });
  });

  it("drops the query's own component name when it is emptied, and shows the data source's", async () => {
    const { last, user } = renderQueryEditor({ refId: 'A', queryText: 'from t', pragma: 'x' });
    const pragma = screen.getByLabelText('Pragma');
    expect(pragma).toHaveAttribute('placeholder', 'dashboards (data source default)');
    await user.clear(pragma);
    expect(last()).toEqual({ refId: 'A', queryText: 'from t' });
  });

  it('runs the query on Shift+Enter without adding a line', async () => {
    const { runs, last, user } = renderQueryEditor({ refId: 'A', queryText: '' });
    await user.type(screen.getByLabelText('Query text'), 'from t{Shift>}{Enter}{/Shift}');
    expect(runs).toEqual([{ refId: 'A', queryText: 'from t' }]);
    expect(last().queryText).toBe('from t');
  });

  it('runs a changed query when the text or the component name is left, and an unchanged one not', async () => {
    const { runs, user } = renderQueryEditor({ refId: 'A', queryText: 'from t' });
    const text = screen.getByLabelText('Query text');
    await user.click(text);
    await user.click(screen.getByText('elsewhere'));
    expect(runs).toHaveLength(0);

    await user.type(text, ' limit 1');
    await user.click(screen.getByText('elsewhere'));
    expect(runs).toEqual([{ refId: 'A', queryText: 'from t limit 1' }]);

    await user.type(screen.getByLabelText('Pragma'), 'p');
    await user.click(screen.getByText('elsewhere'));
    expect(runs).toHaveLength(2);
    expect(runs[1]).toEqual({ refId: 'A', queryText: 'from t limit 1', pragma: 'p' });
  });

  it.each([
    [CoreApp.Explore, { refId: 'A', queryText: '' }, 'Logs', [{ refId: 'A', queryText: '', format: 'logs' }]],
    [CoreApp.Explore, { refId: 'A', queryText: 'from t' }, 'Table', []],
    [CoreApp.Explore, { refId: 'A', queryText: '', format: 'time_series' }, 'Time series', []],
    [CoreApp.Dashboard, { refId: 'A', queryText: '' }, 'Table', []],
    [CoreApp.PanelEditor, { refId: 'A', queryText: '' }, 'Table', []],
    [CoreApp.UnifiedAlerting, { refId: 'A', queryText: '' }, 'Table', []],
    [undefined, { refId: 'A', queryText: '' }, 'Table', []],
  ] as Array<[CoreApp | undefined, QuarnixQuery, string, QuarnixQuery[]]>)(
    'in %s opens %j as %s',
    (app, query, shown, written) => {
      const { changes } = renderQueryEditor(query, app);
      expect(screen.getByRole('radio', { name: shown })).toBeChecked();
      expect(changes).toEqual(written);
    }
  );

  it.each([
    ['Logs', { format: 'table' }, { format: 'logs' }],
    ['Time series', {}, { format: 'time_series' }],
    ['Table', { format: 'logs' }, {}],
  ])('writes the choice of %s into the query and runs it', async (label, before, after) => {
    const { runs, last, user } = renderQueryEditor({ refId: 'A', queryText: 'from t', ...before } as QuarnixQuery);
    await user.click(screen.getByRole('radio', { name: label }));
    expect(last()).toEqual({ refId: 'A', queryText: 'from t', ...after });
    expect(runs).toEqual([last()]);
  });

  it("colours the service's keywords under the text", () => {
    const text = "from t select a where b = 'x' and c > 1 limit 5";
    renderQueryEditor({ refId: 'A', queryText: text });
    const highlight = screen.getByTestId('query-text-highlight');
    const keywords = highlight.querySelectorAll('[data-token="keyword"]');
    expect(Array.from(keywords, (k) => k.textContent)).toEqual(['from', 'select', 'where', 'and', 'limit']);
    expect(highlight).toHaveTextContent(text);
  });
});

describe('VariableQueryEditor', () => {
  function renderVariableEditor(query: QuarnixQuery | string | undefined) {
    const changes: Array<[QuarnixQuery, string]> = [];
    render(
      <>
        <VariableQueryEditor datasource={datasource} query={query} onChange={(q, d) => changes.push([q, d])} />
        <button>elsewhere</button>
      </>
    );
    return { changes, user: userEvent.setup() };
  }

  it('hands over the query and its text as the definition when the field is left', async () => {
    const { changes, user } = renderVariableEditor(undefined);
    await user.type(screen.getByLabelText('Variable query text'), 'from t select host');
    expect(changes).toHaveLength(0);
    await user.click(screen.getByText('elsewhere'));
    expect(changes).toEqual([[{ refId: 'variable', queryText: 'from t select host' }, 'from t select host']]);
    await user.click(screen.getByLabelText('Variable query text'));
    await user.click(screen.getByText('elsewhere'));
    expect(changes).toHaveLength(1);
  });

  it('opens the plain text of older dashboards and adds a component name', async () => {
    const { changes, user } = renderVariableEditor('from t select host');
    expect(screen.getByLabelText('Variable query text')).toHaveValue('from t select host');
    await user.type(screen.getByLabelText('Pragma'), 'vars');
    await user.click(screen.getByText('elsewhere'));
    expect(changes).toEqual([
      [{ refId: 'variable', queryText: 'from t select host', pragma: 'vars' }, 'from t select host'],
    ]);
  });
});
