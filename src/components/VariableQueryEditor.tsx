// The query of a dashboard variable: its values are the first text column of
// the answer (see DataSource.metricFindQuery). The variable is refreshed when
// the query text or the component name has changed and the field is left.
import { Stack } from '@grafana/ui';
import React, { useState } from 'react';

import { DataSource, variableRefId } from '../datasource';
import { QuarnixQuery, sameSearch } from '../types';
import { PragmaField } from './PragmaField';
import { QueryTextEditor } from './QueryTextEditor';

interface Props {
  datasource: DataSource;
  // Older dashboards kept a variable's query as plain text.
  query: QuarnixQuery | string | undefined;
  onChange: (query: QuarnixQuery, definition: string) => void;
}

export const variablePlaceholder = 'from siem.tollmark.web.activity select host limit 1000';

export function VariableQueryEditor({ datasource, query, onChange }: Props) {
  const initial: QuarnixQuery =
    typeof query === 'string' || query === undefined
      ? { refId: variableRefId, queryText: query ?? '' }
      : { ...query, refId: query.refId || variableRefId, queryText: query.queryText ?? '' };
  const [draft, setDraft] = useState<QuarnixQuery>(initial);
  const [saved, setSaved] = useState<QuarnixQuery>(initial);

  const save = () => {
    if (!sameSearch(draft, saved)) {
      setSaved(draft);
      onChange(draft, draft.queryText);
    }
  };

  return (
    <Stack direction="column" gap={1}>
      <QueryTextEditor
        aria-label="Variable query text"
        value={draft.queryText}
        placeholder={variablePlaceholder}
        minLines={2}
        onChange={(queryText) => setDraft({ ...draft, queryText })}
        onBlur={save}
        onRunQuery={save}
      />
      <PragmaField
        id="quarnix-variable-pragma"
        query={draft}
        defaultPragma={datasource?.defaultPragma ?? ''}
        onChange={setDraft}
        onBlur={save}
      />
    </Stack>
  );
}
