'use strict';
// The package without a prebuilt module: `npm install` of its tarball in a fresh project builds
// the module from source with cmake-js, taking everything it needs from the npm registry.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { startXvfb } = require('../support');
const {
  makeTempDir, pack, stagePackage, installInProject, versionInProject, inTreeVersion, listFiles,
  prebuiltRelative,
} = require('./support');

const temp = makeTempDir('source');
let server;
let installed;
let fallback;
const project = path.join(temp.dir, 'project');
const fallbackProject = path.join(temp.dir, 'fallback-project');

before(async () => {
  server = await startXvfb();
  const staged = stagePackage(temp.dir);
  installed = installInProject(project, pack(staged, temp.dir));

  // A package whose prebuilt module cannot be loaded here (as one for another C library or a
  // missing shared library would fail).
  const broken = path.join(staged, prebuiltRelative);
  fs.mkdirSync(path.dirname(broken), { recursive: true });
  fs.writeFileSync(broken, 'not a shared object');
  fs.renameSync(pack(staged, temp.dir), path.join(temp.dir, 'broken-prebuilt.tgz'));
  fallback = installInProject(fallbackProject, path.join(temp.dir, 'broken-prebuilt.tgz'));
});
after(async () => {
  await server?.stop();
  temp.remove();
});

test('the tarball carries no prebuilt module, and the install builds one', () => {
  const files = listFiles(installed);
  assert.deepEqual(files.filter((file) => file.startsWith('prebuilds/')), []);
  assert.deepEqual(files.filter((file) => !file.startsWith('build/') && /(^|\/)test\//.test(file)), []);
  assert.ok(files.includes('build/Release/glpeek.node'), files.join('\n'));
});

test('require(\'glpeek\') loads the module built on install and prints the in-tree version', () => {
  const { printed, loaded } = versionInProject(project, server.display);
  assert.equal(printed, `${inTreeVersion(server.display)}\n`);
  assert.deepEqual(loaded, [fs.realpathSync(path.join(installed, 'build', 'Release', 'glpeek.node'))]);
});

test('a prebuilt module that does not load here is replaced by one built on install', () => {
  assert.ok(fs.existsSync(path.join(fallback, prebuiltRelative)), 'the broken module was not shipped');
  const { printed, loaded } = versionInProject(fallbackProject, server.display);
  assert.equal(printed, `${inTreeVersion(server.display)}\n`);
  assert.deepEqual(loaded, [fs.realpathSync(path.join(fallback, 'build', 'Release', 'glpeek.node'))]);
});
