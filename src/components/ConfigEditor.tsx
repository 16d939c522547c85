// The data source's settings page: where the search service is, the token it
// wants, the default component name, the two limits and the columns that log
// lines are made of, written into the settings documents under the keys the
// backend reads.
import { DataSourcePluginOptionsEditorProps } from '@grafana/data';
import { Field, FieldSet, Input, SecretInput } from '@grafana/ui';
import React, { useEffect, useState } from 'react';

import {
  QuarnixOptions,
  QuarnixSecureOptions,
  defaultMaxConcurrency,
  defaultTimeoutSeconds,
  readSetting,
  writeSetting,
} from '../types';

type Props = DataSourcePluginOptionsEditorProps<QuarnixOptions, QuarnixSecureOptions>;

// What each field is for, in words an operator understands without the README.
const help = {
  endpoint:
    'Base URL of the Quarn search service. Searches are sent to this URL followed by “query”, so give ' +
    'the URL up to the API version, e.g. https://quarn.example.com/api/v1/.',
  token:
    'Bearer token sent with every search. It is stored encrypted and cannot be read back after ' +
    'saving; Reset clears it so that a new one can be entered.',
  pragma:
    'Component name sent as a pragma comment with every query that does not name its own, so that the ' +
    'service can tell where searches come from.',
  maxConcurrency:
    'Most searches this data source runs at the same time, across all dashboards and users; further ' +
    'queries wait for a free slot. 0 lets no search run at all: every query waits until it is ' +
    'cancelled.',
  timeoutSeconds:
    'Time limit of one request to the search service, from connecting to the end of the answer. 0 ' +
    'means no limit.',
  logTimeField:
    'Column that gives a log line its time, for queries of format Logs. Empty: the first time column ' +
    'of the answer.',
  logMessageField:
    'Column shown as the text of a log line. Empty, or a column the answer lacks: a text column named ' +
    'message or msg, and without one the other columns as name=value pairs.',
  logLevelField:
    'Column that gives a log line its level (error, warning, info ...), which colours the line. Empty: ' +
    'a text column named level or severity, if the answer has one.',
};

// The column settings of log lines, in the order the page shows them.
const logColumns = [
  { key: 'logTimeField', id: 'quarnix-log-time', label: 'Time column', placeholder: 'first time column' },
  { key: 'logMessageField', id: 'quarnix-log-message', label: 'Message column', placeholder: 'e.g. message' },
  { key: 'logLevelField', id: 'quarnix-log-level', label: 'Level column', placeholder: 'level or severity' },
] as const;

// What is wrong with an endpoint, or undefined when it will do.
export function endpointError(text: string): string | undefined {
  const trimmed = text.trim();
  if (trimmed === '') {
    return 'Enter the URL of the search service.';
  }
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return 'Enter a complete URL such as https://quarn.example.com/api/v1/';
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    return `The URL must start with https:// or http://, not ${url.protocol}//`;
  }
  if (url.hostname === '') {
    return 'The URL must name a host.';
  }
  return undefined;
}

// The whole number ≥ 0 in `text`, or undefined.
export function parseWholeNumber(text: string): number | undefined {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) {
    return undefined;
  }
  const n = Number(trimmed);
  return Number.isSafeInteger(n) ? n : undefined;
}

