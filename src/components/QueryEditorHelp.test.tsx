import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import React from 'react';

import { DataSource } from '../datasource';
import { plugin } from '../module';
import { QuarnixQuery } from '../types';
import { QueryEditorHelp, queryExamples } from './QueryEditorHelp';

function renderHelp(query: QuarnixQuery) {
  const clicked: QuarnixQuery[] = [];
  render(<QueryEditorHelp datasource={{} as DataSource} query={query} onClickExample={(q) => clicked.push(q)} />);
  return { clicked, user: userEvent.setup() };
}

describe('QueryEditorHelp', () => {
  it('is the help the plugin gives the host', () => {
    expect(plugin.components.QueryEditorHelp).toBe(QueryEditorHelp);
  });

  it("names each clause of the service's language", () => {
    renderHelp({ refId: 'A', queryText: '' });
    const clauses = ['from <table>', 'select <column>', 'where <condition> and', 'limit <n>', 'pragma <name>=<value>'];
    for (const clause of clauses) {
      expect(screen.getByText(clause, { exact: false })).toBeInTheDocument();
    }
  });

  it('offers five examples against the two sample tables, in each format', () => {
    expect(queryExamples).toHaveLength(5);
    const tables = new Set(queryExamples.map((e) => /^from (\S+)/.exec(e.queryText)?.[1]));
    expect(tables).toEqual(new Set(['siem.tollmark.web.activity', 'siem.tollmark.app.logs']));
    expect(new Set(queryExamples.map((e) => e.format))).toEqual(new Set(['table', 'logs', 'time_series']));
  });

  it.each(queryExamples)('puts "$title" into the query with its format', async ({ title, queryText, format }) => {
    const { clicked, user } = renderHelp({ refId: 'B', queryText: 'from t', pragma: 'p', format: 'logs' });
    await user.click(screen.getByRole('button', { name: new RegExp(`^${title}`) }));
    const expected: QuarnixQuery = { refId: 'B', queryText, pragma: 'p', format };
    if (format === 'table') {
      delete expected.format;
    }
    expect(clicked).toEqual([expected]);
  });
});
