// The window's drag region is written down three times: the page's marks, the
// shell's injected script that reads them, and docs/bridge.md, the contract
// between the two. They must say the same.
import { readFileSync } from 'node:fs';
import { describe, expect, test } from 'vitest';
import { screenMarkup } from '../../src/markup.js';

const repoFile = (path) => readFileSync(new URL(`../../../${path}`, import.meta.url), 'utf8');

// The "Window drag region" section of docs/bridge.md.
function contractSection() {
  const doc = repoFile('docs/bridge.md');
  const section = /^## Window drag region\n([\s\S]*?)(?=^## )/m.exec(doc);
  if (!section) throw new Error('docs/bridge.md has no "Window drag region" section');
  return section[1];
}

// Its table: attribute -> the classes of the page's elements that carry it.
function documentedMarks() {
  const marks = {};
  for (const [, attribute, carriers] of contractSection().matchAll(/^\| `(data-[\w-]+)` \| (.*) \|$/gm)) {
    marks[attribute] = [...carriers.matchAll(/`\.([\w-]+)`/g)].map((m) => m[1]);
  }
  return marks;
}

// Its list of what a press never drags from.
function documentedNoDragSelectors() {
  const list = /never starts a move:\n\n((?:- .*\n)+)/.exec(contractSection());
  if (!list) throw new Error('docs/bridge.md does not list where a press never starts a move');
  return [...list[1].matchAll(/^- `([^`]+)`/gm)].map((m) => m[1]);
}

// The page's elements that carry each drag attribute, by class.
function pageMarks() {
  const marks = {};
  for (const [, attributes] of screenMarkup('logo.png').matchAll(/<[a-z][\w-]*(\s[^>]*)>/g)) {
    const className = /\bclass="([^"]*)"/.exec(attributes)?.[1] ?? '';
    for (const [, attribute] of attributes.matchAll(/\s(data-(?:drag-region|no-drag))(?=[\s=>]|$)/g)) {
      (marks[attribute] ??= []).push(className);
    }
  }
  return marks;
}

// The selector of the shell's script for presses that are not a drag.
function shellNoDragSelectors() {
  const script = repoFile('src/shell/script/bridge.js');
  const selector = /const controls = '([^']+)';/.exec(script);
  if (!selector) throw new Error('the shell script no longer names its controls as expected');
  return selector[1].split(',').map((part) => part.trim());
}

describe('drag region contract', () => {
  test('names the elements the page marks', () => {
    expect(documentedMarks()).toEqual(pageMarks());
  });

  test('lists every element the shell never drags from', () => {
    expect(documentedNoDragSelectors().sort()).toEqual(shellNoDragSelectors().sort());
  });
});
