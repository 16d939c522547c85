import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import React, { useState } from 'react';

import { QuarnixSettings as Settings, dataSourceSettings } from '../test/settings';
import { QuarnixOptions } from '../types';
import { ConfigEditor, endpointError, parseWholeNumber } from './ConfigEditor';

function settings(jsonData: object, secureJsonFields: Record<string, boolean> = {}): Settings {
  return dataSourceSettings({ jsonData: jsonData as QuarnixOptions, secureJsonFields });
}

// Renders the editor the way the host does: every change replaces the
// settings it shows. Returns the settings of each call, last one last.
function renderEditor(initial: Settings) {
  const calls: Settings[] = [];
  function Host() {
    const [options, setOptions] = useState(initial);
    return (
      <ConfigEditor
        options={options}
        onOptionsChange={(next) => {
          calls.push(next);
          setOptions(next);
        }}
      />
    );
  }
  render(<Host />);
  const last = () => calls[calls.length - 1];
  return { calls, last, user: userEvent.setup() };
}

const complete = { endpoint: 'https://q.example/api/v1/', pragma: 'dash', maxConcurrency: 4, timeoutSeconds: 30 };

describe('ConfigEditor', () => {
  it.each([
    [{}, { maxConcurrency: 10, timeoutSeconds: 30 }],
    [
      { endpoint: 'https://q/', maxConcurrency: null, timeoutSeconds: null },
      { endpoint: 'https://q/', maxConcurrency: 10, timeoutSeconds: 30 },
    ],
    [{ maxConcurrency: 2 }, { maxConcurrency: 2, timeoutSeconds: 30 }],
  ])('gives a data source without limits (%j) the ones it needs to run queries, once', (jsonData, written) => {
    const { calls } = renderEditor(settings(jsonData));
    expect(calls).toHaveLength(1);
    expect(calls[0].jsonData).toEqual(written);
    expect(screen.getByLabelText(/Max concurrent searches/)).toHaveValue(String(written.maxConcurrency));
    expect(screen.getByLabelText(/Timeout/)).toHaveValue('30');
  });

  it('leaves saved settings alone when it opens, including a 0', () => {
    const { calls } = renderEditor(settings({ ...complete, maxConcurrency: 0, timeoutSeconds: 0 }));
    expect(calls).toHaveLength(0);
    expect(screen.getByLabelText(/Max concurrent searches/)).toHaveValue('0');
    expect(screen.getByLabelText(/Timeout/)).toHaveValue('0');
  });

  it.each([
    ['Endpoint', 'https://quarn.example.com/api/v1/', 'endpoint', 'https://quarn.example.com/api/v1/'],
    ['Default pragma', 'alerts', 'pragma', 'alerts'],
    ['Max concurrent searches', '16', 'maxConcurrency', 16],
    ['Timeout', '120', 'timeoutSeconds', 120],
    ['Time column', 'eventdate', 'logTimeField', 'eventdate'],
    ['Message column', 'message', 'logMessageField', 'message'],
    ['Level column', 'level', 'logLevelField', 'level'],
  ])('writes %s into the plain document as %s', async (label, typed, key, stored) => {
    const empty = { endpoint: '', pragma: '', maxConcurrency: 0, timeoutSeconds: 0 };
    const { last, user } = renderEditor(settings(empty));
    const input = screen.getByLabelText(new RegExp(label));
    await user.clear(input);
    await user.type(input, typed);
    expect(last().jsonData).toEqual({ ...empty, [key]: stored });
    expect(last().secureJsonData ?? {}).toEqual({});
  });

  it('shows the columns of log lines under Logs, and an emptied one goes back to the backend\'s choice', async () => {
    const { last, user } = renderEditor(settings({ ...complete, logMessageField: 'message', LogLevelField: 'lvl' }));
    const logs = screen.getByText('Logs').closest('fieldset')!;
    expect(logs).toHaveTextContent('Time column');
    expect(screen.getByLabelText(/Level column/)).toHaveValue('lvl');
    await user.clear(screen.getByLabelText(/Message column/));
    expect(last().jsonData).toEqual({ ...complete, LogLevelField: 'lvl' });
  });

  it('replaces a key stored in other letter case, as the backend matches keys without regard to case', async () => {
    const { last, user } = renderEditor(settings({ ...complete, maxConcurrency: undefined, MaxConcurrency: 3 }));
    const input = screen.getByLabelText(/Max concurrent searches/);
    expect(input).toHaveValue('3');
    await user.type(input, '2');
    expect(last().jsonData).toEqual({ ...complete, maxConcurrency: 32 });
  });

  it('writes only whole numbers and says what it wants for anything else', async () => {
    const { calls, user } = renderEditor(settings(complete));
    const input = screen.getByLabelText(/Timeout/);
    for (const typed of ['-1', '2.5', 'ten', ' ']) {
      await user.clear(input);
      await user.type(input, typed);
      expect(screen.getByText('Enter a whole number, 0 or more.')).toBeInTheDocument();
    }
    expect(calls.every((c) => Number.isInteger(c.jsonData.timeoutSeconds))).toBe(true);
  });

  it('explains what a limit of 0 concurrent searches does', async () => {
    const { user } = renderEditor(settings(complete));
    const input = screen.getByLabelText(/Max concurrent searches/);
    expect(screen.queryByText(/no query of this data source ever runs/)).not.toBeInTheDocument();
    await user.clear(input);
    await user.type(input, '0');
    expect(screen.getByText('With 0, no query of this data source ever runs. Enter 1 or more.')).toBeInTheDocument();
  });

  it.each([
    ['', 'Enter the URL of the search service.'],
    ['quarn.example.com', 'Enter a complete URL such as https://quarn.example.com/api/v1/'],
    ['ftp://quarn.example.com/', 'The URL must start with https:// or http://, not ftp://'],
    ['https://quarn.example.com/api/v1/', undefined],
    ['http://127.0.0.1:8080/api/v1', undefined],
  ])('checks the endpoint %j', (text, message) => {
    expect(endpointError(text)).toBe(message);
  });

  it('shows an endpoint problem once the field has been left', async () => {
    const { user } = renderEditor(settings({ ...complete, endpoint: '' }));
    expect(screen.queryByText('Enter the URL of the search service.')).not.toBeInTheDocument();
    const input = screen.getByLabelText(/Endpoint/);
    await user.click(input);
    await user.tab();
    expect(screen.getByText('Enter the URL of the search service.')).toBeInTheDocument();
    await user.type(input, 'quarn/api');
    expect(screen.getByText('Enter a complete URL such as https://quarn.example.com/api/v1/')).toBeInTheDocument();
  });

  it.each([
    ['0', 0],
    ['17', 17],
    [' 8 ', 8],
    ['', undefined],
    ['-3', undefined],
    ['1e3', undefined],
    ['99999999999999999999', undefined],
  ])('reads %j as the whole number %s', (text, n) => {
    expect(parseWholeNumber(text)).toBe(n);
  });

  describe('the token', () => {
    it('is typed into the secure values, never the plain document', async () => {
      const { last, user } = renderEditor(settings(complete));
      await user.type(screen.getByLabelText(/Token/), 's3cret');
      expect(last().secureJsonData).toEqual({ token: 's3cret' });
      expect(JSON.stringify(last().jsonData)).not.toContain('s3cret');
    });

    it('shows as configured after saving, without its value, and can be reset and replaced', async () => {
      const { last, user } = renderEditor(settings(complete, { token: true }));
      const input = screen.getByLabelText(/Token/);
      expect(input).toBeDisabled();
      expect(input).toHaveValue('configured');
      await user.click(screen.getByRole('button', { name: 'Reset' }));
      expect(last().secureJsonFields).toEqual({ token: false });
      expect(last().secureJsonData).toEqual({ token: '' });
      const cleared = screen.getByLabelText(/Token/);
      expect(cleared).toBeEnabled();
      expect(cleared).toHaveValue('');
      await user.type(cleared, 'new');
      expect(last().secureJsonData).toEqual({ token: 'new' });
    });
  });
});
