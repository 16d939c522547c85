// Splits query text into the pieces the query editor colours. Joined again,
// the pieces give back the text unchanged, character for character, so that
// the coloured copy lies exactly under the text being typed.

export type TokenKind = 'keyword' | 'string' | 'number' | 'variable' | 'text';

export interface Token {
  kind: TokenKind;
  text: string;
}

// The words of the service's language that the editor marks. Words are
// matched without regard to letter case and only as whole words: `from` in
// `web.from_host` is part of a name.
export const keywords: ReadonlySet<string> = new Set(['from', 'select', 'where', 'and', 'limit']);

// One alternative per kind, tried at each position in this order. A quoted
// text runs to its closing quote or, while still being typed, to the end.
const pattern =
  /('(?:[^'\\]|\\.)*'?|"(?:[^"\\]|\\.)*"?)|(\$\{[^}]*\}?|\$\w+|\[\[[^\]]*\]?\]?)|([A-Za-z_][\w.]*)|(\d+(?:\.\d+)?)/g;

export function tokenize(text: string): Token[] {
  const tokens: Token[] = [];
  let plainStart = 0;
  const push = (kind: TokenKind, piece: string) => {
    const last = tokens[tokens.length - 1];
    if (kind === 'text' && last?.kind === 'text') {
      last.text += piece;
    } else if (piece !== '') {
      tokens.push({ kind, text: piece });
    }
  };
  for (const match of text.matchAll(pattern)) {
    const start = match.index ?? 0;
    push('text', text.slice(plainStart, start));
    const [piece, quoted, variable, word] = match;
    if (quoted !== undefined) {
      push('string', piece);
    } else if (variable !== undefined) {
      push('variable', piece);
    } else if (word !== undefined) {
      push(keywords.has(word.toLowerCase()) ? 'keyword' : 'text', piece);
    } else {
      push('number', piece);
    }
    plainStart = start + piece.length;
  }
  push('text', text.slice(plainStart));
  return tokens;
}
