// The query row of panels, Explore, alert rules and annotations: the query
// text, and under it the query's own component name and the format of its
// answer. The query runs on Shift+Enter, when the format is chosen, and when
// the text or the component name has changed and the field is left.
import { css } from '@emotion/css';
import { CoreApp, GrafanaTheme2, QueryEditorProps } from '@grafana/data';
import { InlineField, InlineFieldRow, RadioButtonGroup, Stack, useStyles2 } from '@grafana/ui';
import React, { useEffect, useRef } from 'react';

import { DataSource } from '../datasource';
import { QuarnixOptions, QuarnixQuery, QueryFormat, formatOf, queryFormats, sameSearch, withFormat } from '../types';
import { PragmaField } from './PragmaField';
import { QueryTextEditor } from './QueryTextEditor';

type Props = QueryEditorProps<DataSource, QuarnixQuery, QuarnixOptions>;

export const queryPlaceholder =
  'from siem.tollmark.web.activity select eventdate, host, status where status >= 400 limit 100';

const formatHelp =
  "Table: the rows as they come. Logs: log lines for Explore's logs view. Time series: one series per " +
  'number column and set of text values, for graphs and alert rules.';
const formatOptions = queryFormats.map(({ value, label, description }) => ({ value, label, description }));

export function QueryEditor({ query, onChange, onRunQuery, datasource, app }: Props) {
  const styles = useStyles2(getStyles);
  // What the query looked like when it last ran, so that leaving an
  // unchanged field does not run it again.
  const ran = useRef(query);
  const run = (next: QuarnixQuery = query) => {
    ran.current = next;
    onRunQuery();
  };
  const runIfChanged = () => {
    if (!sameSearch(query, ran.current)) {
      run();
    }
  };
  const chooseFormat = (format: QueryFormat) => {
    const next = withFormat(query, format);
    onChange(next);
    run(next);
  };

  // A new query in Explore shows log lines. The host asks getDefaultQuery for
  // its first query, but not for every empty row it makes; a query that has
  // text is one saved before formats existed, and stays a table.
  useEffect(() => {
    if (app === CoreApp.Explore && query.format === undefined && (query.queryText ?? '').trim() === '') {
      onChange(withFormat(query, 'logs'));
    }
    // Only for the query the row opened with.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <Stack direction="column" gap={1}>
      <div className={styles.text}>
        <QueryTextEditor
          id={`quarnix-query-${query.refId}`}
          aria-label="Query text"
          value={query.queryText ?? ''}
          placeholder={queryPlaceholder}
          onChange={(queryText) => onChange({ ...query, queryText })}
          onBlur={runIfChanged}
          onRunQuery={() => run()}
        />
      </div>
      {/* Each piece keeps its own width and the row wraps between pieces,
          never inside one, so that nothing is drawn over anything else. */}
      <InlineFieldRow>
        <PragmaField
          id={`quarnix-pragma-${query.refId}`}
          query={query}
          defaultPragma={datasource?.defaultPragma ?? ''}
          onChange={onChange}
          onBlur={runIfChanged}
        />
        <InlineField label="Format" tooltip={formatHelp}>
          <RadioButtonGroup<QueryFormat>
            id={`quarnix-format-${query.refId}`}
            options={formatOptions}
            value={formatOf(query)}
            onChange={chooseFormat}
          />
        </InlineField>
        <div className={styles.hint}>Shift+Enter runs the query</div>
      </InlineFieldRow>
    </Stack>
  );
}

const getStyles = (theme: GrafanaTheme2) => ({
  text: css({ width: '100%' }),
  // As tall as the fields beside it, with their spacing, its text centred.
  hint: css({
    display: 'flex',
    alignItems: 'center',
    flex: '0 0 auto',
    height: theme.spacing(theme.components.height.md),
    margin: theme.spacing(0, 0, 0.5, 0.5),
    whiteSpace: 'nowrap',
    color: theme.colors.text.secondary,
    fontSize: theme.typography.bodySmall.fontSize,
  }),
});
