// A multi-line, monospace editor for query text with the service's keywords,
// quoted texts, numbers and template variables coloured.
//
// The text is typed into an ordinary <textarea> whose own letters are
// transparent; a coloured copy of the same text lies exactly beneath it in a
// <pre> with the same font, padding and wrapping. The <pre> gives the box its
// height, so the editor grows with its text. Everything a textarea does
// (selection, undo, the clipboard, screen readers) keeps working.
import { css } from '@emotion/css';
import { GrafanaTheme2 } from '@grafana/data';
import { useStyles2 } from '@grafana/ui';
import React, { useMemo } from 'react';

import { TokenKind, tokenize } from './highlight';

interface Props {
  id?: string;
  value: string;
  placeholder?: string;
  // Lines shown while the text is shorter.
  minLines?: number;
  onChange: (text: string) => void;
  onBlur?: () => void;
  // Shift+Enter: the text as it is now should run.
  onRunQuery?: () => void;
  'aria-label'?: string;
}

export function QueryTextEditor(props: Props) {
  const { id, value, placeholder, minLines = 3, onChange, onBlur, onRunQuery } = props;
  const styles = useStyles2(getStyles, minLines);
  const tokens = useMemo(() => tokenize(value), [value]);

  const onKeyDown = (event: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && event.shiftKey && onRunQuery) {
      event.preventDefault();
      onRunQuery();
    }
  };

  return (
    <div className={styles.box}>
      <pre className={styles.colored} aria-hidden="true" data-testid="query-text-highlight">
        {tokens.map((token, i) =>
          token.kind === 'text' ? token.text : (
            <span key={i} className={styles[token.kind]} data-token={token.kind}>
              {token.text}
            </span>
          )
        )}
        {/* A last, empty line would not count towards the height without this. */}
        {'\n'}
      </pre>
      <textarea
        id={id}
        className={styles.input}
        value={value}
        placeholder={placeholder}
        spellCheck={false}
        autoCapitalize="off"
        autoComplete="off"
        autoCorrect="off"
        aria-label={props['aria-label']}
        onChange={(e) => onChange(e.currentTarget.value)}
        onBlur={onBlur}
        onKeyDown={onKeyDown}
      />
    </div>
  );
}

const getStyles = (theme: GrafanaTheme2, minLines: number) => {
  const lineHeight = theme.typography.body.lineHeight;
  // The two layers must lay out the text identically.
  const text = css({
    margin: 0,
    border: 0,
    padding: theme.spacing(0.75, 1),
    fontFamily: theme.typography.fontFamilyMonospace,
    fontSize: theme.typography.bodySmall.fontSize,
    lineHeight,
    letterSpacing: 'normal',
    tabSize: 2,
    whiteSpace: 'pre-wrap',
    overflowWrap: 'anywhere',
    wordBreak: 'normal',
  });
  const colors: Record<Exclude<TokenKind, 'text'>, string> = {
    keyword: css({ color: theme.colors.primary.text, fontWeight: theme.typography.fontWeightMedium }),
    string: css({ color: theme.visualization.getColorByName('orange') }),
    number: css({ color: theme.visualization.getColorByName('green') }),
    variable: css({ color: theme.visualization.getColorByName('purple') }),
  };
  return {
    box: css({
      position: 'relative',
      width: '100%',
      background: theme.components.input.background,
      border: `1px solid ${theme.components.input.borderColor}`,
      borderRadius: theme.shape.radius.default,
      '&:hover': { borderColor: theme.components.input.borderHover },
      '&:focus-within': {
        outline: '2px dotted transparent',
        outlineOffset: '2px',
        boxShadow: `0 0 0 2px ${theme.colors.background.canvas}, 0 0 0px 4px ${theme.colors.primary.main}`,
        transition: 'all 0.2s cubic-bezier(0.19, 1, 0.22, 1)',
      },
    }),
    colored: css(text, {
      minHeight: `calc(${minLines} * ${lineHeight}em + ${theme.spacing(1.5)})`,
      color: theme.components.input.text,
      background: 'transparent',
      pointerEvents: 'none',
    }),
    input: css(text, {
      position: 'absolute',
      inset: 0,
      width: '100%',
      height: '100%',
      resize: 'none',
      overflow: 'hidden',
      background: 'transparent',
      color: 'transparent',
      caretColor: theme.colors.text.primary,
      outline: 'none',
      '&::placeholder': { color: theme.colors.text.disabled },
      '&::selection': { background: theme.colors.action.selected, color: 'transparent' },
    }),
    ...colors,
  };
};
