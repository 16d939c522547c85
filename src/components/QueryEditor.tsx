// The query row of panels, Explore, alert rules and annotations: the query
// text and the query's own component name. The query runs on Shift+Enter and
// when the text or the component name has changed and the field is left.
import { css } from '@emotion/css';
import { GrafanaTheme2, QueryEditorProps } from '@grafana/data';
import { Stack, useStyles2 } from '@grafana/ui';
import React, { useRef } from 'react';

import { DataSource } from '../datasource';
import { QuarnixOptions, QuarnixQuery, sameSearch } from '../types';
import { PragmaField } from './PragmaField';
import { QueryTextEditor } from './QueryTextEditor';

type Props = QueryEditorProps<DataSource, QuarnixQuery, QuarnixOptions>;

export const queryPlaceholder =
  'from siem.tollmark.web.activity select eventdate, host, status where status >= 400 limit 100';

export function QueryEditor({ query, onChange, onRunQuery, datasource }: Props) {
  const styles = useStyles2(getStyles);
  // What the query looked like when it last ran, so that leaving an
  // unchanged field does not run it again.
  const ran = useRef(query);
  const run = () => {
    ran.current = query;
    onRunQuery();
  };
  const runIfChanged = () => {
    if (!sameSearch(query, ran.current)) {
      run();
    }
  };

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
          onRunQuery={run}
        />
      </div>
      <Stack direction="row" gap={1} alignItems="center" wrap="wrap">
        <PragmaField
          id={`quarnix-pragma-${query.refId}`}
          query={query}
          defaultPragma={datasource?.defaultPragma ?? ''}
          onChange={onChange}
          onBlur={runIfChanged}
        />
        <span className={styles.hint}>Shift+Enter runs the query</span>
      </Stack>
    </Stack>
  );
}

const getStyles = (theme: GrafanaTheme2) => ({
  text: css({ width: '100%' }),
  hint: css({
    color: theme.colors.text.secondary,
    fontSize: theme.typography.bodySmall.fontSize,
    marginBottom: theme.spacing(0.5),
  }),
});
