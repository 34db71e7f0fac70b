// The rules of the shell at "/" that decide what it fetches, checked in node
// against the same table of local paths the server's tests read, and the
// refusal of every address that names a state-changing page, however it is
// spelled.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const shell = require(path.join(__dirname, '..', 'web', 'shell.js'));

const CASES = path.join(__dirname, '..', '..', 'libdiagprof', 'tests', 'web_local_path_cases.json');
const ORIGIN = 'http://127.0.0.1:8080';
const ACTIONS = ['/breakpoint', '/leak/enable', '/leak/reset'];

test('local paths follow the server rule', () => {
  const cases = JSON.parse(fs.readFileSync(CASES, 'utf8'));
  assert.ok(cases.length >= 20);
  for (const [text, local] of cases) assert.equal(shell.isLocalPath(text), local, JSON.stringify(text));
  assert.equal(shell.isLocalPath(undefined), false);
});

test('addresses naming an action or another origin are refused', () => {
  const cases = [
    ['/memory', null],
    ['/leak/sites?type=all', null],
    ['/leak/sites.txt', null],
    ['/breakpoint', 'action'],
    ['/breakpoint?x=1', 'action'],
    ['/./breakpoint', 'action'],
    ['/x/../breakpoint', 'action'],
    ['/%62reakpoint', 'action'],
    ['/leak/enable?value=false', 'action'],
    ['/leak/reset', 'action'],
    ['/%E0%A4%A', 'action'],
    ['//localhost:8081/evil.xml', 'foreign'],
    ['/\\localhost:8081/evil.xml', 'foreign'],
    ['http://localhost:8081/evil.xml', 'foreign'],
    ['javascript:alert(1)', 'foreign'],
    ['/\t/localhost:8081/evil.xml', 'foreign'],
  ];
  for (const [target, expected] of cases) {
    const why = shell.refusal(target, ACTIONS, ORIGIN);
    const kind = why === null ? null : why.startsWith('changes') ? 'action' : 'foreign';
    assert.equal(kind, expected, target);
  }
});

test('the hash is decoded once, and undecodable text is not a target', () => {
  assert.equal(shell.hashTarget('#/leak/sites?type=all'), '/leak/sites?type=all');
  assert.equal(shell.hashTarget('#%2F%2Fevil.example'), '//evil.example');
  assert.equal(shell.hashTarget(''), '');
  assert.equal(shell.hashTarget('#/%E0%A4%A'), null);
});
