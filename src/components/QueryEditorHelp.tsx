// The cheat sheet the host shows beside the query row (Explore's help): the
// clauses of the search service's language and examples that run against the
// stand-in service's sample tables. Clicking an example puts it into the
// query, with the format that suits it.
import { css } from '@emotion/css';
import { GrafanaTheme2, QueryEditorHelpProps } from '@grafana/data';
import { useStyles2 } from '@grafana/ui';
import React from 'react';

import { QuarnixQuery, QueryFormat, queryFormats, withFormat } from '../types';

export interface QueryExample {
  title: string;
  queryText: string;
  format: QueryFormat;
}

// The sample tables: web requests (siem.tollmark.web.activity: eventdate,
// host, clientIp, method, path, status, bytes, latency, cached, userAgent)
// and application logs (siem.tollmark.app.logs: time, level, service, host, message and a
// duration).
export const queryExamples: readonly QueryExample[] = [
  {
    title: 'Server errors',
    queryText:
      'from siem.tollmark.web.activity select eventdate, host, method, path, status where status >= 500 limit 50',
    format: 'table',
  },
  {
    title: 'Slow requests to the API that no cache answered',
    queryText:
      'from siem.tollmark.web.activity select eventdate, path, status, latency ' +
      "where host = 'api.tollmark.example' and cached = false and latency > 500 limit 50",
    format: 'table',
  },
  {
    title: 'Latency of each host over time',
    queryText: 'from siem.tollmark.web.activity select eventdate, host, latency limit 1000',
    format: 'time_series',
  },
  {
    title: 'Application log lines',
    queryText: 'from siem.tollmark.app.logs limit 200',
    format: 'logs',
  },
  {
    title: 'Errors of the application, with their service',
    queryText: "from siem.tollmark.app.logs select time, level, service, message where level = 'error' limit 200",
    format: 'logs',
  },
];

// The clauses in the order a query gives them; all but `from` may be left out.
const clauses: ReadonlyArray<[string, string]> = [
  ['from <table>', 'The table to search. Comes first.'],
  ['select <column>, … | *', 'The columns of the answer, in this order. Left out: all of them.'],
  [
    'where <condition> and …',
    "Rows for which every condition holds. A condition is <column> <operator> <value>: the operators " +
      "are = != <> < <= > >=; a value is a number, a text in single quotes ('it''s': a quote inside is " +
      'doubled), or true / false, of the kind the column holds.',
  ],
  ['limit <n>', 'At most n rows.'],
  [
    'pragma <name>=<value>',
    'A comment sent with the query, between the clauses or at the end. The data source adds its own: ' +
      'the component name (Pragma) and the user.',
  ],
];

export function QueryEditorHelp({ query, onClickExample }: QueryEditorHelpProps<QuarnixQuery>) {
  const styles = useStyles2(getStyles);
  return (
    <div className={styles.sheet}>
      <h3 className={styles.heading}>Query language</h3>
      <dl className={styles.clauses}>
        {clauses.map(([clause, meaning]) => (
          <React.Fragment key={clause}>
            <dt>
              <code>{clause}</code>
            </dt>
            <dd>{meaning}</dd>
          </React.Fragment>
        ))}
      </dl>
      <p className={styles.note}>
        Dashboard variables ($host, ${'{'}host{'}'}) are
        replaced before the query is sent; a variable of several values becomes a list of quoted texts. The format
        decides what the host gets: a table, log lines for Explore&apos;s logs view (filter for or filter out a value
        from a line&apos;s details to add a condition), or time series for graphs and alert rules.
      </p>
      <h3 className={styles.heading}>Examples</h3>
      <p className={styles.note}>Click one to put it into the query.</p>
      <ul className={styles.examples}>
        {queryExamples.map((example) => (
          <li key={example.title}>
            <button
              type="button"
              className={styles.example}
              onClick={() => onClickExample(withFormat({ ...query, queryText: example.queryText }, example.format))}
            >
              <span className={styles.title}>
                {example.title}
                <span className={styles.format}>{queryFormats.find((f) => f.value === example.format)!.label}</span>
              </span>
              <code className={styles.code}>{example.queryText}</code>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

const getStyles = (theme: GrafanaTheme2) => ({
  sheet: css({ fontSize: theme.typography.bodySmall.fontSize }),
  heading: css({ ...theme.typography.h5, margin: theme.spacing(1, 0) }),
  clauses: css({
    display: 'grid',
    gridTemplateColumns: 'minmax(min-content, max-content) 1fr',
    gap: theme.spacing(0.5, 2),
    margin: 0,
    dt: { whiteSpace: 'nowrap' },
    dd: { margin: 0, color: theme.colors.text.secondary },
  }),
  note: css({ color: theme.colors.text.secondary, margin: theme.spacing(1, 0) }),
  examples: css({ listStyle: 'none', padding: 0, margin: 0, display: 'grid', gap: theme.spacing(1) }),
  example: css({
    display: 'block',
    width: '100%',
    textAlign: 'left',
    padding: theme.spacing(1),
    background: theme.colors.background.secondary,
    color: theme.colors.text.primary,
    border: `1px solid ${theme.colors.border.weak}`,
    borderRadius: theme.shape.radius.default,
    cursor: 'pointer',
    '&:hover': { borderColor: theme.colors.border.strong },
    '&:focus-visible': { outline: `2px solid ${theme.colors.primary.main}`, outlineOffset: 2 },
  }),
  title: css({ display: 'flex', gap: theme.spacing(1), alignItems: 'baseline', marginBottom: theme.spacing(0.5) }),
  format: css({ color: theme.colors.text.secondary }),
  code: css({
    display: 'block',
    fontFamily: theme.typography.fontFamilyMonospace,
    whiteSpace: 'pre-wrap',
    overflowWrap: 'anywhere',
  }),
});
