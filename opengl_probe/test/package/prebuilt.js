'use strict';
// The shipping tarball: `npm pack` (its prepack step builds the module with GLFW linked in),
// then installed into a fresh project with --ignore-scripts and no compiler or build tool on
// PATH, and used from CommonJS and from ESM.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { packageDir, startXvfb, childEnv, assertSelfContained } = require('../support');
const {
  packageEnv, run, npm, npmInstallFlags, makeTempDir, pack, stagePackage, installInProject,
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
let tarball;
const project = path.join(temp.dir, 'project');
const typesProject = path.join(temp.dir, 'types-project');

before(async () => {
  server = await startXvfb();
  const staged = stagePackage(temp.dir);
  npm(['install', ...npmInstallFlags, '--ignore-scripts'], { cwd: staged });
  // The staged copy is outside the checkout: it is told where scripts/setup put GLFW's source.
  const glfwSource = path.join(packageDir, '..', 'build', 'deps', 'glfw3');
  tarball = pack(staged, temp.dir, { env: packageEnv({ GLPEEK_GLFW_SOURCE_DIR: glfwSource }) });
  blocked = blockBuildTools(temp.dir);
  installed = installInProject(project, tarball, { env: blocked.env, flags: ['--ignore-scripts'] });
  // TypeScript 5 is one package of plain JavaScript.
  installInProject(typesProject, tarball, { flags: ['--ignore-scripts'], others: ['typescript@^5.9.0'] });
});
after(async () => {
  await server?.stop();
  temp.remove();
});

test('npm pack ships the prebuilt module, which links no GLFW of the system', () => {
  const listing = run('tar', ['-tzf', tarball]).split('\n');
  assert.ok(listing.includes(`package/${prebuiltRelative}`), listing.join('\n'));
  assertSelfContained(path.join(installed, prebuiltRelative));
});

test('installing the tarball runs no build tool and installs glpeek alone', () => {
  const calls = fs.existsSync(blocked.calls) ? fs.readFileSync(blocked.calls, 'utf8') : '';
  assert.equal(calls, '', 'build tools were called');
  assert.ok(!fs.existsSync(path.join(installed, 'build')), 'the install left a build tree');
  const lock = JSON.parse(fs.readFileSync(path.join(project, 'package-lock.json'), 'utf8'));
  assert.deepEqual(Object.keys(lock.packages).filter((key) => key !== ''), ['node_modules/glpeek']);
  const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  assert.deepEqual(Object.keys(manifest.scripts ?? {}).filter((name) => /install/.test(name)), []);
  assert.deepEqual(manifest.dependencies ?? {}, {});
});

test('require(\'glpeek\') loads the prebuilt module and prints the in-tree version', () => {
  const { printed, loaded } = versionInProject(project, server.display);
  assert.equal(printed, `${inTreeVersion(server.display)}\n`);
  assert.deepEqual(loaded, [fs.realpathSync(path.join(installed, prebuiltRelative))]);
});

test('CommonJS and ESM consumers get the same function and the same version', () => {
  fs.writeFileSync(path.join(project, 'consumer.cjs'), `
    const glpeek = require('glpeek');
    const { getOpenglVersion } = require('glpeek');
    console.log(JSON.stringify({ same: glpeek.getOpenglVersion === getOpenglVersion, version: getOpenglVersion() }));
  `);
  fs.writeFileSync(path.join(project, 'consumer.mjs'), `
    import { createRequire } from 'node:module';
    import glpeek, { getOpenglVersion } from 'glpeek';
    const fromRequire = createRequire(import.meta.url)('glpeek');
    console.log(JSON.stringify({
      same: glpeek === fromRequire && getOpenglVersion === fromRequire.getOpenglVersion,
      version: getOpenglVersion(),
    }));
  `);
  const env = packageEnv({}, childEnv(server.display));
  const expected = { same: true, version: inTreeVersion(server.display) };
  for (const consumer of ['consumer.cjs', 'consumer.mjs']) {
    const printed = run(process.execPath, [consumer], { cwd: project, env, timeout: 60000 });
    assert.deepEqual(JSON.parse(printed), expected, consumer);
  }
});

// Runs the TypeScript compiler over `sources` (file name to text) in the types project, as an
// ESM-aware project does (module node16). Returns its status and output.
function typeCheck(sources) {
  const dir = fs.mkdtempSync(path.join(typesProject, 'check-'));
  for (const [name, text] of Object.entries(sources)) fs.writeFileSync(path.join(dir, name), text);
  const tsc = path.join(typesProject, 'node_modules', 'typescript', 'bin', 'tsc');
  const result = spawnSync(process.execPath, [tsc, '--noEmit', '--strict', '--module', 'node16',
    '--moduleResolution', 'node16', '--target', 'es2022', ...Object.keys(sources)],
  { cwd: dir, encoding: 'utf8', timeout: 120000 });
  return { status: result.status, output: `${result.stdout}${result.stderr}` };
}

test('the types describe the named and default import and require, and nothing else', () => {
  const good = typeCheck({
    'named.mts': "import { getOpenglVersion } from 'glpeek';\nconst v: string = getOpenglVersion();\nexport { v };\n",
    'default.mts': "import glpeek from 'glpeek';\nconst v: string = glpeek.getOpenglVersion();\nexport { v };\n",
    'required.cts': "import glpeek = require('glpeek');\nconst v: string = glpeek.getOpenglVersion();\nexport { v };\n",
  });
  assert.equal(good.status, 0, good.output);
  // The checks are real: a wrong result type and a name the module lacks are refused.
  const bad = typeCheck({
    'wrong.mts': "import glpeek, { getOpenglVersion } from 'glpeek';\n" +
      'const n: number = getOpenglVersion();\nglpeek.getVulkanVersion();\nexport { n };\n',
  });
  assert.notEqual(bad.status, 0, bad.output);
  assert.match(bad.output, /wrong\.mts\(2,\d+\): error TS2322/);
  assert.match(bad.output, /wrong\.mts\(3,\d+\): error TS2339/);
});

test('the installed package holds the loaders, types, prebuilt module, sources and licence only', () => {
  const sources = fs.readdirSync(path.join(packageDir, 'src')).map((name) => `src/${name}`);
  const files = listFiles(installed);
  assert.deepEqual(files, [
    'CMakeLists.txt', 'LICENSE', 'README.md', 'build.js', 'index.d.mts', 'index.d.ts', 'index.js',
    'index.mjs', 'locate.js', 'package.json', prebuiltRelative, ...sources,
  ].sort());
  assert.deepEqual(files.filter((file) => /(^|\/)test\/|\.test\.js$|glfw_version|faults/.test(file)), []);

  const manifest = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  assert.equal(manifest.main, 'index.js');
  assert.equal(manifest.types, 'index.d.ts');
  assert.equal(manifest.license, 'UNLICENSED');
  assert.deepEqual(manifest.binary.napi_versions, [8]);
});
