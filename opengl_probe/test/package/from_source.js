'use strict';
// The package built from source: a tarball packed without a prebuilt module, installed in a fresh
// project together with cmake-js (an optional peer dependency), then `npm run build-from-source`
// in the installed package, against the system's GLFW.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { startXvfb } = require('../support');
const {
  npm, makeTempDir, pack, stagePackage, installInProject, versionInProject, inTreeVersion,
  listFiles, run,
} = require('./support');

const temp = makeTempDir('source');
let server;
let installed;
let beforeBuild;
const project = path.join(temp.dir, 'project');

before(async () => {
  server = await startXvfb();
  const staged = stagePackage(temp.dir);
  installed = installInProject(project, pack(staged, temp.dir, { ignoreScripts: true }),
    { others: ['cmake-js@^8.0.0'] });
  beforeBuild = listFiles(installed);
  npm(['run', 'build-from-source'], { cwd: installed });
});
after(async () => {
  await server?.stop();
  temp.remove();
});

test('the source tarball carries no prebuilt module, and building leaves one in build/Release', () => {
  assert.deepEqual(beforeBuild.filter((file) => /^(prebuilds|build)\//.test(file)), []);
  assert.deepEqual(beforeBuild.filter((file) => /(^|\/)test\//.test(file)), []);
  assert.ok(listFiles(installed).includes('build/Release/glpeek.node'));
});

test('the module built from source links the system\'s GLFW', { skip: process.platform !== 'linux' }, () => {
  const ldd = run('ldd', [path.join(installed, 'build', 'Release', 'glpeek.node')]);
  assert.match(ldd, /libglfw\.so/);
});

test('require(\'glpeek\') loads the module built from source and prints the in-tree version', () => {
  const { printed, loaded } = versionInProject(project, server.display);
  assert.equal(printed, `${inTreeVersion(server.display)}\n`);
  assert.deepEqual(loaded, [fs.realpathSync(path.join(installed, 'build', 'Release', 'glpeek.node'))]);
});
