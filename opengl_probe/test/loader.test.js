'use strict';
// The package loader's search order, and the types that describe the module.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { packageDir, builtFiles } = require('./support');

describe('the loader in an installed package', () => {
  // A copy of the loader in a package folder of its own, with stand-in module files.
  let dir;
  const prebuilt = () => path.join(dir, 'prebuilds', `${process.platform}-${process.arch}`, 'glpeek.node');
  const installBuild = () => path.join(dir, 'build', 'Release', 'glpeek.node');
  const legacy = () => path.join(dir, 'glpeek.node');
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'glpeek-loader-'));
    fs.copyFileSync(path.join(packageDir, 'locate.js'), path.join(dir, 'locate.js'));
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  function locate(env = {}) {
    const childEnv = { ...process.env, ...env };
    if (!('GLPEEK_MODULE' in env)) delete childEnv.GLPEEK_MODULE;
    try {
      return execFileSync(process.execPath, ['-p', `require(${JSON.stringify(path.join(dir, 'locate.js'))})()`],
        { env: childEnv, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
    } catch (error) {
      return { failure: error.stderr };
    }
  }
  function place(file) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '');
  }

  test('without any module it names every place it looked at', () => {
    const { failure } = locate();
    assert.match(failure, /glpeek\.node not found; looked at:/);
    for (const file of [installBuild(), prebuilt(), legacy()]) assert.ok(failure.includes(file), file);
  });

  test('the prebuilt module for this platform and architecture comes before older places', () => {
    place(legacy());
    place(prebuilt());
    assert.equal(locate(), prebuilt());
  });

  test('a module built on install comes before the prebuilt one, GLPEEK_MODULE before both', () => {
    place(installBuild());
    assert.equal(locate(), installBuild());
    assert.equal(locate({ GLPEEK_MODULE: legacy() }), legacy());
  });
});

test('the types declare exactly the module\'s exports: the plain form returns a string', () => {
  const types = fs.readFileSync(path.join(packageDir, 'index.d.ts'), 'utf8');
  const declared = [...new Set([...types.matchAll(/^export function (\w+)\(/gm)].map((m) => m[1]))];
  const exported = Reflect.ownKeys(require(builtFiles().module));
  assert.deepEqual(declared, exported);
  // Two forms of the one function, and the type of what the form with the reason returns.
  assert.match(types, /^export function getOpenglVersion\(\.\.\.ignored: unknown\[\]\): string;$/m);
  assert.match(types, /^export function getOpenglVersion\(options: \{ readonly withReason: true \}\): OpenglVersionWithReason;$/m);
  assert.deepEqual([...types.matchAll(/^export (?!function )(.*)$/gm)].map((m) => m[1]),
    ['interface OpenglVersionWithReason {']);
});

test('the exports map gives import and require an entry and its types, and the files exist', () => {
  const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
  const entries = manifest.exports['.'];
  assert.deepEqual(Object.keys(entries), ['import', 'require']);
  for (const [condition, { types, default: entry }] of Object.entries(entries)) {
    for (const file of [types, entry]) {
      assert.ok(fs.existsSync(path.join(packageDir, file)), `${condition}: ${file}`);
      assert.ok(manifest.files.includes(file.replace(/^\.\//, '')), `${condition}: ${file} not packed`);
    }
  }
  // The ESM types name the same function and add the module object as the default export.
  const esmTypes = fs.readFileSync(path.join(packageDir, entries.import.types), 'utf8');
  assert.match(esmTypes, /^export \{ getOpenglVersion \};$/m);
  assert.match(esmTypes, /^export default glpeek;$/m);
});

test('import of the ESM entry gives the module object and its function', async () => {
  const esm = await import(path.join(packageDir, 'index.mjs'));
  assert.deepEqual(Object.keys(esm).sort(), ['default', 'getOpenglVersion']);
  assert.equal(esm.default, require(packageDir));
  assert.equal(esm.getOpenglVersion, require(packageDir).getOpenglVersion);
});
