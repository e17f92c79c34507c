import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tokenize } from '../../web/js/highlight.js';

const kinds = (src) => tokenize(src).filter((t) => t.kind !== 'text').map((t) => [t.kind, t.text]);

test('tokens give the source back whole', () => {
  const src = "FUNCTION_BLOCK FB_X (* a </pre> *)\nVAR x : INT := 16#FF; END_VAR\nIF x > 1 THEN s := 'it''s'; END_IF // done";
  assert.equal(tokenize(src).map((t) => t.text).join(''), src);
});

test('comments, strings, keywords, numbers, durations and based literals', () => {
  assert.deepEqual(kinds("IF bRun AND NOT x1 THEN t := T#1s500ms; n := 16#ff_0A + 2.5e3; END_IF"), [
    ['keyword', 'IF'], ['keyword', 'AND'], ['keyword', 'NOT'], ['keyword', 'THEN'], ['time', 'T#1s500ms'],
    ['based', '16#ff_0A'], ['number', '2.5e3'], ['keyword', 'END_IF'],
  ]);
  assert.deepEqual(kinds("(* IF *) s := '$'(* no comment'; // VAR 1\nvar_input"), [
    ['comment', '(* IF *)'], ['string', "'$'(* no comment'"], ['comment', '// VAR 1'], ['keyword', 'var_input'],
  ]);
  assert.deepEqual(kinds('bIF := TRUE; x_END_IF := FALSE; a[3] AT %IX0.1'), [
    ['keyword', 'TRUE'], ['keyword', 'FALSE'], ['number', '3'], ['keyword', 'AT'],
  ]);
});

test('an unterminated comment or string runs to its end without losing text', () => {
  assert.deepEqual(kinds('x (* open'), [['comment', '(* open']]);
  assert.deepEqual(kinds("s := 'open\nIF"), [['string', "'open"], ['keyword', 'IF']]);
});
