'use strict';
// The package with its prebuilt module: `npm run prebuilds` and `npm pack`, then installed into
// a fresh project where no compiler or build tool may run.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { packageDir, startXvfb } = require('../support');
const {
  packageEnv, npm, npmInstallFlags, makeTempDir, pack, stagePackage, installInProject,
  versionInProject, inTreeVersion, listFiles, prebuiltRelative,
} = require('./support');

// Stand-ins for every build tool, first on PATH: each one records that it was called and fails.
function blockBuildTools(dir) {
  const bin = path.join(dir, 'no-build-tools');
  const calls = path.join(dir, 'build-tool-calls.log');
  fs.mkdirSync(bin);
  for (const tool of ['cmake', 'make', 'ninja', 'cc', 'c++', 'gcc', 'g++', 'clang', 'clang++', 'ld']) {
    fs.writeFileSync(path.join(bin, tool), `#!/bin/sh\necho "$0 $*" >> '${calls}'\nexit 1\n`,
      { mode: 0o755 });
  }
  return { env: packageEnv({ PATH: `${bin}${path.delimiter}${process.env.PATH}` }), calls };
}

const temp = makeTempDir('prebuilt');
let server;
let blocked;
let installed;
let rebuilt;
const project = path.join(temp.dir, 'project');
const rebuiltProject = path.join(temp.dir, 'rebuilt-project');

before(async () => {
  server = await startXvfb();
  const staged = stagePackage(temp.dir);
  npm(['install', ...npmInstallFlags, '--ignore-scripts'], { cwd: staged });
  npm(['run', 'prebuilds'], { cwd: staged });
  assert.ok(fs.existsSync(path.join(staged, prebuiltRelative)), `no ${prebuiltRelative}`);
  const tarball = pack(staged, temp.dir);
  blocked = blockBuildTools(temp.dir);
  installed = installInProject(project, tarball, { env: blocked.env });
  rebuilt = installInProject(rebuiltProject, tarball, { flags: ['--build-from-source'] });
});
after(async () => {
  await server?.stop();
  temp.remove();
});

test('installing the tarball runs no build tool', () => {
  const calls = fs.existsSync(blocked.calls) ? fs.readFileSync(blocked.calls, 'utf8') : '';
  assert.equal(calls, '', 'build tools were called');
  assert.ok(!fs.existsSync(path.join(installed, 'build')), 'the install left a build tree');
});

test('require(\'glpeek\') loads the prebuilt module and prints the in-tree version', () => {
  const { printed, loaded } = versionInProject(project, server.display);
  assert.equal(printed, `${inTreeVersion(server.display)}\n`);
  assert.deepEqual(loaded, [fs.realpathSync(path.join(installed, prebuiltRelative))]);
});

test('the installed package holds the loader, types, prebuilt module, sources and licence only', () => {
  const sources = fs.readdirSync(path.join(packageDir, 'src')).map((name) => `src/${name}`);
  const files = listFiles(installed);
  assert.deepEqual(files, [
    'CMakeLists.txt', 'LICENSE', 'README.md', 'index.d.ts', 'index.js', 'install.js',
    'locate.js', 'package.json', prebuiltRelative, ...sources,
  ].sort());
  assert.deepEqual(files.filter((file) => /(^|\/)test\/|\.test\.js$|glfw_version|faults/.test(file)), []);

  const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  assert.equal(manifest.main, 'index.js');
  assert.equal(manifest.types, 'index.d.ts');
  assert.equal(manifest.license, 'UNLICENSED');
  assert.deepEqual(manifest.binary.napi_versions, [8]);
});

test('npm install --build-from-source builds the module although a prebuilt one is there', () => {
  const { printed, loaded } = versionInProject(rebuiltProject, server.display);
  assert.equal(printed, `${inTreeVersion(server.display)}\n`);
  assert.deepEqual(loaded, [fs.realpathSync(path.join(rebuilt, 'build', 'Release', 'glpeek.node'))]);
});