export function ConfigEditor({ options, onOptionsChange }: Props) {
  const jsonData = options.jsonData ?? {};
  const setJson = <K extends keyof QuarnixOptions>(key: K, value: QuarnixOptions[K]) =>
    onOptionsChange({ ...options, jsonData: writeSetting(jsonData, key, value) });

  // A new data source gets the limits it needs to run queries at all; the
  // backend itself reads a missing or null number as 0.
  useEffect(() => {
    let next = jsonData;
    if (readSetting(next, 'maxConcurrency') == null) {
      next = writeSetting(next, 'maxConcurrency', defaultMaxConcurrency);
    }
    if (readSetting(next, 'timeoutSeconds') == null) {
      next = writeSetting(next, 'timeoutSeconds', defaultTimeoutSeconds);
    }
    if (next !== jsonData) {
      onOptionsChange({ ...options, jsonData: next });
    }
    // Only once, for the settings the page opened with.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const endpoint = readSetting(jsonData, 'endpoint') ?? '';
  const [endpointTouched, setEndpointTouched] = useState(endpoint !== '');
  const endpointProblem = endpointTouched ? endpointError(endpoint) : undefined;

  const tokenConfigured = Boolean(options.secureJsonFields?.token);
  const onTokenReset = () =>
    onOptionsChange({
      ...options,
      secureJsonFields: { ...options.secureJsonFields, token: false },
      secureJsonData: { ...options.secureJsonData, token: '' },
    });
  const onTokenChange = (event: React.FormEvent<HTMLInputElement>) =>
    onOptionsChange({
      ...options,
      secureJsonData: { ...options.secureJsonData, token: event.currentTarget.value },
    });

  return (
    <>
      <FieldSet label="Connection">
        <Field
          label="Endpoint"
          required
          description={help.endpoint}
          invalid={endpointProblem !== undefined}
          error={endpointProblem}
        >
          <Input
            id="quarnix-endpoint"
            width={60}
            value={endpoint}
            placeholder="https://quarn.example.com/api/v1/"
            onChange={(e) => setJson('endpoint', e.currentTarget.value)}
            onBlur={() => setEndpointTouched(true)}
          />
        </Field>
        <Field
          label="Token"
          description={help.token}
        >
          <SecretInput
            id="quarnix-token"
            width={60}
            isConfigured={tokenConfigured}
            value={options.secureJsonData?.token ?? ''}
            placeholder="Token of the search service"
            onReset={onTokenReset}
            onChange={onTokenChange}
          />
        </Field>
      </FieldSet>
      <FieldSet label="Queries">
        <Field
          label="Default pragma"
          description={help.pragma}
        >
          <Input
            id="quarnix-pragma"
            width={40}
            value={readSetting(jsonData, 'pragma') ?? ''}
            placeholder="e.g. dashboards"
            onChange={(e) => setJson('pragma', e.currentTarget.value)}
          />
        </Field>
        <WholeNumberField
          id="quarnix-max-concurrency"
          label="Max concurrent searches"
          description={help.maxConcurrency}
          value={readSetting(jsonData, 'maxConcurrency')}
          warnAtZero="With 0, no query of this data source ever runs. Enter 1 or more."
          onChange={(n) => setJson('maxConcurrency', n)}
        />
        <WholeNumberField
          id="quarnix-timeout"
          label="Timeout (seconds)"
          description={help.timeoutSeconds}
          value={readSetting(jsonData, 'timeoutSeconds')}
          onChange={(n) => setJson('timeoutSeconds', n)}
        />
      </FieldSet>
      <FieldSet label="Logs">
        {logColumns.map(({ key, id, label, placeholder }) => (
          <Field key={key} label={label} description={help[key]}>
            <Input
              id={id}
              width={40}
              value={readSetting(jsonData, key) ?? ''}
              placeholder={placeholder}
              // An emptied field removes the key: the backend's own choice again.
              onChange={(e) => setJson(key, e.currentTarget.value || undefined)}
            />
          </Field>
        ))}
      </FieldSet>
    </>
  );
}

interface WholeNumberFieldProps {
  id: string;
  label: string;
  description: string;
  value: number | undefined;
  // Shown under the field while the value is 0.
  warnAtZero?: string;
  onChange: (n: number) => void;
}

// A field for a whole number ≥ 0. What is typed stays on screen as typed; only
// a whole number is written into the settings, so the document never holds
// text where the backend wants a number.
function WholeNumberField({ id, label, description, value, warnAtZero, onChange }: WholeNumberFieldProps) {
  const [text, setText] = useState(value == null ? '' : String(value));
  // Settings written from elsewhere (the defaults of a new data source).
  useEffect(() => {
    if (value != null && parseWholeNumber(text) !== value) {
      setText(String(value));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [value]);

  const parsed = parseWholeNumber(text);
  let error: string | undefined;
  if (parsed === undefined) {
    error = 'Enter a whole number, 0 or more.';
  } else if (parsed === 0 && warnAtZero) {
    error = warnAtZero;
  }
  return (
    <Field label={label} description={description} invalid={error !== undefined} error={error}>
      <Input
        id={id}
        width={20}
        inputMode="numeric"
        value={text}
        onChange={(e) => {
          const typed = e.currentTarget.value;
          setText(typed);
          const n = parseWholeNumber(typed);
          if (n !== undefined) {
            onChange(n);
          }
        }}
      />
    </Field>
  );
}
