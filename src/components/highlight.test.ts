import { tokenize } from './highlight';

describe('tokenize', () => {
  it.each([
    ['from a select b limit 5', 'from a select b limit 5'],
    ["where x = 'it''s' and y = \"q\"", "where x = 'it''s' and y = \"q\""],
    ['select  \n  a\n', 'select  \n  a\n'],
    ["where host = 'unterminated", "where host = 'unterminated"],
    ['', ''],
  ])('gives back the text unchanged: %j', (text, joined) => {
    expect(
      tokenize(text)
        .map((t) => t.text)
        .join('')
    ).toBe(joined);
  });

  it('marks the keywords the service understands, in any letter case, as whole words only', () => {
    const marked = tokenize('FROM web.from_host Select fromage where a and b LIMIT 3 order')
      .filter((t) => t.kind === 'keyword')
      .map((t) => t.text);
    expect(marked).toEqual(['FROM', 'Select', 'where', 'and', 'LIMIT']);
  });

  it.each([
    ["status = 'a b'", 'string', "'a b'"],
    ['status = "a"', 'string', '"a"'],
    ["host = 'still typing", 'string', "'still typing"],
    ['status >= 400', 'number', '400'],
    ['ratio < 0.5', 'number', '0.5'],
    ['host = $host', 'variable', '$host'],
    ['host in (${host:csv})', 'variable', '${host:csv}'],
    ['host = [[host]]', 'variable', '[[host]]'],
  ])('in %j marks a %s: %s', (text, kind, piece) => {
    expect(tokenize(text).filter((t) => t.kind === kind).map((t) => t.text)).toEqual([piece]);
  });

  it('leaves keywords inside quoted texts and names alone', () => {
    const tokens = tokenize("from t where note = 'select from' and limit2 = 1");
    expect(tokens.filter((t) => t.kind === 'keyword').map((t) => t.text)).toEqual(['from', 'where', 'and']);
  });
});
