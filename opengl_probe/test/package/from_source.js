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
} = require('./support');

const temp = makeTempDir('source');
let server;
let installed;
const project = path.join(temp.dir, 'project');

before(async () => {
  server = await startXvfb();
  const tarball = pack(stagePackage(temp.dir), temp.dir);
  installed = installInProject(project, tarball);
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
