// The optional component name of one query, shown with the data source's
// default as its placeholder.
import { InlineField, Input } from '@grafana/ui';
import React from 'react';

import { QuarnixQuery } from '../types';

interface Props {
  id?: string;
  query: QuarnixQuery;
  // The data source's component name, used while the query names none.
  defaultPragma: string;
  onChange: (query: QuarnixQuery) => void;
  onBlur?: () => void;
}

export function PragmaField({ id, query, defaultPragma, onChange, onBlur }: Props) {
  return (
    <InlineField
      label="Pragma"
      labelWidth={14}
      tooltip="Component name sent with this query as a pragma comment. Empty: the data source's default."
    >
      <Input
        id={id}
        width={32}
        value={query.pragma ?? ''}
        placeholder={defaultPragma ? `${defaultPragma} (data source default)` : 'component name'}
        onChange={(e) => onChange(withPragma(query, e.currentTarget.value))}
        onBlur={onBlur}
      />
    </InlineField>
  );
}

// `query` with its own component name set, or without one when `pragma` is
// empty: an empty name means the data source's default.
export function withPragma(query: QuarnixQuery, pragma: string): QuarnixQuery {
  const next: QuarnixQuery = { ...query, pragma };
  if (pragma === '') {
    delete next.pragma;
  }
  return next;
}
